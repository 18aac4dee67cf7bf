#pragma once

// Double dispatch over the component classes, for code that treats each class apart (writers, optimizers).

namespace Circuit {

class BeamSplitter_Rx;
class BeamSplitter_Ry;
class BeamSplitter_H;
class PhaseShifter;
class CompositeCircuit;
class Unitary;
class Permutation;
class Barrier;

/// Receives a component through `ACircuit::accept`, in the overload of its most-derived class: a
/// `Permutation` reaches only its own overload, never the `Unitary` one, and a `CompositeCircuit` is
/// not descended into (the visitor walks its `components()` itself when it wants to).
class ICircuitVisitor {
public:
    virtual ~ICircuitVisitor() = default;
    virtual void process(const BeamSplitter_Rx& component) = 0;
    virtual void process(const BeamSplitter_Ry& component) = 0;
    virtual void process(const BeamSplitter_H& component) = 0;
    virtual void process(const PhaseShifter& component) = 0;
    virtual void process(const CompositeCircuit& component) = 0;
    virtual void process(const Unitary& component) = 0;
    virtual void process(const Permutation& component) = 0;
    virtual void process(const Barrier& component) = 0;
};

}  // namespace Circuit
