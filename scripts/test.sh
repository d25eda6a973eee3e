#!/usr/bin/env bash
# Builds and runs every test: engine tests (release, then under ASan/UBSan)
# and the Python module tests. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

echo "== engine tests (release)"
cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_PYTHON=OFF \
  -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/core-tests -j "$jobs"
ctest --test-dir build/core-tests --output-on-failure -j "$jobs"
echo "== engine example"
./build/core-tests/example_quickstart

echo "== engine tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/core-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON \
  -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build/core-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/core-asan --output-on-failure -j "$jobs"

echo "== module tests"
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
python3 -m pytest -q tests/python
echo "== module example"
python3 examples/quickstart.py
