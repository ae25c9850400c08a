// cellbalance-steady: the balanced state of the cell a data file describes.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "model/interrupt.hpp"
#include "run/data_file.hpp"
#include "steady/report.hpp"
#include "steady/steady_state.hpp"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitUsage = 2;
constexpr int kExitNoSteadyState = 3;
constexpr int kExitInterrupted = 130;

std::string fault_meaning(int code) {
  switch (code) {
    case cb::kFileNotFound:
      return "no such file";
    case cb::kPathNotFound:
      return "path not found";
    case cb::kAccessDenied:
      return "access denied";
    case cb::kBadNumber:
      return "a value that is not a number";
    default:
      return "it cannot be read";
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Finds the steady state of the cell a data file describes: the concentrations at which\n"
      "every net flux is zero at the zero-current potential, with the impermeant charge of the\n"
      "file's initial state, its pathway fluxes and its stability."};
  app.set_version_flag("--version", std::string("cellbalance-steady ") + CELLBALANCE_VERSION);
  std::string data_path = "datap1.txt";
  bool json = false;
  app.add_option("DATA", data_path, "the data file (default datap1.txt)");
  app.add_flag("--json", json, "write one JSON object instead of the report");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitDone;
  } catch (const CLI::CallForVersion&) {
    std::cout << app.version() << "\n";
    return kExitDone;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "cellbalance-steady: %s (see --help)\n", e.what());
    return kExitUsage;
  }

  cb::ModelParams params{};
  try {
    cb::DataFile file;
    file.open(data_path.c_str());
    file.check();
    cb::read_data_file(file, params);
  } catch (const cb::RunFault& fault) {
    std::fprintf(stderr, "cellbalance-steady: %s: %s (the simulator stops on it with fault %03d)\n",
                 data_path.c_str(), fault_meaning(fault.code).c_str(), fault.code);
    return kExitUsage;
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
    return result.outcome == cb::steady::Outcome::kUnusableData ? kExitUsage : kExitNoSteadyState;
  }
  return kExitDone;
}
