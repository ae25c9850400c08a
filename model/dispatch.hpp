#pragma once
// The hot code (the scan's four lanes, the watched solve, the watched flux
// law and Euler update) is built twice on x86-64: for the x86-64-v3 level
// (AVX2, BMI2, FMA: the four lanes in one register) and for any x86-64. One
// build is chosen at run time. Both give the same bits: contraction stays
// off, so no fused multiply-add is formed, and every operation is the IEEE
// one in either build.

namespace cb {

enum class CodePath { kPortable, kX86_64_v3 };

// The build in use. Chosen before main: x86-64-v3 where the processor has
// it, unless the environment variable CELLBALANCE_PORTABLE is set to
// anything but "" or "0".
extern CodePath active_code_path;

// Whether the processor can run the path.
bool code_path_available(CodePath path);
// Chooses the build, for tests and benchmarks; false (and no change) where
// the processor cannot run it.
bool use_code_path(CodePath path);
const char* code_path_name(CodePath path);

}  // namespace cb

#if defined(__x86_64__) && defined(__GNUC__)
#define CB_HAVE_X86_64_V3 1
#define CB_TARGET_X86_64_V3 [[gnu::target("arch=x86-64-v3")]]
#endif

// Helpers of a dispatched function: inlined into each build, so that they
// are compiled for its level.
#define CB_HOT [[gnu::always_inline]] inline
