// Any bytes as the data file, run whole with few steps per row, under the
// address and undefined-behaviour checkers; a broken property aborts.
#include <cstdio>
#include <cstdlib>

#include "fuzz/data_text_properties.hpp"

namespace {
// Small enough that a run of ten rows stays quick, large enough to step.
constexpr int kHpCap = 3;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string problem = cbfuzz::check_data_text(text, kHpCap);
  if (!problem.empty()) {
    std::fprintf(stderr, "property broken: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
