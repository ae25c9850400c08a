// cellbalance: reads a data file (datap1.txt in the current directory unless
// named), simulates the ion and water balance of the cell it describes, and
// writes the results file (resp1.txt unless named).

#include <unistd.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/files.hpp"
#include "model/stop_token.hpp"
#include "run/explain.hpp"
#include "run/run.hpp"
#include "text/quoting.hpp"

namespace {

// The usual status for a command used wrongly; 2 already means a missing
// data file.
constexpr int kExitUsage = 64;
constexpr int kExitOutOfMemory = 1;

constexpr const char* kDescription =
    "Simulates the ion and water balance of one cell. Reads the data file "
    "(datap1.txt in the current directory unless DATA is given) and writes the "
    "results file (resp1.txt unless RESULTS is given), replacing an earlier one. "
    "On a fault the run stops, keeps everything written so far and prints one "
    "line, such as \"Runtime error 106 at 2002:0015.\", on standard error; when "
    "standard error is a terminal (or with --explain) a plain-language line "
    "before it names the file, line and value.";

constexpr const char* kExitStatus =
    "Exit status: 0 a complete run, or one ended by \"diapazon not found\"; 1 out of "
    "memory; 2 the "
    "data file does not exist; 3 path not found; 4 too many open files; 5 access "
    "denied; 101 disk full; 106 a bad number in the data file; 150 read-only file "
    "system; 160, 161, 162 write fault, read fault, other file failure; 200 "
    "division by zero; 205 a real result beyond about 1.7e38; 207 the logarithm "
    "of zero or a negative number; 255 interrupted; 64 bad usage (no file is "
    "touched).";

}  // namespace

namespace {

// Reads the command line into the three settings; the status to exit with
// when the program is not to run.
std::optional<int> parse_command_line(int argc, char** argv, std::string& data,
                                      std::string& results, bool& explain) {
  CLI::App app(kDescription, "cellbalance");
  app.footer(kExitStatus);
  cb::cli::add_version_flag(app, "cellbalance");
  app.add_option("DATA", data, "The data file to read (default datap1.txt)");
  app.add_option("RESULTS", results, "The results file to write (default resp1.txt)");
  app.add_flag("--explain", explain,
               "Print the plain-language lines about faults and early-ending data even "
               "when standard error is not a terminal")
      ->disable_flag_override();
  return cb::cli::parse(app, argc, argv, kExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
  static cb::StopSource stop;
  cb::stop_on_signals(stop);
  // Past a file-size limit the results file then ends with its write fault.
  cb::cli::ignore_file_size_signal();

  std::string data = cb::kDataFileName;
  std::string results = cb::kResultsFileName;
  bool explain = false;
  // Without arguments the run is the one it always was, with nothing
  // before it that could touch a file or a descriptor.
  if (argc > 1) {
    if (const auto status = parse_command_line(argc, argv, data, results, explain)) return *status;
  }

  // The run needs a few kilobytes; only an address space limited to almost
  // nothing runs it out of memory. Its files are closed, with what was
  // written, as the exception leaves the run.
  cb::RunOutcome outcome;
  cb::RunOptions options;
  options.stop = stop.token();
  try {
    outcome = cb::run_cell(data.c_str(), results.c_str(), options);
  } catch (const std::bad_alloc&) {
    std::fputs("cellbalance: out of memory\n", stderr);
    return kExitOutOfMemory;
  }
  const std::string data_shown = cb::escape_control_bytes(data);
  const std::string results_shown = cb::escape_control_bytes(results);

  // Scripts and stored logs rely on the console as it is, so the plain lines
  // are only for a person at a terminal.
  if (explain || isatty(STDERR_FILENO) == 1) {
    std::string lines;
    const std::string missing = cb::explain_missing_values(outcome.data_notes, data_shown);
    if (!missing.empty()) lines += missing + "\n";
    const std::string fault = cb::explain_fault(outcome, data_shown, results_shown);
    if (!fault.empty()) lines += fault + "\n";
    std::fputs(lines.c_str(), stderr);
  }
  if (outcome.end.kind == cb::RunEndKind::kFatalError) {
    const std::string report = cb::fault_report(outcome.end.fault);
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
  }
  return outcome.end.status;
}
