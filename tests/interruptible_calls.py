"""The interruptible entry points of the module, each as a call without arguments, for the child interpreters
of the Ctrl-C tests: short calls take a millisecond or less (loops of them), long ones tens of milliseconds (so
that a signal lands inside one)."""
import numpy as np

import lumenwarp as lw
from circuit_wire import rectangular_template

NAMES = ["Clifford2017.sample", "Clifford2017.samples", "SamplingSimulator.samples(svd)",
         "SamplingSimulator.samples(source)", "StrongSimulator.probs_svd(svd)", "StrongSimulator.probs_svd(source)",
         "CircuitOptimizer.optimize(max_trials)", "CircuitOptimizer.optimize(first_guess)", "sub_permanents_fl",
         "sub_permanents_cx"]


def _unitary(rng, m):
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    return q * (np.diag(r) / abs(np.diag(r)))


def _clifford(rng, photons, modes):
    clifford = lw.Clifford2017()
    clifford.set_unitary(_unitary(rng, modes))
    clifford.set_input_state(lw.FockState([1] * photons + [0] * (modes - photons)))
    return clifford


def entry_point(name, long=False, progress=None):
    """(call, complete): `call()` runs the entry point once; `complete(result)` tells whether a sampler drew
    every sample it was asked for (one that Ctrl-C stopped between samples returns fewer). A simulator reports
    to `progress`, when given, without pause."""
    rng = np.random.default_rng(1)
    lw.Config.compute_max_thread_count = 2
    anything = lambda result: True
    family, _, form = name.partition("(")
    if family == "Clifford2017.sample":
        clifford = _clifford(rng, 22 if long else 3, 44 if long else 6)
        return clifford.sample, anything
    if family == "Clifford2017.samples":
        count = 10000 if long else 100
        clifford = _clifford(rng, 8 if long else 3, 16 if long else 6)
        return (lambda: clifford.samples(count)), (lambda samples: len(samples) == count)
    if family == "SamplingSimulator.samples":
        count = 10000 if long else 100
        photons, modes = (8, 16) if long else (3, 6)
        sampling = lw.SamplingSimulator(_clifford(rng, photons, modes))
        sampling.progress_callback, sampling.callback_interval = progress, 0.0
        state = lw.FockState([1] * photons + [0] * (modes - photons))
        if form == "svd)":
            svd = lw.SVDistribution(state)
            return (lambda: sampling.samples(svd, count, None)), (lambda samples: len(samples) == count)
        source = lw.Source(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.9)
        return (lambda: sampling.samples(source, state, count, None)), (lambda samples: len(samples) == count)
    if family == "StrongSimulator.probs_svd":
        photons, modes = (7, 14) if long else (3, 6)
        slos = lw.SLOS()
        slos.set_unitary(_unitary(rng, modes))
        strong = lw.StrongSimulator(slos)
        strong.progress_callback, strong.callback_interval = progress, 0.0
        state = lw.FockState([1] * photons + [0] * (modes - photons))
        if form == "svd)":
            svd = lw.SVDistribution(state)
            return (lambda: strong.probs_svd(svd)), anything
        state = lw.FockState([1] * (photons - 2) + [0] * (modes - photons + 2))
        source = lw.Source(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.9)
        return (lambda: strong.probs_svd(source, state)), anything
    if family == "CircuitOptimizer.optimize":
        size = 10 if long else 3
        optimizer = lw.CircuitOptimizer(_unitary(rng, size), rectangular_template(size), random_seed=1)
        if long:
            optimizer.set_threshold(-1.0)  # never reached: each descent runs until it converges
        if form == "max_trials)":
            return (lambda: optimizer.optimize(1)), anything
        guess = list(rng.uniform(0, 6.28, size=size * size))
        return (lambda: optimizer.optimize(guess)), anything
    order = (23 if name == "sub_permanents_fl" else 22) if long else 11
    real = rng.normal(size=(order + 1, order))
    if name == "sub_permanents_fl":
        return (lambda: lw.sub_permanents_fl(real)), anything
    complex_matrix = real + 1j * rng.normal(size=(order + 1, order))
    return (lambda: lw.sub_permanents_cx(complex_matrix)), anything
