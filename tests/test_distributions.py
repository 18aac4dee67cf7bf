"""Python classes FSDistribution and FSFunction (one mapping protocol) and SVDistribution."""
import copy
import functools
import itertools
import json
import math
import random
import re
import types

import pytest

import lumenwarp as lw
from child_process import run_isolated
from lumenwarp import FockState, FSDistribution, FSFunction

NAN = float("nan")


def fs(*counts):
    return FockState(list(counts))


def as_dict(container):
    """The entries as {tuple of counts: value}."""
    return {tuple(state): value for state, value in container.items()}


def assert_weights(container, expected, tol=1e-12):
    actual = as_dict(container)
    assert set(actual) == set(expected)
    for key, value in expected.items():
        assert actual[key] == pytest.approx(value, abs=tol), key


# ----------------------------------------------------------------------------------------------------------
# Independent oracle: every tuple of one entry per factor, weight multiplied in list order, kept when its
# magnitude reaches the threshold, weights of equal states added up.


def brute_force(factors, threshold=0.0, merge=False):
    result = {}
    entries = [list(as_dict(factor).items()) for factor in factors]
    for combination in itertools.product(*entries):
        weight = 1.0
        for _, value in combination:
            weight = value * weight
        if abs(weight) < threshold:
            continue
        keys = [key for key, _ in combination]
        key = tuple(map(sum, zip(*keys))) if merge else functools.reduce(lambda a, b: a + b, keys, ())
        result[key] = result.get(key, 0.0) + weight
    return result


def renormalised(weights):
    total = sum(weights.values())
    return {key: value / total for key, value in weights.items()}


def random_weights(rng, modes, photons, size, low, high):
    states = [c for c in itertools.product(range(photons + 1), repeat=modes) if sum(c) == photons]
    rng.shuffle(states)
    return {fs(*counts): rng.uniform(low, high) for counts in states[:size]}


# ----------------------------------------------------------------------------------------------------------
# FSDistribution construction


def test_fsdistribution_from_one_state():
    d = FSDistribution(fs(1, 0, 2))
    assert_weights(d, {(1, 0, 2): 1.0}, tol=0)
    assert d.m == 3 and len(d) == 1


@pytest.mark.parametrize(
    "entries, expected",
    [
        ({(1, 0): 2.0, (0, 1): 2.0}, {(1, 0): 0.5, (0, 1): 0.5}),
        ({(1, 0): 1.0, (0, 1): -1.0}, {(1, 0): 1.0}),
        ({(1, 0): 0.25, (0, 1): 0.75}, {(1, 0): 0.25, (0, 1): 0.75}),
        ({(1, 0): 0.2, (0, 1): 0.6, (2, 0): 0.0}, {(1, 0): 0.25, (0, 1): 0.75}),
    ],
)
def test_fsdistribution_from_dict_drops_and_renormalises(entries, expected):
    bsd = {fs(*key): value for key, value in entries.items()}
    assert_weights(FSDistribution(bsd), expected)
    assert_weights(FSDistribution(types.MappingProxyType(bsd)), expected)  # any mapping, converting pass
    assert_weights(FSDistribution(bsd=bsd), expected)


@pytest.mark.parametrize(
    "bsd, error, message",
    [
        ({}, RuntimeError, "Unable to normalize an empty distribution"),
        ({fs(1, 0): -1.0}, RuntimeError, "Unable to normalize an empty distribution"),
        ({fs(1, 0): 0.5, fs(1, 0, 0): 0.5}, ValueError, "Number of modes is not consistent"),
        ({fs(1, 0): 0.5, fs(0, 1): NAN}, ValueError, "Probability of |0,1> is not a number"),
    ],
)
def test_fsdistribution_from_dict_refusals(bsd, error, message):
    with pytest.raises(error) as raised:
        FSDistribution(bsd)
    assert str(raised.value) == message


def test_fsdistribution_copy_and_function_constructors():
    d = FSDistribution({fs(1, 0): 0.5, fs(0, 1): 0.5})
    copied = FSDistribution(d)
    assert copied == d and copied is not d
    f = FSFunction({fs(1, 0): 1.0, fs(0, 1): -1.0, fs(2, 0): 3.0})
    assert_weights(FSDistribution(f), {(1, 0): 0.25, (2, 0): 0.75})
    assert len(f) == 3 and f[fs(0, 1)] == -1.0  # the function is not changed
    assert_weights(FSDistribution(bsf=f), {(1, 0): 0.25, (2, 0): 0.75})
    with pytest.raises(TypeError):
        FSDistribution(2.0)


def test_fsdistribution_and_fsfunction_from_state_array():
    layer = lw.FSArray(2, 2)  # |2,0>, |1,1>, |0,2>
    assert_weights(FSDistribution(layer, [1.0, 0.0, 1.0]), {(2, 0): 0.5, (0, 2): 0.5})
    with pytest.raises(ValueError, match="^Number of states is not consistent with number of probabilities$"):
        FSDistribution(layer, [0.5, 0.5])
    with pytest.raises(RuntimeError, match="^Unable to normalize an object with only null components$"):
        FSDistribution(layer, [0.0, 0.0, 0.0])
    with pytest.raises(ValueError, match=r"^Probability of \|1,1> is not a number$"):
        FSDistribution(layer, [0.5, NAN, 0.5])
    assert_weights(FSFunction(layer, [0.0, 2.0, -3.0]), {(2, 0): 0.0, (1, 1): 2.0, (0, 2): -3.0}, tol=0)
    assert_weights(FSFunction(layer, [NAN, 2.0, -3.0]), {(1, 1): 2.0, (0, 2): -3.0}, tol=0)
    with pytest.raises(ValueError, match="^Number of states is not consistent with number of probabilities$"):
        FSFunction(fsa=layer, values=[1.0])


def test_fsdistribution_conversions_to_function():
    d = FSDistribution({fs(1, 0): 0.5, fs(0, 1): 0.5})
    f = d.to_function()
    assert type(f) is FSFunction and f == d and len(d) == 2
    moved = d.move_to_function()
    assert_weights(moved, {(1, 0): 0.5, (0, 1): 0.5}, tol=0)
    assert len(d) == 0 and d.m is None and str(d) == "{\n}"
    with pytest.raises(RuntimeError, match="^Unable to sample from empty distribution$"):
        d.sample(1)


# ----------------------------------------------------------------------------------------------------------
# The mapping protocol, on both classes


def filled(cls):
    return cls({fs(1, 0): 0.25, fs(0, 1): 0.75})


