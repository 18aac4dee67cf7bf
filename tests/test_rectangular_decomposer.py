"""RectangularDecomposer: MZI meshes of unitaries, checked from the returned bytes alone."""
import numpy as np
import pytest

import lumenwarp as lw
from circuit_wire import decode, unitary


def random_unitary(m, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    return q * (np.diag(r) / abs(np.diag(r)))


def test_fresh_decomposer():
    decomposer = lw.RectangularDecomposer()
    assert decomposer.get_precision() == 1e-06
    decomposer.set_precision(1e-8)
    assert decomposer.get_precision() == 1e-8
    with pytest.raises(RuntimeError, match="^RectangularDecomposer must be computed before giving the resulting "
                                          "interferometer$"):
        decomposer.get_interferometer()


@pytest.mark.parametrize("n", [2, 3, 5, 8])
def test_haar_random_unitaries_are_rebuilt(n):
    u = random_unitary(n, n)
    decomposer = lw.RectangularDecomposer()
    corrected = decode(decomposer.decompose(u, True))
    assert np.abs(unitary(corrected) - u).max() < 1e-6
    mesh = unitary(decode(decomposer.get_interferometer()))
    # Without the correction the rows match up to one phase each.
    phases = u[:, 0] / mesh[:, 0]
    assert np.allclose(np.abs(phases), 1, atol=1e-6)
    assert np.abs(phases[:, None] * mesh - u).max() < 1e-6


def test_three_modes():
    u = random_unitary(3, 1)
    decomposer = lw.RectangularDecomposer()
    mesh_bytes = decomposer.decompose(u)
    corrected_bytes = decomposer.decompose(u, True)
    assert mesh_bytes != corrected_bytes
    mesh, corrected = decode(mesh_bytes), decode(corrected_bytes)
    assert (mesh["name"], len(mesh["components"])) == ("Rectangular interferometer", 12)
    assert [kind for kind, _, _ in mesh["components"][:4]] == ["PS", "BS_Rx", "PS", "BS_Rx"]
    assert (corrected["name"], len(corrected["components"])) == ("Rectangular interferometer with phase correction", 15)
    assert decomposer.get_interferometer(True) == corrected_bytes
    assert decomposer.get_interferometer(False) == mesh_bytes


@pytest.mark.parametrize("matrix", [np.eye(2, 3, dtype=complex), np.diag([1, 2]).astype(complex)])
def test_refuses_what_is_not_a_square_unitary(matrix):
    with pytest.raises(RuntimeError, match="^Rectangular decomposition only works for unitary matrices$"):
        lw.RectangularDecomposer().decompose(matrix)


def test_failed_decomposition_keeps_the_last_success():
    decomposer = lw.RectangularDecomposer()
    kept = decomposer.decompose(random_unitary(3, 2))
    decomposer.set_precision(0.0)
    with pytest.raises(RuntimeError, match="^RectangularDecomposer: decomposition failed$"):
        decomposer.decompose(random_unitary(3, 3))
    assert decomposer.get_interferometer() == kept
