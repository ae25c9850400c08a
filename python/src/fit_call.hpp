#pragma once
// cellbalance.fit: a fit description run as cellbalance-fit runs it, its
// result the object `cellbalance-fit --json` writes. run_fit_call is called
// without the GIL; its binding (bind_fit) holds the call's stop.

#include <cstdint>
#include <optional>
#include <string>

#include "model/stop_token.hpp"

namespace pybind11 {
class module_;
}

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
  cb::StopToken stop;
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

void bind_fit(pybind11::module_& m);

}  // namespace cbpy
