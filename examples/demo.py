"""A photonic workflow on lumenwarp: states and superpositions, exact output probabilities of an
interferometer, samples drawn from it, permanents, a heralded and post-selected experiment with an imperfect
source and detectors simulated exactly, several emitters per mode into a rectangular interferometer, and
logging of the run to a file."""
import math
import pathlib
import struct
import sys
import tempfile
import time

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


def sampled_frequencies(unitary: np.ndarray, input_state: lw.FockState, exact: dict, count: int = 20000) -> None:
    print("== sampling (Clifford & Clifford 2017 on every core)")
    lw.set_seed(7)
    sampler = lw.Clifford2017()
    sampler.set_unitary(unitary)
    sampler.set_input_state(input_state)
    samples = sampler.samples(count)
    counts = lw.BSCount()
    for state in samples:
        counts.add(state, 1)
    # Counted before the comparison below: reading counts[state] for a state never drawn inserts it with 0.
    distinct = len(counts)
    distance = 0.5 * sum(abs(counts[lw.FockState(s)] / len(samples) - p) for s, p in exact.items())
    print(f"{len(samples)} samples, {distinct} distinct outputs, total-variation distance to exact {distance:.4f}")


def permanents(unitary: np.ndarray) -> None:
    print("== permanents")
    sub = np.ascontiguousarray(unitary[:4, :4])
    print(f"permanent of a 4x4 block: {lw.permanent_cx(sub):.6f}")
    print(f"permanent of the 10x10 all-ones matrix: {lw.permanent_in(np.ones((10, 10), dtype=np.int64))} "
          f"(10! = {math.factorial(10)})")
    estimate, half_width = lw.estimate_permanent_fl(np.ones((8, 8)), 20000)
    print(f"Gurvits estimate of 8!: {estimate:.1f} +- {half_width:.1f} (99% confidence)")


def serialized_detector(n_wires: int = 0, max_detections: int = 0, efficiency: float = 1.0, name: str = "") -> bytes:
    """A detector description as the simulators read it: a veltrane.schema.IDetector message holding a wire
    detector (field `detector`: name, n_wires, max_detections, wire_efficiency), in the protobuf wire encoding.
    max_detections=1 makes a threshold detector; n_wires > 0 a pseudo photon-number-resolving one."""
    def varint(value: int) -> bytes:
        out = bytearray()
        while True:
            byte, value = value & 0x7F, value >> 7
            out.append(byte | (0x80 if value else 0))
            if not value:
                return bytes(out)

    encoded_name = name.encode()
    detector = (b"\x0a" + varint(len(encoded_name)) + encoded_name + b"\x10" + varint(n_wires) + b"\x18"
                + varint(max_detections) + b"\x21" + struct.pack("<d", efficiency))
    return b"\x12" + varint(len(detector)) + detector


class ProgressBar:
    """A terminal progress bar for `StrongSimulator.progress_callback`: redraws one line per report."""

    def __init__(self, width: int = 40) -> None:
        self.width = width

    def __call__(self, progress: float, message: str) -> bool:
        filled = int(round(progress * self.width))
        sys.stdout.write(f"\r  [{'#' * filled}{'.' * (self.width - filled)}] {progress * 100:5.1f}% {message:40s}")
        sys.stdout.flush()
        return False  # True would stop the computation (KeyboardInterrupt "Cancel requested.")

    def done(self) -> None:
        self.__call__(1.0, "done")
        print()


def heralded_experiment(rng: np.random.Generator) -> None:
    print("== a heralded, post-selected experiment with an imperfect source and detectors (StrongSimulator)")
    m = 12
    unitary = haar_unitary(m, rng)
    expected_input = lw.FockState([1] * 6 + [0] * (m - 6))
    source = lw.Source(emission_probability=1.0, multiphoton_component=0.01, indistinguishability=0.92,
                       losses=0.1)
    backend = lw.SLOS_V3()
    backend.set_unitary(unitary)
    simulator = lw.StrongSimulator(backend)
    # From a source, the inputs at or below rel_precision times the likeliest input are left out; the default
    # 1e-6 moves this experiment's performance figures by about 3e-4 of their value, 1e-8 by about 3e-6.
    simulator.rel_precision = 1e-8
    simulator.heralds = {10: 1, 11: 0}  # one photon detected in mode 10, none in mode 11
    simulator.postselect = lw.PostSelect("[0, 1] == 1 & [2, 3] == 1")
    simulator.min_photons_filter = 3  # at least 3 photons detected outside the heralds
    # Physical and logical performance are printed each on its own below: only with differentiate_perf is each
    # of them correct (without it, only their product, the global performance, is).
    simulator.differentiate_perf = True
    # Pseudo photon-number-resolving detectors: 4 wires of 95% efficiency on the heralds, threshold elsewhere.
    detectors = [serialized_detector(max_detections=1, name="threshold")] * (m - 2)
    detectors += [serialized_detector(n_wires=4, efficiency=0.95, name="ppnr")] * 2
    simulator.set_detectors(detectors)
    bar = ProgressBar()
    simulator.progress_callback = bar
    simulator.callback_interval = 0.02
    print(f"expected input {expected_input} from a source with losses 0.1, g2 0.01 and indistinguishability 0.92;"
          f" heralds {simulator.heralds}, post-selection {simulator.postselect}")
    distribution = simulator.probs_svd(source, expected_input)
    bar.done()
    physical, logical = simulator.get_physical_perf(), simulator.get_logical_perf()
    print(f"{len(distribution)} heralded output states; the most probable:")
    for state, probability in sorted(distribution.items(), key=lambda item: -item[1])[:6]:
        print(f"  {state}: {probability:.5f}")
    print(f"physical performance {physical:.4f} (enough photons detected), logical performance {logical:.4f} "
          f"(heralds and post-selection met), global {physical * logical:.4f}")
    sampled_experiment(unitary, source, expected_input, simulator, distribution)


