"""Python classes FSDistribution and FSFunction (one mapping protocol) and SVDistribution."""
import copy
import functools
import itertools
import math
import random
import types

import pytest

import lumenwarp as lw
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


@pytest.mark.skipif(not hasattr(lw, "FSArray"), reason="FSArray is bound by the Fock-space table bindings")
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
