#pragma once
// The Experiment panel's protocol: the same structure as a protocol file's,
// handed over as JSON and checked by the protocol reader's own checks, and
// written back as the TOML file that cellbalance-experiment reads to the
// same course.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "experiment/protocol.hpp"
#include "studio/reply.hpp"

namespace cb::studio {

// A course shown in the page holds at most this many rows, and at most this
// many stages: beyond them the page could not draw it as it changes.
inline constexpr double kMaxStudioCourseRows = 50'000;
// A course saved with its 120 pathway columns: at most this many rows.
inline constexpr double kMaxStudioPathwayRows = 10'000;
inline constexpr std::size_t kMaxStudioStages = 1000;

// {"start", "integrator", "rtol", "atol", "sample", "stages": [{"name",
// "duration", "set": {...}, "scale": {...}}]}; `base` is the Cell panel's
// values. A refusal names its field: "sample", "stages.2.duration",
// "stages.0.set.beta".
std::optional<InputError> read_protocol_json(const nlohmann::json& j, const ModelParams& base,
                                             experiment::Protocol& out);

// The page's form of a protocol read from a file.
nlohmann::json protocol_json(const experiment::Protocol& protocol);

// The protocol as a TOML file whose base is `base_name`, every number in
// the shortest text that reads back as the same double.
std::string protocol_toml(const experiment::Protocol& protocol, const std::string& base_name);

// A TOML basic string: quoted, with quotes, backslashes and control
// characters escaped.
std::string toml_string(const std::string& text);

}  // namespace cb::studio
