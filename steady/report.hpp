#pragma once
// The steady state as a readable report and as one JSON object.

#include <nlohmann/json.hpp>
#include <string>

#include "steady/steady_state.hpp"

namespace cb::steady {

// The object `cellbalance-steady --json` writes; its keys are documented in
// the README.
nlohmann::json steady_json(const SteadyState& result);

// The readable report: the state, the three flux tables in the batch
// program's layout, OSOR, stability and how the state was found.
std::string steady_report(const SteadyState& result, const std::string& source);

}  // namespace cb::steady
