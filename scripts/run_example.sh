#!/usr/bin/env bash
# Builds and installs the module, then runs the example job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 examples/quickstart.py
