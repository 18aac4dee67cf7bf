"""The sampling experiments that children forked by a progress callback run (see test_fork.py): one per road of
`SamplingSimulator.samples`, with their exact laws from the strong simulator, and calls that go on until stopped,
with a callback that forks."""
import hashlib
import math
import os
import signal
import sys
import time

import numpy as np

import lumenwarp as lw

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples"))
from demo import serialized_detector  # noqa: E402  (the demo shows how detector descriptions are written)


def haar(m, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


UNITARY = haar(4, 3)
STATE = lw.FockState([1, 1, 0, 1])
SOURCE = lw.Source(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.8)
# A pseudo photon-number-resolving detector that loses a photon in five: a general detector, which each worker
# asks for every mode of every shot.
LOSSY = serialized_detector(n_wires=2, efficiency=0.8)

# case -> inputs, samples wanted, shots allowed, simulator members
CASES = {
    # A plain state and nothing noisy: the back-end's road (Clifford2017.samples with the simulator's callback).
    "perfect": ((lw.SVDistribution(STATE),), 60000, None, {}),
    # Distinguishable photons: the simulator's own workers.
    "noisy": ((lw.SVDistribution({lw.NoisyFockState("|{0},{1},0,{0}>"): 0.6, STATE: 0.4}),), 40000, None, {}),
    "source": ((SOURCE, STATE), 40000, None, {"min_photons_filter": 1}),
    # The shots run out first: every shot counts, A + L = T.
    "shots": ((lw.SVDistribution(STATE),), 10 ** 7, 40000, {"heralds": {3: 0}}),
}


def simulators():
    clifford = lw.Clifford2017()
    clifford.set_unitary(UNITARY)
    slos = lw.SLOS_V2()
    slos.set_unitary(UNITARY)
    return lw.SamplingSimulator(clifford), lw.StrongSimulator(slos)


def experiment(case, detectors=(), backend=None):
    """A sampling simulator set up for `case` (with `detectors`, one per mode, when given; on `backend`, a
    Clifford2017 set to UNITARY, when given), its inputs, the samples wanted and the shots allowed."""
    inputs, wanted, shots, members = CASES[case]
    sim = lw.SamplingSimulator(backend) if backend is not None else simulators()[0]
    for name, value in members.items():
        setattr(sim, name, value)
    sim.set_detectors(list(detectors))
    return sim, inputs, wanted, shots


def exact_law(case, progress=None, detectors=()):
    """The exact output distribution of `case`'s samples (with `detectors` when given), as counts tuples, and the
    share of the shots accepted (logical performance), from the strong simulator, which reports every step to
    `progress` when given."""
    inputs, _, _, members = CASES[case]
    _, strong = simulators()
    for name, value in members.items():
        setattr(strong, name, value)
    strong.set_detectors(list(detectors))
    if progress is not None:
        strong.progress_callback = progress
        strong.callback_interval = 0.0
    law = {tuple(state): p for state, p in strong.probs_svd(*inputs).items()}
    return law, strong.get_logical_perf()


def endless_call(road, threads):
    """A simulator of `road` ("perfect", "noisy", "source" or "shots" of `SamplingSimulator.samples`, or "strong" for
    `StrongSimulator.probs_svd`) on `threads` threads, and a call of it that goes on until stopped: about a second or
    more of work to each 100,000 samples."""
    lw.Config.compute_max_thread_count = threads
    state = lw.FockState([1] * 10 + [0] * 4)
    if road == "strong":
        slos = lw.SLOS_V2()
        slos.set_unitary(haar(12, 2))
        strong = lw.StrongSimulator(slos)
        return strong, lambda: strong.probs_svd(SOURCE, lw.FockState([1] * 7 + [0] * 5))
    clifford = lw.Clifford2017()
    clifford.set_unitary(haar(14, 5))
    sim = lw.SamplingSimulator(clifford)
    wanted, shots = 10 ** 9, None
    if road == "perfect":
        inputs = (lw.SVDistribution(state),)
    elif road == "noisy":
        tags = "|" + ",".join(["{0}", "{1}"] * 5 + ["0"] * 4) + ">"
        inputs = (lw.SVDistribution({lw.NoisyFockState(tags): 0.6, state: 0.4}),)
    elif road == "source":
        sim.min_photons_filter = 1
        inputs = (SOURCE, state)
    else:  # the shots run out first
        sim.heralds = {13: 0}
        inputs, wanted, shots = (lw.SVDistribution(state),), 2 * 10 ** 9, 10 ** 9
    return sim, lambda: sim.samples(*inputs, wanted, shots)


def report_to(simulator, road, callback):
    """Has `simulator` of `road` (see `endless_call`) report to `callback` often: at every step of the strong
    simulator, every millisecond of a sampler."""
    simulator.progress_callback = callback
    simulator.callback_interval = 0.0 if road == "strong" else 0.001


class ForkingRun:
    """`endless_call(road, threads)` with a progress callback that forks (with `fork`, os.fork unless given) at its
    third report inside the run (0 < progress < 1). The child calls `in_child()` there, then goes on with the
    call until it is stopped, or its guard, 5 s after `in_child` returned, stops it. The parent calls `in_parent(pid)`,
    then goes on with the call until its child has ended, and stops it then."""

    def __init__(self, road, threads, in_child=lambda: None, in_parent=lambda pid: None, fork=os.fork):
        self.simulator, self._call = endless_call(road, threads)
        self._in_child, self._in_parent, self._fork = in_child, in_parent, fork
        self._parent, self._reports, self._child, self._guard = os.getpid(), 0, None, math.inf
        self.child_status = None  # in the parent, once its child has ended: the child's exit status
        self.guarded = False  # in the child: whether its guard stopped the call
        report_to(self.simulator, road, self._report)

    @property
    def in_child(self):
        return os.getpid() != self._parent

    def run(self):
        """What the call did: "returned 1" when it returned, stopped, "raised 1" when it raised KeyboardInterrupt."""
        try:
            return f"returned {int(len(self._call()) < 10 ** 9)}"
        except KeyboardInterrupt:
            return "raised 1"

    def _report(self, progress, message):
        self._reports += 1
        if self.in_child:
            self.guarded = self.guarded or time.monotonic() > self._guard
            return self.guarded
        if self.child_status is not None:  # the last report, once stopped
            return True
        if self._child is not None:
            ended, status = os.waitpid(self._child, os.WNOHANG)
            if ended:
                self.child_status = os.waitstatus_to_exitcode(status)
            return ended != 0
        if self._reports >= 3 and 0 < progress < 1:
            pid = self._fork()
            if pid == 0:
                signal.alarm(60)
                self._in_child()
                self._guard = time.monotonic() + 5
                return False
            self._child = pid
            self._in_parent(pid)
        return False


def law_digest(law):
    """A short digest of a distribution's every bit."""
    return hashlib.sha1(repr(sorted(law.items())).encode()).hexdigest()[:16]