@pytest.mark.parametrize("cls", [FSDistribution, FSFunction])
def test_mapping_reads(cls):
    container = filled(cls)
    assert container[fs(1, 0)] == 0.25
    assert container[fs(2, 0)] == 0.0 and len(container) == 2  # no KeyError, nothing inserted
    assert fs(0, 1) in container and fs(1, 1) not in container
    for read in (lambda: container[fs(1, 0, 0)], lambda: fs(1, 0, 0) in container):
        with pytest.raises(ValueError, match="^Number of modes is not consistent$"):
            read()
    assert container.m == 2
    keys, values, items = list(container.keys()), list(container.values()), list(container.items())
    assert items == list(zip(keys, values)) and list(container) == keys
    assert sorted(values) == [0.25, 0.75]
    with pytest.raises(TypeError):
        container[(1, 0)]


@pytest.mark.parametrize("cls", [FSDistribution, FSFunction])
def test_empty_container(cls):
    empty = cls(fs(1)) if cls is FSDistribution else cls()
    if cls is FSDistribution:
        empty.move_to_function()
    assert len(empty) == 0 and not empty and empty.m is None
    assert list(empty) == [] and list(empty.items()) == []
    assert empty[fs(1, 2, 3)] == 0.0 and fs(1, 2, 3) not in empty  # any mode count passes
    assert str(empty) == repr(empty) == "{\n}"


@pytest.mark.parametrize("cls", [FSDistribution, FSFunction])
def test_iterators_hand_out_copies(cls):
    container = filled(cls)
    key = next(iter(container))
    key *= fs(1)  # changes the yielded object only
    for state, _ in container.items():
        state *= fs(1)
    assert container == filled(cls) and all(state.m == 2 for state in container.keys())


@pytest.mark.parametrize("cls", [FSDistribution, FSFunction])
def test_iterators_keep_the_container_alive(cls):
    iterator = filled(cls).items()
    assert sorted(value for _, value in iterator) == [0.25, 0.75]
    with pytest.raises(StopIteration):
        next(iterator)


def test_iterator_refuses_a_changed_container():
    f = FSFunction({fs(1, 0): 1.0, fs(0, 1): 2.0})
    iterator = iter(f)
    next(iterator)
    f[fs(2, 0)] = 3.0
    with pytest.raises(RuntimeError, match="changed during iteration"):
        next(iterator)
    d = filled(FSDistribution)
    iterator = d.values()
    d.move_to_function()
    with pytest.raises(RuntimeError, match="changed during iteration"):
        next(iterator)


@pytest.mark.parametrize("cls", [FSDistribution, FSFunction])
def test_copies_are_equal_and_independent(cls):
    container = filled(cls)
    for duplicate in (copy.copy(container), copy.deepcopy(container)):
        assert duplicate == container and duplicate is not container
    duplicate = copy.copy(container)
    if cls is FSFunction:
        duplicate[fs(1, 0)] = 5.0
    else:
        duplicate.trim(0.5)
    assert container == filled(cls)
    with pytest.raises(TypeError):
        container.__deepcopy__([])


@pytest.mark.parametrize("cls", [FSDistribution, FSFunction])
def test_equality(cls):
    container = filled(cls)
    reordered = cls({fs(0, 1): 0.75, fs(1, 0): 0.25})
    assert container == reordered and not container != reordered
    with_zero = FSFunction({fs(1, 0): 0.25, fs(0, 1): 0.75, fs(2, 0): 0.0})
    assert container == with_zero and with_zero == container
    with_extra = FSFunction({fs(1, 0): 0.25, fs(0, 1): 0.75, fs(2, 0): 0.1})
    assert container != with_extra and with_extra != container
    assert container != None and not container == None  # noqa: E711
    assert container != 1
    with pytest.raises(TypeError):
        hash(container)


@pytest.mark.parametrize("cls", [FSDistribution, FSFunction])
def test_text_form(cls):
    assert str(cls({fs(1, 0): 1.0})) == "{\n\t|1,0>: 1\n}"
    weights = {fs(1, 0): 0.5, fs(0, 1): 0.5} if cls is FSDistribution else {fs(1, 0): 1e-20, fs(0, 1): -0.1}
    container = cls(weights)
    lines = str(container).split("\n")
    assert lines[0] == "{" and lines[-1] == "}"
    expected = [f"\t{state}: {value!r}" for state, value in container.items()]
    assert lines[1:-1] == expected and repr(container) == str(container)
    if cls is FSFunction:
        assert sorted(lines[1:-1]) == ["\t|0,1>: -0.1", "\t|1,0>: 1e-20"]


# ----------------------------------------------------------------------------------------------------------
# Products


def test_distribution_products_with_states():
    d = FSDistribution({fs(1, 0): 0.5, fs(0, 1): 0.5})
    assert_weights(d * fs(1), {(1, 0, 1): 0.5, (0, 1, 1): 0.5})
    assert_weights(fs(1) * d, {(1, 1, 0): 0.5, (1, 0, 1): 0.5})
    assert_weights(d * FSDistribution(fs(1)), {(1, 0, 1): 0.5, (0, 1, 1): 0.5})
    assert type(d * FSFunction({fs(1): 2.0})) is FSFunction
    with pytest.raises(TypeError):
        d * 2.0
    with pytest.raises(TypeError):
        2.0 * d


@pytest.mark.parametrize("cls", [FSDistribution, FSFunction])
def test_static_products_against_brute_force(cls):
    rng = random.Random(5)
    signed = cls is FSFunction
    for trial in range(12):
        factors = [cls(random_weights(rng, 2, 1 + i % 2, 3, -1.0 if signed else 0.05, 1.0)) for i in range(3)]
        for threshold in (0.0, 0.01, 0.08):
            for merge in (False, True):
                expected = brute_force(factors, threshold, merge)
                if not signed:
                    if not expected:
                        with pytest.raises(RuntimeError, match="^Unable to normalize an empty distribution$"):
                            cls.list_tensor_product(factors, merge, threshold)
                        continue
                    expected = renormalised(expected)
                result = cls.list_tensor_product(factors, merge_modes=merge, prob_threshold=threshold)
                assert type(result) is cls
                assert_weights(result, expected)
                pair = brute_force(factors[:2], threshold, merge)
                if pair or signed:
                    pair = pair if signed else renormalised(pair)
                    assert_weights(cls.tensor_product(factors[0], factors[1], merge, threshold), pair)


def test_merge_accumulates_and_tensor_keeps_equal_threshold():
    d = FSDistribution({fs(1, 0): 0.5, fs(0, 1): 0.5})
    assert_weights(FSDistribution.tensor_product(d, d, merge_modes=True), {(2, 0): 0.25, (1, 1): 0.5, (0, 2): 0.25})
    a = FSDistribution({fs(1, 0): 0.6, fs(0, 1): 0.4})
    assert_weights(FSDistribution.tensor_product(a, FSDistribution(fs(1)), prob_threshold=0.4),
                   {(1, 0, 1): 0.6, (0, 1, 1): 0.4})
    with pytest.raises(RuntimeError, match="^Unable to normalize an empty distribution$"):
        FSDistribution.tensor_product(d, d, prob_threshold=0.3)
    with pytest.raises(RuntimeError, match="^Cannot merge fock states of different length$"):
        FSDistribution.tensor_product(d, FSDistribution(fs(1, 0, 0)), True)


