"""Puts the freshly built module first on the import path."""
import os
import pathlib
import sys

_build_dir = os.environ.get("LUMENWARP_BUILD_DIR", str(pathlib.Path(__file__).resolve().parent.parent / "build"))
sys.path.insert(0, _build_dir)
