"""The documented road for circuits and detectors from Python: examples/circuits.py runs and its figures hold,
and every convention that the README states for reading circuits and describing detectors agrees with the
module, checked with hand-written matrices and detection probabilities."""
import math
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import lumenwarp as lw
from child_process import child_environment

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
README = EXAMPLES.parent / "README.md"
sys.path.insert(0, str(EXAMPLES))
import circuits  # noqa: E402  (the example's writers and readers are the documented ones)


def test_the_example_runs_and_its_figures_hold(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLES / "circuits.py")], capture_output=True, text=True,
                          env=child_environment(), cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    printed = done.stdout

    assert re.search(r"message classes generated from .*share/lumenwarp/circuit\.proto", printed)
    reported, rebuilt = map(float, re.search(r"fidelity (\S+) reported by the optimizer, (\S+) rebuilt", printed)
                            .groups())
    assert reported > 1 - 1e-6 and abs(reported - rebuilt) < 1e-9
    corrected, mesh = map(float, re.search(r"rebuilt to (\S+), the mesh alone times the output phases to (\S+)",
                                           printed).groups())
    assert corrected < 1e-12 and mesh < 1e-12
    assert "60 mesh components + 6 phase shifters" in printed  # 15 interferometers of 4 components, 6 modes
    deviations = [float(value) for value in re.findall(r"largest deviation from the expected (\S+)\)", printed)]
    assert len(deviations) == 2 and max(deviations) < 1e-12


def test_the_schema_ships_beside_the_built_module():
    shipped = circuits.schema_path()
    assert shipped == pathlib.Path(lw.__file__).resolve().parent / "share" / "lumenwarp" / "circuit.proto"
    assert shipped.read_bytes() == (EXAMPLES.parent / "src" / "schema" / "circuit.proto").read_bytes()


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    return circuits.generate_classes(str(tmp_path_factory.mktemp("generated")))


@pytest.fixture(scope="module")
def readme_circuit_unitary(pb):
    """The README's own reader, `circuit_unitary`, defined by running the first two blocks of its section."""
    text = README.read_text().split("## Circuits and detectors from Python")[1]
    blocks = re.findall(r"^```python\n(.*?)^```", text, flags=re.DOTALL | re.MULTILINE)
    namespace = {"__name__": "readme_circuits"}
    for block in blocks[:2]:
        exec(compile(block, str(README), "exec"), namespace)
    return namespace["circuit_unitary"]


# ---- Reading circuits ------------------------------------------------------------------------------------------
# Each case writes fixed components on its first k modes and gives the matrix that the README's text says they
# make, written out by hand, and a plausible misreading of that text.

THETA, PHASES = 1.1, (0.3, -0.7, 1.9, 0.4)  # phi_tl, phi_bl, phi_tr, phi_br


def _halves(theta):
    return math.cos(theta / 2), math.sin(theta / 2)


def _sides(core, inputs, outputs):
    """diag(e^(i outputs)) . core . diag(e^(i inputs))"""
    left, right = np.diag(np.exp(1j * np.array(inputs))), np.diag(np.exp(1j * np.array(outputs)))
    return right @ np.array(core, dtype=complex) @ left


def _rx(theta):
    c, s = _halves(theta)
    return np.array([[c, 1j * s], [1j * s, c]])


def _beam_splitter_case(convention, core, misread_core):
    tl, bl, tr, br = PHASES

    def build(circuit, pb):
        circuits.add_beam_splitter(circuit, 0, THETA, getattr(pb.BeamSplitter, convention), PHASES)

    return build, _sides(core, (tl, bl), (tr, br)), _sides(misread_core, (tl, bl), (tr, br))


def _case_rx():
    build, expected, _ = _beam_splitter_case("Rx", _rx(THETA), _rx(THETA))
    tl, bl, tr, br = PHASES
    return build, expected, _sides(_rx(THETA), (tr, br), (tl, bl))  # misread: the phases' sides swapped