def test_function_products_accumulate_colliding_states():
    # Functions may mix mode counts: |1>|0,1> and |1,0>|1> are both |1,0,1>.
    left = FSFunction({fs(1): 0.5}) + FSFunction({fs(1, 0): 0.25})
    right = FSFunction({fs(0, 1): 2.0}) + FSFunction({fs(1): 4.0})
    expected = {(1, 0, 1): 2.0, (1, 1): 2.0, (1, 0, 0, 1): 0.5}
    assert_weights(left * right, expected, tol=0)
    assert_weights(FSFunction.list_tensor_product([left, right]), expected, tol=0)


def test_signed_list_products_prune_on_magnitude():
    minus = FSFunction({fs(1): -0.5})
    assert_weights(FSFunction.list_tensor_product([minus, minus, minus]), {(1, 1, 1): -0.125})
    zeros = FSFunction({fs(1): 0.0, fs(0): 0.0})
    ones = FSFunction({fs(1): 1.0, fs(0): -1.0})
    kept = FSFunction.list_tensor_product([ones, zeros, ones])
    assert len(kept) == 8 and all(value == 0.0 for value in kept.values())  # no NaN bounds
    assert len(FSFunction.list_tensor_product([ones, zeros, ones], prob_threshold=0.5)) == 0


@pytest.mark.parametrize("cls", [FSDistribution, FSFunction])
def test_list_edge_cases_and_powers(cls):
    d = cls({fs(1, 0): 0.95, fs(0, 1): 0.05})
    for merge in (False, True):
        one = cls.list_tensor_product([d], merge, 0.9)
        assert one == d and one is not d
    assert cls.list_tensor_product((x for x in [d, d])) == d ** 2  # any iterable, converting pass
    assert d ** 1 == d and (d ** 2) == d * d
    with pytest.raises(TypeError):
        d ** -1
    with pytest.raises(TypeError):
        cls.list_tensor_product([d, 1])
    if cls is FSDistribution:
        assert_weights(d ** 0, {(): 1.0}, tol=0)
        assert (d ** 0).m == 0
        assert_weights(cls.list_tensor_product([]), {(): 1.0}, tol=0)
        with pytest.raises(RuntimeError, match="^Unable to normalize an empty distribution$"):
            cls.list_tensor_product([], True)
    else:
        assert len(d ** 0) == 0
        for merge in (False, True):
            assert len(cls.list_tensor_product([], merge)) == 0
            assert len(cls.list_tensor_product([d, FSFunction(), d], merge)) == 0


def test_empty_distribution_in_products():
    empty = FSDistribution(fs(1, 0))
    empty.move_to_function()
    d = FSDistribution(fs(0, 1))
    assert len(empty ** 1) == 0
    for product in (lambda: empty * d, lambda: d * empty, lambda: empty * fs(1), lambda: empty ** 2,
                    lambda: FSDistribution.list_tensor_product([d, empty])):
        with pytest.raises(RuntimeError, match="^Unable to normalize an empty distribution$"):
            product()


# ----------------------------------------------------------------------------------------------------------
# Sampling, simplifications and trims of FSDistribution


def chi_square(samples, expected):
    counts = {}
    for state in samples:
        counts[tuple(state)] = counts.get(tuple(state), 0) + 1
    assert set(counts) <= set(expected)
    n = len(samples)
    return sum((counts.get(key, 0) - p * n) ** 2 / (p * n) for key, p in expected.items())


def test_sample_frequencies_follow_the_distribution():
    weights = {(0, 0): 0.1, (1, 0): 0.4, (0, 1): 0.2, (1, 1): 0.25, (2, 0): 0.05}
    d = FSDistribution({fs(*key): value for key, value in weights.items()})
    lw.set_seed(123)
    samples = d.sample(20000, non_null=False)
    assert type(samples) is lw.BSSamples and len(samples) == 20000
    assert chi_square(samples, weights) < 18.47  # 99.9% quantile, 4 degrees of freedom
    without_vacuum = renormalised({key: value for key, value in weights.items() if sum(key)})
    assert chi_square(d.sample(20000), without_vacuum) < 16.27  # 3 degrees of freedom
    lw.set_seed(9)
    first = list(d.sample(30))
    lw.set_seed(9)
    assert list(d.sample(30)) == first


def test_sample_edge_cases():
    vacuum = FSDistribution(fs(0, 0))
    for count in (5, 0):
        with pytest.raises(RuntimeError, match="^Unable to sample from empty distribution$"):
            vacuum.sample(count)
    assert list(vacuum.sample(5, non_null=False)) == [fs(0, 0)] * 5
    assert len(FSDistribution(fs(1, 0)).sample(0)) == 0
    assert list(FSDistribution({fs(0, 0): 0.5, fs(1, 0): 0.5}).sample(count=10)) == [fs(1, 0)] * 10
    with pytest.raises(TypeError):
        vacuum.sample(-1)


def test_simplifications():
    d = FSDistribution({fs(2, 0): 0.5, fs(1, 0): 0.3, fs(3, 1): 0.2})
    assert_weights(d.photon_threshold_simplification(1), {(1, 0): 0.8, (1, 1): 0.2})
    with pytest.raises(ValueError, match="^detections must be positive$"):
        d.photon_threshold_simplification(photon_threshold=0)
    g = FSDistribution(fs(1, 1, 3, 4))
    for size, expected in ((2, (2, 7)), (3, (5, 4)), (4, (9,)), (9, (9,))):
        assert_weights(g.group_modes_simplification(group_size=size), {expected: 1.0}, tol=0)
    spread = FSDistribution({fs(1, 0, 0, 0): 0.5, fs(0, 1, 0, 0): 0.5})
    assert_weights(spread.group_modes_simplification(2), {(1, 0): 1.0}, tol=0)
    empty = FSDistribution(fs(1))
    empty.move_to_function()
    with pytest.raises(ValueError, match="^group_size must be positive$"):
        empty.group_modes_simplification(0)
    with pytest.raises(RuntimeError):
        empty.group_modes_simplification(2)
    with pytest.raises(RuntimeError, match="^Unable to normalize an empty distribution$"):
        empty.photon_threshold_simplification(1)


def test_trims():
    def abc():
        return FSDistribution({fs(1, 0): 0.5, fs(0, 1): 0.3, fs(2, 0): 0.2})

    d = abc()
    d.trim(0.3)
    assert_weights(d, {(1, 0): 1.0})
    d = abc()
    with pytest.raises(RuntimeError, match="^Unable to normalize an empty distribution$"):
        d.trim(threshold=0.6)
    assert d == abc()
    d.trim_relative(relative_threshold=0.5)
    assert_weights(d, {(1, 0): 0.625, (0, 1): 0.375})
    d = abc()
    with pytest.raises(RuntimeError, match="^Unable to normalize an empty distribution$"):
        d.trim_relative(1.0)
    assert d == abc()


