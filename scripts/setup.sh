#!/usr/bin/env bash
# Prepares a machine for building and testing, without touching any Python
# environment of the user: system packages through apt-get (only those that
# are missing), and every Python package into the project environment
# `.venv/` in the repository.
#
# The interpreter that creates `.venv/` is $PYTHON when set, else python3
# (Python 3.11 or newer). Debian's own python3 works: its packages are never
# installed into, only used to create the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-python3}
if ! command -v "$python" >/dev/null 2>&1; then
  echo "setup: no Python interpreter '$python' found; install python3 (3.11 or newer) or set PYTHON" >&2
  exit 1
fi
if ! "$python" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
  echo "setup: $python is $("$python" -V 2>&1); Python 3.11 or newer is needed (set PYTHON to pick another)" >&2
  exit 1
fi

# System packages: the C++23 compiler, oneTBB, GoogleTest, and what Debian's
# python3 needs to create an environment and build an extension against it.
need=()
for pkg in g++ libtbb-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
case "$(readlink -f "$(command -v "$python")")" in
  /usr/bin/*)  # the distribution's interpreter: venv and headers are packages of their own
    "$python" -c 'import ensurepip' >/dev/null 2>&1 || need+=(python3-venv)
    "$python" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' || need+=(python3-dev)
    ;;
esac
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "setup: missing system packages: ${need[*]}; run as root: apt-get install ${need[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq "${need[@]}"
fi

# The project environment. A half-made one (no pip inside) is made again.
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -m pip --version >/dev/null 2>&1; then
  rm -rf .venv
  "$python" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "numpy>=2.0" pytest "cmake>=3.24" ninja
echo "setup: project environment ready in .venv/ ($(.venv/bin/python -V))"
