// Writing and reading a 10,000-component circuit in the serialized format, through string streams as
// the Python classes do. Bytes are the document's size, items its components: the reports read as MB/s
// and components/s.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "circuit/beam_splitter.hpp"
#include "circuit/composite_circuit.hpp"
#include "circuit/phase_shifter.hpp"
#include "circuit/unitary.hpp"
#include "serial/circuit_deserializer.hpp"
#include "serial/circuit_serializer.hpp"

namespace {

constexpr unsigned kModes = 20;

// A rectangular mesh of Mach-Zehnder units (phase shifter, Rx, phase shifter, Rx) with fixed phases,
// one in eight of its thetas a named variable and one in eight anonymous, and a permutation every 100
// components: the kind of circuit the decomposer and the optimizer exchange.
std::shared_ptr<Circuit::CompositeCircuit> mesh(int components) {
    auto circuit = std::make_shared<Circuit::CompositeCircuit>(kModes, "mesh");
    const auto fixed = [](double value) { return std::make_shared<Symb::Parameter>(value); };
    for (int index = 0; index < components; ++index) {
        const unsigned mode = static_cast<unsigned>(index / 4) % (kModes - 1);
        if (index % 100 == 99) {
            circuit->add(mode, std::make_shared<Circuit::Permutation>(std::vector<int>{1, 0}));
        } else if (index % 2 == 0) {
            circuit->add(mode, std::make_shared<Circuit::PhaseShifter>(0.001 * index));
        } else {
            std::shared_ptr<Symb::Parameter> theta = fixed(1.5707963267948966);
            if (index % 16 == 1) theta = std::make_shared<Symb::Parameter>("theta_" + std::to_string(index));
            if (index % 16 == 3) theta = std::make_shared<Symb::Parameter>();
            circuit->add(mode,
                         std::make_shared<Circuit::BeamSplitter_Rx>(theta, fixed(0), fixed(0), fixed(0), fixed(0)));
        }
    }
    return circuit;
}

void BM_WriteCircuit(benchmark::State& bench) {
    const auto circuit = mesh(static_cast<int>(bench.range(0)));
    std::size_t bytes = 0;
    for (auto _ : bench) {
        std::ostringstream stream;
        Serial::CircuitSerializer::toStream(*circuit, stream);
        bytes = stream.str().size();
        benchmark::DoNotOptimize(bytes);
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes));
    bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * circuit->componentCount()));
    bench.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteCircuit)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReadCircuit(benchmark::State& bench) {
    const auto circuit = mesh(static_cast<int>(bench.range(0)));
    std::ostringstream written;
    Serial::CircuitSerializer::toStream(*circuit, written);
    const std::string document = written.str();
    for (auto _ : bench) {
        std::istringstream stream(document);
        auto read = Serial::CircuitDeserializer::deserialize(stream);
        benchmark::DoNotOptimize(read);
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * document.size()));
    bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * circuit->componentCount()));
}
BENCHMARK(BM_ReadCircuit)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
