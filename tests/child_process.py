"""Runs code in a fresh interpreter, for cases that used to crash it: a fault there cannot take the test run down."""
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import lumenwarp


def child_environment():
    """The environment of a child interpreter: the built module first, then the tests, so that a child can load
    helpers of a test file."""
    paths = [os.path.dirname(lumenwarp.__file__), os.path.dirname(os.path.abspath(__file__))]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}


def run_isolated(body, timeout=120):
    """Runs `body` after `from lumenwarp import *` in a child interpreter; returns its printed lines.

    The child must exit normally: a crash or an uncaught exception fails the calling test with its stderr.
    """
    script = "from lumenwarp import *\n" + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=child_environment(),
                          timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


def start_child(script, *args, cores=None):
    """A child interpreter running `script` with `args` (pinned to `cores` when given), the module and the test
    helpers on its path, its output read through pipes."""
    pin = (lambda: os.sched_setaffinity(0, cores)) if cores else None
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_environment(), preexec_fn=pin)


def finish(child, timeout):
    """The child's remaining output lines and its stderr; a child still running after `timeout` is killed.

    Read through the pipes' own buffers, which may already hold lines after those read one by one."""
    note = ""
    try:
        child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        note = f"\n(killed after {timeout} s)"
    return child.stdout.read().splitlines(), child.stderr.read() + note


def line_reader(stream):
    """A function that returns the next line of `stream`, or "" at its end or when none comes within its timeout."""
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(line)
        lines.put("")

    threading.Thread(target=read, daemon=True).start()

    def next_line(timeout):
        try:
            return lines.get(timeout=timeout)
        except queue.Empty:
            return ""
    return next_line


def finish_reading(child, next_line, timeout):
    """`finish` for a child whose output `next_line` reads."""
    try:
        child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    lines = []
    while line := next_line(1):
        lines.append(line.rstrip("\n"))
    return lines, child.stderr.read()


def interrupt_each_run(child, next_line, runs, pause, answer_timeout):
    """Drives a child that prints "ready" before each of its `runs` runs: sends it a SIGINT `pause` s after each
    "ready" and reads the line it answers with (within `answer_timeout` s). Returns (time sent, the answer's
    words) per run, cut short where no "ready" came within 30 s."""
    answers = []
    for _ in range(runs):
        if next_line(30).strip() != "ready":
            break
        time.sleep(pause)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        answers.append((sent, next_line(answer_timeout).split()))
    return answers


def delay_until_raised(sent, words):
    """The delay from `sent` until the child raised, for an answer "raised <monotonic time>"; what the child
    answered instead otherwise."""
    return float(words[1]) - sent if words[:1] == ["raised"] else " ".join(words) or "no output"
