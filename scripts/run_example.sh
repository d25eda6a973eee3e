#!/usr/bin/env bash
# Builds the engine and the module, then runs the example job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/examples -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_EXAMPLES=ON -DQUORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build/examples -j "$(nproc)"
./build/examples/example_quickstart
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
python3 examples/quickstart.py
