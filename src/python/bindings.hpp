#pragma once

#include <pybind11/pybind11.h>

#include "python/integer_caster.hpp"

// Definition functions of the module's class families, each called once, at its step of the
// definition sequence in module.cpp.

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