# ----------------------------------------------------------------------------------------------------------
# FSFunction


def test_fsfunction_construction():
    f = FSFunction()
    assert len(f) == 0 and f.m is None and f == FSFunction({fs(1): 0.0})
    g = FSFunction({fs(1, 0): 0.0, fs(0, 1): -1.0})
    assert len(g) == 2 and g == FSFunction({fs(0, 1): -1.0})
    assert len(FSFunction({})) == 0
    assert FSFunction(g) == g and FSFunction(bsf=g) is not g
    assert_weights(FSFunction(FSDistribution(fs(1))), {(1,): 1.0}, tol=0)
    with pytest.raises(ValueError, match="^Number of modes is not consistent$"):
        FSFunction({fs(1): 1.0, fs(1, 0): 1.0})


def test_fsfunction_item_assignment_and_deletion():
    f = FSFunction()
    f[fs(1, 0)] = 0.5  # fixes the mode count
    assert f.m == 2 and f[fs(0, 1)] == 0.0
    with pytest.raises(ValueError, match="^Number of modes is not consistent$"):
        f[fs(1)] = 1.0
    with pytest.raises(ValueError, match="^Number of modes is not consistent$"):
        del f[fs(1)]
    f[fs(0, 1)] = NAN
    assert len(f) == 2 and math.isnan(f[fs(0, 1)])
    f[fs(1, 0)] = 0.0  # erases the entry rather than keeping 0.5
    assert fs(1, 0) not in f and f[fs(1, 0)] == 0.0 and len(f) == 1
    f[fs(2, 0)] = 0.0  # stores nothing
    assert len(f) == 1
    del f[fs(2, 0)]  # silent for a missing state
    assert f.__delitem__(fs(0, 1)) == 1 and f.__delitem__(fs(0, 1)) == 0 and len(f) == 0


def test_fsfunction_conversions():
    f = FSFunction({fs(1, 0): 0.5, fs(0, 1): -0.25, fs(2, 0): 0.25})
    d = f.to_distribution()
    assert type(d) is FSDistribution and len(f) == 3
    assert_weights(d, {(1, 0): 2 / 3, (2, 0): 1 / 3})
    assert f.move_to_distribution() == d and len(f) == 0


@pytest.mark.parametrize(
    "entries, error, message",
    [
        ({(1, 0): -1.0}, RuntimeError, "Unable to normalize an empty distribution"),
        ({}, RuntimeError, "Unable to normalize an empty distribution"),
        ({(1, 0): 0.5, (0, 1): NAN}, ValueError, "Probability of |0,1> is not a number"),
        ({(1, 0): 0.5, (0, 1): float("inf")}, ValueError, "Probability of |0,1> is infinite"),
    ],
)
def test_failing_conversions_leave_the_function_intact(entries, error, message):
    f = FSFunction({fs(*key): value for key, value in entries.items()})
    for convert in (f.to_distribution, f.move_to_distribution, lambda: FSDistribution(f)):
        with pytest.raises(error) as raised:
            convert()
        assert str(raised.value) == message
        assert len(f) == len(entries)
    mixed = FSFunction({fs(1): 1.0}) + FSFunction({fs(1, 0): 1.0})
    with pytest.raises(ValueError, match="^Number of modes is not consistent$"):
        mixed.move_to_distribution()
    assert len(mixed) == 2


def test_fsfunction_arithmetic():
    f = FSFunction({fs(1, 0): 1.0, fs(0, 1): -2.0})
    g = FSFunction({fs(0, 1): 0.5, fs(2, 0): 3.0})
    assert_weights(f + g, {(1, 0): 1.0, (0, 1): -1.5, (2, 0): 3.0}, tol=0)
    assert_weights(f - g, {(1, 0): 1.0, (0, 1): -2.5, (2, 0): -3.0}, tol=0)
    assert_weights(-f, {(1, 0): -1.0, (0, 1): 2.0}, tol=0)
    assert f * 2 == f * 2.0 == 2 * f == 2.0 * f == FSFunction({fs(1, 0): 2.0, fs(0, 1): -4.0})
    assert f / 4 == FSFunction({fs(1, 0): 0.25, fs(0, 1): -0.5})
    difference = f - f
    assert len(difference) == 2 and difference == FSFunction()
    divided = FSFunction({fs(1, 0): 1.0, fs(0, 1): 0.0}) / 0.0
    assert math.isinf(divided[fs(1, 0)]) and math.isnan(divided[fs(0, 1)])
    assert type(f * FSDistribution(fs(1))) is FSFunction and type(FSDistribution(fs(1)) * f) is FSFunction
    assert_weights(FSDistribution(fs(1)) * f, {(1, 1, 0): 1.0, (1, 0, 1): -2.0}, tol=0)
    assert_weights(f * fs(1), {(1, 0, 1): 1.0, (0, 1, 1): -2.0}, tol=0)
    assert_weights(fs(1) * f, {(1, 1, 0): 1.0, (1, 0, 1): -2.0}, tol=0)
    with pytest.raises(TypeError):
        f + 1.0


def test_fsfunction_in_place_operators_keep_identity():
    f = FSFunction({fs(1, 0): 1.0, fs(0, 1): -2.0})
    alias = f
    f += f
    assert f is alias and f == FSFunction({fs(1, 0): 2.0, fs(0, 1): -4.0})
    f *= 0.5
    f /= 2
    assert f is alias and f == FSFunction({fs(1, 0): 0.5, fs(0, 1): -1.0})
    f -= FSFunction({fs(2, 0): 1.0})
    assert f is alias and f[fs(2, 0)] == -1.0


def test_fsfunction_trim():
    f = FSFunction({fs(1, 0): 0.0, fs(0, 1): -0.2, fs(2, 0): 0.05})
    f.trim(-1.0)
    assert len(f) == 3
    f.trim(0.0)
    assert_weights(f, {(0, 1): -0.2, (2, 0): 0.05}, tol=0)
    f.trim(threshold=0.1)
    assert_weights(f, {(0, 1): -0.2}, tol=0)


# ----------------------------------------------------------------------------------------------------------
# SVDistribution

SVDistribution = lw.SVDistribution
StateVector = getattr(lw, "StateVector", None)
# The distribution hands out StateVector objects, so its tests need that class registered.
needs_state_vector = pytest.mark.skipif(StateVector is None, reason="StateVector is bound by the superposition bindings")


def svd_entries(svd):
    """The entries as {text of the vector: probability}."""
    return {str(vector): probability for vector, probability in svd.items()}


