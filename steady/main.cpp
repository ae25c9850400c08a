// cellbalance-steady: the balanced state of the cell a data file describes.

#include <cstdio>
#include <iostream>
#include <string>

#include "cli/command_line.hpp"
#include "model/interrupt.hpp"
#include "run/tool_data.hpp"
#include "steady/report.hpp"
#include "steady/steady_state.hpp"

namespace {

using cb::cli::kExitBadInput;
using cb::cli::kExitDone;
using cb::cli::kExitInterrupted;
// Its own status, above the companion programs' table.
constexpr int kExitNoSteadyState = 3;

constexpr const char* kExitStatus =
    "Exit status: 0 the steady state was found; 1 a runtime failure; 2 bad usage or a data "
    "file that cannot be read or does not describe a cell the model can balance (a data file's "
    "fault names the simulator's fault code); 3 no steady state (the message says why); 130 "
    "interrupted.";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Finds the steady state of the cell a data file describes: the concentrations at which "
      "every net flux is zero at the zero-current potential, with the impermeant charge of the "
      "file's initial state; its pathway fluxes, OSOR and its stability.",
      "cellbalance-steady");
  app.footer(kExitStatus);
  cb::cli::add_version_flag(app, "cellbalance-steady");
  std::string data_path = "datap1.txt";
  bool json = false;
  app.add_option("DATA", data_path, "The data file (default datap1.txt)");
  app.add_flag("--json", json, "Write one JSON object instead of the report")
      ->disable_flag_override();
  if (const auto status = cb::cli::parse(app, argc, argv, kExitBadInput)) return *status;

  cb::BaseData data;
  const cb::DataRead read = cb::read_tool_data_file(data_path, data);
  const cb::ModelParams& params = data.params;
  if (!read.warning.empty()) std::fprintf(stderr, "cellbalance-steady: %s\n", read.warning.c_str());
  if (!read.ok) {
    std::fprintf(stderr, "cellbalance-steady: %s\n", read.error.c_str());
    return kExitBadInput;
  }

  cb::install_interrupt_handlers();
  cb::steady::SteadyState result;
  try {
    result = cb::steady::find_steady_state(params);
  } catch (const cb::RunInterrupted&) {
    std::fprintf(stderr, "cellbalance-steady: interrupted\n");
    return kExitInterrupted;
  }
  if (json) {
    std::cout << cb::steady::steady_json(result).dump(2) << "\n";
  } else {
    std::cout << cb::steady::steady_report(result, data_path);
  }
  std::cout.flush();
  if (result.outcome != cb::steady::Outcome::kConverged) {
    if (!json) std::fprintf(stderr, "cellbalance-steady: %s\n", result.error.c_str());
    return result.outcome == cb::steady::Outcome::kUnusableData ? kExitBadInput
                                                                : kExitNoSteadyState;
  }
  return kExitDone;
}
