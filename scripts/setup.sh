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

# protobuf: reads the message classes that protoc generates from src/schema/circuit.proto (examples/circuits.py,
# its test). Releases 5.29 to 7.x read what Debian's protoc 3.21 generates without a warning; the check below
# generates the classes with the installed protoc and imports them, so a mismatch shows here.
# pybind11: exactly the release whose internals the module's surface rules were checked against
# (src/python/surface_rules.hpp); CMakeLists.txt and pyproject.toml name the same release.
python_packages=(numpy "pybind11==3.0.4" pytest cmake ninja scikit-build-core "protobuf>=5.29,<8")
python_ready() {
    .venv/bin/python - <<'PY' 2>/dev/null
import importlib, subprocess, sys, tempfile
from importlib.metadata import version, PackageNotFoundError
wanted = {"numpy", "pybind11", "pytest", "cmake", "ninja", "scikit-build-core", "protobuf"}
try:
    for name in wanted:
        version(name)
    protobuf = tuple(int(x) for x in version("protobuf").split(".")[:2])
    if version("pybind11") != "3.0.4" or not (5, 29) <= protobuf < (8, 0):
        sys.exit(1)
except PackageNotFoundError:
    sys.exit(1)
with tempfile.TemporaryDirectory() as generated:
    subprocess.run(["protoc", "--proto_path=src/schema", f"--python_out={generated}", "circuit.proto"], check=True)
    sys.path.insert(0, generated)
    circuit_pb2 = importlib.import_module("circuit_pb2")
    circuit = circuit_pb2.Circuit(n_mode=1)
    circuit.components.add().phase_shifter.phi.symbol = "phi"
    assert circuit_pb2.Circuit.FromString(circuit.SerializeToString()) == circuit
PY
}
if ! python_ready; then
    .venv/bin/python -m pip install -q --upgrade pip
    .venv/bin/python -m pip install -q "${python_packages[@]}"
    if ! python_ready; then
        installed=$(.venv/bin/python -c 'import google.protobuf as p; print(p.__version__)' 2>&1 || true)
        echo "setup: the protobuf package ($installed) cannot read what $(protoc --version) generates" \
            "from src/schema/circuit.proto." >&2
        exit 1
    fi
fi
echo "setup: ready ($(.venv/bin/python --version), pybind11 $(.venv/bin/python -c 'import pybind11; print(pybind11.__version__)'))"
