// cellbalance-fit: the constants of the model fitted to measurements, with
// their uncertainty and what the data leave undetermined.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/files.hpp"
#include "fit/description.hpp"
#include "fit/model.hpp"
#include "fit/report.hpp"
#include "fit/solver.hpp"
#include "model/stop_token.hpp"
#include "text/quoting.hpp"

namespace {

using cb::cli::kExitBadInput;
using cb::cli::kExitDone;
using cb::cli::kExitFailed;
using cb::cli::kExitInterrupted;
// Its own status, above the companion programs' table.
constexpr int kExitNoFit = 3;

constexpr const char* kDescription =
    "Fits constants of the model (pump, channels, carriers) to measurements: a TOML fit file "
    "names a base data file, the constants with their bounds, and data sets of measured values "
    "with standard deviations, at the steady state or at times of experiment protocols. "
    "Weighted least squares on the constants' logarithms from a Latin-hypercube draw of "
    "starts, in parallel; a report of the best fit with chi-square, profile-likelihood 95% "
    "intervals and what the data leave open, covariance intervals beside them, correlations "
    "and the directions the data do not determine. With fit = {} or --evaluate, the model at "
    "the base file's constants against the data.";

constexpr const char* kExitStatus =
    "Exit status: 0 fitted (or evaluated); 1 a runtime failure (an output that cannot be "
    "written, or the solver installed with the program that cannot be loaded); 2 bad usage or a "
    "bad fit file, base file or protocol (one line names the file and "
    "line; nothing "
    "is run); 3 no start ended where the model has values, or it has no derivatives at the best "
    "one (the report lists why each start failed), or with --evaluate no values at the base "
    "file's constants; "
    "130 interrupted.";

// Returns the status it was given, so that an error can be printed and returned in one statement.
// Warnings pass 0 and ignore the result.
int say(int status, const std::string& message) {
  std::fprintf(stderr, "cellbalance-fit: %s\n", message.c_str());
  return status;
}

// The order matters: everything that can be refused (usage, fit file, clashing names, conditions,
// outputs) is settled before the fit starts, and the data file is written only after the report is
// committed. A RunInterrupted thrown while the fit file is read leaves this function and is caught
// in main.
int run(int argc, char** argv, bool error_open, cb::StopToken stop) {
  CLI::App app(kDescription, "cellbalance-fit");
  app.footer(kExitStatus);
  cb::cli::add_version_flag(app, "cellbalance-fit");
  std::string fit_path, output, data_output;
  cb::fit::FitOptions options;
  bool json = false, quiet = false;
  app.add_option("FIT", fit_path, "The fit description (TOML)")->required();
  app.add_option("--starts", options.starts, "Starts of the multi-start search (default 32)")
      ->check(cb::cli::whole_number(1, 100000));
  app.add_option("--seed", options.seed, "Seed of the Latin-hypercube draw (default 1)")
      ->check(cb::cli::whole_number(0, UINT64_MAX));
  app.add_option("-j,--jobs", options.jobs, "Threads (default: every core)")
      ->check(cb::cli::whole_number(1, 4096));
  bool no_profile = false;
  app.add_flag("--no-profile", no_profile,
               "Skip the profile likelihood (intervals from the covariance alone, no bands)")
      ->disable_flag_override();
  bool profile_asked = false;  // the default; accepted as before
  app.add_flag("--profile", profile_asked, "Profile every constant (the default)")
      ->disable_flag_override();
  app.add_flag("--evaluate", options.evaluate,
               "Fit nothing: chi-square, residuals and curves at the base file's constants")
      ->disable_flag_override();
  app.add_flag("--json", json, "Write one JSON object instead of the report")
      ->disable_flag_override();
  app.add_option("-o,--output", output, "Write the report or JSON to this file");
  app.add_option("--write-data", data_output,
                 "Write a data file with the fitted constants, which cellbalance runs");
  app.add_flag("-q,--quiet", quiet, "No progress on a terminal")->disable_flag_override();
  if (const auto status = cb::cli::parse(app, argc, argv, kExitBadInput)) return *status;
  // Only --no-profile decides: given together with --profile, it still turns the profile off.
  options.profile = !no_profile;

  cb::fit::FitDescription fit;
  if (const auto error = cb::fit::read_fit(fit_path, fit, stop))
    return say(kExitBadInput, error->text());
  // A warning only: the returned status is dropped and the run goes on.
  if (!fit.base_warning.empty()) say(0, fit.base_warning);

  // Neither output may be a file the fit reads, nor the other output.
  std::vector<cb::cli::NamedFile> inputs = {{"the fit file", fit_path},
                                            {"its base file", fit.base_path.string()}};
  for (const cb::fit::DataSet& set : fit.data) {
    if (set.condition != cb::fit::Condition::kProtocol) continue;
    inputs.push_back({"the protocol", set.protocol_path.string()});
    // A protocol carries a base path of its own, so it is guarded apart from the fit's base file.
    inputs.push_back({"the protocol's base file", set.protocol.base_path.string()});
  }
  const cb::cli::NamedFile report_file{"the output", output};
  const cb::cli::NamedFile data_file{"the --write-data file", data_output};
  std::vector<cb::cli::NamedFile> others = inputs;
  // The report is compared with the inputs and the data file; the data file then needs comparing
  // with the inputs alone, as that pair has been checked.
  others.push_back(data_file);
  if (const auto clash = cb::cli::output_clash(report_file, others))
    return say(kExitBadInput, *clash);
  if (const auto clash = cb::cli::output_clash(data_file, inputs))
    return say(kExitBadInput, *clash);

  const auto bad_condition = cb::fit::check_conditions(fit, stop);
  // Tested before bad_condition, so that a check cut short by a stop request is reported as an
  // interruption and not as bad input.
  if (stop.requested()) return say(kExitInterrupted, "interrupted");
  if (bad_condition) return say(kExitBadInput, bad_condition->text());

  // Both outputs are opened before the fit runs, so that one that cannot be
  // written is known before the work; they change only when written whole.
  cb::cli::Output report_out(stop), data_out(stop);
  std::optional<std::string> error = report_out.open(output);
  // The data file is opened only if it was asked for and the report could be opened, so `error`
  // keeps the first failure.
  if (!error && !data_output.empty()) error = data_out.open(data_output);
  // A FIFO waits for its reader; Ctrl-C ends the wait.
  if (error)
    return stop.requested() ? say(kExitInterrupted, "interrupted") : say(kExitFailed, *error);

  // Progress on a terminal, redrawn at most ten times a second.
  const bool show = !quiet && error_open && isatty(STDERR_FILENO) == 1;
  bool shown = false;
  std::chrono::steady_clock::time_point last{};
  if (show)
    options.progress = [&](const char* what, int done, int total) {
      const auto now = std::chrono::steady_clock::now();
      // The last count passes whatever the time: 50 of 200 arriving 40 ms after a redraw is
      // skipped, 200 of 200 is drawn.
      if (done < total && now - last < std::chrono::milliseconds(100)) return;
      last = now;
      // The carriage return without a newline makes each redraw overwrite the one before.
      std::fprintf(stderr, "\r%s: %d of %d", what, done, total);
      std::fflush(stderr);
      shown = true;
    };
  // The model keeps a reference to `fit` and pointers to its measurements, so `fit` must stay in
  // place and unchanged while the model is used.
  const cb::fit::FitModel model(fit, stop);
  cb::fit::FitResult result;
  std::vector<cb::fit::Curve> curves;
  try {
    result = cb::fit::run_fit(model, options);
    // Only the JSON output carries curves. Their courses run after the fit and can be interrupted
    // too, which is why the call sits inside the same try block.
    if (result.ok && json) curves = cb::fit::fitted_curves(model, result, options.jobs);
  } catch (const cb::RunInterrupted&) {
    // An interruption by exception and one noted in the fit's summary meet in this flag, tested
    // once below.
    result.summary.interrupted = true;
  }
  // Returns to the start of the line and erases it, so that the next message does not run into the
  // progress text.
  if (shown) std::fputs("\r\033[K", stderr);
  // Leaves before anything is written or committed, so an interrupted fit replaces neither output.
  if (result.summary.interrupted || stop.requested()) return say(kExitInterrupted, "interrupted");

  // File names need not be UTF-8: such bytes become U+FFFD in the JSON.
  const std::string text =
      json ? cb::fit::fit_json(model, result, options, curves)
                     .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                 "\n"
           : cb::fit::fit_report(model, result, options);
  // Written even where the fit failed: the report then lists why, and status 3 is returned only
  // after it is committed.
  report_out.write(text);
  if ((error = report_out.commit())) return say(kExitFailed, *error);
  if (!result.ok) {
    std::string why = "no start ended where the model has values";
    // With a best start or an evaluation the values were had or tried at known constants, so the
    // last note gives the reason. Otherwise the first start's message stands as the example.
    if ((result.summary.best >= 0 || result.summary.evaluated) && !result.notes.empty()) {
      why = result.notes.back();
    } else if (!result.summary.starts.empty() && !result.summary.starts.front().message.empty()) {
      const cb::fit::StartResult& first = result.summary.starts.front();
      std::string at;
      // Stops at the shorter of the two lists, as a start may hold fewer values than there are
      // constants. One constant k at 0.5 gives " (start 0, k = 0.5: " before the message.
      for (std::size_t j = 0; j < fit.constants.size() && j < first.from.size(); ++j)
        at += ", " + fit.constants[j].name + " = " + cb::fit::short_number(first.from[j]);
      why += " (start 0" + at + ": " + first.message + ")";
    }
    return say(kExitNoFit, why);
  }
  for (const std::string& warning : result.warnings)
    say(0, "warning: " + warning);
  // Reached only with a successful result, so the data file never receives the constants of a
  // failed fit.
  if (!data_output.empty()) {
    data_out.write(cb::data_file_text(fit.base, model.params(result.constants)));
    if ((error = data_out.commit())) return say(kExitFailed, *error);
  }
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any file is opened: the system hands out the lowest free descriptor, so with
  // standard error closed an output file could take its number and receive the messages.
  const bool error_open = cb::cli::keep_standard_descriptors();
  cb::cli::ignore_file_size_signal();
  // Static, so that it is still there whenever a signal arrives, even after run has returned.
  static cb::StopSource stop;
  cb::stop_on_signals(stop);
  try {
    return run(argc, argv, error_open, stop.token());
  } catch (const cb::RunInterrupted&) {
    // Waiting on a fit file, protocol or base file that is a FIFO.
    return say(kExitInterrupted, "interrupted");
  } catch (const std::exception& error) {
    // Other failures end here with status 1, among them SolverUnavailable, which is a
    // runtime_error.
    return say(kExitFailed, error.what());
  }
}
