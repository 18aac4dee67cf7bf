"""Circuits and detectors from Python, with message classes generated from the schema that ships with lumenwarp.

1. Generates the Python classes of circuit.proto with protoc into a temporary directory.
2. Builds a template of phase shifters and beam splitters whose angles are variables, fits it to a Haar-random
   target with CircuitOptimizer, and rebuilds the fitted circuit's unitary with numpy from the returned bytes.
3. Decomposes a 6 x 6 Haar-random unitary with RectangularDecomposer and rebuilds it from the bytes.
4. Describes threshold and pseudo photon-number-resolving detectors and runs a StrongSimulator with them.

Run it with the module on the path: `PYTHONPATH=build .venv/bin/python examples/circuits.py` after `make build`,
or in any environment where `pip install .` has installed lumenwarp. It needs protoc (Debian's
protobuf-compiler) and the protobuf package, which scripts/setup.sh installs.
"""
import importlib
import math
import pathlib
import subprocess
import sys
import sysconfig
import tempfile

import numpy as np

import lumenwarp as lw

# ---- The schema and its generated classes -------------------------------------------------------------------


def schema_path() -> pathlib.Path:
    """circuit.proto where lumenwarp ships it: share/lumenwarp/ in the build directory that holds the module, or
    under the environment's prefix after `pip install .`."""
    candidates = [pathlib.Path(lw.__file__).resolve().parent / "share" / "lumenwarp" / "circuit.proto",
                  pathlib.Path(sysconfig.get_path("data")) / "share" / "lumenwarp" / "circuit.proto"]
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    raise FileNotFoundError("circuit.proto not found; looked at " + ", ".join(map(str, candidates)))


def generate_classes(directory: str):
    """Runs protoc on the shipped schema into `directory` and imports the generated module circuit_pb2."""
    schema = schema_path()
    subprocess.run(["protoc", f"--proto_path={schema.parent}", f"--python_out={directory}", schema.name],
                   check=True)
    sys.path.insert(0, directory)
    return importlib.import_module("circuit_pb2")


# ---- Writing circuits ------------------------------------------------------------------------------------------


def set_parameter(parameter, value) -> None:
    """A number is a fixed value; a str is the symbol of a variable."""
    if isinstance(value, str):
        parameter.symbol = value
    else:
        parameter.real_value = value


def add_phase_shifter(circuit, mode: int, phi) -> None:
    component = circuit.components.add(starting_mode=mode, n_mode=1)
    set_parameter(component.phase_shifter.phi, phi)


def add_beam_splitter(circuit, mode: int, theta, convention: int = 0, phases=(0.0, 0.0, 0.0, 0.0)) -> None:
    """A beam splitter on modes `mode` and `mode + 1`. Every phase gets a value: a phase left out is read as a
    variable without value."""
    component = circuit.components.add(starting_mode=mode, n_mode=2)
    beam_splitter = component.beam_splitter
    beam_splitter.convention = convention
    set_parameter(beam_splitter.theta, theta)
    for field, phase in zip(("phi_tl", "phi_bl", "phi_tr", "phi_br"), phases):
        set_parameter(getattr(beam_splitter, field), phase)


def universal_template(pb, m: int):
    """m brick layers of (variable phase, variable Rx beam splitter) pairs, then a variable phase per mode: one
    variable per component, each with its own symbol."""
    circuit = pb.Circuit(name="universal template", n_mode=m)
    count = 0
    for layer in range(m):
        for mode in range(layer % 2, m - 1, 2):
            add_phase_shifter(circuit, mode, f"phi{count}")
            add_beam_splitter(circuit, mode, f"theta{count}", pb.BeamSplitter.Rx)
            count += 1
    for mode in range(m):
        add_phase_shifter(circuit, mode, f"out{mode}")
    return circuit


# ---- Reading circuits: the unitary of a circuit with numpy ----------------------------------------------------


def value(parameter) -> float:
    if parameter.WhichOneof("type") != "real_value":
        raise ValueError(f"parameter {parameter.name or parameter.symbol!r} has no value")
    return parameter.real_value


