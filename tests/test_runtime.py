"""Config, set_seed and logging from Python."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import lumenwarp as lw
from child_process import run_isolated


@pytest.fixture
def restore_config():
    saved = (lw.Config.compute_max_thread_count, lw.Config.use_single_precision, lw.Config.unitary_check_precision)
    yield
    (lw.Config.compute_max_thread_count, lw.Config.use_single_precision, lw.Config.unitary_check_precision) = saved


def test_classes_have_no_constructor():
    for cls in (lw.Config, lw.logging):
        with pytest.raises(TypeError):
            cls()


def test_config_defaults_in_a_fresh_interpreter():
    script = ("import lumenwarp as lw; print(lw.Config.compute_max_thread_count, lw.Config.use_single_precision, "
              "lw.Config.unitary_check_precision)")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.path.dirname(lw.__file__)}).stdout.split()
    assert out == ["0", "False", "1e-06"]


@pytest.mark.parametrize("value, expected", [(8, 8), (0, 0), (2147483647, 2147483647)])
def test_thread_count_round_trip(restore_config, value, expected):
    lw.Config.compute_max_thread_count = value
    assert lw.Config.compute_max_thread_count == expected


@pytest.mark.parametrize("value", [2147483648, 4.0, "2", -1, -2147483648])
def test_thread_count_refusals_keep_the_old_value(restore_config, value):
    lw.Config.compute_max_thread_count = 3
    with pytest.raises(TypeError):
        lw.Config.compute_max_thread_count = value
    assert lw.Config.compute_max_thread_count == 3


@pytest.mark.parametrize("value, expected", [(None, False), (1, True), (np.bool_(True), True), (False, False)])
def test_single_precision_conversions(restore_config, value, expected):
    lw.Config.use_single_precision = value
    assert lw.Config.use_single_precision is expected


def test_single_precision_refuses_text(restore_config):
    with pytest.raises(TypeError):
        lw.Config.use_single_precision = "yes"


def test_unitary_precision_accepts_numbers_unchecked(restore_config):
    lw.Config.unitary_check_precision = 1
    assert lw.Config.unitary_check_precision == 1.0
    lw.Config.unitary_check_precision = -1.0
    assert lw.Config.unitary_check_precision == -1.0
    with pytest.raises(TypeError):
        lw.Config.unitary_check_precision = "small"


@pytest.mark.parametrize("seed", [0, 4294967295])
def test_set_seed_accepts_the_unsigned_range(seed):
    lw.set_seed(seed)


@pytest.mark.parametrize("seed", [-1, 4294967296, 1.0, "1"])
def test_set_seed_refusals(seed):
    with pytest.raises(TypeError):
        lw.set_seed(seed)


def test_logging_enumerations_are_nested_and_not_exported():
    assert int(lw.logging.level.debug) == 1 and int(lw.logging.level.off) == 6
    assert [int(c) for c in (lw.logging.channel.general, lw.logging.channel.resources, lw.logging.channel.user)] == [0, 1, 2]
    assert callable(lw.logging.info)
    assert not hasattr(lw.logging.level, "trace") and not hasattr(lw.logging.level, "error")


def test_logging_is_inert_before_initialize():
    assert lw.logging.info("nothing happens") is None
    lw.logging.enable_console()
    lw.logging.set_level(lw.logging.level.debug)


def _run_logging_script(body, env_extra=None, cwd=None):
    script = "import lumenwarp as lw\n" + textwrap.dedent(body)
    env = {**os.environ, "PYTHONPATH": os.path.dirname(lw.__file__)}
    env.pop("SPDLOG_LEVEL", None)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=60)


def test_console_prints_braces_verbatim_and_respects_levels():
    result = _run_logging_script("""
        lw.logging.initialize()
        lw.logging.enable_console()
        lw.logging.info("{} {:d}")
        lw.logging.debug("hidden at info")
        lw.logging.set_level(lw.logging.level.off, lw.logging.channel.user)
        lw.logging.error("user silenced", lw.logging.channel.user)
        lw.logging.error("general still on")
    """)
    assert result.stdout.splitlines() == ["[info] {} {:d}", "[error] general still on"]


@pytest.mark.parametrize("env, expect_debug", [({}, True), ({"SPDLOG_LEVEL": "info"}, False)])
def test_caller_level_then_environment_take_effect(env, expect_debug):
    result = _run_logging_script("""
        lw.logging.initialize("", lw.logging.level.debug)
        lw.logging.enable_console()
        lw.logging.debug("debug line")
    """, env)
    assert ("[debug] debug line" in result.stdout) is expect_debug


def test_file_sink_marks_channels_and_second_initialize_is_ignored(tmp_path):
    log_file = tmp_path / "sub" / "run.log"
    result = _run_logging_script(f"""
        lw.logging.initialize({str(log_file)!r})
        lw.logging.enable_file()
        lw.logging.info("general message")
        lw.logging.warn("resources message", lw.logging.channel.resources)
        lw.logging.critical("user message", channel=lw.logging.channel.user)
        lw.logging.initialize("", lw.logging.level.off)
        lw.logging.info("still written")
    """)
    assert result.returncode == 0, result.stderr
    lines = log_file.read_text().splitlines()
    assert [line[25:] for line in lines] == [
        " [I] general message", "R[W] resources message", "U[C] user message",
        " [E] initialize was already called before, ignoring this call", " [I] still written"]
    assert lines[0][0] == "[" and lines[0][24] == "]"


def test_failed_file_sink_leaves_logging_uninitialised(tmp_path):
    blocker = tmp_path / "not_a_folder"
    blocker.write_text("")
    result = _run_logging_script(f"""
        try:
            lw.logging.initialize({str(blocker / "run.log")!r})
        except RuntimeError:
            print("refused")
        lw.logging.initialize()
        lw.logging.enable_console()
        lw.logging.info("second initialize worked")
    """)
    assert result.stdout.splitlines() == ["refused", "[info] second initialize worked"]


@pytest.mark.parametrize("call", [
    lambda: lw.logging.info("x", lw.logging.channel(7)),
    lambda: lw.logging.set_level(lw.logging.level(42)),
    lambda: lw.logging.set_level(lw.logging.level.info, lw.logging.channel(-1)),
])
def test_enumeration_values_outside_the_members_are_refused(call):
    with pytest.raises(ValueError):
        call()


def test_logging_refuses_non_text_messages():
    with pytest.raises(TypeError):
        lw.logging.info(3)


def _draws():
    vector = lw.StateVector("|1,0>") + lw.StateVector("|0,1>")
    return [str(s) for s in vector.samples(64)]


def test_set_seed_makes_draws_repeat_and_stays_on_its_thread():
    lw.set_seed(42)
    first = _draws()
    lw.set_seed(42)
    assert _draws() == first
    lw.set_seed(43)
    assert _draws() != first

    # Another thread is not seeded by this one: after set_seed(42) here, it draws its own sequence.
    lw.set_seed(42)
    seen = []
    worker = threading.Thread(target=lambda: seen.append(_draws()))
    worker.start()
    worker.join()
    assert seen[0] != first


def _thread_draws(count, seed=None):
    """The draws of `count` threads running at once, each calling StateVector.samples(40) after an optional seed."""
    drawn = [None] * count
    barrier = threading.Barrier(count)

    def draw(index):
        if seed is not None:
            lw.set_seed(seed)
        barrier.wait()
        vector = lw.StateVector("|1,0>") + lw.StateVector("|0,1>")
        drawn[index] = "".join("a" if str(state) == "|1,0>" else "b" for state in vector.samples(40))

    workers = [threading.Thread(target=draw, args=(index,)) for index in range(count)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return drawn


def test_threads_draw_their_own_streams_until_seeded():
    # Each thread's generator is seeded from the random device at its first draw: four threads sampling at
    # once draw four different streams (two equal streams of 40 fair draws: probability 2^-40 per pair).
    unseeded = _thread_draws(4)
    assert len(set(unseeded)) == 4
    # A thread that calls set_seed repeats, whatever thread it is.
    seeded = _thread_draws(4, seed=11)
    assert len(set(seeded)) == 1 and seeded[0] not in unseeded
    assert _thread_draws(1, seed=11) == seeded[:1]


def test_other_processes_draw_other_streams():
    """A thread's first seed is not fixed: the same program run twice draws two different streams."""
    body = """
        import threading
        from test_runtime import _thread_draws
        print(_thread_draws(2)[1])
    """
    first, second = (run_isolated(body)[0] for _ in range(2))
    assert first != second


