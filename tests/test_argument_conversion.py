"""Integer parameters across the module: Python ints and numpy integers are taken, anything else is refused.

A numpy float or complex scalar used to pass through int(), so `fs ** np.float32(2.7)` squared and
`fs ** np.complex64(1j)` gave the empty state after a warning.
"""
import decimal
import fractions
import warnings

import numpy as np
import pytest

import lumenwarp as lw

FS = lw.FockState([1, 0])

# Each call takes one integer argument somewhere.
CALLS = {
    "FockState.__pow__": lambda k: FS ** k,
    "NoisyFockState.__pow__": lambda k: lw.NoisyFockState("|{1},0>") ** k,
    "FockState(list)": lambda k: lw.FockState([k, 0]),
    "FockState.slice": lambda k: lw.FockState([1, 2, 3]).slice(0, k, 1),
    "StateVector.__pow__": lambda k: lw.StateVector(FS) ** k,
    "FSDistribution.__pow__": lambda k: lw.FSDistribution(FS) ** k,
    "FSFunction.__pow__": lambda k: lw.FSFunction({FS: 1.0}) ** k,
    "SVDistribution.__pow__": lambda k: lw.SVDistribution(FS) ** k,
    "FSDistribution.sample": lambda k: lw.FSDistribution(FS).sample(k),
    "BSCount.add": lambda k: lw.BSCount().add(FS, k),
    "BSSamples.__getitem__": lambda k: lw.BSSamples([FS, FS, FS])[k],
    "set_seed": lambda k: lw.set_seed(k),
}

REFUSED = [np.float32(2.7), np.float32(2.0), np.float64(2.0), np.complex64(1j), np.complex128(2), 2.0,
           decimal.Decimal(2), fractions.Fraction(5, 2), "2", None]
TAKEN = [2, True, np.int64(2), np.uint8(2), np.int32(2), np.array(2)]


@pytest.mark.parametrize("value", REFUSED, ids=repr)
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_integer_parameters_refuse_non_integers(call, value):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no ComplexWarning on the way to the refusal
        with pytest.raises(TypeError):
            call(value)


@pytest.mark.parametrize("value", TAKEN, ids=repr)
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_integer_parameters_take_ints_and_numpy_integers(call, value):
    assert call(value) == call(int(value))


def test_powers_follow_the_integer_exponent():
    assert FS ** np.int16(3) == lw.FockState([1, 0, 1, 0, 1, 0])
    with pytest.raises(TypeError):
        FS ** np.float32(2.7)


def test_ranges_and_signs_are_still_checked():
    with pytest.raises(TypeError):
        FS ** -1
    with pytest.raises(TypeError):
        FS ** np.int64(-1)
    with pytest.raises(TypeError):
        lw.set_seed(2**32)
    with pytest.raises(TypeError):
        lw.set_seed(np.uint64(2**32))
    lw.set_seed(np.uint32(2**32 - 1))


def test_config_thread_count_takes_numpy_integers_only(restore_thread_count):
    lw.Config.compute_max_thread_count = np.int64(3)
    assert lw.Config.compute_max_thread_count == 3
    with pytest.raises(TypeError):
        lw.Config.compute_max_thread_count = np.float32(4.0)
    assert lw.Config.compute_max_thread_count == 3


@pytest.fixture
def restore_thread_count():
    saved = lw.Config.compute_max_thread_count
    yield
    lw.Config.compute_max_thread_count = saved


ARITHMETIC = ("__add__", "__sub__", "__mul__", "__rmul__", "__truediv__", "__neg__", "__iadd__", "__isub__",
              "__imul__", "__itruediv__")


def test_every_class_with_arithmetic_operators_opts_out_of_numpy_ufuncs():
    classes = [cls for cls in vars(lw).values() if isinstance(cls, type) and cls.__module__ == "lumenwarp"]
    arithmetic = [cls for cls in classes if any(name in vars(cls) for name in ARITHMETIC)]
    assert {cls.__name__ for cls in arithmetic} >= {"FockState", "StateVector", "FSDistribution", "FSFunction",
                                                     "SVDistribution", "BSSamples"}
    assert [cls.__name__ for cls in arithmetic if vars(cls).get("__array_ufunc__", 0) is not None] == []


def test_numpy_scalars_on_the_left_reach_the_reflected_operators():
    function = lw.FSFunction({FS: 1.5, lw.FockState([0, 1]): -1.0})
    for scalar in (np.float64(2.0), np.float32(2.0), np.int64(2)):
        product = scalar * function
        assert type(product) is lw.FSFunction and product == function * 2.0
    for operand in (lw.FSDistribution(FS), lw.SVDistribution(FS), lw.BSSamples([FS])):
        with pytest.raises(TypeError):
            np.float64(2) * operand
        with pytest.raises(TypeError):
            np.float64(2) + operand