def beam_splitter_unitary(beam_splitter, pb) -> np.ndarray:
    """Rows are output modes, columns input modes. The left phases (tl, bl) act on the inputs of the first and
    second mode, the right phases (tr, br) on the outputs."""
    theta = value(beam_splitter.theta)
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    core = {pb.BeamSplitter.Rx: [[c, 1j * s], [1j * s, c]],
            pb.BeamSplitter.Ry: [[c, -s], [s, c]],
            pb.BeamSplitter.H: [[c, s], [s, -c]]}[beam_splitter.convention]
    left = np.exp(1j * np.array([value(beam_splitter.phi_tl), value(beam_splitter.phi_bl)]))
    right = np.exp(1j * np.array([value(beam_splitter.phi_tr), value(beam_splitter.phi_br)]))
    return np.diag(right) @ np.array(core, dtype=complex) @ np.diag(left)


def matrix(message) -> np.ndarray:
    """A Matrix message: rows x cols entries, row by row."""
    entries = [complex(entry.real_value, entry.imaginary_value) for entry in message.numeric.data]
    return np.array(entries, dtype=complex).reshape(message.rows, message.cols)


def component_unitary(component, pb) -> np.ndarray:
    kind = component.WhichOneof("type")
    if kind == "phase_shifter":
        return np.array([[np.exp(1j * value(component.phase_shifter.phi))]])
    if kind == "beam_splitter":
        return beam_splitter_unitary(component.beam_splitter, pb)
    if kind == "permutation":
        # Entry (i, p[i]) is 1: the light entering mode p[i] leaves at mode i.
        order = list(component.permutation.permutations)
        permutation = np.zeros((len(order), len(order)), dtype=complex)
        permutation[np.arange(len(order)), order] = 1
        return permutation
    if kind == "unitary":
        return matrix(component.unitary.mat)
    if kind == "circuit":
        return circuit_unitary(component.circuit, pb)
    if kind == "barrier":
        return np.eye(component.n_mode, dtype=complex)
    raise ValueError(f"component kind {kind} is not read here")


def circuit_unitary(circuit, pb) -> np.ndarray:
    """The product of the components, each placed on the modes from its starting_mode on; the first component
    of the list acts first, so U = U_K ... U_2 U_1."""
    u = np.eye(circuit.n_mode, dtype=complex)
    for component in circuit.components:
        block = component_unitary(component, pb)
        first, size = component.starting_mode, block.shape[0]
        u[first:first + size, :] = block @ u[first:first + size, :]
    return u


# ---- Detector descriptions ------------------------------------------------------------------------------------


def threshold_detector(pb) -> bytes:
    """Clicks or not: reports min(n, 1) of n photons."""
    description = pb.IDetector()
    description.detector.CopyFrom(pb.Detector(name="threshold", max_detections=1, wire_efficiency=1.0))
    return description.SerializeToString()


def ppnr_detector(pb, n_wires: int, efficiency: float = 1.0) -> bytes:
    """Pseudo photon-number resolving: the photons spread uniformly over `n_wires` wires, each detected with
    probability `efficiency`; the detector reports how many wires fired."""
    description = pb.IDetector()
    description.detector.CopyFrom(pb.Detector(name="ppnr", n_wires=n_wires, wire_efficiency=efficiency))
    return description.SerializeToString()


# ---- The three parts --------------------------------------------------------------------------------------------


def haar_unitary(m: int, rng: np.random.Generator) -> np.ndarray:
    z = (rng.standard_normal((m, m)) + 1j * rng.standard_normal((m, m))) / math.sqrt(2)
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def fidelity(target: np.ndarray, u: np.ndarray) -> float:
    """The optimizer's figure of merit: |tr(target^dagger u)|^2 / m^2, 1 when u equals target up to a global phase."""
    return abs(np.trace(target.conj().T @ u)) ** 2 / target.shape[0] ** 2


