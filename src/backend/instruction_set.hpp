#pragma once

// The instruction set of the kernels that are compiled several times (x86-64 baseline, AVX2 with FMA,
// AVX-512) and chosen at run time: the permanent walks and the SLOS layer steps.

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
