"""Arguments read from dicts and lists whose items run Python code while they are converted.

A value's __float__ or __index__, a key's __index__ or attribute lookup, and any other thread while that code
runs, may change the container being read. The module reads it as Python's own loops do: each item is held
while it is converted, and a container whose size changes meanwhile stops the call with RuntimeError; never a
crash, a spurious error or a part of the entries. Each case runs in a child interpreter, so that a crash fails
that case only.
"""
import pytest

from child_process import run_isolated


def emptied_dict_error():
    """The error of Python's own loop over a dict that the loop empties."""
    entries = {0: 0, 1: 1}
    with pytest.raises(RuntimeError) as error:
        for _ in entries:
            entries.clear()
    return str(error.value)


def swapped_keys_error():
    """The error of Python's own loop over a dict whose first key the loop swaps for another: same size, and one
    key more to meet than the dict held."""
    entries = {0: 0, 1: 1}
    with pytest.raises(RuntimeError) as error:
        for _ in entries:
            entries.pop(0, None)
            entries.setdefault(2)
    return str(error.value)


DICT_CHANGED = emptied_dict_error()  # "dictionary changed size during iteration"
KEYS_CHANGED = swapped_keys_error()  # "dictionary keys changed during iteration"

# Defined in each child: numbers whose conversion changes the container they sit in, and readers of results.
HELPERS = '''
import numpy as np

class Changing:
    """A number whose conversion first applies `change` to `container`."""
    def __init__(self, container, number, change):
        self.container, self.number, self.change = container, number, change
    def __float__(self):
        self.change(self.container)
        return float(self.number)
    def __index__(self):
        self.change(self.container)
        return int(self.number)

def changing_on_read(entries, where, change):
    """A dict of `entries` whose first key or first value ("key", "value") applies `change` to the dict when
    converted. The dict holds the only references to its entries."""
    d = {}
    for i, (key, value) in enumerate(entries):
        if i == 0 and where == "key":
            key = (Changing(d, key[0], change),) + key[1:] if isinstance(key, tuple) else Changing(d, key, change)
        if i == 0 and where == "value":
            value = Changing(d, value, change)
        d[key] = value
    return d

def heralded(cls, heralds):
    sim = cls(SLOS()) if cls is StrongSimulator else cls(Clifford2017())
    sim.heralds = heralds
    return sim.heralds

def configurator(measures):
    c = ConfiguratorMap(0, 0, 1, measures, np.eye(2, dtype=complex))
    return [(d, c.is_default([d]), c[[d]].tolist()) for d in range(3)]

def canonical(result):
    if hasattr(result, "items"):
        return sorted((str(key), round(value, 12)) for key, value in result.items())
    if isinstance(result, (list, BSSamples)):
        return [str(item) for item in result]
    return str(result)
'''

STATES = "[FockState([1, 0, 1]), FockState([1, 1, 0]), FockState([2, 0, 0])]"
VECTORS = "[StateVector([1, 0, 1]) + StateVector([0, 1, 1]), StateVector([1, 1, 0]), StateVector([2, 0, 0])]"
EYE = "np.eye(2, dtype=complex)"

# id: (entries of the dict, which object of its first entry changes the dict when converted, the call on `d`)
READ_DICTS = {
    "FSDistribution": (f"zip({STATES}, [0.25, 0.5, 0.25])", "value", "FSDistribution(d)"),
    "FSFunction": (f"zip({STATES}, [0.25, -0.5, 2.0])", "value", "FSFunction(d)"),
    "SVDistribution of states": (f"zip({STATES}, [0.25, 0.5, 0.25])", "value", "SVDistribution(d)"),
    "SVDistribution of vectors": (f"zip({VECTORS}, [0.25, 0.5, 0.25])", "value", "SVDistribution(d)"),
    "BSCount": (f"zip({STATES}, [3, 4, 5])", "value", "BSCount(d)"),
    "StrongSimulator.heralds by key": ("[(0, 1), (2, 0), (3, 1)]", "key", "heralded(StrongSimulator, d)"),
    "StrongSimulator.heralds by value": ("[(0, 1), (2, 0), (3, 1)]", "value", "heralded(StrongSimulator, d)"),
    "SamplingSimulator.heralds": ("[(0, 1), (2, 0), (3, 1)]", "key", "heralded(SamplingSimulator, d)"),
    "AnnotatedFockState": ("[(0, ['P:H']), (1, ['P:V', 'P:H'])]", "key", "AnnotatedFockState([1, 2], d)"),
    "ConfiguratorMap": (f"[((1,), 1j * {EYE}), ((0,), -{EYE})]", "key", "configurator(d)"),
}

# id: (what the first converted object does to the dict (`{entries}`: the dict's entries, made anew), the error that
# stops the call, None when it goes on: a change of size stops it as it stops Python's own loop, and so does a change
# of keys that leaves more entries to meet than the dict held; a change that keeps the size and the count lets it
# read the entries as they are when reached, here equal to those it started with)
CHANGES = {
    "emptied": ("dict.clear", DICT_CHANGED),
    "entry removed": ("dict.popitem", DICT_CHANGED),
    "entry added": ("lambda d: d.setdefault(object())", DICT_CHANGED),
    "first key swapped for another": ("lambda d: (d.pop(next(iter(d))), d.setdefault(object()))", KEYS_CHANGED),
    "emptied and refilled alike": ("lambda d: (d.clear(), d.update({entries}))", None),
}


