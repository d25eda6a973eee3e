#!/usr/bin/env bash
# The main job: prepares the project environment `.venv/`, builds and
# installs the module into it (one build, through `pip install .`), and runs
# the Python example. Nothing outside the repository's `.venv/` and `build/`
# changes, apart from missing system packages (see scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "== building the module and installing it into .venv/ (a few minutes the first time)"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
.venv/bin/python examples/quickstart.py
