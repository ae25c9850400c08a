#pragma once
// The steady state as a readable report and as one JSON object.

#include <nlohmann/json.hpp>
#include <string>

#include "steady/steady_state.hpp"

namespace cb::steady {

// The object `cellbalance-steady --json` writes; its keys are documented in
// docs/steady.md. With the constants the state was found for, the lab's
// observables too (model/observables.hpp).
nlohmann::json steady_json(const SteadyState& result, const ModelParams* params = nullptr);

// The readable report: the state, the three flux tables in the batch
// program's layout, OSOR (with the constants, the lab's beside it),
// stability and how the state was found.
std::string steady_report(const SteadyState& result, const std::string& source,
                          const ModelParams* params = nullptr);

}  // namespace cb::steady