def variable_parameters(circuit):
    """The parameters that a template's variables occupy: the phase of a phase shifter, the angle theta of a
    beam splitter."""
    for component in circuit.components:
        kind = component.WhichOneof("type")
        if kind == "phase_shifter":
            yield component.phase_shifter.phi
        elif kind == "beam_splitter":
            yield component.beam_splitter.theta


def fit(pb, rng: np.random.Generator) -> None:
    m = 4
    target = haar_unitary(m, rng)
    template = universal_template(pb, m)
    optimizer = lw.CircuitOptimizer(target, template.SerializeToString(), random_seed=2024)
    optimizer.set_threshold(1e-10)
    fitted = pb.Circuit.FromString(optimizer.optimize(8))
    rebuilt = fidelity(target, circuit_unitary(fitted, pb))
    print(f"fit: {len(template.components)} components; fidelity {optimizer.fidelity:.12f} reported by the "
          f"optimizer, {rebuilt:.12f} rebuilt with numpy from the returned bytes")
    # Each variable comes back as a parameter with a value, named after the variable's symbol.
    fitted_values = [(parameter.name, value(parameter)) for parameter in variable_parameters(fitted)]
    print("  fitted values: " + ", ".join(f"{name} {number:.4f}" for name, number in fitted_values[:4]) + ", ...")
    assert rebuilt > 1 - 1e-6 and abs(rebuilt - optimizer.fidelity) < 1e-9


def decompose(pb, rng: np.random.Generator) -> None:
    n = 6
    target = haar_unitary(n, rng)
    decomposer = lw.RectangularDecomposer()
    corrected = pb.Circuit.FromString(decomposer.decompose(target, True))
    error = np.abs(circuit_unitary(corrected, pb) - target).max()
    mesh = pb.Circuit.FromString(decomposer.get_interferometer())
    # The phase correction is one phase shifter per output mode after the mesh: without it, each output row
    # of the mesh's unitary differs from the target's by that phase.
    correction = np.exp(1j * np.array([value(c.phase_shifter.phi) for c in corrected.components[-n:]]))
    mesh_error = np.abs(correction[:, None] * circuit_unitary(mesh, pb) - target).max()
    print(f"decomposition of a {n} x {n} unitary: '{corrected.name}', {len(mesh.components)} mesh components "
          f"+ {len(corrected.components) - len(mesh.components)} phase shifters; rebuilt to {error:.1e}, "
          f"the mesh alone times the output phases to {mesh_error:.1e}")
    assert error < 1e-12 and mesh_error < 1e-12


def detect(pb) -> None:
    backend = lw.SLOS_V2()
    backend.set_unitary(np.array([[1, 1j], [1j, 1]]) / math.sqrt(2))  # a balanced beam splitter
    simulator = lw.StrongSimulator(backend)
    two_photons = lw.SVDistribution(lw.FockState([1, 1]))  # bunched: |2,0> or |0,2>, one half each
    expected = {
        "threshold": {"|1,0>": 0.5, "|0,1>": 0.5},
        "ppnr": {"|2,0>": 0.25, "|1,0>": 0.25, "|0,2>": 0.25, "|0,1>": 0.25},  # 2 wires: both hit one time in 2
    }
    for kind, detector in [("threshold", threshold_detector(pb)), ("ppnr", ppnr_detector(pb, n_wires=2))]:
        simulator.set_detectors([detector, detector])
        distribution = {str(state): probability for state, probability in simulator.probs_svd(two_photons).items()}
        deviation = max(abs(distribution.get(state, 0.0) - probability)
                        for state, probability in expected[kind].items())
        shown = ", ".join(f"{state} {probability:.4f}" for state, probability in sorted(distribution.items()))
        print(f"detectors {kind}: {shown} (largest deviation from the expected {deviation:.1e})")
        assert deviation < 1e-12 and len(distribution) == len(expected[kind])


def main() -> None:
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as directory:
        pb = generate_classes(directory)
        print(f"message classes generated from {schema_path()}")
        fit(pb, rng)
        decompose(pb, rng)
        detect(pb)


if __name__ == "__main__":
    main()
