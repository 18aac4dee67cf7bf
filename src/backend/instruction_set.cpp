/*
 * Finds the widest instruction set the processor supports and keeps the current selection in one
 * atomic. The selection is filled by detection on first use, or by name through useInstructionSet,
 * which accepts nothing wider than what was detected.
 */
#include "backend/instruction_set.hpp"

#include <atomic>
#include <string_view>

namespace Backend {

namespace {

InstructionSet detect() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // The wider set also demands avx2 and fma, so a processor without fma falls through both tests
    // to baseline.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return InstructionSet::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return InstructionSet::avx2;
#endif
    return InstructionSet::baseline;
}

InstructionSet best() noexcept {
    static const InstructionSet widest = detect();
    return widest;
}

// The instruction set in use, -1 until the first use detects it: no load-order question arises.
constinit std::atomic<int> selected_set{-1};

}  // namespace

InstructionSet selectedInstructionSet() noexcept {
    int set = selected_set.load(std::memory_order_relaxed);
    if (set < 0) {
        // best() caches its result, so threads meeting here on first use store the same value.
        set = static_cast<int>(best());
        selected_set.store(set, std::memory_order_relaxed);
    }
    return static_cast<InstructionSet>(set);
}

const char* instructionSetName(InstructionSet set) noexcept {
    switch (set) {
        case InstructionSet::avx512:
            return "avx512";
        case InstructionSet::avx2:
            return "avx2";
        default:
            return "baseline";
    }
}

bool useInstructionSet(const char* name) noexcept {
    const std::string_view wanted(name);
    InstructionSet chosen;
    if (wanted == "baseline")
        chosen = InstructionSet::baseline;
    else if (wanted == "avx2")
        chosen = InstructionSet::avx2;
    else if (wanted == "avx512")
        chosen = InstructionSet::avx512;
    else
        return false;
    // Compares enumerators as numbers, so they must be declared from narrowest to widest. Where
    // avx2 is the best, "avx512" returns false and the selection stays as it was.
    if (static_cast<int>(chosen) > static_cast<int>(best())) return false;
    selected_set.store(static_cast<int>(chosen), std::memory_order_relaxed);
    return true;
}

}  // namespace Backend
