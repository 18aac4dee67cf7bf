"""Integer parameters across the module: Python ints and numpy integers are taken, anything else is refused. What
an argument's own conversion hook raises (a Ctrl-C) comes out of the call; only a refusal moves on to the next overload.
An operator refuses an operand whose conversion raises any Exception, so that the operand's reflected method runs.

A numpy float or complex scalar used to pass through int(), so `fs ** np.float32(2.7)` squared and
`fs ** np.complex64(1j)` gave the empty state after a warning.
"""
import decimal
import fractions
import operator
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


class SignalHandlerError(Exception):
    """What a signal handler that raises raises: it runs inside whatever Python code runs at the signal."""


def hooks(exception):
    """Objects whose conversion hook raises `exception` (a class), as when a signal handler raises inside it."""
    def raise_it(self, *args, **kwargs):
        raise exception()
    return {name: type(name, (), {hook: raise_it})() for name, hook in
            [("index", "__index__"), ("float", "__float__"), ("complex", "__complex__"), ("bool", "__bool__"),
             ("array", "__array__")]}


def sampled_with_progress(result):
    clifford = lw.Clifford2017()
    clifford.set_unitary(np.eye(2))
    simulator = lw.SamplingSimulator(clifford)
    simulator.progress_callback, simulator.callback_interval = (lambda progress, message: result), 0.0
    return simulator.samples(lw.SVDistribution(FS), 100, None)


class Symbolic:
    """A number that converts to none of the module's: its hooks raise ValueError, as a symbolic parameter's do. It
    answers the reflected products and quotients itself."""

    def __float__(self):
        raise ValueError("symbolic")

    __complex__ = __index__ = __float__

    def __rmul__(self, other):
        return "reflected *"

    def __rtruediv__(self, other):
        return "reflected /"


def multiplied_in_place(x, y):
    x *= y
    return x


def divided_in_place(x, y):
    x /= y
    return x


# The operations of the classes whose operators take a number as their other operand, `y`.
NUMBER_OPERATIONS = {"x * y": operator.mul, "x *= y": multiplied_in_place, "y * x": lambda x, y: y * x,
                     "x / y": operator.truediv, "x /= y": divided_in_place}
OPERATED = {
    "FockState": lambda: lw.FockState([1, 0]),
    "NoisyFockState": lambda: lw.NoisyFockState("|{1},0>"),
    "AnnotatedFockState": lambda: lw.AnnotatedFockState("|{P:H},0>"),
    "StateVector": lambda: lw.StateVector(FS),
    "FSFunction": lambda: lw.FSFunction({FS: 1.0}),
}


# The operations above whose operator converts the operand: the states have no quotients.
CONVERTING_OPERATIONS = {f"{name}: {symbol}": (make, operation)
                         for name, make in OPERATED.items() for symbol, operation in NUMBER_OPERATIONS.items()
                         if name == "FSFunction" or "/" not in symbol}

def slos_layer_step(unitary=None, amplitudes=None):
    """One layer step of FSMap from vacuum to one photon over two modes, with the given unitary or input."""
    layer = lw.FSMap(lw.FSArray(2, 1), lw.FSArray(2, 0))
    layer.compute_slos_layer(np.eye(2) if unitary is None else unitary, 2, 0, np.zeros(2, dtype=complex),
                             np.ones(1, dtype=complex) if amplitudes is None else amplitudes)


# The matrix arguments that numpy reads from any array-like: the unitaries of the back-ends and of a configurator, the
# fixed component of a feed-forward configuration, the matrix of the complex sub-permanents, and the unitary and
# input amplitudes of a layer step.
MATRIX_CALLS = {
    **{f"{cls.__name__}.set_unitary": (lambda cls: lambda matrix: cls().set_unitary(matrix))(cls)
       for cls in (lw.Clifford2017, lw.SLOS, lw.SLOS_V2, lw.SLOS_V3, lw.SLAP, lw.SLAPSampler)},
    "ConfiguratorMap(default_unitary)": lambda matrix: lw.ConfiguratorMap(0, 0, 0, {}, matrix),
    "ConfiguratorMap(map)": lambda matrix: lw.ConfiguratorMap(0, 0, 0, {(0,): matrix}, np.eye(2)),
    "SLAP.add_feed_forward_config": lambda matrix: lw.SLAP().add_feed_forward_config((matrix, 0)),
    "sub_permanents_cx": lw.sub_permanents_cx,
    "FSMap.compute_slos_layer(unitary)": lambda matrix: slos_layer_step(unitary=matrix),
    "FSMap.compute_slos_layer(input)": lambda matrix: slos_layer_step(amplitudes=matrix),
}

# Each call converts the hook object in one argument: integer parameters, the operators with a number (the scalar
# products of StateVector try an integer, a real and a complex operand in turn), a dictionary of probabilities, and the
# result of a progress callback; and each matrix call converts an array-like holding it (the object itself, or one of
# its entries).
MATRIX_HOOK_CALLS = {
    **{f"{name}(array)": (lambda call: lambda hooked: call(hooked["array"]))(call)
       for name, call in MATRIX_CALLS.items()},
    **{f"{name}(rows with a complex)":
       (lambda call: lambda hooked: call([[1, 2], [hooked["complex"], 1], [1, 1]]))(call)
       for name, call in MATRIX_CALLS.items()},
}
OPERATOR_HOOK_CALLS = {
    "StateVector * index": lambda hooked: lw.StateVector(FS) * hooked["index"],
    "StateVector * complex": lambda hooked: lw.StateVector(FS) * hooked["complex"],
    "index * StateVector": lambda hooked: hooked["index"] * lw.StateVector(FS),
    **{f"{name} (float)": (lambda make, operation: lambda hooked: operation(make(), hooked["float"]))(*call)
       for name, call in CONVERTING_OPERATIONS.items()},
}
HOOK_CALLS = {
    **{f"{name}(index)": (lambda call: lambda hooked: call(hooked["index"]))(call) for name, call in CALLS.items()},
    **OPERATOR_HOOK_CALLS,
    "SVDistribution({sv: float})": lambda hooked: lw.SVDistribution({lw.StateVector(FS): hooked["float"]}),
    "FSFunction({state: float})": lambda hooked: lw.FSFunction({FS: hooked["float"]}),
    **MATRIX_HOOK_CALLS,
    "progress callback returning bool": lambda hooked: sampled_with_progress(hooked["bool"]),
}


