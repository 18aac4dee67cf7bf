"""The seven permanent functions: values against independent oracles, argument rules, algorithm choice,
messages, docstrings, the released interpreter lock and Ctrl-C during sub_permanents_cx."""
import itertools
import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from fractions import Fraction

import numpy as np
import pytest

import lumenwarp as lw


@pytest.fixture
def threads():
    """Sets Config.compute_max_thread_count for one test and puts the old value back."""
    saved = lw.Config.compute_max_thread_count

    def set_threads(count):
        lw.Config.compute_max_thread_count = count

    yield set_threads
    lw.Config.compute_max_thread_count = saved


def brute_permanent(matrix):
    """Sum over permutations; exact for Python ints and object arrays."""
    n = len(matrix)
    total = 0
    for perm in itertools.permutations(range(n)):
        product = 1
        for row, column in enumerate(perm):
            product *= matrix[row][column]
        total += product
    return total


def random_complex(rows, cols, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(-1, 1, (rows, cols)) + 1j * rng.uniform(-1, 1, (rows, cols))


def scale_of(matrix):
    """Permanent of |M|: the size of the largest sum the algorithms can cancel down from."""
    return max(1.0, brute_permanent(np.abs(matrix).tolist()))


# ---- values -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("n", range(0, 8))
@pytest.mark.parametrize("count", [1, 2, 3, 7, 8])
def test_complex_and_real_against_permutations(threads, n, count):
    threads(count)
    matrix = random_complex(n, n, n)
    expected = brute_permanent(matrix.tolist()) if n else 1
    for ptype in ("glynn", "ryser", ""):
        assert abs(lw.permanent_cx(matrix, ptype) - expected) <= 1e-10 * scale_of(matrix)
        assert abs(lw.permanent_fl(matrix.real.copy(), ptype) - (brute_permanent(matrix.real.tolist()) if n else 1)) \
            <= 1e-10 * scale_of(matrix.real)


@pytest.mark.parametrize("n", [9, 13, 16])
def test_glynn_equals_ryser_over_any_thread_count(threads, n):
    matrix = random_complex(n, n, 40 + n)
    threads(1)
    glynn = lw.permanent_cx(matrix, "glynn")
    bound = np.prod(np.abs(matrix).sum(axis=1))
    for count in (1, 2, 3, 7, 8, 64):
        threads(count)
        assert abs(lw.permanent_cx(matrix, "ryser") - glynn) <= 1e-12 * bound
        assert abs(lw.permanent_fl(matrix.real.copy(), "ryser") - lw.permanent_fl(matrix.real.copy(), "glynn")) \
            <= 1e-12 * bound


@pytest.mark.parametrize("ptype", ["glynn", "ryser"])
def test_identities(ptype):
    for n in range(1, 13):
        ones = np.ones((n, n))
        assert lw.permanent_fl(ones, ptype) == pytest.approx(math.factorial(n), rel=1e-12)
        derangements = round(math.factorial(n) * sum((-1) ** k / math.factorial(k) for k in range(n + 1)))
        assert lw.permanent_fl(ones - np.eye(n), ptype) == pytest.approx(derangements, rel=1e-10, abs=1e-9)
    a, b = random_complex(4, 4, 1), random_complex(7, 7, 2)
    block = np.zeros((11, 11), dtype=complex)
    block[:4, :4], block[4:, 4:] = a, b
    expected = lw.permanent_cx(a, ptype) * lw.permanent_cx(b, ptype)
    assert lw.permanent_cx(block, ptype) == pytest.approx(expected, rel=1e-10)


def test_invariance_under_permutations_and_transposition():
    matrix = random_complex(12, 12, 3)
    rng = np.random.default_rng(0)
    reference = lw.permanent_cx(matrix, "glynn")
    shuffled = np.ascontiguousarray(matrix[rng.permutation(12)][:, rng.permutation(12)])
    for candidate in (shuffled, np.ascontiguousarray(matrix.T)):
        for ptype in ("glynn", "ryser"):
            assert lw.permanent_cx(candidate, ptype) == pytest.approx(reference, rel=1e-11)


def test_integer_permanents_are_exact(threads):
    threads(0)
    rng = np.random.default_rng(5)
    for n in range(1, 8):
        matrix = rng.integers(-50, 50, (n, n))
        assert lw.permanent_in(matrix) == brute_permanent(matrix.tolist())
    assert lw.permanent_in(np.ones((20, 20), dtype=np.int64)) == math.factorial(20)
    assert lw.permanent_in(np.zeros((0, 0), dtype=np.int64)) == 1


@pytest.mark.parametrize("rows, expected", [
    ([[2 ** 62, 0], [0, -2]], -2 ** 63),
    ([[2 ** 63 - 1, 2 ** 63 - 1], [2 ** 63 - 1, -(2 ** 63 - 1)]], 0),
    ([[2 ** 62, 2 ** 62, 0], [2 ** 62, -2 ** 62 - 1, 0], [2 ** 62, 2 ** 62, 2]], -2 ** 63),
])
def test_integer_permanents_near_the_limits(rows, expected):
    assert brute_permanent(rows) == expected  # the oracle agrees in unbounded integers
    assert lw.permanent_in(np.array(rows, dtype=np.int64)) == expected


@pytest.mark.parametrize("rows", [
    np.ones((21, 21), dtype=np.int64),                          # 21! > 2^63
    np.array([[2 ** 62, 0], [0, 2]], dtype=np.int64),            # exactly 2^63
    np.array([[2 ** 62, 0, 0], [0, 2 ** 62, 0], [0, 0, 16]], dtype=np.int64),  # 2^128: wraps to 0
])
def test_integer_overflow_is_an_error_not_a_wrapped_value(rows):
    with pytest.raises(OverflowError):
        lw.permanent_in(rows)


# ---- argument rules ---------------------------------------------------------------------------------

def test_matrices_are_taken_without_conversion():
    square = np.ones((3, 3))
    refused = [
        (lw.permanent_fl, square.tolist()),
        (lw.permanent_fl, square.astype(np.float32)),
        (lw.permanent_fl, np.ones((3, 3), dtype=np.int64)),
        (lw.permanent_fl, np.asfortranarray(random_complex(3, 3, 0).real)),
        (lw.permanent_fl, np.ones((3, 6))[:, ::2]),
        (lw.permanent_fl, np.ones((3, 5))[:, :3]),
        (lw.permanent_cx, square),
        (lw.permanent_in, square),
        (lw.permanent_in, np.ones((3, 3), dtype=np.int32)),
        (lw.estimate_permanent_fl, square.tolist()),
        (lw.estimate_permanent_cx, square),
        (lw.sub_permanents_fl, np.ones((4, 3)).tolist()),
        (lw.sub_permanents_fl, np.ones((4, 6))[:, :3]),
        (lw.sub_permanents_fl, np.ones((4, 3), dtype=complex)),
        (lw.permanent_fl, np.ones((2, 2, 2))),
        (lw.permanent_fl, np.float64(1.0)),
    ]
    for function, argument in refused:
        with pytest.raises(TypeError):
            function(argument)


def test_read_only_integer_matrix_is_refused():
    matrix = np.ones((3, 3), dtype=np.int64)
    matrix.flags.writeable = False
    with pytest.raises(TypeError):
        lw.permanent_in(matrix)
    assert lw.permanent_in(matrix.copy()) == 6
    # the real and complex functions only read
    assert lw.permanent_fl(np.ones((3, 3))[...]) == pytest.approx(6)


def test_one_dimensional_arrays_are_columns():
    assert lw.permanent_fl(np.array([2.5])) == 2.5
    with pytest.raises(RuntimeError, match=r"^Input should have size \[N,N\]$"):
        lw.permanent_fl(np.array([1.0, 2.0]))
    assert np.array_equal(lw.sub_permanents_fl(np.array([3.0, 4.0])), [4.0, 3.0])
    assert np.array_equal(lw.sub_permanents_cx(np.array([1j, 2])), [2, 1j])


def test_sub_permanents_cx_converts_anything_numpy_can():
    expected = [3 * 6 + 4 * 5, 1 * 6 + 2 * 5, 1 * 4 + 2 * 3]
    for argument in ([[1, 2], [3, 4], [5, 6]], np.arange(1, 7).reshape(3, 2),
                     np.arange(1, 7, dtype=np.float32).reshape(3, 2),
                     np.array([[1, 2, 0], [3, 4, 0], [5, 6, 0]], dtype=complex)[:, :2]):
        result = lw.sub_permanents_cx(argument)
        assert result.dtype == np.complex128 and result.flags.owndata
        assert np.array_equal(result, expected)
    wide = random_complex(11, 14, 6)
    assert np.allclose(lw.sub_permanents_cx(wide[:, :10]), lw.sub_permanents_cx(np.ascontiguousarray(wide[:, :10])),
                       rtol=0, atol=1e-12)
    for refused in ("text", [[1, 2], [3]], np.ones((2, 2, 2)), 5.0):
        with pytest.raises(TypeError):
            lw.sub_permanents_cx(refused)


@pytest.mark.parametrize("n_iter", [1.0, -1, 2 ** 32, "3"])
def test_iteration_counts_outside_the_unsigned_range_are_refused(n_iter):
    with pytest.raises(TypeError):
        lw.estimate_permanent_fl(np.eye(2), n_iter)


def test_iteration_counts_accept_integers_of_any_kind():
    for n_iter in (np.uint32(5), np.int64(5), 5, 4294967295 if False else 5, True):
        assert lw.estimate_permanent_fl(np.eye(2), n_iter) == (1.0, 0.0)


def test_keyword_names():
    assert lw.permanent_cx(M=np.eye(2, dtype=complex), ptype="ryser") == 1
    assert lw.estimate_permanent_cx(M=np.eye(2, dtype=complex), n_iter=3, ptype="x") == (1, 0.0)
    assert lw.sub_permanents_fl(M=np.ones((2, 1))).tolist() == [1.0, 1.0]


# ---- algorithm choice and messages ------------------------------------------------------------------

@pytest.mark.parametrize("function, matrix", [
    (lw.permanent_in, np.ones((2, 3), dtype=np.int64)),
    (lw.permanent_fl, np.ones((2, 3))),
    (lw.permanent_cx, np.ones((2, 3), dtype=complex)),
    (lw.estimate_permanent_fl, np.ones((2, 3))),
    (lw.estimate_permanent_cx, np.ones((3, 2), dtype=complex)),
])
@pytest.mark.parametrize("ptype", ["", "glynn"])
def test_non_square_is_a_runtime_error(function, matrix, ptype):
    with pytest.raises(RuntimeError, match=r"^Input should have size \[N,N\]$"):
        function(matrix, ptype=ptype)


@pytest.mark.parametrize("function", [lw.sub_permanents_fl, lw.sub_permanents_cx])
@pytest.mark.parametrize("shape", [(3, 3), (2, 3), (4, 2)])
def test_sub_permanents_need_one_more_row(function, shape):
    with pytest.raises(RuntimeError, match=r"^Input should have size \[N\+1,N\]$"):
        function(np.ones(shape))


@pytest.mark.parametrize("count", [0, 1, 2, 3, 16])
def test_integer_glynn_is_refused_only_when_named(threads, count):
    """There is no integer Glynn: the default is Ryser at every thread count, 1 and 2 included (where real and
    complex matrices default to Glynn), so pinning one thread does not stop integer permanents."""
    threads(count)
    matrix = np.random.default_rng(12).integers(-9, 10, (6, 6)).astype(np.int64)
    expected = brute_permanent(matrix.tolist())
    with pytest.raises(ValueError, match="^Cannot use Glynn for int$"):
        lw.permanent_in(matrix, "glynn")
    assert lw.permanent_in(matrix) == expected
    for other in ("ryser", "Glynn", "anything"):
        assert lw.permanent_in(matrix, other) == expected


def test_orders_beyond_63_are_refused_at_once():
    message = r"^Matrix order 64 is too large for an exact permanent \(at most 63\)$"
    for call in (lambda: lw.permanent_cx(np.zeros((64, 64), dtype=complex), "glynn"),
                 lambda: lw.permanent_fl(np.zeros((64, 64)), "ryser"),
                 lambda: lw.permanent_in(np.zeros((64, 64), dtype=np.int64)),
                 lambda: lw.sub_permanents_cx(np.zeros((65, 64)))):
        with pytest.raises(ValueError, match=message):
            call()


def test_empty_matrix_is_one_on_every_path(threads):
    for count in (0, 1, 2, 5):
        threads(count)
        for ptype in ("", "glynn", "ryser"):
            assert lw.permanent_fl(np.zeros((0, 0)), ptype) == 1.0
            assert lw.permanent_cx(np.zeros((0, 0), dtype=complex), ptype) == 1
    assert np.array_equal(lw.sub_permanents_fl(np.zeros((1, 0))), [1.0])


def test_sub_permanents_against_permutations_and_laplace():
    for n in range(1, 8):
        matrix = random_complex(n + 1, n, 70 + n)
        result = lw.sub_permanents_cx(matrix)
        for row in range(n + 1):
            minor = np.delete(matrix, row, axis=0)
            assert abs(result[row] - brute_permanent(minor.tolist())) <= 1e-11 * scale_of(minor)
        real = np.ascontiguousarray(matrix.real)
        assert np.allclose(lw.sub_permanents_fl(real), [brute_permanent(np.delete(real, r, 0).tolist())
                                                        for r in range(n + 1)], rtol=0, atol=1e-11)
    # per([M | c]) = sum_r c_r * sub_permanents(M)[r], up to N = 14
    for n in (9, 14):
        matrix, column = random_complex(n + 1, n, 90 + n), random_complex(n + 1, 1, 91 + n)
        full = np.ascontiguousarray(np.hstack([matrix, column]))
        assert lw.permanent_cx(full, "glynn") == pytest.approx(column[:, 0] @ lw.sub_permanents_cx(matrix), rel=1e-10)
    ones = lw.sub_permanents_fl(np.ones((13, 12)))
    assert np.allclose(ones, math.factorial(12), rtol=1e-12)


@pytest.mark.parametrize("scale", [1e40, 1e150, 1e300])
def test_rows_and_columns_of_very_different_scales_keep_every_digit(threads, scale):
    a = random_complex(4, 4, 5)
    expected = brute_permanent(a.tolist())  # the scales below multiply to 1
    d = np.diag([scale, 1 / scale, scale, 1 / scale])
    for count in (1, 8):
        threads(count)
        both = [d @ a @ d[::-1, ::-1]] if scale < 1e154 else []  # a product of two scales must stay finite
        for b in [a @ d, d @ a] + both:
            for ptype in ("", "glynn", "ryser"):
                assert abs(lw.permanent_cx(np.ascontiguousarray(b), ptype) - expected) <= 1e-12 * scale_of(a)
                real = np.ascontiguousarray(b.real)
                assert lw.permanent_fl(real, ptype) == pytest.approx(brute_permanent(a.real.tolist()),
                                                                     rel=0, abs=1e-12 * scale_of(a.real))
    tall = random_complex(5, 4, 6)
    rows = np.array([scale, 1 / scale, scale, 1 / scale, 1.0])
    for scaled, row_factors in ((rows[:, None] * tall, rows), (tall @ d, np.ones(5))):
        cx = lw.sub_permanents_cx(np.ascontiguousarray(scaled))
        fl = lw.sub_permanents_fl(np.ascontiguousarray(scaled.real))
        for r in range(5):
            minor = np.delete(tall, r, axis=0)  # minor r carries every row scale but its own, which multiply to 1
            assert abs(cx[r] * row_factors[r] - brute_permanent(minor.tolist())) <= 1e-12 * scale_of(minor)
            assert abs(fl[r] * row_factors[r] - brute_permanent(minor.real.tolist())) <= 1e-12 * scale_of(minor.real)


def permutation_sum(matrix):
    """Sum over permutations of a square numpy array, vectorised over the permutations (orders up to 9)."""
    n = len(matrix)
    if n == 0:
        return 1
    permutations = np.array(list(itertools.permutations(range(n))))
    return np.prod(matrix[np.arange(n), permutations], axis=1).sum()


def graded_factors(n, seed):
    """n factors 10^-150 .. 10^150 in a random order; their product is close to 1."""
    return 10.0 ** np.random.default_rng(seed).permutation(np.linspace(-150, 150, n))


def relative_error(value, factors, expected):
    """|value / prod(factors) - expected| / |expected| in exact rational arithmetic, since the product of the
    factors and the value itself may lie far outside the range of a double."""
    product = math.prod(Fraction(float(factor)) for factor in factors)
    value, expected = complex(value), complex(expected)
    real = Fraction(value.real) / product - Fraction(expected.real)
    imag = Fraction(value.imag) / product - Fraction(expected.imag)
    return math.sqrt(float(real * real + imag * imag)) / abs(expected)


def scaled_cases(a, seed):
    """(name, D_rows a D_cols, the factors multiplied into the permanent) for rows, columns and both scaled."""
    rows, columns = graded_factors(a.shape[0], seed), graded_factors(a.shape[1], seed + 1)
    yield "rows", rows[:, None] * a, rows
    yield "columns", a * columns[None, :], columns
    yield "both", rows[:, None] * a * columns[None, :], np.concatenate([rows, columns])


@pytest.mark.parametrize("n", [8, 10, 20])
@pytest.mark.parametrize("kind", ["real", "complex"])
def test_scaled_rows_and_columns_give_the_permanent_times_the_factors(threads, n, kind):
    """per(D_rows A D_cols) = per(A) x prod(D) exactly: scaled columns are as accurate as scaled rows, with either
    algorithm, on one thread (default Glynn) and on all of them (default Ryser over tasks)."""
    permanent = lw.permanent_fl if kind == "real" else lw.permanent_cx
    for seed in range(4):
        rng = np.random.default_rng(100 * n + seed)
        a = rng.standard_normal((n, n)) + (1j * rng.standard_normal((n, n)) if kind == "complex" else 0)
        if n <= 9:
            expected = permutation_sum(a)
        else:  # A itself is balanced: both algorithms give its permanent to about 1e-13
            threads(0)
            expected = permanent(a, "glynn")
            assert relative_error(permanent(a, "ryser"), [], expected) < 1e-11
        for name, b, factors in scaled_cases(a, seed):
            b = np.ascontiguousarray(b)
            for count in (1, 0):
                threads(count)
                for ptype in ("", "glynn", "ryser"):
                    error = relative_error(permanent(b, ptype), factors, expected)
                    assert error < 1e-9, (seed, name, count, ptype, error)


@pytest.mark.parametrize("n", [8, 20])
@pytest.mark.parametrize("kind", ["real", "complex"])
def test_scaled_sub_permanents_give_the_minors_times_their_factors(n, kind):
    """Minor r of D_rows M D_cols is per(M without row r) times every column factor and every row factor but
    r's; the minors' own permanents are taken on the unscaled matrix."""
    sub_permanents = lw.sub_permanents_fl if kind == "real" else lw.sub_permanents_cx
    permanent = lw.permanent_fl if kind == "real" else lw.permanent_cx
    for seed in range(3):
        rng = np.random.default_rng(300 + 10 * n + seed)
        m = rng.standard_normal((n + 1, n)) + (1j * rng.standard_normal((n + 1, n)) if kind == "complex" else 0)
        minors = [np.ascontiguousarray(np.delete(m, r, axis=0)) for r in range(n + 1)]
        expected = [permutation_sum(minor) if n <= 9 else permanent(minor, "glynn") for minor in minors]
        rows, columns = graded_factors(n + 1, seed), graded_factors(n, seed + 1)
        for name, b, row_factors, column_factors in (("rows", rows[:, None] * m, rows, np.ones(n)),
                                                     ("columns", m * columns[None, :], np.ones(n + 1), columns),
                                                     ("both", rows[:, None] * m * columns[None, :], rows, columns)):
            result = sub_permanents(np.ascontiguousarray(b))
            for r in range(n + 1):
                factors = np.concatenate([np.delete(row_factors, r), column_factors])
                error = relative_error(result[r], factors, expected[r])
                assert error < 1e-9, (seed, name, r, error)


@pytest.mark.parametrize("exponents, outcome", [
    (np.linspace(-300, 300, 6), "value"),      # entries up to 1e300: representable only through the scaling
    (100 + np.linspace(-150, 150, 6), "inf"),  # a permanent of about 1e600
    (-100 + np.linspace(-150, 150, 6), "zero"),  # a permanent of about 1e-600
])
def test_results_at_the_edges_of_double_are_as_for_rows(exponents, outcome):
    """Graded column scales whose permanent lies in range only after the scaling is undone, or not at all: the
    permanent itself, or infinity, or zero, as for the transposed matrix, whose rows carry the scales."""
    a = random_complex(6, 6, 8)
    factors = 10.0 ** exponents
    columns = np.ascontiguousarray(a * factors[None, :])
    for ptype in ("glynn", "ryser"):
        for value in (lw.permanent_cx(columns, ptype), lw.permanent_cx(np.ascontiguousarray(columns.T), ptype)):
            if outcome == "value":
                assert relative_error(value, factors, permutation_sum(a)) < 1e-9
            elif outcome == "inf":
                assert np.isinf(value.real) or np.isinf(value.imag)
            else:
                assert value == 0


# ---- matrices with zeros ------------------------------------------------------------------------------

def test_zeros_beside_a_column_scaled_far_up_keep_the_permanent():
    """A column scaled by 2^300 in a matrix with zeros: the permanent of its balanced copy, not 0 or inf (random
    {-1, 0, 1} matrices of order 3 to 6, all four paths, against exact integers)."""
    a = np.array([[0, 1, 1], [1, 0, 1], [1, 1, 0]], float)
    a[:, 0] *= 2.0 ** 300
    for ptype in ("glynn", "ryser"):
        assert relative_error(lw.permanent_fl(a, ptype), [2.0 ** 300], 2) < 1e-15
        assert relative_error(lw.permanent_cx(a.astype(complex), ptype), [2.0 ** 300], 2) < 1e-15
    rng = np.random.default_rng(2024)
    for _ in range(200):
        n = int(rng.integers(3, 7))
        m = rng.integers(-1, 2, (n, n))
        expected = brute_permanent(m.tolist())
        b = m.astype(float)
        b[:, 0] *= 2.0 ** 300
        for value in (lw.permanent_fl(b, "glynn"), lw.permanent_fl(b, "ryser"),
                      lw.permanent_cx(b.astype(complex), "glynn"), lw.permanent_cx(b.astype(complex), "ryser")):
            if expected == 0:
                assert abs(value) <= 1e-9 * 2.0 ** 300
            else:
                assert relative_error(value, [2.0 ** 300], expected) < 1e-9, (m.tolist(), value)


def matrices_with_zeros(rows, cols, seed):
    """(name, integer-valued matrix with zeros, real or Gaussian-integer) for `rows` = `cols` or `cols` + 1."""
    rng = np.random.default_rng(seed)
    sparse = rng.integers(-1, 2, (rows, cols)) * (rng.random((rows, cols)) < 0.6)
    permutation = np.zeros((rows, cols), int)
    for i in range(cols):
        permutation[i, (i + 1) % cols] = rng.choice([-1, 1])
    zero_row, zero_column = sparse.copy(), sparse.copy()
    zero_row[1], zero_column[:, 1] = 0, 0
    tiny = rng.choice([-1.0, 1.0], (rows, cols))
    tiny[:, 0] *= 2.0 ** -100
    tiny[:, 1] = 0
    confined = rng.choice([-1, 1], (rows, cols))
    confined[:2, 1:] = 0  # rows 0 and 1 meet column 0 only: no permutation through the nonzeros
    for name, m in (("sparse", sparse), ("permutation-like", permutation), ("zero row", zero_row),
                    ("zero column", zero_column), ("tiny column beside a zero column", tiny),
                    ("no permutation", confined)):
        yield name, m.astype(float)
        yield name + ", complex", m * (1 + 1j * rng.integers(-1, 2, (rows, cols)))


def zero_scalings(rows, cols):
    """(kind, row exponents, column exponents) with rows, columns or both scaled by 2^(+-e), alternating so that
    every permanent and minor stays within the range of double."""
    def alternating(count, even, odd):
        exponents = [odd if k % 2 else even for k in range(count)]
        if count % 2 and even == -odd:
            exponents[-1] = 0
        return np.array(exponents)
    for e in (60, -60, 300, -300, 900, -900):
        yield f"rows by 2^{e}", alternating(rows, e, -e), np.zeros(cols, int)
        yield f"columns by 2^{e}", np.zeros(rows, int), alternating(cols, e, -e)
        yield f"both by 2^{e}", alternating(rows, e, 0), alternating(cols, 0, -e)


def assert_accurate(value, exact, b, row_exponents, column_exponents, kept):
    """Relative error below 1e-9, or where the permanent is 0, absolute error below 1e-9 times the product of the
    kept rows' largest magnitudes in b."""
    factors = [2.0 ** int(k) for k in list(row_exponents[kept]) + list(column_exponents)]
    if exact != 0:
        assert relative_error(value, factors, exact) < 1e-9, value
    else:
        bound = Fraction(1e-9) * math.prod(Fraction(float(np.abs(b[i]).max())) for i in kept)
        assert Fraction(abs(complex(value).real)) + Fraction(abs(complex(value).imag)) <= bound, value


@pytest.mark.parametrize("n", [3, 5])
def test_matrices_with_zeros_scaled_by_powers_of_two_give_exact_permanents(threads, n):
    """Rows, columns or both of matrices with zeros scaled by 2^e: the permanent times the scales exactly, real and
    complex, Glynn and Ryser on one thread and all; a zero row or column gives exactly 0."""
    for name, m in matrices_with_zeros(n, n, n):
        exact = brute_permanent([[Fraction(x) if not isinstance(x, complex) else x for x in row] for row in m.tolist()])
        permanent = lw.permanent_cx if np.iscomplexobj(m) else lw.permanent_fl
        for kind, row_exponents, column_exponents in zero_scalings(n, n):
            b = np.ascontiguousarray(m * 2.0 ** row_exponents[:, None] * 2.0 ** column_exponents[None, :])
            for count in (1, 0):
                threads(count)
                for ptype in ("glynn", "ryser"):
                    value = permanent(b, ptype)
                    assert_accurate(value, exact, b, row_exponents, column_exponents, list(range(n)))
                    if "zero" in name:
                        assert value == 0, (name, kind, ptype)


@pytest.mark.parametrize("n", [3, 5])
def test_sub_permanents_of_matrices_with_zeros_scaled_by_powers_of_two_are_exact(n):
    """The same for the minors of (N + 1) x N matrices: minor r carries every scale but row r's."""
    for name, m in matrices_with_zeros(n + 1, n, 10 + n):
        minors = [np.delete(m, r, axis=0).tolist() for r in range(n + 1)]
        exact = [brute_permanent([[x if isinstance(x, complex) else Fraction(x) for x in row] for row in minor])
                 for minor in minors]
        sub_permanents = lw.sub_permanents_cx if np.iscomplexobj(m) else lw.sub_permanents_fl
        for kind, row_exponents, column_exponents in zero_scalings(n + 1, n):
            b = np.ascontiguousarray(m * 2.0 ** row_exponents[:, None] * 2.0 ** column_exponents[None, :])
            values = sub_permanents(b)
            for r in range(n + 1):
                kept = [i for i in range(n + 1) if i != r]
                assert_accurate(values[r], exact[r], b, row_exponents, column_exponents, kept)


# ---- estimates --------------------------------------------------------------------------------------

def test_estimates_of_exact_cases():
    assert lw.estimate_permanent_fl(np.eye(6), 100) == (1.0, 0.0)
    assert lw.estimate_permanent_cx(np.eye(3, dtype=complex), 7, "glynn") == (1 + 0j, 0.0)
    assert lw.estimate_permanent_fl(np.zeros((0, 0)), 5) == (1.0, 0.0)
    mean, width = lw.estimate_permanent_cx(np.ones((2, 2), dtype=complex), 0)
    assert np.isnan(mean.real) and np.isnan(mean.imag) and np.isnan(width)


def test_estimates_repeat_for_equal_seed_and_threads(threads):
    matrix = random_complex(6, 6, 8)
    threads(4)
    lw.set_seed(11)
    first = lw.estimate_permanent_cx(matrix, 999)
    lw.set_seed(11)
    assert lw.estimate_permanent_cx(matrix, 999, "anything") == first
    threads(3)
    lw.set_seed(11)
    assert lw.estimate_permanent_cx(matrix, 999) != first


def test_estimate_intervals_cover_the_permanent(threads):
    threads(2)
    matrix = random_complex(5, 5, 12).real.copy()
    exact = brute_permanent(matrix.tolist())
    lw.set_seed(2)
    runs = 300
    covered = sum(abs(mean - exact) <= width for mean, width in
                  (lw.estimate_permanent_fl(matrix, 400) for _ in range(runs)))
    assert covered >= 0.96 * runs


# ---- docstrings -------------------------------------------------------------------------------------

ESTIMATE_TAIL = (
    ":param n_iter: Number of iterations. The higher, the more accurate the result will be.\n"
    ":param ptype: Name of a permanent computation algorithm. Currently, only \"gurvits\" is accepted.\n"
    ":return: A tuple containing:\n"
    "    * The permanent value (float)\n"
    "    * The 99% confidence interval size\n"
    "\n"
    "See also lumenwarp.Config to control how many CPU threads you allow you program to use.\n")


SUB_PERMANENTS_TAIL = (":return: The n+1 permanents of the (n,n) matrices left when one row of M is deleted: entry i "
                       "is the\n    permanent of M without its row i\n\n"
                       "A one-dimensional M counts as one column; any other shape raises RuntimeError.\n"
                       "Ctrl-C stops it with KeyboardInterrupt.")


def permanent_doc(first, third):
    return (f"{first}\n\n{third}\n"
            ":param ptype: Name of a permanent computation algorithm. Accepted values are ``\"glynn\"`` and "
            "``\"ryser\"``.\n"
            "              By default, Glynn method is used only when using 1 or 2 threads. Ryser is otherwise used.\n"
            ":return: The permanent value\n\n"
            "See also lumenwarp.Config to control how many CPU threads you allow you program to use.\n")


@pytest.mark.parametrize("function, doc", [
    (lw.permanent_in, "Permanent of a square integer matrix"),
    (lw.permanent_fl, permanent_doc("Permanent of a square floating point matrix", ":param M: Square matrix of reals")),
    (lw.permanent_cx, permanent_doc("Permanent of a square complex matrix",
                                    ":param M: Square matrix of complex values")),
    (lw.estimate_permanent_fl, "Permanent estimate of a square floating point matrix, with a 99% confidence "
                               "interval.\n\n:param M: Square matrix of reals\n" + ESTIMATE_TAIL),
    (lw.estimate_permanent_cx, "Permanent estimate of a square complex matrix, with a 99% confidence interval.\n\n"
                               ".. note:: Permanent estimate on complex values is accurate for norm, but not for "
                               "angles.\n\n:param M: Square matrix of complex\n" + ESTIMATE_TAIL),
    (lw.sub_permanents_fl, "Permanent of n+1 (n,n) float number sub-array\n\n"
                           ":param M: (n+1,n) matrix of reals, a C-contiguous numpy array of dtype float64\n"
                           + SUB_PERMANENTS_TAIL),
    (lw.sub_permanents_cx, "Permanent of n+1 (n,n) complex number sub-array\n\n"
                           ":param M: (n+1,n) matrix of complex values, or anything numpy turns into one\n"
                           + SUB_PERMANENTS_TAIL),
])
def test_docstrings(function, doc):
    signature, _, text = function.__doc__.partition("\n\n")
    assert signature.startswith(function.__name__ + "(M: ")
    assert text == doc + "\n"


def test_definition_order_right_after_version():
    names = [name for name in vars(lw) if not name.startswith("__")]
    assert names[:7] == ["permanent_in", "permanent_fl", "permanent_cx", "estimate_permanent_fl",
                         "estimate_permanent_cx", "sub_permanents_fl", "sub_permanents_cx"]


# ---- the interpreter lock and Ctrl-C ----------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: lw.permanent_cx(random_complex(27, 27, 1), "glynn"),
    lambda: lw.permanent_in(np.eye(23, dtype=np.int64) + np.eye(23, k=1, dtype=np.int64), "ryser"),
    lambda: lw.estimate_permanent_cx(random_complex(40, 40, 1), 60000),
    lambda: lw.sub_permanents_cx(random_complex(26, 25, 1)),
])
def test_computations_release_the_interpreter_lock(threads, call):
    threads(1)
    worker = threading.Thread(target=call)
    worker.start()
    longest_gap, last = 0.0, time.monotonic()
    started = last
    while worker.is_alive():
        now = time.monotonic()
        longest_gap, last = max(longest_gap, now - last), now
    duration = time.monotonic() - started
    worker.join()
    assert duration > 0.05, "the computation is too short to show anything"
    assert longest_gap < duration / 2


