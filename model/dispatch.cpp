#include "model/dispatch.hpp"

#include <cstdlib>
#include <cstring>

namespace cb {

namespace {

CodePath initial_code_path() {
  const char* portable = std::getenv("CELLBALANCE_PORTABLE");
  if (portable != nullptr && std::strcmp(portable, "") != 0 && std::strcmp(portable, "0") != 0)
    return CodePath::kPortable;
  return code_path_available(CodePath::kX86_64_v3) ? CodePath::kX86_64_v3 : CodePath::kPortable;
}

}  // namespace

// Until this is set, everything runs the portable build, which gives the
// same results.
CodePath active_code_path = initial_code_path();

bool code_path_available(CodePath path) {
  if (path == CodePath::kPortable) return true;
#ifdef CB_HAVE_X86_64_V3
  __builtin_cpu_init();
#if defined(__clang__)
  // Clang knows the features, not the level: those the build is made for.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("avx") && __builtin_cpu_supports("popcnt") &&
         __builtin_cpu_supports("sse4.2");
#else
  return __builtin_cpu_supports("x86-64-v3");
#endif
#else
  return false;
#endif
}

bool use_code_path(CodePath path) {
  if (!code_path_available(path)) return false;
  active_code_path = path;
  return true;
}

const char* code_path_name(CodePath path) {
  return path == CodePath::kX86_64_v3 ? "x86-64-v3" : "portable";
}

}  // namespace cb