@needs_state_vector
def test_svdistribution_basic_constructors():
    empty = SVDistribution()
    assert len(empty) == 0 and empty.m is None and empty.n_max == 0 and str(empty) == "{\n}"
    single = SVDistribution(fs(1, 1))
    assert svd_entries(single) == {"|1,1>": 1.0} and single.m == 2 and single.n_max == 2
    assert str(SVDistribution(fs(1, 0))) == "{\n\t|1,0>: 1\n}"
    noisy = SVDistribution(lw.NoisyFockState("|{1},2>"))
    assert noisy.n_max == 3 and len(noisy) == 1
    from_dict = SVDistribution({fs(1, 0): 0.0, fs(0, 1): -0.5, fs(2, 0): NAN})
    assert len(from_dict) == 3 and from_dict[fs(0, 1)] == -0.5 and from_dict.n_max == 2  # stored as given
    assert SVDistribution({}).n_max == 0
    with pytest.raises(ValueError, match="^Number of modes is not consistent$"):
        SVDistribution({fs(1, 0): 0.5, fs(1, 0, 0): 0.5})
    from_fsd = SVDistribution(FSDistribution({fs(2, 0): 0.25, fs(1, 0): 0.75}))
    assert svd_entries(from_fsd) == {"|2,0>": 0.25, "|1,0>": 0.75} and from_fsd.n_max == 2
    copied = SVDistribution(from_fsd)
    assert copied == from_fsd and copied.n_max == 2 and copied is not from_fsd
    with pytest.raises(TypeError):
        SVDistribution(1.5)


@needs_state_vector
def test_svdistribution_vector_constructors():
    sv = StateVector(fs(1, 0)) + fs(0, 1)
    single = SVDistribution(sv)
    assert len(single) == 1 and single[sv] == 1.0 and single.n_max == 1
    by_vectors = SVDistribution({sv: 0.5, StateVector(fs(2, 0)): 0.5})
    assert by_vectors.n_max == 2 and by_vectors[fs(2, 0)] == 0.5 and by_vectors[sv] == 0.5
    with pytest.raises(ValueError, match="^Number of modes is not consistent$"):
        SVDistribution({sv: 0.5, StateVector(fs(1)): 0.5})
    sv += fs(1, 1)  # later changes of the vector passed in do not reach the distribution
    assert single.n_max == 1 and sv not in single


@needs_state_vector
def test_svdistribution_keyed_access_and_n_max():
    d = SVDistribution()
    d[fs(1, 0)] = 0.3  # any mode count on an empty distribution
    d[fs(0, 2)] = -0.3
    assert d[fs(0, 2)] == -0.3 and d.n_max == 2
    d[fs(0, 0)] = 0.0
    assert len(d) == 3 and d[fs(0, 0)] == 0.0
    assert d[fs(5, 5)] == 0.0 and len(d) == 3  # nothing inserted
    for change in (lambda: d.__setitem__(fs(1, 0, 0), 1.0), lambda: d.add(fs(3, 0, 0), 1.0)):
        with pytest.raises(ValueError, match="^Number of modes is not consistent$"):
            change()
    assert len(d) == 3 and d.n_max == 2
    d.add(fs(4, 0), 1e-16)  # dropped, but n_max follows the key
    assert fs(4, 0) not in d and d.n_max == 4
    d.add(fs(1, 1), 0.2)
    d.add(fs(1, 1), 0.2)
    assert d[fs(1, 1)] == pytest.approx(0.4)
    for value in (0.0, -1.0, NAN):
        d.add(fs(2, 0), value)
    assert fs(2, 0) not in d
    del d[fs(1, 1)]
    assert fs(1, 1) not in d and d.n_max == 4
    with pytest.raises(KeyError) as missing:
        del d[fs(3, 3)]
    assert missing.value.args == ("|3,3>",)
    assert fs(1, 0) in d and fs(1, 0, 0) not in d  # no mode check for membership


@needs_state_vector
def test_svdistribution_keyed_access_by_vector():
    sv = StateVector(fs(1, 0)) + fs(0, 1)
    d = SVDistribution()
    d[sv] = 0.5
    assert d[sv] == 0.5 and d[sv * 2] == 0.5  # keys equal up to scale
    assert d.get(sv) == 0.5 and d.get(StateVector(fs(1, 0))) is None and d.get(StateVector(fs(1, 0)), 0.25) == 0.25
    d.add(sv, 0.25)
    assert d[sv] == 0.75 and sv in d
    with pytest.raises(KeyError) as missing:
        del d[StateVector(fs(1, 1))]
    assert missing.value.args == ("|1,1>",)
    del d[sv]
    assert len(d) == 0
    with pytest.raises(ValueError, match="^Number of modes is not consistent$"):
        SVDistribution(fs(1)).add(sv, 0.5)


@needs_state_vector
def test_svdistribution_iterators_hand_out_copies():
    d = SVDistribution({fs(1, 0): 0.25, fs(0, 1): 0.75})
    for vector in d:
        vector *= fs(1)  # changes the yielded copy only
    for vector, _ in d.items():
        vector += fs(1, 0)
    assert svd_entries(d) == {"|1,0>": 0.25, "|0,1>": 0.75}
    assert list(d.items()) == list(zip(d.keys(), d.values()))
    iterator = d.keys()
    d[fs(2, 0)] = 0.0
    with pytest.raises(RuntimeError, match="changed during iteration"):
        next(iterator)


@needs_state_vector
def test_svdistribution_equality_text_and_copies():
    a = SVDistribution({fs(1, 0): 0.25, fs(0, 1): 0.75})
    b = SVDistribution({fs(0, 1): 0.75, fs(1, 0): 0.25})
    b.add(fs(3, 0), 1e-20)  # raises n_max only
    assert a == b and not a != b and a.n_max != b.n_max
    assert SVDistribution() == SVDistribution()
    assert a != SVDistribution({fs(1, 0): 0.25})
    assert a != SVDistribution({fs(1, 0): 0.25, fs(0, 1): 0.5})
    assert SVDistribution({fs(1, 0): NAN}) != SVDistribution({fs(1, 0): NAN})
    assert not a == 1 and a != 1
    with pytest.raises(TypeError):
        hash(a)
    lines = str(a).split("\n")
    assert lines[0] == "{" and lines[-1] == "}" and sorted(lines[1:-1]) == ["\t|0,1>: 0.75", "\t|1,0>: 0.25"]
    assert repr(a) == str(a)
    for duplicate in (copy.copy(a), copy.deepcopy(a)):
        assert duplicate == a and duplicate.n_max == a.n_max
        duplicate[fs(1, 0)] = 1.0
        assert a[fs(1, 0)] == 0.25


@needs_state_vector
def test_svdistribution_normalize():
    d = SVDistribution({fs(1): 2.0, fs(0): -2.0})
    d.normalize()
    assert d[fs(1)] == 0.5 and d[fs(0)] == -0.5
    zero = SVDistribution({fs(1): 0.0})
    zero.normalize()  # only logs a warning
    assert zero[fs(1)] == 0.0
    SVDistribution().normalize()


