#pragma once
// A ranges file: the base data file, the constants' ranges, the outputs
// and the method of a global analysis, as TOML.
//
//   base = "datap1.txt"
//   outputs = ["na", "k", "cl", "U_mV", "V_rel"]
//   samples = 16384    # N (default 2^14): Sobol's design has 2N rows,
//                      # Morris' 2N trajectories (default N 500); the
//                      # indices are reported at 2N and at N
//   seed = 1
//   method = "sobol"   # or "morris"
//   bootstrap = 1000   # replicates of the intervals
//   levels = 4         # Morris' grid
//   [ranges]
//   beta = { low = 0.01, high = 0.04, scale = "log" }
//   pk = { low = 0.003, high = 0.012 }   # scale "uniform" by default

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/cell.hpp"
#include "sensitivity/global.hpp"
#include "sensitivity/outputs.hpp"

namespace cb::sensitivity {

// The most evaluations one analysis may ask for: its design is held in
// memory.
inline constexpr std::uint64_t kMaxEvaluations = 4'000'000;

enum class Method { kSobol, kMorris };

struct Ranges {
  std::filesystem::path base_path;
  ModelParams base{};
  std::string base_warning;  // values of the base file read as 0
  std::vector<Output> outputs;
  std::vector<int> fields;  // per factor, into kParamFields
  std::vector<Factor> factors;
  Method method = Method::kSobol;
  std::uint64_t samples = 16384;
  std::uint64_t seed = 1;
  int bootstrap = 1000;
  int levels = 4;
  std::uint64_t evaluations() const;
};

struct RangesError {
  std::string source;
  int line = 0;
  std::string message;
  std::string text() const;
};

// A blocked read of the base file (a FIFO), once woken, ends in
// RunInterrupted when `stop` was requested.
std::optional<RangesError> parse_ranges(std::string_view toml, const std::string& source,
                                        const std::filesystem::path& folder, Ranges& out,
                                        StopToken stop = {});
std::optional<RangesError> read_ranges(const std::filesystem::path& path, Ranges& out,
                                       StopToken stop = {});

// The steady state's outputs at the factors' values; no value where there
// is no steady state or an output is undefined. Each search polls `stop`.
Model steady_model(const Ranges& ranges, StopToken stop = {});

}  // namespace cb::sensitivity