CTRL_C_SCRIPT = textwrap.dedent("""
    import os, signal, sys, time
    import numpy as np
    import lumenwarp as lw
    rng = np.random.default_rng(0)
    matrix = rng.normal(size=(29, 28)) + 1j * rng.normal(size=(29, 28))
    print("ready", flush=True)
    try:
        lw.sub_permanents_cx(matrix)
        print("finished", flush=True)
    except KeyboardInterrupt as stop:
        print("interrupted", time.monotonic(), str(stop), flush=True)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)
        print("ignored", flush=True)
    except KeyboardInterrupt:
        print("plain ctrl-c", flush=True)
""")


def test_ctrl_c_stops_sub_permanents_and_leaves_python_handling_it():
    env = {**os.environ, "PYTHONPATH": os.path.dirname(lw.__file__)}
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_SCRIPT], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)  # well inside the computation, which takes seconds
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split(maxsplit=2)
        assert words[0] == "interrupted"
        # The kernel polls the stop flag every pair of Gray-code steps, so the stop comes within milliseconds;
        # the bound is loose so that a busy CI machine does not fail the test.
        assert float(words[1]) - sent < 1.0
        assert words[2].strip() == "Process interrupted by user."
        assert child.stdout.readline().strip() == "plain ctrl-c"
    finally:
        child.kill()
        child.wait()


