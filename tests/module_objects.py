"""One object of every class of the module, and the iterators that the binding library makes for it, for the
tests that treat every object alike (pickling, copying)."""
import inspect
import sys

import numpy as np

import lumenwarp as lw
from circuit_wire import rectangular_template


def module_classes():
    """{qualified name: class} of the module's classes, nested classes included."""
    found = {}

    def walk(owner, prefix):
        for name, value in vars(owner).items():
            if inspect.isclass(value) and value.__module__ == "lumenwarp" and value not in found.values():
                found[prefix + name] = value
                walk(value, prefix + name + ".")

    walk(lw, "")
    return found


def one_object_of_each_class():
    """{qualified name: an object of that class}. `logging` and `Config` have no constructor: their objects
    are made as a caller could make them, through `__new__`."""
    state = lw.FockState("|1,0>")
    counts = lw.BSCount({state: 2})
    source = lw.Source()
    distribution = lw.FSDistribution(state)
    function = lw.FSFunction({state: 1.0})
    vectors = lw.SVDistribution(lw.StateVector(state))
    return {
        "Annotation": lw.Annotation("P:H"),
        "ParsedBasicState": lw.ParsedBasicState("|1,0>"),
        "AnnotatedFockState": lw.AnnotatedFockState("|{P:H},0>"),
        "ModeIterator": iter(state),
        "FockState": state,
        "NoisyFockState": lw.NoisyFockState("|{0},0>"),
        "StateVector": lw.StateVector(state),
        "FSMask": lw.FSMask(2, 1, ["  "]),
        "FSArray": lw.FSArray(2, 1),
        "FSMap": lw.FSMap(lw.FSArray(2, 1), lw.FSArray(2, 0)),
        "PostSelect": lw.PostSelect("[0] == 1"),
        "CircuitOptimizer": lw.CircuitOptimizer(np.eye(2, dtype=complex), rectangular_template(2)),
        "RectangularDecomposer": lw.RectangularDecomposer(),
        "SLOS_V2": lw.SLOS_V2(),
        "SLOS_V3": lw.SLOS_V3(),
        "SLOS": lw.SLOS(),
        "ConfiguratorMap": lw.ConfiguratorMap(0, 0, 1, {(0,): np.eye(1, dtype=complex)}, np.eye(1, dtype=complex)),
        "SLAP": lw.SLAP(),
        "SLAPSampler": lw.SLAPSampler(),
        "Clifford2017": lw.Clifford2017(),
        "logging": lw.logging.__new__(lw.logging),
        "logging.level": lw.logging.level.info,
        "logging.channel": lw.logging.channel.user,
        "Config": lw.Config.__new__(lw.Config),
        "BSCount": counts,
        "KeysView": counts.keys(),
        "ValuesView": counts.values(),
        "ItemsView": counts.items(),
        "BSSamples": lw.BSSamples([state]),
        "FSDistribution": distribution,
        "FSDistribution.Iterator": iter(distribution),
        "FSFunction": function,
        "FSFunction.Iterator": iter(function),
        "SVDistribution": vectors,
        "SVDistribution.Iterator": iter(vectors),
        "SourceSampler": source.create_sampler(state),
        "SimpleSourceIterator": source.create_simple_iterator(state),
        "Source": source,
        "SamplingSimulator": lw.SamplingSimulator(lw.Clifford2017()),
        "StrongSimulator": lw.StrongSimulator(lw.SLOS()),
    }


def binding_library_iterators():
    """{label: iterator} of the iterators whose class the binding library makes at their first use."""
    state = lw.FockState("|1,0>")
    counts = lw.BSCount({state: 2})
    return {
        "iter(Annotation)": iter(lw.Annotation("P:H")),
        "iter(BSCount)": iter(counts),
        "iter(BSCount.keys())": iter(counts.keys()),
        "iter(BSCount.values())": iter(counts.values()),
        "iter(BSCount.items())": iter(counts.items()),
        "iter(BSSamples)": iter(lw.BSSamples([state])),
        "iter(FSArray)": iter(lw.FSArray(2, 1)),
        "iter(StateVector)": iter(lw.StateVector(state)),
        "iter(SimpleSourceIterator)": iter(lw.Source().create_simple_iterator(state)),
    }
