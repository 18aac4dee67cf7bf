"""A photonic workflow on lumenwarp: states and superpositions, exact output probabilities of an
interferometer, samples drawn from it, permanents, and logging of the run to a file."""
import math
import pathlib
import tempfile

import numpy as np

import lumenwarp as lw


def haar_unitary(m: int, rng: np.random.Generator) -> np.ndarray:
    """A Haar-random m x m unitary (QR of a complex Gaussian matrix, phases fixed)."""
    z = (rng.standard_normal((m, m)) + 1j * rng.standard_normal((m, m))) / math.sqrt(2)
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def states_and_superpositions() -> None:
    print("== states and superpositions")
    plain = lw.FockState("|1,1,0>")
    noisy = lw.NoisyFockState("|{0}{1},0,0>")
    annotated = lw.AnnotatedFockState("|{P:H},{P:V},0>")
    print(f"plain {plain}, noisy {noisy}, annotated {annotated}")
    print(f"tensor product {plain * lw.FockState([0, 2])}, merge {plain.merge(lw.FockState([0, 0, 1]))}")
    bell = lw.StateVector("|1,0,1,0>") + lw.StateVector("|0,1,0,1>")
    bell.normalize()
    print(f"superposition {bell}, measuring modes [0, 1]:")
    for outcome, (probability, rest) in bell.measure([0, 1]).items():
        print(f"  {outcome}: p={probability:.3f}, remaining {rest}")
    print(f"natural order of 2 photons over 3 modes: {[str(s) for s in lw.FSArray(3, 2)]}")


def exact_probabilities(unitary: np.ndarray, input_state: lw.FockState) -> dict:
    print("== exact output probabilities (SLOS)")
    backend = lw.SLOS()
    backend.set_unitary(unitary)
    backend.set_input_state(input_state)
    distribution = backend.distribution()
    best = sorted(distribution.items(), key=lambda item: -item[1])[:5]
    print(f"{len(distribution)} outputs, total probability {sum(p for _, p in distribution.items()):.12f}")
    for state, probability in best:
        print(f"  {state}: {probability:.5f}")
    return {str(state): probability for state, probability in distribution.items()}


def sampled_frequencies(unitary: np.ndarray, input_state: lw.FockState, exact: dict) -> None:
    print("== sampling (Clifford & Clifford 2017 on every core)")
    lw.set_seed(7)
    sampler = lw.Clifford2017()
    sampler.set_unitary(unitary)
    sampler.set_input_state(input_state)
    samples = sampler.samples(20000)
    counts = lw.BSCount()
    for state in samples:
        counts.add(state, 1)
    distance = 0.5 * sum(abs(counts[lw.FockState(s)] / len(samples) - p) for s, p in exact.items())
    print(f"{len(samples)} samples, {len(counts)} distinct outputs, total-variation distance to exact {distance:.4f}")


def permanents(unitary: np.ndarray) -> None:
    print("== permanents")
    sub = np.ascontiguousarray(unitary[:4, :4])
    print(f"permanent of a 4x4 block: {lw.permanent_cx(sub):.6f}")
    print(f"permanent of the 10x10 all-ones matrix: {lw.permanent_in(np.ones((10, 10), dtype=np.int64))} "
          f"(10! = {math.factorial(10)})")
    estimate, half_width = lw.estimate_permanent_fl(np.ones((8, 8)), 20000)
    print(f"Gurvits estimate of 8!: {estimate:.1f} +- {half_width:.1f} (99% confidence)")


def main() -> None:
    print(f"lumenwarp {lw.__version__}: {lw.__doc__}")
    lw.Config.compute_max_thread_count = 0
    with tempfile.TemporaryDirectory() as folder:
        log_file = pathlib.Path(folder) / "lumenwarp.log"
        lw.logging.initialize(str(log_file), lw.logging.level.debug)
        lw.logging.enable_file()
        lw.logging.info("demo started", lw.logging.channel.user)

        states_and_superpositions()
        unitary = haar_unitary(6, np.random.default_rng(2026))
        input_state = lw.FockState([1, 1, 1, 0, 0, 0])
        exact = exact_probabilities(unitary, input_state)
        sampled_frequencies(unitary, input_state, exact)
        permanents(unitary)

        lw.logging.info("demo finished", lw.logging.channel.user)
        print("== log file")
        print(log_file.read_text(), end="")


if __name__ == "__main__":
    main()
