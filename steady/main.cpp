// cellbalance-steady: the balanced state of the cell a data file describes.

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/command_line.hpp"
#include "cli/files.hpp"
#include "model/stop_token.hpp"
#include "run/tool_data.hpp"
#include "steady/report.hpp"
#include "steady/steady_state.hpp"

namespace {

using cb::cli::kExitBadInput;
using cb::cli::kExitDone;
using cb::cli::kExitFailed;
using cb::cli::kExitInterrupted;
using cb::steady::Outcome;
// Its own status, above the companion programs' table.
constexpr int kExitNoSteadyState = 3;

constexpr const char* kExitStatus =
    "Exit status: 0 the steady state was found; 1 a runtime failure (such as an output that "
    "cannot be written); 2 bad usage or a data file that cannot be read or does not describe a "
    "cell the model can balance (a data file's fault names the simulator's fault code); 3 no "
    "steady state (the message says why); 130 interrupted.";

int say(int status, const std::string& message) {
  std::fprintf(stderr, "cellbalance-steady: %s\n", message.c_str());
  return status;
}

// Whether the command line asks for JSON, read before it is parsed, so that
// a usage error can answer in JSON too.
bool asks_for_json(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], "--json") == 0) return true;
  return false;
}

// The program's stop, requested by Ctrl-C and SIGTERM.
cb::StopSource stop;

// Standard output gets `text`; false, with the cause said, where it cannot.
bool write_out(const std::string& text) {
  cb::cli::Output out(stop.token());
  std::optional<std::string> error = out.open("");
  if (!error) {
    out.write(text);
    error = out.commit();
  }
  if (error) say(kExitFailed, *error);
  return !error;
}

// The JSON object of a run that found no steady state for `why`.
std::string failure_json(Outcome outcome, const std::string& why) {
  cb::steady::SteadyState failed;
  failed.outcome = outcome;
  failed.error = why;
  return cb::steady::steady_json(failed).dump(2) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  cb::cli::keep_standard_descriptors();
  cb::cli::ignore_file_size_signal();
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
  std::string usage_error;
  if (const auto status = cb::cli::parse(app, argc, argv, kExitBadInput, &usage_error)) {
    if (*status == kExitBadInput && asks_for_json(argc, argv))
      write_out(failure_json(Outcome::kUnusableData, usage_error));
    return *status;
  }
  // Under --json every ending has its object; the status is the ending's,
  // whether the object could be written or not.
  auto end = [&](int status, Outcome outcome, const std::string& why) {
    say(status, why);
    if (json) write_out(failure_json(outcome, why));
    return status;
  };

  cb::BaseData data;
  const cb::DataRead read = cb::read_tool_data_file(data_path, data);
  const cb::ModelParams& params = data.params;
  if (!read.warning.empty()) say(kExitDone, read.warning);
  if (!read.ok) return end(kExitBadInput, Outcome::kUnusableData, read.error);

  cb::stop_on_signals(stop);
  cb::steady::SteadyState result;
  try {
    cb::steady::SteadyOptions options;
    options.stop = stop.token();
    result = cb::steady::find_steady_state(params, options);
  } catch (const cb::RunInterrupted&) {
    return end(kExitInterrupted, Outcome::kNoSteadyState, "interrupted");
  }
  const bool written = write_out(json ? cb::steady::steady_json(result, &params).dump(2) + "\n"
                                      : cb::steady::steady_report(result, data_path, &params));
  if (result.outcome != Outcome::kConverged && !json) say(kExitNoSteadyState, result.error);
  if (!written) return kExitFailed;
  if (result.outcome == Outcome::kConverged) return kExitDone;
  return result.outcome == Outcome::kUnusableData ? kExitBadInput : kExitNoSteadyState;
}