@needs_state_vector
def test_svdistribution_products():
    a = SVDistribution({fs(1, 0): 0.5, fs(0, 1): 0.5})
    b = SVDistribution({fs(1): 0.9, fs(0): 0.1})
    product = a * b
    assert svd_entries(product) == pytest.approx({"|1,0,1>": 0.45, "|1,0,0>": 0.05, "|0,1,1>": 0.45, "|0,1,0>": 0.05})
    assert product.n_max == 2
    kept = {"|1,0,1>": 0.45, "|0,1,1>": 0.45}
    assert svd_entries(SVDistribution.tensor_product(a, b, 0.1)) == pytest.approx(kept)
    assert svd_entries(SVDistribution.list_tensor_product([a, b], prob_threshold=0.1)) == pytest.approx(kept)
    assert svd_entries(a * fs(2)) == {"|1,0,2>": 0.5, "|0,1,2>": 0.5} and (a * fs(2)).n_max == 3
    assert svd_entries(fs(2) * a) == {"|2,1,0>": 0.5, "|2,0,1>": 0.5}
    noisy = lw.NoisyFockState("|{1}>")
    assert (a * noisy).n_max == 2 and len(a * noisy) == 2
    empty = SVDistribution()
    assert len(SVDistribution.tensor_product(empty, a)) == 0 and SVDistribution.tensor_product(empty, a).n_max == 0
    assert (a * empty).n_max == 1 and len(a * empty) == 0  # the sum of both
    assert len(SVDistribution.list_tensor_product([])) == 0
    assert len(SVDistribution.list_tensor_product([a, empty, b])) == 0
    with pytest.raises(TypeError):
        a * 2.0


@needs_state_vector
def test_svdistribution_products_accumulate_and_match_brute_force():
    rng = random.Random(17)
    pool = [(1, 0), (0, 1), (1, 1), (0, 0), (2, 0)]
    for trial in range(10):
        factors = []
        for _ in range(3):
            keys = rng.sample(pool, 3)
            factors.append(SVDistribution({fs(*key): rng.uniform(0.0, 1.0) for key in keys}))
        for threshold in (0.0, 0.01, 0.1):
            expected = {}
            for combination in itertools.product(*[list(svd_entries(f).items()) for f in factors]):
                weight = 1.0
                for _, value in combination:
                    weight = value * weight
                if weight >= threshold:
                    key = "|" + ",".join(text[1:-1] for text, _ in combination) + ">"
                    expected[key] = expected.get(key, 0.0) + weight
            result = SVDistribution.list_tensor_product(factors, threshold)
            assert svd_entries(result) == pytest.approx(expected)
            assert result.n_max == sum(f.n_max for f in factors)


@needs_state_vector
def test_svdistribution_in_place_products_and_powers():
    a = SVDistribution({fs(1, 0): 0.5, fs(0, 1): 0.5})
    alias = a
    a *= fs(1)
    assert a is alias and a.m == 3 and a.n_max == 2
    a *= SVDistribution(fs(0))
    assert a is alias and a.m == 4
    one = SVDistribution(fs(1))
    assert svd_entries(one ** 2) == {"|1,1>": 1.0} and (one ** 2).n_max == 2
    zero = one ** 0
    assert len(zero) == 0 and zero.n_max == 0
    assert one ** 1 == one
    with pytest.raises(TypeError):
        one ** -1


@needs_state_vector
def test_svdistribution_sample():
    vacuum_only = SVDistribution(fs(0, 0))
    with pytest.raises(RuntimeError, match="^Unable to sample from empty distribution$"):
        vacuum_only.sample(3)
    assert vacuum_only[fs(0, 0)] == 1.0 and len(vacuum_only) == 1
    assert [str(v) for v in vacuum_only.sample(3, non_null=False)] == ["|0,0>"] * 3
    with pytest.raises(RuntimeError, match="^Unable to sample from empty distribution$"):
        SVDistribution().sample(1)
    d = SVDistribution({fs(0, 0): 0.2, fs(1, 0): 0.3, fs(0, 1): 0.5})
    assert d.sample(0) == []
    before = str(d)
    lw.set_seed(4)
    drawn = d.sample(20000)
    assert type(drawn) is list and str(d) == before  # the distribution is not changed
    counts = {}
    for vector in drawn:
        counts[str(vector)] = counts.get(str(vector), 0) + 1
    assert set(counts) == {"|1,0>", "|0,1>"}
    expected = {"|1,0>": 0.3 / 0.8, "|0,1>": 0.5 / 0.8}
    chi2 = sum((counts[key] - p * len(drawn)) ** 2 / (p * len(drawn)) for key, p in expected.items())
    assert chi2 < 10.83  # 99.9% quantile, 1 degree of freedom
    lw.set_seed(4)
    first = [str(v) for v in d.sample(20, non_null=False)]
    lw.set_seed(4)
    assert [str(v) for v in d.sample(20, False)] == first


@pytest.mark.parametrize("weights, message", [
    ({fs(1, 0): NAN, fs(0, 1): 1.0}, "Probability of |1,0> is not a number"),
    ({fs(1, 0): -0.25, fs(0, 1): 1.0}, "Probability of |1,0> is negative"),
    ({fs(1, 0): float("inf"), fs(0, 1): 1.0}, "Probability of |1,0> is infinite"),
    ({fs(1, 0): NAN}, "Probability of |1,0> is not a number"),
])
@needs_state_vector
def test_svdistribution_sample_refuses_weights_that_are_not_probabilities(weights, message):
    d = SVDistribution(weights)
    before = str(d)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        d.sample(5)
    assert str(d) == before  # stored as given


@needs_state_vector
def test_svdistribution_sample_never_draws_a_zero_weight():
    lw.set_seed(2)
    assert {str(v) for v in SVDistribution({fs(1, 0): 0.0, fs(0, 1): 1.0}).sample(200)} == {"|0,1>"}
    all_zero, only_the_vacuum_weighs = SVDistribution({fs(1, 0): 0.0, fs(0, 1): 0.0}), SVDistribution({fs(0, 0): 1.0,
                                                                                                     fs(1, 0): 0.0})
    for nothing_to_draw in (all_zero, only_the_vacuum_weighs):
        with pytest.raises(RuntimeError, match="^Unable to sample from empty distribution$"):
            nothing_to_draw.sample(1)


# ----------------------------------------------------------------------------------------------------------
# Products that would place a photon beyond mode 255, and powers of very many factors


FAR = fs(*([0] * 200 + [1]))  # a photon in mode 200: a second copy would put it in mode 401