def refuses(name, raised):
    """Whether the call named `name` refuses the argument whose hook raises `raised` (TypeError, as for an argument
    that does not convert): an operator refuses an operand for any Exception, numpy refuses an array-like for a
    ValueError. These operands have no reflected method to take over from an operator."""
    if name in OPERATOR_HOOK_CALLS:
        return issubclass(raised, Exception)
    return raised is ValueError and name in MATRIX_HOOK_CALLS


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit, SignalHandlerError, ValueError])
@pytest.mark.parametrize("name", HOOK_CALLS)
def test_what_an_arguments_own_hook_raises_comes_out_of_the_call(name, raised):
    # The conversions used to clear it as if the object did not convert: the call then went on with the next
    # overload (a Ctrl-C lost) or failed with TypeError "incompatible function arguments" (RuntimeError "Unable to
    # cast" for a progress callback's result), as they still do for a refusal. A ValueError is no refusal, as in
    # `range(x)`, except where numpy converts an array-like (numpy refuses with it) and in an operator.
    with pytest.raises(TypeError if refuses(name, raised) else raised):
        HOOK_CALLS[name](hooks(raised))


def test_a_callback_result_of_ambiguous_truth_raises_as_bool_does():
    with pytest.raises(ValueError, match="truth value of an array"):
        sampled_with_progress(np.array([True, False]))


def test_an_object_is_left_as_it_was_when_an_operands_hook_raises():
    vector = lw.StateVector(FS) + lw.StateVector(lw.FockState([0, 1]))
    before = str(vector)
    hooked = hooks(KeyboardInterrupt)
    for name in ("index", "float", "complex"):
        with pytest.raises(KeyboardInterrupt):
            vector *= hooked[name]
    assert str(vector) == before


def outcome(operation, x, y):
    try:
        return operation(x, y)
    except Exception as error:
        return type(error)


@pytest.mark.parametrize("operation", NUMBER_OPERATIONS.values(), ids=NUMBER_OPERATIONS.keys())
@pytest.mark.parametrize("make", OPERATED.values(), ids=OPERATED.keys())
def test_an_operand_that_does_not_convert_is_handed_the_operation(make, operation):
    # As Python's own floats do, which never convert the other operand: the operator answers NotImplemented and the
    # operand's reflected method runs, or Python raises TypeError when it has none. The ValueError of the operand's
    # conversion used to come out of the operator instead.
    assert outcome(operation, make(), Symbolic()) == outcome(operation, 2.0, Symbolic())


@pytest.mark.parametrize("make", OPERATED.values(), ids=OPERATED.keys())
def test_numpy_answers_for_an_array_that_does_not_convert(make):
    # numpy cannot read "abc" as a number: the operator answers NotImplemented, and numpy's reflected operation
    # answers as it does for any operand that opts out of its ufuncs. numpy's ValueError came out instead.
    for operation in (operator.mul, lambda x, y: y * x):
        with pytest.raises(TypeError, match="does not support ufuncs|unsupported operand"):
            operation(make(), np.array("abc"))


class ComplexOnly:
    """A number whose `__index__` says it is no integer with ValueError; it converts through `__complex__`."""

    def __index__(self):
        raise ValueError("no integer")

    def __complex__(self):
        return 2j


# A refusal is what Python and numpy raise when a value does not convert (TypeError) or does not fit
# (OverflowError), and for an operator's operand any Exception: the next overload is tried, as before. numpy's
# arrays say so from their hooks.
@pytest.mark.parametrize("call, expected", [
    (lambda: (lw.StateVector(FS) * np.array(2.5)) == lw.StateVector(FS) * 2.5, True),  # __index__ refuses
    (lambda: (lw.StateVector(FS) * np.array(2j)) == lw.StateVector(FS) * 2j, True),  # so does __float__
    (lambda: (lw.StateVector(FS) * ComplexOnly()) == lw.StateVector(FS) * 2j, True),
    (lambda: lw.FSFunction({FS: np.array(0.25)})[FS], 0.25),
    (lambda: FS ** hooks(TypeError)["index"], TypeError),
    (lambda: lw.StateVector(FS) * hooks(TypeError)["float"], TypeError),
    (lambda: lw.FSFunction({FS: hooks(OverflowError)["float"]}), TypeError),
    (lambda: lw.FSFunction({FS: 10 ** 400}), TypeError),
    (lambda: lw.sub_permanents_cx([["a", 1], [1, 1], [1, 1]]), TypeError),  # numpy's ValueError
    (lambda: lw.sub_permanents_cx([[1, 2], [3], [1, 1]]), TypeError),
    (lambda: sampled_with_progress([]), RuntimeError),  # no __bool__: the binding library's refusal
], ids=["0-d float array times a state vector", "0-d complex array times a state vector",
        "an operand whose __index__ raises ValueError", "0-d float array as a probability",
        "__index__ raising TypeError", "__float__ raising TypeError", "__float__ raising OverflowError",
        "an int beyond the doubles", "a string in an array-like", "ragged rows", "a callback result without __bool__"])
def test_a_refusal_still_moves_on(call, expected):
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            call()
    else:
        assert call() == expected
