// Text form and hot operations of the noisy and annotated states: reading and printing state texts
// and annotations, hashing, and the merge that the samplers apply per photon group. Items are states
// or texts, so the reports read as time per operation.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "states/annotation.hpp"
#include "states/any_fock_state.hpp"
#include "states/parsed_basic_state.hpp"

namespace {

// Times single operations on noisy and annotated states, one benchmark per operation. The two
// parsing benchmarks build their object from text inside the loop, while the print, hash and merge
// ones parse their operands before it, so that parsing stays out of their times. Each iteration
// counts as one item. The texts below are picked by index, through the argument of the state
// parsing benchmark.
const std::vector<std::string> state_texts = {"|1,0,2,0,1,1>", "|2{1},0,{3}1,{2}>", "|{P:H}1,{P:V},0,2{P:D}>",
                                              "|{a:1+2j,P:(0.5,0.25)},3,0>"};

void BM_ParseStateText(benchmark::State& state) {
    const std::string& text = state_texts[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) benchmark::DoNotOptimize(AnyFSUtils::parse(text));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(text);
}
// DenseRange includes both ends, so 0 to 3 runs each of the four texts as its own case; the index
// is used unchecked, so this range must follow the length of the list.
BENCHMARK(BM_ParseStateText)->DenseRange(0, 3);

void BM_ParseAnnotation(benchmark::State& state) {
    const std::string text = "P:D,lambda:1550.5,phase:(0.25,-1e-3)";
    for (auto _ : state) benchmark::DoNotOptimize(Annotation(text));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAnnotation);

void BM_PrintAnnotatedState(benchmark::State& state) {
    const AnnotatedFockState annotated(std::string("|{P:H}1,{P:V},0,2{P:D},{a:(0.1,0.2)}>"));
    for (auto _ : state) benchmark::DoNotOptimize(annotated.to_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintAnnotatedState);

void BM_HashNoisyState(benchmark::State& state) {
    const NoisyFockState noisy(std::string("|2{1},0,{3}1,{2},4{0}>"));
    for (auto _ : state) benchmark::DoNotOptimize(noisy.hash());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashNoisyState);

void BM_HashAnnotatedState(benchmark::State& state) {
    const AnnotatedFockState annotated(std::string("|{P:H}1,{P:V},0,2{P:D},{a:(0.1,0.2)}>"));
    for (auto _ : state) benchmark::DoNotOptimize(annotated.hash());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashAnnotatedState);

void BM_MergeNoisyStates(benchmark::State& state) {
    // Both operands have five modes; the second and fourth are empty in one operand and occupied
    // in the other, the remaining three are occupied in both.
    const NoisyFockState left(std::string("|2{1},0,{3}1,{2},4{0}>")), right(std::string("|{0},{5},2{3},0,{1}>"));
    for (auto _ : state) benchmark::DoNotOptimize(left.merge(right));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergeNoisyStates);

}  // namespace
