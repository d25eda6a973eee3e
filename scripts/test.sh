#!/usr/bin/env bash
# Builds and runs every test: engine tests (release, then under ASan/UBSan),
# the C++ example, the Python module tests in the project environment
# `.venv/`, and a short fuzz of the document readers. Exits non-zero on any
# failure.
#
# Under CI (CI=true) it also checks that the user's own Python environment
# is left as it was: the package list of the system interpreter is recorded
# before and after, and any difference fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# The user's interpreter, by its real path: python3 on PATH names the
# project environment once that is put first.
python=$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')
package_list() {
  # pip when the interpreter has it (Debian's may not); the installed
  # distributions otherwise.
  if "$python" -m pip --version >/dev/null 2>&1; then
    "$python" -m pip list --disable-pip-version-check --format=freeze 2>/dev/null
  else
    "$python" -c 'import importlib.metadata as m
print("\n".join(sorted(f"{d.name}=={d.version}" for d in m.distributions())))'
  fi
}
if [ "${CI:-}" = true ]; then
  before=$(mktemp)
  after=$(mktemp)
  trap 'rm -f "$before" "$after"' EXIT
  package_list >"$before"
fi

# Each stage ends with a line giving its wall time in seconds.
stage_name=
stage_start=$SECONDS
stage() {  # the next stage's name; none after the last
  [ -z "$stage_name" ] || echo "-- $stage_name: $((SECONDS - stage_start)) s"
  stage_name=$1
  stage_start=$SECONDS
  [ -z "$stage_name" ] || echo "== $stage_name"
}

stage "set-up"
bash scripts/setup.sh
# cmake and ninja come from the project environment.
export PATH="$PWD/.venv/bin:$PATH"

stage "release build: engine tests, the C++ example, the benchmarks and the module"
# The module is configured into the same build, so the install below reuses
# the engine's objects instead of compiling them a second time. The engine
# tests compile in batches of files, which parse their shared headers once.
# The benchmarks are compiled, not run: a change of an engine or fixture
# interface must not leave them broken unseen.
cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=ON \
  -DQUORVEL_UNITY_TESTS=ON -DQUORVEL_BUILD_EXAMPLES=ON -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/core-tests -j "$jobs"
stage "engine tests (release) and the C++ example"
ctest --test-dir build/core-tests --output-on-failure -j "$jobs"
./build/core-tests/example_quickstart

stage "sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer)"
# One clang build serves these tests and the fuzz step below.
source scripts/sanitized_build.sh
configure_sanitized_build -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_UNITY_TESTS=ON
cmake --build "$sanitized_build" -j "$jobs"
stage "engine tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$sanitized_build" --output-on-failure -j "$jobs"

stage "module tests"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation . -C build-dir=build/core-tests
.venv/bin/python -m pytest -q tests/python
if [ "${QUORVEL_FUZZ:-1}" != 0 ]; then  # QUORVEL_FUZZ=0 skips
  stage "fuzz the document readers a few seconds each"
  bash scripts/fuzz.sh short
fi
stage ""

if [ "${CI:-}" = true ]; then
  package_list >"$after"
  if ! diff -u "$before" "$after"; then
    echo "FAIL: the packages of $python changed during the run (diff above); everything must go into .venv/" >&2
    exit 1
  fi
  echo "== $python environment unchanged"
fi
