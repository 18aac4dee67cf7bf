#pragma once

// Declarations of the generated message classes of circuit.proto that the serializer interfaces name;
// code that builds or reads the messages includes "schema/circuit.pb.h".

namespace veltrane::schema {
class BSLayeredPPNR;
class Circuit;
class Component;
class Detector;
class IDetector;
class Matrix;
class Parameter;
}  // namespace veltrane::schema
