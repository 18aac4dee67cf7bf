"""Puts the freshly built module first on the import path and gives Ctrl-C its usual meaning during the run."""
import os
import pathlib
import signal
import sys
import threading

_build_dir = os.environ.get("LUMENWARP_BUILD_DIR", str(pathlib.Path(__file__).resolve().parent.parent / "build"))
sys.path.insert(0, _build_dir)

_sigint_before = None


def pytest_sessionstart(session):
    """Installs Python's own SIGINT handler for the run.

    A run started with SIGINT ignored (a background job of a non-interactive shell, nohup) would otherwise pass
    the ignored disposition on to every child interpreter the Ctrl-C tests start, and a child would never raise
    KeyboardInterrupt. A caught signal, unlike an ignored one, is reset to its default on exec, so each child
    interpreter installs Python's handler at start-up as usual.
    """
    global _sigint_before
    if threading.current_thread() is threading.main_thread():
        _sigint_before = signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_sessionfinish(session, exitstatus):
    """Puts back the SIGINT disposition that the run started with."""
    if _sigint_before is not None and threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, _sigint_before)
