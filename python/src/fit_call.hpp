#pragma once
// cellbalance.fit: a fit description run as cellbalance-fit runs it, its
// result the object `cellbalance-fit --json` writes. Called without the
// GIL; the binding (module.cpp) holds the interrupt guard.

#include <cstdint>
#include <optional>
#include <string>

namespace cbpy {

struct FitCall {
  std::optional<std::string> text;  // the TOML text; none: read `source` as a path
  std::string source;               // the file, or what the text is called
  std::string folder;               // where a text's relative paths are taken from
  int starts = 32;
  std::uint64_t seed = 1;
  unsigned jobs = 0;
  bool profile = true;
  bool evaluate = false;
};

struct FitAnswer {
  // "fitted", "bad input" (message, file and line), "no fit" (the JSON
  // says why) or "interrupted".
  std::string status;
  std::string message;
  std::string file;
  int line = 0;
  std::string json;  // the JSON text where the fit ran
  std::string warnings;
};

FitAnswer run_fit_call(const FitCall& call);

}  // namespace cbpy
