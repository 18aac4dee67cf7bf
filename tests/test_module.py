"""Module frame: import, version, exception translation and the refusal of other interpreters."""
import glob
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import lumenwarp as lw


def test_version_and_docstring():
    assert lw.__version__ == "1.4.1"
    assert lw.__doc__ and "\n" not in lw.__doc__


def test_reimport_returns_the_cached_module():
    first = sys.modules.pop("lumenwarp")
    import lumenwarp as again
    assert again is first
    assert again.Config is first.Config


def test_definition_order_starts_after_version():
    names = [name for name in vars(lw) if not name.startswith("__")]
    assert names.index("logging") < names.index("Config") < names.index("set_seed")


def _other_interpreter():
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = sorted(glob.glob(os.path.join(pyenv_root, "versions", "3.11.*", "bin", "python3.11")))
    candidates += [shutil.which("python3.11")] if shutil.which("python3.11") else []
    return candidates[0] if candidates else None


def test_other_interpreter_is_refused(tmp_path):
    interpreter = _other_interpreter()
    if interpreter is None:
        pytest.skip("no CPython 3.11 on this machine")
    built = pathlib.Path(lw.__file__)
    shutil.copy(built, tmp_path / "lumenwarp.so")
    script = (
        "import os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "try:\n"
        "    import lumenwarp\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    result = subprocess.run([interpreter, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    running = subprocess.run([interpreter, "-c", "import sys; print(sys.version)"], capture_output=True,
                             text=True).stdout.strip()
    expected = ("Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
                f"incompatible: {running}.")
    assert result.stdout.strip() == expected