BEYOND_255 = {
    "FSDistribution * FSDistribution": lambda: FSDistribution(FAR) * FSDistribution(FAR),
    "FSDistribution ** 2": lambda: FSDistribution(FAR) ** 2,
    "FSDistribution.tensor_product": lambda: FSDistribution.tensor_product(FSDistribution(FAR), FSDistribution(FAR)),
    "FSDistribution.list_tensor_product": lambda: FSDistribution.list_tensor_product([FSDistribution(FAR)] * 2),
    "FSFunction ** 2": lambda: FSFunction({FAR: 1.0}) ** 2,
    "FSFunction.list_tensor_product": lambda: FSFunction.list_tensor_product([FSFunction({FAR: 1.0})] * 3),
    "FSFunction * FockState": lambda: FSFunction({FAR: 1.0}) * FAR,
    "SVDistribution ** 2": lambda: lw.SVDistribution(FAR) ** 2,
    "SVDistribution.list_tensor_product": lambda: lw.SVDistribution.list_tensor_product([lw.SVDistribution(FAR)] * 2),
}


@pytest.mark.parametrize("product", BEYOND_255.values(), ids=BEYOND_255.keys())
def test_every_product_refuses_a_photon_beyond_mode_255(product):
    with pytest.raises(RuntimeError, match="^Photon mode index would exceed 255$"):
        product()


def test_products_keep_photonless_modes_beyond_255_and_merges():
    wide = FSDistribution(FockState([0] * 250))
    assert (FSDistribution(FAR) * wide).m == 451
    assert FSDistribution.list_tensor_product([FSDistribution(FAR)] * 2, merge_modes=True) == \
        FSDistribution(fs(*([0] * 200 + [2])))


def test_powers_of_a_million_factors_do_not_exhaust_the_stack():
    # These walked a million nested calls deep and crashed the interpreter.
    lines = run_isolated("""
        vacuum = FockState([0])
        print((FSDistribution(vacuum) ** 1_000_000).m, (FSFunction({vacuum: 1.0}) ** 1_000_000).m,
              (SVDistribution(vacuum) ** 1_000_000).m,
              FSDistribution.list_tensor_product([FSDistribution(vacuum)] * 1_000_000).m)
    """)
    assert lines == ["1000000 1000000 1000000 1000000"]


# ----------------------------------------------------------------------------------------------------------
# Powers whose result cannot be held: refused from the operands, before anything is built, in a child under a
# 1 GiB address-space limit (the faults grew the process until the kernel killed it)

UNDER_ONE_GIB = """
    import json, resource, time
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    def peak_kib():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))

    def outcome(build, k):
        start, peak = time.perf_counter(), peak_kib()
        try:
            result = build() ** k
            text = ["ok", len(result)]
        except Exception as error:
            text = [type(error).__name__, (str(error).splitlines() or [""])[0]]
        return text + [time.perf_counter() - start, peak_kib() - peak]
"""

ONE_PHOTON = {
    "FockState": 'FockState("|1,0>")',
    "AnnotatedFockState": 'AnnotatedFockState("|{P:H},0>")',
    "NoisyFockState": 'NoisyFockState("|{0},0>")',
    "StateVector": 'StateVector("|1,0>")',
    "FSDistribution": 'FSDistribution(FockState("|1,0>"))',
    "FSFunction": 'FSFunction({FockState("|1,0>"): 1.0})',
    "SVDistribution": 'SVDistribution(StateVector("|1,0>"))',
}
EXPONENTS = [129, 10 ** 6, 10 ** 8, 2 ** 31, 2 ** 63, 2 ** 64]


def powers_under_one_gib(builds, exponents):
    """{(name, k): [error class or "ok", message or length, seconds, peak memory growth in KiB]} from a child."""
    lines = run_isolated(UNDER_ONE_GIB + f"""
    outcome(lambda: FockState("|1,0>"), 129)  # the first error of the process sets up what every error needs
    for name, build in {{{", ".join(f"{name!r}: lambda: {build}" for name, build in builds.items())}}}.items():
        for k in {exponents!r}:
            print(json.dumps([name, k] + outcome(build, k)))
    """)
    return {(name, k): rest for name, k, *rest in map(json.loads, lines)}


def test_every_power_that_cannot_be_held_is_refused_at_once_as_the_state_power_is():
    outcomes = powers_under_one_gib(ONE_PHOTON, EXPONENTS)
    for (name, k), (error, message, seconds, growth_kib) in outcomes.items():
        if k < 2 ** 32:
            expected = outcomes["FockState", k][:2]  # the states' own rules, and their messages
        elif k == 2 ** 64 or name.endswith("FockState"):
            expected = ["TypeError", "__pow__(): incompatible function arguments. The following argument types are "
                                     "supported:"]  # beyond the exponent's integer type
        elif name == "StateVector":
            expected = ["OverflowError", f"Power {k} is out of range for a state vector of 2 modes"]
        else:
            expected = outcomes["FockState", 2 ** 31][:2]
        assert [error, message] == expected, (name, k)
        assert error != "ok"
        assert seconds < 1.0, (name, k, seconds)  # the refusal itself takes well under a millisecond
        assert growth_kib < 16 * 1024, (name, k, growth_kib)
    assert outcomes["FockState", 129][:2] == ["RuntimeError", "Photon mode index would exceed 255"]
    assert outcomes["FockState", 10 ** 6][:2] == ["RuntimeError", "CodeBuffer limited to 0x1FF"]


def test_photonless_powers_that_can_be_held_are_built_without_memory_per_factor():
    # These kept k levels of a product walk: gigabytes, or a vector longer than the address space, for one state.
    outcomes = powers_under_one_gib({
        "FSDistribution": 'FSDistribution(FockState([0, 0]))',
        "FSFunction": 'FSFunction({FockState([0]): -0.5})',
        "SVDistribution": 'SVDistribution(StateVector([0, 0]))',
        "StateVector": 'StateVector([0, 0])',
        "no modes": 'FSDistribution(FockState())',
    }, [10 ** 8, 2 ** 31 - 1, 2 ** 63])
    for name in ("FSDistribution", "FSFunction", "SVDistribution", "StateVector"):
        assert outcomes[name, 10 ** 8][:2] == ["ok", 1]
        assert outcomes[name, 2 ** 63][:2] == (
            ["OverflowError", f"Power {2 ** 63} is out of range for a state vector of 2 modes"] if name == "StateVector"
            else ["RuntimeError", "FockState mode count overflow"])
    assert outcomes["FSDistribution", 2 ** 31 - 1][:2] == ["RuntimeError", "FockState mode count overflow"]
    assert outcomes["FSFunction", 2 ** 31 - 1][:2] == ["ok", 1]
    assert outcomes["no modes", 2 ** 63][:2] == ["ok", 1]
    assert all(growth_kib < 16 * 1024 for *_, growth_kib in outcomes.values())
    lines = run_isolated(UNDER_ONE_GIB + """
    print((FSDistribution(FockState([0, 0])) ** 10 ** 8).m, (SVDistribution(StateVector([0])) ** 10 ** 8).n_max)
    halves = FSFunction({FockState([0]): -0.5})
    print(dict(halves ** (2 ** 31 - 1)).popitem()[1], (halves ** 3)[FockState([0, 0, 0])])
    print(FSDistribution(FockState()) ** 2 ** 63)
    """)
    assert lines == ["200000000 0", "0.0 -0.125", "{", "\t|>: 1", "}"]


