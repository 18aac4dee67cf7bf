#!/usr/bin/env bash
# Idempotent set-up: Debian packages, a CPython 3.12 virtual environment and the Python build tools.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(g++ cmake ninja-build ccache libeigen3-dev libprotobuf-dev protobuf-compiler
    libnlopt-cxx-dev libpcre2-dev libspdlog-dev libfmt-dev libboost-dev libgtest-dev libgmock-dev
    libbenchmark-dev)
# `--fuzz` (used by `make fuzz` only): clang and its libFuzzer runtime, since GCC has no libFuzzer.
if [ "${1:-}" = "--fuzz" ]; then debian_packages+=(clang libclang-rt-dev); fi

missing=()
for package in "${debian_packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing Debian packages: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

find_python312() {
    local candidate
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.12.*/bin/python3.12; do
            [ -x "$candidate" ] && { echo "$candidate"; return 0; }
        done
    fi
    for candidate in "$HOME"/.pyenv/versions/3.12.*/bin/python3.12; do
        [ -x "$candidate" ] && { echo "$candidate"; return 0; }
    done
    command -v python3.12 2>/dev/null && return 0
    return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
    python312=$(find_python312) || {
        echo "setup: CPython 3.12 was not found (looked in pyenv's versions/3.12.* and for python3.12 on PATH)." >&2
        echo "setup: install CPython 3.12 and run this script again." >&2
        exit 1
    }
    rm -rf .venv
    "$python312" -m venv .venv
fi

python_packages=(numpy "pybind11>=3.0,<3.1" pytest cmake ninja scikit-build-core)
if ! .venv/bin/python - "${python_packages[@]}" <<'PY' 2>/dev/null
import sys
from importlib.metadata import version, PackageNotFoundError
wanted = {"numpy", "pybind11", "pytest", "cmake", "ninja", "scikit-build-core"}
try:
    for name in wanted:
        version(name)
    major_minor = tuple(int(x) for x in version("pybind11").split(".")[:2])
    sys.exit(0 if major_minor == (3, 0) else 1)
except PackageNotFoundError:
    sys.exit(1)
PY
then
    .venv/bin/python -m pip install -q --upgrade pip
    .venv/bin/python -m pip install -q "${python_packages[@]}"
fi
echo "setup: ready ($(.venv/bin/python --version), pybind11 $(.venv/bin/python -c 'import pybind11; print(pybind11.__version__)'))"
