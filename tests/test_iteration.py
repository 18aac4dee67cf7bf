"""Every iterator the module hands out, alike: what it yields, how it ends, what it keeps alive and what a change of
its container does to it. Python's own iterators are the reference: for loops, list() and next() stop at the end,
`__next__` raises StopIteration there, and an ended iterator stays ended."""
import gc
import weakref

import pytest

from lumenwarp import (Annotation, AnnotatedFockState, BSCount, BSSamples, FockState, FSArray, FSDistribution,
                       FSFunction, NoisyFockState, Source, StateVector, SVDistribution)

WEIGHTS = {FockState([1, 0]): 0.25, FockState([0, 1]): 0.75, FockState([2, 0]): 0.5}


def text_entries(container):
    """(key text, value text) of each entry, in the order the text form writes them: one line per entry between
    the line of the opening brace and that of the closing one."""
    return [line.strip().rsplit(": ", 1) for line in str(container).split("\n")[1:-1]]


def keys_in_text(key_class):
    return lambda container: [key_class(key) for key, _ in text_entries(container)]


def values_in_text(value_class):
    return lambda container: [value_class(value) for _, value in text_entries(container)]


def items_in_text(key_class, value_class):
    return lambda container: [(key_class(key), value_class(value)) for key, value in text_entries(container)]


def counts_by_index(state):
    return [state[mode] for mode in range(len(state))]


def elements_by_index(container):
    return [container[index] for index in range(len(container))]


def components_by_index(vector):
    return [(vector[index], vector[vector[index]]) for index in range(len(vector))]


def tags_in_text(annotation):
    return [(tag, annotation[tag]) for tag in (pair.split(":")[0] for pair in str(annotation).split(","))]


def walk_by_explicit_calls(iterable):
    """What `__next__` yields when called until it raises StopIteration."""
    iterator, walked = iter(iterable), []
    while True:
        try:
            walked.append(iterator.__next__())
        except StopIteration:
            return walked


def source_walk():
    """A walk whose first class of events has three arrangements."""
    return Source(0.9, 0.1, 0.8).create_simple_iterator(FockState([1, 1, 1]))


def distribution_of_vectors():
    return SVDistribution({StateVector(key): p for key, p in WEIGHTS.items()})


def counts():
    return BSCount({key: index for index, key in enumerate(WEIGHTS)})


def vector():
    return StateVector([1, 0]) * 3 + StateVector([0, 1]) * 4


# kind: (the container, the iterator, what another route than iteration gives for it (read after the iterator is
# made: iter(StateVector) normalises the vector), what the iterator keeps alive: the container's Python object,
# its value (shared), or a snapshot of its content)
KINDS = {
    "iter(FockState)": (lambda: FockState([0, 3, 0, 1]), iter, counts_by_index, "value"),
    "iter(NoisyFockState)": (lambda: NoisyFockState("|2{0},0,{1}>"), iter, counts_by_index, "value"),
    "iter(AnnotatedFockState)": (lambda: AnnotatedFockState("|{P:H},0,2{P:V}>"), iter, counts_by_index, "value"),
    "iter(FSDistribution)": (lambda: FSDistribution(WEIGHTS), iter, keys_in_text(FockState), "object"),
    "FSDistribution.keys()": (lambda: FSDistribution(WEIGHTS), lambda d: d.keys(), keys_in_text(FockState),
                              "object"),
    "FSDistribution.values()": (lambda: FSDistribution(WEIGHTS), lambda d: d.values(), values_in_text(float),
                                "object"),
    "FSDistribution.items()": (lambda: FSDistribution(WEIGHTS), lambda d: d.items(),
                               items_in_text(FockState, float), "object"),
    "iter(FSFunction)": (lambda: FSFunction(WEIGHTS), iter, keys_in_text(FockState), "object"),
    "FSFunction.items()": (lambda: FSFunction(WEIGHTS), lambda f: f.items(), items_in_text(FockState, float),
                           "object"),
    "iter(SVDistribution)": (distribution_of_vectors, iter, keys_in_text(StateVector), "object"),
    "SVDistribution.items()": (distribution_of_vectors, lambda d: d.items(), items_in_text(StateVector, float),
                               "object"),
    "iter(BSCount)": (counts, iter, keys_in_text(FockState), "object"),
    "iter(BSCount.keys())": (counts, lambda c: iter(c.keys()), keys_in_text(FockState), "object"),
    "iter(BSCount.values())": (counts, lambda c: iter(c.values()), values_in_text(int), "object"),
    "iter(BSCount.items())": (counts, lambda c: iter(c.items()), items_in_text(FockState, int), "object"),
    "iter(BSSamples)": (lambda: BSSamples(list(WEIGHTS) * 2), iter, elements_by_index, "object"),
    "iter(StateVector)": (vector, iter, components_by_index, "snapshot"),
    "StateVector.unnormalized_iterator()": (vector, lambda v: v.unnormalized_iterator(), components_by_index,
                                            "snapshot"),
    "StateVector.keys()": (vector, lambda v: v.keys(), lambda v: [state for state, _ in components_by_index(v)],
                           "snapshot"),
    "iter(FSArray)": (lambda: FSArray(3, 2), iter, lambda a: [a[index] for index in range(a.count())], "object"),
    "iter(Annotation)": (lambda: Annotation("b:1,a:2,P:H"), iter, tags_in_text, "object"),
    "iter(SimpleSourceIterator)": (source_walk, iter, walk_by_explicit_calls, "object"),
}


