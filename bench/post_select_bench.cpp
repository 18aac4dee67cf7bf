// Post-selection: evaluating one condition of five comparisons on every state of a listed Fock space
// (10.5 million states of 8 photons over 25 modes), and reading expression texts of 10 to 10^6 characters.
// Items are states (or characters), so the reports read as time per evaluation (or per character); the
// counter "allocs_per_item" counts calls of the global operator new per item, replaced in this file.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "postselect/parser.hpp"
#include "postselect/post_select.hpp"
#include "spaces/fs_array.hpp"

namespace {
thread_local unsigned long long allocation_count = 0;
}  // namespace

// Counts the allocations of the calling thread; the library's array and nothrow forms come here too, and its
// operator delete frees with std::free. Not inlined, so that the compiler does not pair its std::malloc with
// the library's operator delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++allocation_count;
    for (;;) {
        if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
        if (std::new_handler handler = std::get_new_handler())
            handler();
        else
            throw std::bad_alloc();
    }
}

namespace {

constexpr const char* five_comparisons = "[0, 1] == 1 & ([2] > 0 | [3, 4] <= 1) & [5] != 2 & [24] < 3";

const FsArray& listed_space() {
    static const FsArray space = [] {
        FsArray array(25, 8);
        array.generate();
        return array;
    }();
    return space;
}

void report(benchmark::State& bench, unsigned long long items, unsigned long long allocations) {
    bench.SetItemsProcessed(static_cast<int64_t>(items));
    bench.counters["allocs_per_item"] = static_cast<double>(allocations) / static_cast<double>(items);
}

// The state form, as a back-end's output predicate calls it: the counts are gathered on the stack.
void BM_PostSelectStates(benchmark::State& bench) {
    const FsArray& space = listed_space();
    const PostSelect condition(five_comparisons);
    unsigned long long items = 0, passed = 0;
    const unsigned long long allocations_before = allocation_count;
    for (auto _ : bench) {
        for (const FockState& state : space) passed += condition(state);
        items += space.count();
    }
    report(bench, items, allocation_count - allocations_before);
    bench.counters["passing"] = static_cast<double>(passed) / static_cast<double>(items);
}
BENCHMARK(BM_PostSelectStates)->Unit(benchmark::kMillisecond);

// The counts form on one reused vector, as the simulators call it.
void BM_PostSelectCounts(benchmark::State& bench) {
    const FsArray& space = listed_space();
    const PostSelect condition(five_comparisons);
    std::vector<int> counts;
    unsigned long long items = 0, passed = 0;
    const unsigned long long allocations_before = allocation_count;
    for (auto _ : bench) {
        for (const FockState& state : space) {
            state.to_vect(counts);
            passed += condition(counts);
        }
        items += space.count();
    }
    report(bench, items, allocation_count - allocations_before);
    benchmark::DoNotOptimize(passed);
}
BENCHMARK(BM_PostSelectCounts)->Unit(benchmark::kMillisecond);

// The walk over the array alone, the floor of the two above.
void BM_PostSelectWalkOnly(benchmark::State& bench) {
    const FsArray& space = listed_space();
    unsigned long long items = 0, first_modes = 0;
    for (auto _ : bench) {
        for (const FockState& state : space) first_modes += *state.code().begin();
        items += space.count();
    }
    bench.SetItemsProcessed(static_cast<int64_t>(items));
    benchmark::DoNotOptimize(first_modes);
}
BENCHMARK(BM_PostSelectWalkOnly)->Unit(benchmark::kMillisecond);

// An expression text of at least `length` characters: a conjunction of comparisons, or of bracketed negated
// groups (a bare negation would extend over the rest of the conjunction).
std::string expression_of_length(std::size_t length, bool grouped) {
    std::string text;
    for (int k = 0; text.size() < length || text.empty(); ++k) {
        if (!text.empty()) text += " & ";
        const std::string mode = std::to_string(k % 97);
        text += grouped ? "(!([" + mode + "] == 1 | [" + mode + ", 98] > 0))" : "[" + mode + "] == 1";
    }
    return text;
}

// Reading a text of each shape; time per character.
void BM_PostSelectParse(benchmark::State& bench) {
    const std::string text = expression_of_length(static_cast<std::size_t>(bench.range(0)), bench.range(1) != 0);
    for (auto _ : bench) {
        const post_selection::ParseResult parsed = post_selection::parseExpression(text);
        if (!parsed.success || parsed.stop != text.size()) bench.SkipWithError("expression not read");
        benchmark::DoNotOptimize(parsed.node);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * text.size()));
    bench.counters["chars"] = static_cast<double>(text.size());
    bench.SetComplexityN(static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PostSelectParse)
    ->ArgsProduct({{10, 100, 1000, 10000, 100000, 1000000}, {0}})
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PostSelectParse)
    ->ArgsProduct({{10, 100, 1000, 10000, 100000, 1000000}, {1}})
    ->Complexity(benchmark::oN);

// Groups that open with a group, `depth` levels deep: "((([0] == 1 & [1] == 1) & [1] == 1) ...". Read as an
// ordered choice with backtracking this costs 4^depth; time per level.
void BM_PostSelectParseNested(benchmark::State& bench) {
    const int depth = static_cast<int>(bench.range(0));
    std::string text(static_cast<std::size_t>(depth), '(');
    text += "[0] == 1";
    for (int level = 0; level < depth; ++level) text += " & [1] == 1)";
    for (auto _ : bench) {
        const post_selection::ParseResult parsed = post_selection::parseExpression(text);
        if (!parsed.success || parsed.stop != text.size()) bench.SkipWithError("expression not read");
        benchmark::DoNotOptimize(parsed.node);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * depth));
    bench.SetComplexityN(depth);
}
BENCHMARK(BM_PostSelectParseNested)->RangeMultiplier(2)->Range(8, 256)->Complexity(benchmark::oN);

}  // namespace
