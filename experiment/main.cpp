// cellbalance-experiment: runs a perturbation protocol (stages that set or
// scale constants of a base cell) and writes the time course as CSV.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/command_line.hpp"
#include "experiment/course.hpp"
#include "experiment/csv.hpp"
#include "experiment/protocol.hpp"
#include "model/interrupt.hpp"
#include "run/explain.hpp"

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

int say(int status, const std::string& message) {
  std::fprintf(stderr, "cellbalance-experiment: %s\n", message.c_str());
  return status;
}

// Progress on a terminal: where the course is, redrawn at most ten times a
// second.
class Progress {
 public:
  explicit Progress(double end) : end_(end), on_(isatty(STDERR_FILENO) == 1) {}
  void show(double t) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double share = end_ > 0.0 ? std::min(1.0, t / end_) : 1.0;
    const int filled = static_cast<int>(share * 30.0);
    std::fprintf(stderr, "\r[%-30.*s] %5.1f%%  t = %g", filled, "##############################",
                 100.0 * share, t);
    shown_ = true;
  }
  ~Progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  double end_;
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int main(int argc, char** argv) {
  cb::cli::keep_standard_descriptors();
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
  if (const auto status = cb::cli::parse(app, argc, argv, kExitBadInput)) return *status;

  cb::experiment::Protocol protocol;
  if (const auto error = cb::experiment::read_protocol(protocol_path, protocol))
    return say(kExitBadInput, error->text());

  std::FILE* out = stdout;
  if (!output.empty()) {
    out = std::fopen(output.c_str(), "wb");
    if (out == nullptr)
      return say(kExitFailed, cb::escape_control_bytes(output) + ": " + std::strerror(errno));
  }
  auto write = [&](const std::string& line) {
    return std::fputs(line.c_str(), out) >= 0 && std::fputc('\n', out) != EOF &&
           std::fflush(out) == 0;
  };
  const std::string shown_output = output.empty() ? "standard output" : output;

  cb::install_interrupt_handlers();
  int write_error = 0;
  if (!write(cb::experiment::course_header(pathways))) write_error = errno;
  cb::experiment::CourseResult result;
  if (write_error == 0) {
    Progress progress(cb::experiment::protocol_end(protocol));
    result = cb::experiment::run_course(protocol, [&](const cb::experiment::CourseRow& row) {
      progress.show(row.t);
      if (write(cb::experiment::course_row(protocol, row, pathways))) return true;
      write_error = errno;
      return false;
    });
  }
  const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
  if (write_error != 0 || !closed)
    return say(kExitFailed, cb::escape_control_bytes(shown_output) + ": " +
                                std::strerror(write_error != 0 ? write_error : errno));
  switch (result.end) {
    case cb::experiment::CourseEnd::kComplete:
      return kExitDone;
    case cb::experiment::CourseEnd::kInterrupted:
      return say(kExitInterrupted, "interrupted; the rows up to here are written");
    case cb::experiment::CourseEnd::kStopped:
      return kExitFailed;
    case cb::experiment::CourseEnd::kNoSteadyStart:
    case cb::experiment::CourseEnd::kFailed:
      break;
  }
  return say(kExitEndedEarly, result.message);
}