def started(name):
    """A new container of the kind, an iterator over it and what another route gives for it."""
    make, iterate, other_route, _ = KINDS[name]
    container = make()
    iterator = iterate(container)
    return container, iterator, other_route(container)


@pytest.mark.parametrize("name", KINDS)
def test_iteration_yields_what_another_route_gives(name):
    container, iterator, expected = started(name)
    iterate = KINDS[name][1]
    assert len(expected) >= 2
    assert iter(iterator) is iterator and iterator.__iter__() is iterator
    assert list(iterator) == expected
    # Explicit calls, and the two ways mixed on one iterator.
    assert walk_by_explicit_calls(iterate(container)) == expected
    mixed = iterate(container)
    assert [next(mixed), mixed.__next__()] + [item for item in mixed] == expected


@pytest.mark.parametrize("name", KINDS)
def test_an_ended_iterator_stays_ended(name):
    _, iterator, _ = started(name)
    for _ in iterator:
        pass
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(iterator)
        with pytest.raises(StopIteration):
            iterator.__next__()
    assert next(iterator, "ended") == "ended"
    assert list(iterator) == []


@pytest.mark.parametrize("name", KINDS)
def test_an_iterator_keeps_what_it_walks(name):
    container, iterator, expected = started(name)
    first = next(iterator)
    watched = weakref.ref(container)
    del container
    gc.collect()
    # The container's Python object lives as long as an iterator that holds it; the others walk on without it.
    assert (watched() is not None) == (KINDS[name][3] == "object")
    assert [first] + list(iterator) == expected
    del iterator
    gc.collect()
    assert watched() is None


def raise_threshold(walk):
    walk.prob_threshold = walk.max_p + 1


# kind: (steps taken before the change, the change, what the iterator does afterwards: the items it yields to
# the end, given the container and what the other route gave before the change, or the error it raises)
CHANGES = {
    # An iterator over a state reads its counts anew at each step: it goes on with the changed state.
    "iter(FockState)": (1, lambda s: s.__imul__(FockState([2, 2])), lambda s, before: [3, 0, 1, 2, 2]),
    "iter(FSDistribution)": (1, lambda d: d.move_to_function(), RuntimeError),
    "iter(FSFunction)": (1, lambda f: f.__setitem__(FockState([0, 2]), 1.0), RuntimeError),
    "iter(SVDistribution)": (1, lambda d: d.__setitem__(StateVector([0, 2]), 0.1), RuntimeError),
    "iter(BSCount)": (1, lambda c: c[FockState([0, 2])], RuntimeError),  # a lookup inserts the missing state
    # A replaced element is read where it stands.
    "iter(BSSamples)": (1, lambda s: s.__setitem__(1, FockState([0, 2])),
                        lambda s, before: [FockState([0, 2])] + before[2:]),
    # iter(StateVector) walks the components it found when it began.
    "iter(StateVector)": (1, lambda v: v.__iadd__(StateVector([2, 0])), lambda v, before: before[1:]),
    # Building an array's buffer during a walk changes nothing of what it yields.
    "iter(FSArray)": (2, lambda a: a.generate(), lambda a, before: before[2:]),
    # The threshold applies from the next class of events on; the walk moves to it only when asked for the item
    # after the last arrangement of the first class.
    "iter(SimpleSourceIterator)": (3, raise_threshold, lambda walk, before: []),
}


@pytest.mark.parametrize("name", CHANGES)
def test_a_change_of_the_container_during_a_walk(name):
    steps, change, afterwards = CHANGES[name]
    container, iterator, before = started(name)
    for _ in range(steps):
        next(iterator)
    change(container)
    if afterwards is RuntimeError:
        with pytest.raises(RuntimeError, match="^container changed during iteration$"):
            next(iterator)
    else:
        assert list(iterator) == afterwards(container, before)
