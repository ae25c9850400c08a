// cellbalance-experiment: runs a perturbation protocol (stages that set or
// scale constants of a base cell) and writes the time course as CSV.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "cli/command_line.hpp"
#include "cli/files.hpp"
#include "experiment/course.hpp"
#include "experiment/csv.hpp"
#include "experiment/lab_columns.hpp"
#include "experiment/protocol.hpp"
#include "model/stop_token.hpp"
#include "text/quoting.hpp"

namespace {

using cb::cli::kExitBadInput;
using cb::cli::kExitDone;
using cb::cli::kExitFailed;
using cb::cli::kExitInterrupted;
// Its own status, above the companion programs' table.
constexpr int kExitEndedEarly = 3;

constexpr const char* kDescription =
    "Runs an experiment protocol (a TOML file: a base data file, where to start, the "
    "integrator, and stages that set or scale constants for a duration) and writes the time "
    "course as CSV: one row per sample and two at each stage boundary.";

constexpr const char* kExitStatus =
    "Exit status: 0 the course is complete; 1 a runtime failure (an output that cannot be "
    "written); 2 bad usage or a bad protocol or base file (one line names the file and line); "
    "3 the course ended early (the state left the physical domain, no sign change of the "
    "zero-current balance, the integrator failed, or no steady state to start from): the rows "
    "before stay written; 130 interrupted, the rows before written.";

// Hands back the status it was given, so that a caller can report and leave in one return
// statement.
int say(int status, const std::string& message) {
  std::fprintf(stderr, "cellbalance-experiment: %s\n", message.c_str());
  return status;
}

// Progress on a terminal: where the course is, redrawn at most ten times a
// second.
class Progress {
 public:
  // When standard error is not a terminal the bar stays off, so a redirected log gets no control
  // characters.
  explicit Progress(double end) : end_(end), on_(isatty(STDERR_FILENO) == 1) {}
  void show(double t) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    // A course of no length counts as finished, which avoids dividing by zero. At t = 15 of 60 the
    // share is 0.25, and 7.5 is cut to 7 marks.
    const double share = end_ > 0.0 ? std::min(1.0, t / end_) : 1.0;
    const int filled = static_cast<int>(share * 30.0);
    // The precision prints the first `filled` marks of the string and the width of 30 pads the
    // rest with blanks; the carriage return makes each drawing replace the last.
    std::fprintf(stderr, "\r[%-30.*s] %5.1f%%  t = %g", filled, "##############################",
                 100.0 * share, t);
    shown_ = true;
  }
  // Erases the bar, also when an exception unwinds the course, so that a message printed
  // afterwards starts on an empty line.
  ~Progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  double end_;
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// Takes the program from arguments to exit status. The protocol is read and the paths are compared
// before the output is opened, so bad input leaves an existing output file alone.
int run(int argc, char** argv, cb::StopToken stop) {
  CLI::App app(kDescription, "cellbalance-experiment");
  app.footer(kExitStatus);
  cb::cli::add_version_flag(app, "cellbalance-experiment");
  std::string protocol_path, output;
  bool pathways = false;
  app.add_option("PROTOCOL", protocol_path, "The protocol (TOML)")->required();
  app.add_option("-o,--output", output, "The CSV to write (default: standard output)");
  app.add_flag("--pathways", pathways,
               "Add each ion's influx, efflux and net flux through each pathway")
      ->disable_flag_override();
  bool observables = false;
  app.add_flag("--observables", observables,
               "Add the lab's observables after the other columns: V_rel, the amounts, each "
               "ion's total fluxes, and what each block (ouabain, bumetanide, the protocol's "
               "[block.NAME]) removes and leaves at each row's composition")
      ->disable_flag_override();
  // A value means the program ends here with that status; without one the run goes on.
  if (const auto status = cb::cli::parse(app, argc, argv, kExitBadInput)) return *status;

  cb::experiment::Protocol protocol;
  if (const auto error = cb::experiment::read_protocol(protocol_path, protocol, stop))
    return say(kExitBadInput, error->text());
  // This has to follow read_protocol, which turns a relative base path into the one really read,
  // and to precede opening the output, which must not overwrite an input.
  if (const auto clash = cb::cli::output_clash(
          {"the output", output},
          {{"the protocol", protocol_path}, {"its base file", protocol.base_path.string()}}))
    return say(kExitBadInput, *clash);

  cb::cli::Output out(stop);
  if (const auto error = out.open(output)) {
    // A FIFO waits for its reader; Ctrl-C ends the wait.
    if (stop.requested()) return say(kExitInterrupted, "interrupted before the course started");
    return say(kExitFailed, *error);
  }
  auto write = [&](const std::string& line) { return out.write(line + "\n"); };

  cb::experiment::LabColumns lab(protocol);
  // If the header cannot be written the course is not run at all.
  bool written =
      write(cb::experiment::course_header(pathways) + (observables ? lab.header() : std::string()));
  cb::experiment::CourseResult result;
  if (written) {
    // Lives only in this block, so the bar is gone before any of the messages below.
    Progress progress(cb::experiment::protocol_end(protocol));
    cb::experiment::CourseOptions options;
    options.stop = stop;
    result = cb::experiment::run_course(
        protocol,
        [&](const cb::experiment::CourseRow& row) {
          progress.show(row.t);
          // A failed write makes the observer return false, which ends the course as kStopped.
          return written = write(cb::experiment::course_row(protocol, row, pathways) +
                                 (observables ? lab.text(row) : std::string()));
        },
        options);
  }
  // The rows of a course that ended early or was interrupted are kept; a
  // failed write keeps the earlier file instead.
  if (const auto error = out.commit()) return say(kExitFailed, *error);
  switch (result.end) {
    case cb::experiment::CourseEnd::kComplete:
      return kExitDone;
    case cb::experiment::CourseEnd::kInterrupted:
      return say(kExitInterrupted, "interrupted; the rows up to here are written");
    // The observer refuses a row only when its write failed, so this is a runtime failure and not
    // a course that ended early.
    case cb::experiment::CourseEnd::kStopped:
      return kExitFailed;
    case cb::experiment::CourseEnd::kNoSteadyStart:
    case cb::experiment::CourseEnd::kFailed:
      break;
  }
  // Reached by the two cases that break out of the switch; the result's message says why the
  // course ended.
  return say(kExitEndedEarly, result.message);
}

}  // namespace

int main(int argc, char** argv) {
  cb::cli::keep_standard_descriptors();
  cb::cli::ignore_file_size_signal();
  // Static storage keeps the source alive for a signal that arrives after run has returned.
  static cb::StopSource stop;
  cb::stop_on_signals(stop);
  try {
    return run(argc, argv, stop.token());
  } catch (const cb::RunInterrupted&) {
    // Waiting on a protocol or base file that is a FIFO.
    return say(kExitInterrupted, "interrupted before the course started");
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, which would otherwise take it.
    return say(kExitFailed, "out of memory");
  } catch (const std::exception& error) {
    return say(kExitFailed, error.what());
  }
}
