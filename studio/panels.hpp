#pragma once
// What each panel of the page computes, from the Cell panel's cell and the
// panel's own inputs.

#include <nlohmann/json.hpp>

#include "studio/calls.hpp"
#include "studio/cell.hpp"
#include "studio/reply.hpp"

namespace cb::studio {

// The steady state, as cellbalance-steady --json writes it.
Reply steady_reply(const CellInput& cell, const Stop& stop);
// The same as the text of the file cellbalance-steady --json writes.
Reply steady_file(const CellInput& cell, const Stop& stop);

// The simulator's run: resp1.txt, the trajectory for its figure, and how it
// ended, explained.
Reply run_reply(const CellInput& cell, const Stop& stop);

// A protocol's course: {"protocol": ..., "fluxes": ["K.PUMPN.in", ...]}.
Reply course_reply(const CellInput& cell, const nlohmann::json& request, const Stop& stop);

// The files of the Experiment panel: the protocol TOML, and the course's CSV
// as cellbalance-experiment writes it ({"pathways": true} for its pathway
// columns).
Reply course_files(const CellInput& cell, const nlohmann::json& request, const Stop& stop);

// A protocol file's text in the page's form; its base file is not read (the
// Cell panel is the base).
Reply protocol_from_text(const nlohmann::json& request);

// A steady-state sweep over one or two constants: {"axes": [{"field",
// "kind": "lin" | "log" | "list", "from", "to", "count", "values"}]}, values
// as text in the data file's number syntax. Checked before it starts; the
// work itself runs as a job.
std::optional<InputError> check_sweep(const CellInput& cell, const nlohmann::json& request);
Reply sweep_reply(const CellInput& cell, const nlohmann::json& request, const Stop& stop,
                  Progress& progress);

}  // namespace cb::studio