@pytest.mark.parametrize("change, error", CHANGES.values(), ids=CHANGES.keys())
@pytest.mark.parametrize("entries, where, call", READ_DICTS.values(), ids=READ_DICTS.keys())
def test_a_dict_changed_by_a_conversion(entries, where, call, change, error):
    lines = run_isolated(HELPERS + f"""
d = changing_on_read({entries}, {where!r}, {change.format(entries=entries)})
try:
    read = canonical({call})
except RuntimeError as error:
    print(error)
else:
    d = dict({entries})
    print(read == canonical({call}), read)
""")
    assert lines == [error] if error else lines[0].startswith("True")


# id: (what converting the list's second item does to the list, what the BSSamples holds afterwards, the error)
LIST_CHANGES = {
    "rewritten, its storage moved": ("added.clear(); added.extend(object() for _ in range(10000))",
                                     ["|3,0>", "|0,1>", "|1,0>"], "list changed size during iteration"),
    "a later item replaced": ("added[2] = FockState([0, 3])", ["|3,0>", "|0,1>", "|1,0>", "|0,3>", "|2,0>"], None),
}


@pytest.mark.parametrize("change, held, error", LIST_CHANGES.values(), ids=LIST_CHANGES.keys())
def test_a_list_changed_by_a_conversion_when_added(change, held, error):
    # An item that is no FockState is asked for the binding library's cross-module conduit, which runs Python
    # code; here that lookup changes the list being added, then hands over a state's conduit. Items converted
    # before an error stay appended.
    lines = run_isolated(HELPERS + f"""
a = FockState([1, 0])
added = []
class Converting:
    def __getattr__(self, name):
        {change}
        return getattr(a, name)
added[:] = [FockState([0, 1]), Converting(), FockState([1, 1]), FockState([2, 0])]
samples = BSSamples([FockState([3, 0])])
try:
    samples += added
except RuntimeError as error:
    print(error)
print(canonical(samples))
""")
    assert lines == ([error] if error else []) + [str(held)]


@pytest.mark.parametrize("simulator", ["StrongSimulator", "SamplingSimulator"])
def test_heralds_that_fail_to_convert_keep_the_old_heralds(simulator):
    lines = run_isolated(HELPERS + f"""
sim = {simulator}(SLOS()) if {simulator} is StrongSimulator else {simulator}(Clifford2017())
sim.heralds = {{1: 1}}
for bad in [{{0: 1, "a": 1}}, {{0: 1, 2: 256}}, changing_on_read([(0, 1), (2, 1)], "key", dict.clear)]:
    try:
        sim.heralds = bad
        print("accepted", bad)
    except (TypeError, RuntimeError) as error:
        print(type(error).__name__, sim.heralds)
""")
    assert lines == ["TypeError {1: 1}", "TypeError {1: 1}", "RuntimeError {1: 1}"]


# Another thread refills the dict while the calls read it. id: (the refill's entry i, the call, the result for the
# first k entries of the refill; None: the call raises RuntimeError "Unable to normalize an empty distribution")
REFILLED_DICTS = {
    "FSDistribution": ("FockState([1, i, 0]), Fraction(1, 4)", "FSDistribution(d)",
                       "{str(FockState([1, i, 0])): 1 / k for i in range(k)} if k else None"),
    "FSFunction": ("FockState([1, i, 0]), Fraction(1, 4)", "FSFunction(d)",
                   "{str(FockState([1, i, 0])): 0.25 for i in range(k)}"),
    "SVDistribution": ("StateVector([1, i, 0]), Fraction(1, 4)", "SVDistribution(d)",
                       "{str(StateVector([1, i, 0])): 0.25 for i in range(k)}"),
    "BSCount": ("FockState([1, i, 0]), Index(3)", "BSCount(d)", "{str(FockState([1, i, 0])): 3 for i in range(k)}"),
    "StrongSimulator.heralds": ("Index(i), Index(1)", "heralded(StrongSimulator, d)", "{str(i): 1 for i in range(k)}"),
    "SamplingSimulator.heralds": ("Index(i), Index(1)", "heralded(SamplingSimulator, d)",
                                  "{str(i): 1 for i in range(k)}"),
}


@pytest.mark.parametrize("entry, call, expected", REFILLED_DICTS.values(), ids=REFILLED_DICTS.keys())
def test_a_dict_refilled_by_another_thread(entry, call, expected):
    # The refill empties the dict, then adds 8 entries in order. Each call either reads the first k of them, or
    # sees the dict change size while it reads it.
    lines = run_isolated(HELPERS + f"""
import sys, threading
from fractions import Fraction

class Index:
    def __init__(self, number):
        self.number = number
    def __index__(self):
        return self.number

d = {{}}
running = True
def refill():
    while running:
        d.clear()
        for i in range(8):
            key, value = {entry}
            d[key] = value
refilling = threading.Thread(target=refill)
sys.setswitchinterval(1e-6)
refilling.start()
try:
    for _ in range(20000):
        try:
            read = dict(canonical({call}))
        except RuntimeError as error:
            read = str(error)
        if read == {DICT_CHANGED!r}:
            continue
        k = len(read) if isinstance(read, dict) else 0
        wanted = {expected}
        wanted = {{key: round(value, 12) for key, value in wanted.items()}} if wanted is not None else None
        if read != (wanted if wanted is not None else "Unable to normalize an empty distribution"):
            print("unexpected", read)
            break
finally:
    running = False
    refilling.join()
print("done")
""")
    assert lines == ["done"]