def _case_ry():
    c, s = _halves(THETA)
    return _beam_splitter_case("Ry", [[c, -s], [s, c]], [[c, s], [-s, c]])


def _case_h():
    c, s = _halves(THETA)
    c_full, s_full = math.cos(THETA), math.sin(THETA)
    return _beam_splitter_case("H", [[c, s], [s, -c]], [[c_full, s_full], [s_full, -c_full]])  # misread: theta


def _case_phase_shifter():
    return (lambda circuit, pb: circuits.add_phase_shifter(circuit, 0, 0.8),
            np.array([[np.exp(0.8j)]]), np.array([[np.exp(-0.8j)]]))


def _case_permutation():
    def build(circuit, pb):
        circuit.components.add(starting_mode=0, n_mode=3).permutation.permutations.extend([2, 0, 1])

    # Entry (i, p[i]) is 1: mode 2 goes to mode 0, mode 0 to mode 1, mode 1 to mode 2.
    expected = np.array([[0, 0, 1], [1, 0, 0], [0, 1, 0]], dtype=complex)
    return build, expected, expected.T


def _case_unitary():
    rng = np.random.default_rng(11)
    q, r = np.linalg.qr(rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2)))
    matrix = q * (np.diag(r) / abs(np.diag(r)))

    def build(circuit, pb):
        component = circuit.components.add(starting_mode=0, n_mode=2)
        component.unitary.name = "U"
        component.unitary.mat.rows = component.unitary.mat.cols = 2
        for entry in matrix.flatten():  # row by row
            component.unitary.mat.numeric.data.add(real_value=entry.real, imaginary_value=entry.imag)

    return build, matrix, matrix.T


def _case_order_and_barrier():
    def build(circuit, pb):
        circuits.add_phase_shifter(circuit, 0, 0.5)
        circuit.components.add(starting_mode=0, n_mode=2).barrier.visible = True
        circuits.add_beam_splitter(circuit, 0, 1.0)

    phase = np.diag([np.exp(0.5j), 1])
    return build, _rx(1.0) @ phase, phase @ _rx(1.0)  # the first component acts first


def _case_nested_circuit():
    def build(circuit, pb):
        nested = circuit.components.add(starting_mode=1, n_mode=2).circuit
        nested.n_mode = 2
        circuits.add_phase_shifter(nested, 0, 0.5)
        circuits.add_beam_splitter(nested, 0, 1.0)
        circuits.add_beam_splitter(circuit, 0, 0.7, pb.BeamSplitter.Ry)

    inner = np.eye(3, dtype=complex)
    inner[1:, 1:] = _rx(1.0) @ np.diag([np.exp(0.5j), 1])
    c, s = _halves(0.7)
    outer = np.eye(3, dtype=complex)
    outer[:2, :2] = [[c, -s], [s, c]]
    misplaced = np.eye(3, dtype=complex)
    misplaced[:2, :2] = inner[1:, 1:]  # misread: the nested circuit on modes 0 and 1
    return build, outer @ inner, outer @ misplaced


READING_CASES = {
    "Rx and the four phases": _case_rx,
    "Ry": _case_ry,
    "H": _case_h,
    "phase shifter": _case_phase_shifter,
    "permutation": _case_permutation,
    "unitary": _case_unitary,
    "order, barrier": _case_order_and_barrier,
    "nested circuit": _case_nested_circuit,
}


def _module_fidelity(pb, build, block):
    """The optimizer's fidelity between the circuit and `block` (plus identity) after fitting one spare phase.

    The fixed components sit on the first k modes, mode k stays idle, so that a global phase of the block
    cannot be absorbed, and a variable phase on mode k + 1 gives the optimizer its one variable (0 at the
    optimum). The fidelity is 1 exactly when the module's unitary of the components is `block`."""
    k = block.shape[0]
    circuit = pb.Circuit(n_mode=k + 2)
    build(circuit, pb)
    circuits.add_phase_shifter(circuit, k + 1, "spare")
    target = np.eye(k + 2, dtype=complex)
    target[:k, :k] = block
    optimizer = lw.CircuitOptimizer(target, circuit.SerializeToString(), random_seed=3)
    optimizer.set_threshold(1e-14)
    optimizer.optimize(2)
    return optimizer.fidelity