def test_set_seed_docstring_says_it_seeds_the_calling_thread():
    assert "calling thread's random number generator" in lw.set_seed.__doc__


OVERLAPPING_GUARDS_SCRIPT = textwrap.dedent("""
    import os, signal, threading, time
    import numpy as np
    import lumenwarp as lw
    lw.Config.compute_max_thread_count = 1
    rng = np.random.default_rng(0)
    outcome = {}

    def run(name, matrix):
        try:
            lw.sub_permanents_fl(matrix)
            outcome[name] = "finished"
        except KeyboardInterrupt:
            outcome[name] = "interrupted"

    # The first computation (a fraction of a second) begins before the second (minutes) and ends first.
    first = threading.Thread(target=run, args=("first", rng.normal(size=(28, 27))), daemon=True)
    second = threading.Thread(target=run, args=("second", rng.normal(size=(35, 34))), daemon=True)
    first.start()
    time.sleep(0.05)
    second.start()
    first.join()
    print("first", outcome["first"], flush=True)
    time.sleep(0.05)
    try:
        os.kill(os.getpid(), signal.SIGINT)  # stops the computation still running, and reaches this thread too
        second.join(30)
        print("main thread not interrupted", flush=True)
    except KeyboardInterrupt:
        print("main thread interrupted", flush=True)
    second.join(30)
    print("second", outcome.get("second", "running"), flush=True)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(2)
        print("ctrl-c ignored", flush=True)
    except KeyboardInterrupt:
        print("ctrl-c works", flush=True)
""")


def test_overlapping_interruptible_calls_leave_ctrl_c_working():
    # Two interruptible computations on two threads that end in the order they began: the second still takes
    # the SIGINT when the first has ended, and Python's handler is back once both have ended.
    env = {**os.environ, "PYTHONPATH": os.path.dirname(lw.__file__)}
    child = subprocess.run([sys.executable, "-c", OVERLAPPING_GUARDS_SCRIPT], capture_output=True, text=True,
                           env=env, timeout=120)
    assert child.stdout.splitlines() == ["first finished", "main thread interrupted", "second interrupted",
                                         "ctrl-c works"], child.stderr


def test_ctrl_c_raises_keyboard_interrupt_in_the_run_and_in_its_child_interpreters():
    # Holds also when the run was started with SIGINT ignored (nohup, a background job of a script):
    # the Ctrl-C tests above rely on it in the interpreters they start.
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert run_isolated("""
        import signal
        print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
        try:
            signal.raise_signal(signal.SIGINT)
            print("ctrl-c ignored")
        except KeyboardInterrupt:
            print("ctrl-c works")
    """) == ["True", "ctrl-c works"]