def exact_complex_permanent(rows):
    """Sum over permutations of complex entries as pairs of Fractions: exact."""
    total_re, total_im = Fraction(0), Fraction(0)
    for perm in itertools.permutations(range(len(rows))):
        re, im = Fraction(1), Fraction(0)
        for row, column in enumerate(perm):
            z = complex(rows[row][column])
            a, b = Fraction(z.real), Fraction(z.imag)
            re, im = re * a - im * b, re * b + im * a
        total_re += re
        total_im += im
    return total_re, total_im


def wide_ranging(rng, n, spread, complex_entries, with_zero):
    """(n + 1) x n entries uniform in (-1, 1) (both parts when complex) times 2^e, e uniform in [-spread, spread]."""
    m = rng.uniform(-1, 1, size=(n + 1, n))
    if complex_entries:
        m = m + 1j * rng.uniform(-1, 1, size=(n + 1, n))
    m = m * np.exp2(rng.integers(-spread, spread + 1, size=(n + 1, n)).astype(float))
    if with_zero:
        m[rng.integers(0, n + 1), rng.integers(0, n)] = 0
    return m


@pytest.mark.parametrize("complex_entries", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("spread", [20, 80, 160, 300])
def test_sub_permanents_of_wide_ranging_matrices_are_as_accurate_as_each_minor(threads, spread, complex_entries):
    """Every minor within 1e-12 x the permanent of its magnitudes of the exact rational value, on any thread count;
    one scaling shared by all minors lost a minor whose column weight lies in its deleted row."""
    example = np.array([[0, 2.0**60], [2.0**60, 0], [1, 2.0**-60]])
    assert list(lw.sub_permanents_fl(example)) == [1.0, 2.0**60, 2.0**120]
    assert list(lw.sub_permanents_cx(example.astype(complex))) == [1.0, 2.0**60, 2.0**120]

    rng = np.random.default_rng(spread + complex_entries)
    function = lw.sub_permanents_cx if complex_entries else lw.sub_permanents_fl
    largest = min(5, 900 // spread)  # the minors stay well inside the range of double
    for count in range(40):
        n = 2 + count % (largest - 1)
        m = wide_ranging(rng, n, spread, complex_entries, with_zero=count % 3 == 0)
        minors = [np.delete(m, r, axis=0).tolist() for r in range(n + 1)]
        exact = [exact_complex_permanent(minor) for minor in minors]
        bounds = [Fraction(1, 10**12) * brute_permanent([[Fraction(abs(x)) for x in row] for row in minor])
                  for minor in minors]
        for count_of_threads in (1, 2, 8):
            threads(count_of_threads)
            values = function(m)
            for r in range(n + 1):
                error_re = Fraction(complex(values[r]).real) - exact[r][0]
                error_im = Fraction(complex(values[r]).imag) - exact[r][1]
                assert error_re**2 + error_im**2 <= bounds[r]**2, (m, r, values[r], count_of_threads)


def with_block_zeros(rng, m):
    """The zeros of the first n columns of an (n + 1) x (n + 1) block-diagonal matrix, blocks of 1 to 3 rows, its rows
    shuffled: the shape of the transfer matrix of modes that mix in separate groups."""
    rows = m.shape[0]
    sizes = []
    while sum(sizes) < rows:
        sizes.append(min(int(rng.integers(1, 4)), rows - sum(sizes)))
    group = np.repeat(np.arange(len(sizes)), sizes)
    row_group = group[rng.permutation(rows)]
    return np.where(row_group[:, None] == group[None, : m.shape[1]], m, 0)


@pytest.mark.parametrize("complex_entries", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("shape", ["zeros", "blocks"])
@pytest.mark.parametrize("spread", [0, 20, 80, 300])
def test_sub_permanents_with_exact_zeros_are_as_accurate_as_each_minor(threads, spread, shape, complex_entries):
    """As above with exact zeros (up to n at random places, or shuffled blocks), which the bound that spares most
    matrices a walk per minor has to route round; entries of one scale (spread 0) or ranging over 2^(+-spread)."""
    rng = np.random.default_rng(100 + spread + 2 * complex_entries + (shape == "blocks"))
    function = lw.sub_permanents_cx if complex_entries else lw.sub_permanents_fl
    largest = 5 if spread == 0 else min(5, 900 // spread)
    for count in range(24):
        n = 2 + count % (largest - 1)
        m = wide_ranging(rng, n, spread, complex_entries, with_zero=False)
        if shape == "blocks":
            m = with_block_zeros(rng, m)
        else:
            m[rng.integers(0, n + 1, size=n), rng.integers(0, n, size=n)] = 0
        minors = [np.delete(m, r, axis=0).tolist() for r in range(n + 1)]
        exact = [exact_complex_permanent(minor) for minor in minors]
        bounds = [Fraction(1, 10**12) * brute_permanent([[Fraction(abs(x)) for x in row] for row in minor])
                  for minor in minors]
        for count_of_threads in (1, 8):
            threads(count_of_threads)
            values = function(m)
            for r in range(n + 1):
                error_re = Fraction(complex(values[r]).real) - exact[r][0]
                error_im = Fraction(complex(values[r]).imag) - exact[r][1]
                assert error_re**2 + error_im**2 <= bounds[r] ** 2, (m, r, values[r], count_of_threads)


def exact_minors(m):
    """Every row-deleted permanent of the (n + 1) x n matrix m exactly, as (real, imaginary) Fractions: each row written
    as integers over one power of two, then Glynn's formula over Gaussian integers, all minors in one Gray-code pass
    (2^(n-1) sign vectors, the last sign +). Independent of the module; milliseconds at order 10."""
    rows, n = m.shape
    scales, entries = [], []
    for row in m:
        parts = [Fraction(float(x)) for z in row for x in (complex(z).real, complex(z).imag)]
        scale = max(part.denominator for part in parts)  # a power of two
        scales.append(scale)
        entries.append([(int(parts[2 * j] * scale), int(parts[2 * j + 1] * scale)) for j in range(n)])
    sums = [[sum(e[0] for e in row), sum(e[1] for e in row)] for row in entries]
    totals = [[0, 0] for _ in range(rows)]
    negative = 0
    for k in range(1 << (n - 1)):
        if k:
            column = (k & -k).bit_length() - 1
            negative ^= 1 << column
            sign = -2 if negative >> column & 1 else 2
            for i in range(rows):
                sums[i][0] += sign * entries[i][column][0]
                sums[i][1] += sign * entries[i][column][1]
        sign = -1 if bin(negative).count("1") & 1 else 1
        prefix = [(1, 0)]
        for re, im in sums:
            a, b = prefix[-1]
            prefix.append((a * re - b * im, a * im + b * re))
        suffix = (sign, 0)
        for r in range(rows - 1, -1, -1):
            a, b = prefix[r]
            totals[r][0] += a * suffix[0] - b * suffix[1]
            totals[r][1] += a * suffix[1] + b * suffix[0]
            re, im = sums[r]
            suffix = (suffix[0] * re - suffix[1] * im, suffix[0] * im + suffix[1] * re)
    all_scales = math.prod(scales)
    return [(Fraction(re * scales[r], all_scales << (n - 1)), Fraction(im * scales[r], all_scales << (n - 1)))
            for r, (re, im) in enumerate(totals)]


def test_exact_minors_agree_with_permutation_sums():
    rng = np.random.default_rng(3)
    for n in range(1, 6):
        m = rng.uniform(-1, 1, (n + 1, n)) * np.exp2(rng.integers(-30, 31, (n + 1, n)))
        m = m + 1j * rng.uniform(-1, 1, (n + 1, n))
        m[rng.integers(0, n + 1), rng.integers(0, n)] = 0
        for r, value in enumerate(exact_minors(m)):
            assert value == exact_complex_permanent(np.delete(m, r, axis=0).tolist())


@pytest.mark.parametrize("complex_entries", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("shape", ["10%", "30%", "50%", "one a row", "blocks"])
def test_sub_permanents_with_zeros_at_larger_orders_are_as_accurate_as_each_minor(shape, complex_entries):
    """Every minor of matrices with exact zeros at orders 8 to 10 (shares of them at random places, one in every row,
    shuffled blocks) within 1e-12 x the permanent of its magnitudes of the exact value: the minors that the shared walk
    keeps now that zeros no longer send them to walks of their own."""
    rng = np.random.default_rng(200 + 2 * ["10%", "30%", "50%", "one a row", "blocks"].index(shape) + complex_entries)
    function = lw.sub_permanents_cx if complex_entries else lw.sub_permanents_fl
    for n in (8, 9, 10):
        m = wide_ranging(rng, n, 0, complex_entries, with_zero=False)
        if shape == "blocks":
            m = with_block_zeros(rng, m)
        elif shape == "one a row":
            m[np.arange(n + 1), rng.integers(0, n, size=n + 1)] = 0
        else:
            share = int(shape[:-1]) / 100
            m.flat[rng.permutation(m.size)[: int(share * m.size)]] = 0
        exact = exact_minors(m)
        bounds = [Fraction(1, 10**12) * value for value, _ in exact_minors(np.abs(m))]
        values = function(m)
        for r in range(n + 1):
            error_re = Fraction(complex(values[r]).real) - exact[r][0]
            error_im = Fraction(complex(values[r]).imag) - exact[r][1]
            assert error_re**2 + error_im**2 <= bounds[r] ** 2, (shape, n, r, values[r])
