#pragma once
// The hot code (the scan's four lanes, the root solve, the flux law with the
// Euler update) is built twice on x86-64: for the x86-64-v3 level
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

// Each build of a dispatched function has everything it calls inlined into
// it (but the library's exp), so that all of it is compiled for its level.
#define CB_DISPATCHED [[gnu::flatten]]
#if defined(__x86_64__) && defined(__GNUC__)
#define CB_HAVE_X86_64_V3 1
// The features of the level, not `arch=`: GCC inlines no function of another
// arch into it, but any function whose features are a subset.
#define CB_TARGET_X86_64_V3                                                                   \
  [[gnu::target("sse3,ssse3,sse4.1,sse4.2,popcnt,cx16,sahf,avx,avx2,bmi,bmi2,f16c,fma,lzcnt," \
                "movbe,xsave"),                                                               \
    gnu::flatten]]
#endif

// Helpers of a dispatched function.
#define CB_HOT [[gnu::always_inline]] inline
