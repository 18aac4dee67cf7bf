"""Clifford2017 from Python: sampled histograms against exact probabilities, errors, seeding, interruption."""
import collections
import itertools
import math
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import lumenwarp as lw
from child_process import run_isolated


@pytest.fixture(autouse=True)
def restore_config():
    saved = (lw.Config.compute_max_thread_count, lw.Config.use_single_precision, lw.Config.unitary_check_precision)
    yield
    lw.Config.compute_max_thread_count, lw.Config.use_single_precision, lw.Config.unitary_check_precision = saved


def random_unitary(m, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    return q * (np.diag(r) / abs(np.diag(r)))


def fourier(m):
    j, k = np.meshgrid(range(m), range(m))
    return np.exp(2j * np.pi * j * k / m) / math.sqrt(m)


def permanent(a):
    n = a.shape[0]
    return sum(math.prod(a[i, s[i]] for i in range(n)) for s in itertools.permutations(range(n)))


def exact_distribution(u, counts):
    """Output counts -> |per(U[out, in])|^2 / (prod in! prod out!), permanents summed over permutations."""
    m, n = len(counts), sum(counts)
    inputs = [mode for mode, c in enumerate(counts) for _ in range(c)]
    norm_in = math.prod(math.factorial(c) for c in counts)
    result = {}
    for outputs in itertools.combinations_with_replacement(range(m), n):
        out_counts = tuple(outputs.count(mode) for mode in range(m))
        norm_out = math.prod(math.factorial(c) for c in out_counts)
        result[out_counts] = abs(permanent(u[np.ix_(outputs, inputs)])) ** 2 / (norm_in * norm_out)
    return result


def chi_square_passes(counter, exact, total):
    """Chi-square with outputs of expected count below 5 merged, at the 1 - 1e-5 quantile."""
    statistic, merged_expected, merged_observed, bins = 0.0, 0.0, 0, 0
    for state, probability in exact.items():
        expected, observed = probability * total, counter.get(state, 0)
        if expected < 5:
            merged_expected += expected
            merged_observed += observed
        else:
            statistic += (observed - expected) ** 2 / expected
            bins += 1
    if merged_expected > 0:
        statistic += (merged_observed - merged_expected) ** 2 / merged_expected
        bins += 1
    dof = max(bins - 1, 1)
    h = 2 / (9 * dof)
    critical = dof * (1 - h + 4.265 * math.sqrt(h)) ** 3  # Wilson-Hilferty, z for 1 - 1e-5
    return statistic <= critical, f"chi-square {statistic:.1f} > {critical:.1f} over {bins} bins"


def sampler(u, counts):
    clifford = lw.Clifford2017()
    clifford.set_unitary(u)
    clifford.set_input_state(lw.FockState(list(counts)))
    return clifford


def histogram(samples, m, n):
    counter = collections.Counter()
    for state in samples:
        assert (state.m, state.n) == (m, n)
        counter[tuple(state)] += 1
    return counter


@pytest.mark.parametrize("single", [False, True], ids=["double", "single"])
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("counts", [(1, 1, 0, 0), (0, 1, 1, 1, 0), (1, 0, 2, 0, 1, 0)])
def test_histograms_match_exact_probabilities(single, threads, counts):
    lw.Config.use_single_precision = single
    lw.Config.compute_max_thread_count = threads
    u = random_unitary(len(counts), seed=sum(counts) * 7 + len(counts))
    lw.set_seed(123)
    total = 200_000
    samples = sampler(u, counts).samples(total)
    assert isinstance(samples, lw.BSSamples)
    assert len(samples) == total
    passed, message = chi_square_passes(histogram(samples, len(counts), sum(counts)),
                                        exact_distribution(u, counts), total)
    assert passed, message


@pytest.mark.parametrize("u, counts", [
    (np.array([[1, 1], [1, -1]]) / math.sqrt(2), (1, 1)),  # Hong-Ou-Mandel
    (fourier(3), (1, 1, 1)),
    (fourier(4), (1, 1, 1, 1)),
], ids=["hong-ou-mandel", "fourier-3", "fourier-4"])
def test_suppressed_outputs_are_never_drawn(u, counts):
    exact = exact_distribution(u, counts)
    suppressed = {state for state, p in exact.items() if p < 1e-12}
    assert suppressed
    drawn = set(histogram(sampler(u, counts).samples(20000), len(counts), sum(counts)))
    assert not drawn & suppressed


def test_one_runner_repeats_after_set_seed():
    lw.Config.compute_max_thread_count = 1
    u = random_unitary(6, 3)

    def run():
        lw.set_seed(99)
        clifford = sampler(u, (1, 0, 1, 0, 1, 1))
        return [str(s) for s in clifford.samples(200)] + [str(clifford.sample())]

    assert run() == run()


def test_vacuum_input_needs_no_unitary():
    clifford = lw.Clifford2017()
    assert clifford.sample() == lw.FockState()
    clifford.set_input_state(lw.FockState(3))
    assert clifford.sample() == lw.FockState(3)
    assert list(clifford.samples(4)) == [lw.FockState(3)] * 4


def test_sampling_checks_sizes_and_unitarity():
    clifford = lw.Clifford2017()
    u = random_unitary(3, 1)
    clifford.set_unitary(u.tolist())  # any array-like numpy can convert
    clifford.set_input_state(lw.FockState([1, 0, 0, 1]))
    for call in (clifford.sample, lambda: clifford.samples(0)):
        with pytest.raises(RuntimeError, match="^Matrix/input state sizes mismatch$"):
            call()
    for bad in (u * 1.01, random_unitary(4, 2)[:, :3], np.ones((3, 3))):
        with pytest.raises(RuntimeError, match="^Matrix is not unitary$"):
            clifford.set_unitary(bad)
    clifford.set_input_state(lw.FockState([0, 1, 1]))
    assert len(clifford.samples(0)) == 0
    assert clifford.sample().n == 2  # the unitary that passed is still in place
    lw.Config.unitary_check_precision = 0.1
    clifford.set_unitary(u * 1.01)


@pytest.mark.parametrize("count", [-1, 2 ** 32, 1.0])
def test_count_must_be_an_unsigned_32_bit_integer(count):
    with pytest.raises(TypeError):
        lw.Clifford2017().samples(count)


def test_thread_count_is_bounded():
    lw.Config.compute_max_thread_count = 1_000_000  # far beyond the machine: runners are capped
    samples = sampler(random_unitary(4, 5), (1, 1, 1, 0)).samples(100)
    assert len(samples) == 100


_SIGINT_CHILD = textwrap.dedent("""
    import signal, sys
    import numpy as np
    import lumenwarp as lw

    n, wanted = int(sys.argv[1]), int(sys.argv[2])
    lw.Config.compute_max_thread_count = 2
    q, _ = np.linalg.qr(np.random.default_rng(1).normal(size=(12, 12)) + 0j)
    clifford = lw.Clifford2017()
    clifford.set_unitary(q)
    clifford.set_input_state(lw.FockState([1] * n + [0] * (12 - n)))
    received = []
    def record(signal_number, frame):  # instead of raising, so that a returned result stays visible
        received.append(signal_number)
    signal.signal(signal.SIGINT, record)
    print("sampling", flush=True)
    try:
        samples = clifford.samples(wanted)
        print("returned", len(samples), all(s.n == n for s in samples), flush=True)
    except KeyboardInterrupt as interrupt:
        print("interrupted", repr(str(interrupt)), flush=True)
    print("handed on", len(received), flush=True)
    print("handler restored", signal.getsignal(signal.SIGINT) is record, flush=True)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        signal.raise_signal(signal.SIGINT)
        print("ctrl-c ignored", flush=True)
    except KeyboardInterrupt:
        print("ctrl-c works", flush=True)
""")


# Photons: samples wanted, seconds of work and more on two threads, a few hundred MB of result at most (a call
# without progress callback must be able to hold every sample it asks for).
SIGINT_RUNS = {2: 30_000_000, 10: 3_000_000}


@pytest.mark.parametrize("photons", [2, 10])
def test_sigint_stops_sampling_and_ctrl_c_works_afterwards(photons):
    # The call holds the interpreter lock, so the signal comes from this process into a child.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    wanted = SIGINT_RUNS[photons]
    child = subprocess.Popen([sys.executable, "-c", _SIGINT_CHILD, str(photons), str(wanted)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "sampling"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    lines = out.splitlines()
    assert child.returncode == 0, err
    # Python's handler hears the SIGINT once, when it comes; the call returns what it drew. Ten photons: the stop
    # reaches runners inside their permanents, whose samples under way are dropped.
    count, complete = lines[0].split()[1:]
    assert lines[0].startswith("returned") and 0 < int(count) < wanted and complete == "True", lines
    assert lines[1] == "handed on 1"
    assert lines[2:] == ["handler restored True", "ctrl-c works"]


def test_a_progress_callback_that_samples_with_the_same_back_end_leaves_the_run_whole():
    # The callback's calls draw with runners of their own while the run's tasks draw with the back-end's: a call
    # that shared them (or rebuilt them under the tasks) corrupted the process's memory.
    lines = run_isolated("""
        import numpy as np
        Config.compute_max_thread_count = 4
        real, imaginary = (np.random.default_rng(seed).normal(size=(8, 8)) for seed in (1, 2))
        q, _ = np.linalg.qr(real + 1j * imaginary)
        state = FockState([1, 1, 1, 1, 0, 0, 0, 0])
        clifford = Clifford2017()
        clifford.set_unitary(q)
        clifford.set_input_state(state)
        simulator = SamplingSimulator(clifford)
        svd = SVDistribution(state)
        inner = []
        def progress(fraction, message):
            if len(inner) < 20 and not getattr(progress, "inside", False):
                progress.inside = True
                Config.compute_max_thread_count = 1 + len(inner) % 3
                inner.append(len(simulator.samples(svd, 500, None)) + len(clifford.samples(500)))
                inner.append(clifford.sample().n)
                progress.inside = False
            return False
        simulator.callback_interval = 0.001
        simulator.progress_callback = progress
        outer = simulator.samples(svd, 100000, None)
        print(len(outer), all(sample.n == 4 for sample in outer), set(inner))
    """)
    assert lines == ["100000 True {1000, 4}"]
