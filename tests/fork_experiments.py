"""The sampling experiments that children forked by a progress callback run (see test_fork.py): one per road of
`SamplingSimulator.samples`, with their exact laws from the strong simulator."""
import hashlib
import os
import sys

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


def law_digest(law):
    """A short digest of a distribution's every bit."""
    return hashlib.sha1(repr(sorted(law.items())).encode()).hexdigest()[:16]
