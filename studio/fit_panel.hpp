#pragma once
// The Fit panel: measurements from a table uploaded in the page (the long
// CSV or TSV cellbalance-fit reads: time, observable, value, sd, set), the
// constants and bounds chosen there, on the Cell panel's cell and the
// Experiment panel's protocol. The fit is built from them as the fit program
// builds it from the files the panel saves, so that its JSON is the
// program's.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fit/description.hpp"
#include "studio/calls.hpp"
#include "studio/cell.hpp"
#include "studio/reply.hpp"

namespace cb::studio {

// A fit from the page: at most this many starts and measurements.
inline constexpr int kMaxFitStarts = 256;
inline constexpr std::size_t kMaxFitMeasurements = 10'000;

// Checked before the fit starts; the work itself runs as a job.
std::optional<InputError> check_fit(const CellInput& cell, const nlohmann::json& request);
Reply fit_reply(const CellInput& cell, const nlohmann::json& request, const Stop& stop,
                Progress& progress);

// The files cellbalance-fit reads to the same fit: the fit file, its table,
// its protocol and the data file, with the command line that fits them.
Reply fit_files(const CellInput& cell, const nlohmann::json& request);

// A fit file named on the command line, as the page holds it: its constants
// and bounds ("constants"), its measurements as one long table ("table":
// {name, text}, the same doubles) and the protocol of its course
// ("protocol", "protocol_name"). The page fits one steady state and one
// course; what it leaves out of a larger fit is said in `messages`.
nlohmann::json fit_page_json(const fit::FitDescription& fit, std::vector<std::string>& messages);

}  // namespace cb::studio
