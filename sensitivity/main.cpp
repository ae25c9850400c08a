// cellbalance-sensitivity: which constants matter. Exact local coefficients
// at the steady state or along a course, and global indices over ranges.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "cli/command_line.hpp"
#include "experiment/protocol.hpp"
#include "model/stop_token.hpp"
#include "run/tool_data.hpp"
#include "sensitivity/global.hpp"
#include "sensitivity/local.hpp"
#include "sensitivity/ranges.hpp"
#include "sensitivity/report.hpp"
#include "sweep/runner.hpp"
#include "text/quoting.hpp"

namespace {

namespace fs = std::filesystem;
using cb::cli::kExitBadInput;
using cb::cli::kExitDone;
using cb::cli::kExitFailed;
using cb::cli::kExitInterrupted;
// Its own status, above the companion programs' table.
constexpr int kExitNoCoefficients = 3;

constexpr const char* kDescription =
    "Which constants matter. By default the scaled sensitivities d ln y / d ln p (d U_mV / d ln "
    "p for the potential) of every output of the steady state of DATA (concentrations, U, "
    "V_rel and VA, each ion's influx, the pathway fluxes, both OSORs, the slowest relaxation "
    "time) to "
    "every constant of the data file, exactly by implicit differentiation. With --protocol and "
    "--times the same along an experiment's course in the pathway constants. With --global, "
    "Sobol indices or Morris screening over the ranges a TOML file gives, on every core.";

constexpr const char* kExitStatus =
    "Exit status: 0 done; 1 a runtime failure (an output that cannot be written); 2 bad usage "
    "or a data file, protocol or ranges file that cannot be read (one line names the file and "
    "line); 3 no coefficients: no steady state, derivatives undefined there, or a course that "
    "ends early (the message says why); 130 interrupted.";

// Returning the status it was given lets a caller end with `return say(...)`. Warnings pass 0 and
// drop the result, so the run goes on after them.
int say(int status, const std::string& message) {
  std::fprintf(stderr, "cellbalance-sensitivity: %s\n", message.c_str());
  return status;
}

// Through a temporary file beside it, so that a failed write leaves the
// file as it was.
bool write_file(const std::string& path, const std::string& text, std::string& error) {
  const fs::path target(path);
  // The temporary lies in the target's own folder because a rename cannot cross file systems. The
  // process id keeps two runs writing the same target apart: process 812 writing out/a.csv goes
  // through out/.~a.csv.812.
  const fs::path temporary =
      target.parent_path() / (".~" + target.filename().string() + "." + std::to_string(getpid()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the state is tested, since the last buffered bytes reach the disk only here
    // and a full disk may show up no earlier.
    out.close();
    if (!out) {
      // A stream can fail without errno being set; EIO then stands in, so that the message does
      // not report success.
      error = cb::escape_control_bytes(path) + ": " + std::strerror(errno ? errno : EIO);
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code renamed;
  // On POSIX the rename replaces an existing target in one step, so a reader sees either the old
  // file or the whole new one. The error_code form reports a failure through `error`, as the write
  // above does, where the other form would throw.
  fs::rename(temporary, target, renamed);
  if (renamed) {
    error = cb::escape_control_bytes(path) + ": " + renamed.message();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  return true;
}

// Where the result goes and in what form. An empty `output` means standard output, an empty
// `figure` no heat map, and both flags false the text report; run refuses both flags together
// before this is used.
struct Outputs {
  std::string output, figure;
  bool json = false, csv = false;
};

// Writes the result where it was asked for: the text, CSV or JSON on
// standard output or into -o, and the heat map into --figure.
int emit(const Outputs& o, const std::string& text, const std::string& csv,
         const cb::sensitivity::Json& json, const cb::sensitivity::HeatMap* map, int status) {
  // The caller has already formed the text and the CSV, while the JSON is turned into a string
  // only if it is the form chosen.
  const std::string body = o.json ? json.dump(2) + "\n" : o.csv ? csv : text;
  std::string error;
  if (o.output.empty()) {
    std::fwrite(body.data(), 1, body.size(), stdout);
    // fwrite may only fill a buffer, so a full disk or closed pipe can appear first at the flush;
    // ferror also catches a failure of the fwrite itself.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      return say(kExitFailed, std::string("standard output: ") + std::strerror(errno));
  } else if (!write_file(o.output, body, error)) {
    return say(kExitFailed, error);
  }
  // The figure comes second, so a failure here gives status 1 with the report already written. A
  // null map, as a course passes, writes no figure.
  if (!o.figure.empty() && map != nullptr &&
      !write_file(o.figure, cbplot::draw_heat_map(*map, cbplot::FigureOptions{}).svg, error))
    return say(kExitFailed, error);
  return status;
}

// Parses and checks the command line, then takes one of three paths, each ending in its own
// return: global indices, a course, or by default the steady state. Every path reads its input
// (failure gives 2), computes (no result gives 3) and hands the finished report to emit. An
// interrupt leaves by exception and is given its status in main.
int run(int argc, char** argv, cb::StopSource& stop_source) {
  const cb::StopToken stop = stop_source.token();
  const bool error_open = cb::cli::keep_standard_descriptors();
  CLI::App app(kDescription, "cellbalance-sensitivity");
  app.footer(kExitStatus);
  cb::cli::add_version_flag(app, "cellbalance-sensitivity");
  std::string data_path, protocol_path, ranges_path;
  std::vector<double> times;
  Outputs out;
  // Set before the options are declared, as an absent option leaves its variable as it stands.
  unsigned jobs = cb::sweep::default_jobs();
  bool quiet = false;
  app.add_option("DATA", data_path, "The data file (default datap1.txt)");
  app.add_option("--protocol", protocol_path,
                 "Coefficients along this experiment protocol's course (its base file's "
                 "constants), at --times");
  app.add_option("--times", times, "Times of the course's rows, e.g. 30,60")->delimiter(',');
  app.add_option("--global", ranges_path, "Global indices over the ranges of this TOML file");
  app.add_flag("--json", out.json, "Write one JSON object instead of the report")
      ->disable_flag_override();
  app.add_flag("--csv", out.csv, "Write CSV instead of the report")->disable_flag_override();
  app.add_option("-o,--output", out.output, "Write the report, CSV or JSON to this file");
  app.add_option("--figure", out.figure, "Also write a heat map (outputs x constants) as SVG");
  app.add_option("-j,--jobs", jobs, "Threads of a global analysis (default: every core)")
      ->check(CLI::Range(1u, 4096u));
  app.add_flag("-q,--quiet", quiet, "No progress on a terminal")->disable_flag_override();
  // A status here ends the run at once; an empty result means the command line was accepted.
  if (const auto status = cb::cli::parse(app, argc, argv, kExitBadInput)) return *status;
  if (out.json && out.csv) return say(kExitBadInput, "--json and --csv exclude each other");
  // Each bool counts as 0 or 1, so the sum is 2 only when both --protocol and --global are given.
  const int modes = !protocol_path.empty() + !ranges_path.empty();
  if (modes > 1) return say(kExitBadInput, "--protocol and --global exclude each other");
  if (modes > 0 && !data_path.empty())
    return say(kExitBadInput, "DATA is not used with --protocol or --global (they name a base)");
  if (protocol_path.empty() && !times.empty())
    return say(kExitBadInput, "--times needs --protocol");
  if (!protocol_path.empty() && times.empty())
    return say(kExitBadInput, "--protocol needs --times (e.g. --times 30,60)");
  // From here a signal sets stop_source, and `stop`, taken from it above, carries the request into
  // the readers and the analyses.
  cb::stop_on_signals(stop_source);

  if (!ranges_path.empty()) {
    cb::sensitivity::Ranges ranges;
    if (const auto error = cb::sensitivity::read_ranges(ranges_path, ranges, stop))
      return say(kExitBadInput, error->text());
    if (!ranges.base_warning.empty()) say(0, ranges.base_warning);
    cb::sensitivity::GlobalOptions options;
    options.samples = ranges.samples;
    options.seed = ranges.seed;
    options.bootstrap = ranges.bootstrap;
    options.levels = ranges.levels;
    options.jobs = jobs;
    options.stop = stop;
    const bool show = !quiet && error_open && isatty(STDERR_FILENO);
    std::uint64_t shown = 0;
    // Prints only when the tenth of the work done changes: with a total of 1000, the call at 100
    // prints, those at 101 to 199 do not, and 200 prints again. As `shown` starts at 0, nothing
    // appears before the first tenth.
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
      if (!show || done * 10 / total == shown) return;
      shown = done * 10 / total;
      // The carriage return makes each count overwrite the one before; the newline comes only with
      // the last, so that later messages start on a line of their own.
      std::fprintf(stderr, "\rcellbalance-sensitivity: %llu of %llu steady states",
                   static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
      if (done == total) std::fputc('\n', stderr);
    };
    // The model holds a reference to `ranges`, which must therefore stay alive and unchanged until
    // the indices are computed.
    const cb::sensitivity::Model model = cb::sensitivity::steady_model(ranges, stop);
    const int outputs = static_cast<int>(ranges.outputs.size());
    if (ranges.method == cb::sensitivity::Method::kSobol) {
      const auto r = cb::sensitivity::sobol_indices(ranges.factors, outputs, model, options);
      // Indices rest on the spread between rows, and one row or none has no spread.
      if (r.counts.rows_used < 2)
        return say(kExitNoCoefficients,
                   "fewer than two rows of the design have a steady state at "
                   "every point: no indices");
      const auto map = cb::sensitivity::sobol_heat_map(ranges, r, ranges_path);
      return emit(out, cb::sensitivity::sobol_text(ranges, r, ranges_path),
                  cb::sensitivity::sobol_csv(ranges, r), cb::sensitivity::sobol_json(ranges, r),
                  &map, kExitDone);
    }
    // Reached for Morris only, since parse_ranges sets no method but these two.
    const auto r = cb::sensitivity::morris_indices(ranges.factors, outputs, model, options);
    if (r.counts.rows_used < 2)
      return say(kExitNoCoefficients,
                 "fewer than two trajectories have a steady state at every point: no indices");
    const auto map = cb::sensitivity::morris_heat_map(ranges, r, ranges_path);
    return emit(out, cb::sensitivity::morris_text(ranges, r, ranges_path),
                cb::sensitivity::morris_csv(ranges, r), cb::sensitivity::morris_json(ranges, r),
                &map, kExitDone);
  }

  if (!protocol_path.empty()) {
    cb::experiment::Protocol protocol;
    if (const auto error = cb::experiment::read_protocol(protocol_path, protocol, stop))
      return say(kExitBadInput, error->text());
    const cb::sensitivity::CourseCoefficients r =
        cb::sensitivity::course_coefficients(protocol, times, stop);
    // With --json a failed course still yields an object, so a program reading the output gets a
    // document as well as the status; the line below then sets that status.
    if (!r.ok && out.json) emit(out, "", "", cb::sensitivity::course_json(r), nullptr, 0);
    if (!r.ok) return say(kExitNoCoefficients, r.why);
    return emit(out, cb::sensitivity::course_text(r, protocol_path), cb::sensitivity::course_csv(r),
                cb::sensitivity::course_json(r), nullptr, kExitDone);
  }

  // The default is filled in only now, because the checks above take an empty path to mean that no
  // DATA was given.
  if (data_path.empty()) data_path = "datap1.txt";
  cb::BaseData data;
  const cb::DataRead read = cb::read_tool_data_file(data_path, data, stop);
  const cb::ModelParams& params = data.params;
  // The warning comes before the test of `ok`, so it is shown even when the read then fails.
  if (!read.warning.empty()) say(0, read.warning);
  if (!read.ok) return say(kExitBadInput, read.error);
  const cb::sensitivity::SteadyCoefficients r = cb::sensitivity::steady_coefficients(params, stop);
  if (!r.ok) {
    if (out.json) emit(out, "", "", cb::sensitivity::steady_json(r), nullptr, 0);
    // Data the solver cannot use count as bad input (2), whereas usable data without a steady
    // state or without derivatives there give 3.
    const bool unusable = r.state.outcome == cb::steady::Outcome::kUnusableData;
    return say(unusable ? kExitBadInput : kExitNoCoefficients, r.why);
  }
  const auto map = cb::sensitivity::steady_heat_map(r, data_path);
  return emit(out, cb::sensitivity::steady_text(r, data_path),
              cb::sensitivity::coefficients_csv(r.coefficients), cb::sensitivity::steady_json(r),
              &map, kExitDone);
}

}  // namespace

// Static, so that the source the signals act on outlives run and everything it starts.
int main(int argc, char** argv) {
  static cb::StopSource stop;
  try {
    // The order of the handlers below matters: bad_alloc is itself a std::exception and would get
    // the general message if that handler came first.
    return run(argc, argv, stop);
  } catch (const cb::RunInterrupted&) {
    return say(kExitInterrupted, "interrupted");
  } catch (const std::bad_alloc&) {
    return say(kExitFailed, "out of memory");
  } catch (const std::exception& e) {
    return say(kExitFailed, e.what());
  }
}
