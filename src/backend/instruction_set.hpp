#pragma once

// The instruction set of the kernels that are compiled several times (x86-64 baseline, AVX2 with FMA,
// AVX-512) and chosen at run time: the permanent walks and the SLOS layer steps.

// A region of functions compiled for a wider instruction set than the build's, opened with
// LUMENWARP_TARGET_BEGIN("avx2") and closed with LUMENWARP_TARGET_END: GCC's target pragma, or for clang (which
// ignores that pragma) the same target attribute given to every function declared in the region.
#define LUMENWARP_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define LUMENWARP_TARGET_BEGIN(isa) \
    LUMENWARP_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define LUMENWARP_TARGET_END LUMENWARP_PRAGMA(clang attribute pop)
#else
#define LUMENWARP_TARGET_BEGIN(isa) LUMENWARP_PRAGMA(GCC push_options) LUMENWARP_PRAGMA(GCC target(isa))
#define LUMENWARP_TARGET_END LUMENWARP_PRAGMA(GCC pop_options)
#endif

namespace Backend {

enum class InstructionSet { baseline, avx2, avx512 };

/// The instruction set the dispatched kernels run with: the widest one the processor supports, found on first
/// use, unless `useInstructionSet` chose another.
InstructionSet selectedInstructionSet() noexcept;

/// "avx512", "avx2" or "baseline".
const char* instructionSetName(InstructionSet set) noexcept;

/// The one of three kernel tables that the selected instruction set runs (the baseline one off x86-64).
template <class Kernels>
const Kernels& selectKernels(const Kernels& baseline, [[maybe_unused]] const Kernels& avx2,
                             [[maybe_unused]] const Kernels& avx512) noexcept {
    switch (selectedInstructionSet()) {
#if defined(__x86_64__)
        case InstructionSet::avx512:
            return avx512;
        case InstructionSet::avx2:
            return avx2;
#endif
        default:
            return baseline;
    }
}

/// Makes the kernels run with the named instruction set from now on (for tests and benchmarks that compare
/// them); false, and no change, when the name is unknown or the processor lacks it. Only while no other thread
/// runs a dispatched kernel.
bool useInstructionSet(const char* name) noexcept;

}  // namespace Backend