@pytest.mark.parametrize("case", READING_CASES.values(), ids=READING_CASES.keys())
def test_reading_conventions_agree_with_the_module(pb, readme_circuit_unitary, case):
    build, expected, misread = case()
    assert not np.allclose(expected, misread, atol=1e-3)
    assert _module_fidelity(pb, build, expected) > 1 - 1e-9
    assert _module_fidelity(pb, build, misread) < 1 - 1e-3

    k = expected.shape[0]
    circuit = pb.Circuit(n_mode=k)
    build(circuit, pb)
    for reader in (lambda c: circuits.circuit_unitary(c, pb), readme_circuit_unitary):
        assert np.abs(reader(circuit) - expected).max() < 1e-12


def test_a_beam_splitter_phase_left_unset_is_refused_by_the_optimizer(pb):
    circuit = pb.Circuit(n_mode=2)
    circuit.components.add(starting_mode=0, n_mode=2).beam_splitter.theta.symbol = "theta"
    with pytest.raises(RuntimeError, match="^Template variables do not match its variable components one to one$"):
        lw.CircuitOptimizer(np.eye(2, dtype=complex), circuit.SerializeToString())


# ---- Detectors ----------------------------------------------------------------------------------------------
# One detector on one mode that three photons reach: the output distribution is what the detector reports,
# by the README's table.


def _wire(pb, **fields):
    description = pb.IDetector()
    description.detector.CopyFrom(pb.Detector(**fields))
    return description.SerializeToString()


def _tree(pb, **fields):
    description = pb.IDetector()
    description.ppnr.CopyFrom(pb.BSLayeredPPNR(**fields))
    return description.SerializeToString()


DETECTOR_CASES = {
    "empty bytes: perfect": (lambda pb: b"", {3: 1.0}),
    "perfect": (lambda pb: _wire(pb, wire_efficiency=1.0), {3: 1.0}),
    "threshold": (lambda pb: _wire(pb, max_detections=1, wire_efficiency=1.0), {1: 1.0}),
    "capped at 2": (lambda pb: _wire(pb, max_detections=2, wire_efficiency=1.0), {2: 1.0}),
    # Three photons on two wires: all on one wire 2 / 2^3 of the time.
    "2 wires": (lambda pb: _wire(pb, n_wires=2, wire_efficiency=1.0), {1: 0.25, 2: 0.75}),
    "lossy": (lambda pb: _wire(pb, wire_efficiency=0.9), {0: 0.001, 1: 0.027, 2: 0.243, 3: 0.729}),
    "no wire_efficiency": (lambda pb: _wire(pb, name="forgotten"), {0: 1.0}),
    # One layer of a balanced beam splitter before two threshold outputs: the same as two wires.
    "beam-splitter tree": (lambda pb: _tree(pb, bs_layers=1, reflectivity=0.5), {1: 0.25, 2: 0.75}),
}


@pytest.mark.parametrize("describe, reported", DETECTOR_CASES.values(), ids=DETECTOR_CASES.keys())
def test_detector_descriptions_report_what_the_readme_says(pb, describe, reported):
    backend = lw.SLOS_V2()
    backend.set_unitary(np.eye(1, dtype=complex))
    simulator = lw.StrongSimulator(backend)
    simulator.set_detectors([describe(pb)])
    distribution = {state[0]: probability
                    for state, probability in simulator.probs_svd(lw.SVDistribution(lw.FockState([3]))).items()}
    assert distribution.keys() == reported.keys()
    for count, probability in reported.items():
        assert distribution[count] == pytest.approx(probability, abs=1e-12)
