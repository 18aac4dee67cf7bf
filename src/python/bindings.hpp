#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "python/integer_caster.hpp"
#include "python/opaque_types.hpp"
#include "python/surface_rules.hpp"

// How the module defines its classes. The binding library writes a signature when a function or member is
// defined, naming each type it takes or returns after its Python class only when that class exists by then.
// So every class object is declared first, empty, in the order of the definition sequence
// (`declare_classes` in module.cpp); then each definition function, at its step, takes its class objects
// with `class_at_step` and adds their members. Every binding source includes this header, which also makes
// the opaque declarations of `BSSamples` and `BSCount` visible in each of them.

/// Creates the class object of T as the attribute `name` of `m`, without members or docstring, with the class
/// `options` (such as `Python::collectable<T>()`).
template <class T, class... Options>
void declare_class(pybind11::module_& m, const char* name, const Options&... options) {
    pybind11::classh<T>(m, name, options...);
}

/// Moves the attribute `name` of `m` behind every attribute defined so far, so that the module's attributes
/// follow the definition sequence although the classes were declared before it.
inline void place_at_step(pybind11::module_& m, const char* name) {
    pybind11::object attribute = m.attr(name);
    pybind11::delattr(m, name);
    pybind11::setattr(m, name, attribute);
}

/// The class object declared for T, placed on `m` at the current step, ready for its members.
template <class T>
pybind11::classh<T> class_at_step(pybind11::module_& m) {
    auto cls = pybind11::reinterpret_borrow<pybind11::classh<T>>(pybind11::type::of<T>());
    place_at_step(m, cls.attr("__name__").template cast<std::string>().c_str());
    return cls;
}

// Declarations of the classes that only their own binding source can create: the class behind
// `CircuitOptimizer`, private to its source, and the bound containers, whose standard members come with the
// class object.
void declare_CircuitOptimizer(pybind11::module_& m);
void declare_BSCount(pybind11::module_& m);
void declare_BSSamples(pybind11::module_& m);

// Definition functions of the module's class families, each called once, at its step of the definition
// sequence in module.cpp.

void bind_permanents(pybind11::module_& m);
void bind_Annotation(pybind11::module_& m);
void bind_ParsedBasicState(pybind11::module_& m);
void bind_AnnotatedFockState(pybind11::module_& m);
void bind_FockState(pybind11::module_& m);
void bind_NoisyFockState(pybind11::module_& m);
void bind_StateVector(pybind11::module_& m);
void bind_FSMask_FSArray_FSMap(pybind11::module_& m);
void bind_PostSelect(pybind11::module_& m);
void bind_CircuitOptimizer(pybind11::module_& m);
void bind_RectangularDecomposer(pybind11::module_& m);
void bind_SLOS(pybind11::module_& m);
void bind_SLAP(pybind11::module_& m);
void bind_Clifford2017(pybind11::module_& m);
void bind_logging(pybind11::module_& m);
void bind_Config(pybind11::module_& m);
void bind_set_seed(pybind11::module_& m);
void bind_BSCount(pybind11::module_& m);
void bind_BSSamples(pybind11::module_& m);
void bind_FSDistribution_FSFunction(pybind11::module_& m);
void bind_SVDistribution(pybind11::module_& m);
void bind_SourceSampler(pybind11::module_& m);
void bind_SimpleSourceIterator(pybind11::module_& m);
void bind_Source(pybind11::module_& m);
void bind_SamplingSimulator(pybind11::module_& m);
void bind_StrongSimulator(pybind11::module_& m);