def test_powers_with_more_terms_than_memory_can_hold_raise_memory_error():
    ten_states = "{FockState([i, 9 - i]): 0.1 for i in range(10)}"
    outcomes = powers_under_one_gib({
        "FSDistribution": f"FSDistribution({ten_states})",
        "FSFunction": f"FSFunction({ten_states})",
        "StateVector": 'StateVector("|1,0>") + StateVector("|0,1>")',
        "SVDistribution of two vectors": 'SVDistribution({StateVector("|1,0>"): 0.5, StateVector("|0,1>"): 0.5})',
        "SVDistribution of a superposition": 'SVDistribution(StateVector("|1,0>") + StateVector("|0,1>"))',
    }, [100])
    terms = {"FSDistribution": "10 entries", "FSFunction": "10 entries", "StateVector": "2 components",
             "SVDistribution of two vectors": "2 state vectors", "SVDistribution of a superposition": "2 components"}
    for (name, k), (error, message, seconds, growth_kib) in outcomes.items():
        count, noun = terms[name].split(" ", 1)
        assert error == "MemoryError", name
        assert re.fullmatch(rf"Tensor power 100 of {count} {noun} gives up to {count}\^100 {noun}, about \S+ bytes, "
                            r"more than the \S+ bytes of memory can hold", message), message
        assert seconds < 1.0 and growth_kib < 16 * 1024
    # Smaller powers of the same operands come out in full, against the brute-force oracle.
    d = FSDistribution({fs(i, 9 - i): 0.1 for i in range(10)})
    assert_weights(d ** 3, brute_force([d] * 3))
    assert len(d ** 3) == 1000


# ----------------------------------------------------------------------------------------------------------
# Normalisation at any scale: weights an exact power of two apart normalise to bit-identical results, so weights
# whose plain sum overflows, or that are subnormal, normalise exactly as their copies at an ordinary scale.


def scaled_pairs(count):
    """(name, weights at the scale under test, the same weights times an exact power of two, tiny)."""
    rng = random.Random(2024)
    pairs = []
    for round_ in range(3):
        base = [rng.uniform(1.0, 2.0) for _ in range(count)]
        pairs.append((f"[1, 2) x 2**1023 #{round_}", [math.ldexp(w, 1023) for w in base],
                      [math.ldexp(w, 23) for w in base], False))
    pairs.append(("1e308 each", [1e308] * count, [1e308 / 2 ** 1000] * count, False))
    mixed = [1.5e308] + [3.0] * (count - 2) + [1.5e308]
    pairs.append(("two huge beside small integers", mixed, [math.ldexp(w, -1000) for w in mixed], False))
    for round_ in range(2):
        base = [rng.randrange(1, 2 ** 20) for _ in range(count)]
        pairs.append((f"integers x 2**-1074 #{round_}", [math.ldexp(k, -1074) for k in base],
                      [math.ldexp(k, -1000) for k in base], True))
    pairs.append(("smallest subnormal each", [5e-324] * count, [math.ldexp(1.0, -1000)] * count, True))
    return pairs


ARRAY = lw.FSArray(4, 2)  # ten states
ARRAY_STATES = list(ARRAY)

NORMALISATIONS = {
    "FSDistribution(dict)": lambda weights: FSDistribution(dict(zip(ARRAY_STATES, weights))),
    "FSDistribution(FSArray, list)": lambda weights: FSDistribution(ARRAY, weights),
    "FSDistribution(FSFunction)": lambda weights: FSDistribution(FSFunction(dict(zip(ARRAY_STATES, weights)))),
    "FSFunction.to_distribution": lambda weights: FSFunction(dict(zip(ARRAY_STATES, weights))).to_distribution(),
    "FSFunction.move_to_distribution":
        lambda weights: FSFunction(dict(zip(ARRAY_STATES, weights))).move_to_distribution(),
}


@pytest.mark.parametrize("normalise", NORMALISATIONS.values(), ids=NORMALISATIONS.keys())
def test_distributions_of_weights_at_any_scale_equal_their_copies_at_an_ordinary_scale(normalise):
    for name, scaled, reference, _ in scaled_pairs(len(ARRAY_STATES)):
        expected = as_dict(normalise(reference))
        assert math.fsum(expected.values()) == pytest.approx(1.0, abs=1e-12), name
        assert as_dict(normalise(scaled)) == expected, name  # exact: no tolerance
    assert as_dict(FSDistribution({fs(1, 0): 1e308, fs(0, 1): 1e308})) == {(1, 0): 0.5, (0, 1): 0.5}


@needs_state_vector
def test_svdistribution_normalises_probabilities_at_any_scale_as_their_copies_at_an_ordinary_scale():
    for name, scaled, reference, _ in scaled_pairs(len(ARRAY_STATES)):
        normalised = []
        for weights in (scaled, reference):
            d = SVDistribution(dict(zip(ARRAY_STATES, weights)))
            d.normalize()
            normalised.append({str(vector): p for vector, p in d.items()})
        assert normalised[0] == normalised[1], name
        assert math.fsum(normalised[1].values()) == pytest.approx(1.0, abs=1e-12), name
    # Normalised, huge probabilities are drawn as the halves they are.
    huge = SVDistribution({fs(1, 0): 1e308, fs(0, 1): 1e308})
    huge.normalize()
    assert {str(v): p for v, p in huge.items()} == {"|1,0>": 0.5, "|0,1>": 0.5}
    lw.set_seed(4)
    assert {str(v) for v in huge.sample(100)} == {"|1,0>", "|0,1>"}


INF = float("inf")


@pytest.mark.parametrize("build", [
    lambda: FSDistribution({fs(1, 0): 0.5, fs(0, 1): INF}),
    lambda: FSDistribution({fs(0, 1): INF}),
    lambda: FSDistribution(lw.FSArray(2, 1), [0.5, INF]),
], ids=["dict", "alone", "FSArray"])  # FSFunction's conversions: test_failing_conversions_leave_the_function_intact
def test_an_infinite_probability_is_refused_as_nan_is(build):
    with pytest.raises(ValueError, match=r"^Probability of \|0,1> is infinite$"):
        build()


def test_minus_infinity_is_a_negative_probability_and_dropped_as_any():
    assert as_dict(FSDistribution({fs(1, 0): 0.5, fs(0, 1): -INF})) == {(1, 0): 1.0}
    assert as_dict(FSDistribution(lw.FSArray(2, 1), [0.5, -INF])) == {(1, 0): 1.0}
    assert as_dict(FSFunction({fs(1, 0): 0.5, fs(0, 1): -INF}).to_distribution()) == {(1, 0): 1.0}