def sampled_experiment(unitary: np.ndarray, source: lw.Source, expected_input: lw.FockState,
                       exact: lw.StrongSimulator, distribution: lw.FSDistribution) -> None:
    """The same experiment sampled shot by shot on every core, compared with the exact distribution."""
    print("== the same experiment sampled (SamplingSimulator on every core)")
    clifford = lw.Clifford2017()
    clifford.set_unitary(unitary)
    simulator = lw.SamplingSimulator(clifford)
    simulator.heralds = exact.heralds
    simulator.postselect = exact.postselect
    simulator.min_photons_filter = exact.min_photons_filter
    m = expected_input.m
    detectors = [serialized_detector(max_detections=1, name="threshold")] * (m - 2)
    detectors += [serialized_detector(n_wires=4, efficiency=0.95, name="ppnr")] * 2
    simulator.set_detectors(detectors)
    samples = simulator.samples(source, expected_input, 50_000, None)
    counts = lw.BSCount()
    for sample in samples:
        counts.add(sample, 1)
    exact_probabilities = dict(distribution.items())
    frequencies = {state: count / len(samples) for state, count in counts.items()}
    distance = 0.5 * sum(abs(exact_probabilities.get(state, 0.0) - frequencies.get(state, 0.0))
                         for state in exact_probabilities.keys() | frequencies.keys())
    global_sampled = simulator.get_physical_perf() * simulator.get_logical_perf()
    global_exact = exact.get_physical_perf() * exact.get_logical_perf()
    print(f"{len(samples)} accepted samples over {len(counts)} output states, total-variation distance to the exact "
          f"distribution {distance:.4f}; global performance {global_sampled:.4f} sampled, {global_exact:.4f} exact")


def several_emitters_per_mode(rng: np.random.Generator) -> None:
    print("== several emitters per mode into a rectangular interferometer, simulated exactly two ways")
    # The first 3 columns of a 5 x 5 unitary: 3 input modes spread over 5 output modes (SLOS_V2 and SLOS_V3
    # take the output mode count from the rows).
    unitary = haar_unitary(5, rng)[:, :3]
    expected_input = lw.FockState([3, 2, 1])  # three emitters on mode 0, two on mode 1, one on mode 2
    source = lw.Source(emission_probability=0.9, multiphoton_component=0.02, indistinguishability=0.9,
                       losses=0.3)
    results = {}
    for road in ("source", "distribution"):
        backend = lw.SLOS_V2()
        backend.set_unitary(unitary)
        simulator = lw.StrongSimulator(backend)
        simulator.rel_precision = 1e-10
        inputs = (source, expected_input) if road == "source" else (source.generate_distribution(expected_input),)
        start = time.perf_counter()
        results[road] = dict(simulator.probs_svd(*inputs).items())
        print(f"from the {road}: {len(results[road])} output states over {unitary.shape[0]} modes in "
              f"{(time.perf_counter() - start) * 1e3:.1f} ms, {1 - simulator.get_logical_perf():.1e} of the "
              f"inputs' mass left out")
    # The source model alone gives each output mode's mean count: mu x sum_i k_i |u[k, i]|^2, with mu the mean
    # photon number of one emitter.
    mu = 0.0
    for vector, p in source.generate_distribution(lw.FockState([1])).items():
        (photons,) = vector.n  # one basic state per vector: the set of its photon counts has one element
        mu += p * photons
    exact_means = mu * (np.abs(unitary) ** 2) @ np.array(list(expected_input))
    means = sum(p * np.array(list(state)) for state, p in results["source"].items())
    distance = 0.5 * sum(abs(results["source"].get(state, 0.0) - results["distribution"].get(state, 0.0))
                         for state in results["source"].keys() | results["distribution"].keys())
    print(f"mean count per output mode {np.round(means, 6)}, from the source model {np.round(exact_means, 6)}; "
          f"total-variation distance between the two roads {distance:.1e}")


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
        heralded_experiment(np.random.default_rng(42))
        several_emitters_per_mode(np.random.default_rng(7))

        lw.logging.info("demo finished", lw.logging.channel.user)
        print("== log file")
        print(log_file.read_text(), end="")


if __name__ == "__main__":
    main()
