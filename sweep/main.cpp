// cellbalance-sweep: runs many variants of one cell, in parallel and in
// process, and collects their end states in one CSV file.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/files.hpp"
#include "experiment/course.hpp"
#include "model/stop_token.hpp"
#include "sweep/files.hpp"
#include "sweep/fingerprint.hpp"
#include "sweep/protocol_sweep.hpp"
#include "sweep/runner.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace {

using cb::cli::kExitBadInput;
using cb::cli::kExitFailed;
using cb::cli::kExitInterrupted;

// A description is a few lines; this keeps a wrong file from filling memory.
constexpr std::size_t kDescriptionLimit = std::size_t{16} << 20;

constexpr const char* kDescription =
    "Runs many variants of one cell in parallel, in process, through the same "
    "code as cellbalance, and writes one CSV row per variant. The variants are "
    "the grid of a sweep description over a base data file, or (with --cases) "
    "every FOLDER/*/datap1.txt as it stands. A fingerprint of the sweep goes "
    "beside the CSV (OUTPUT.sweep), so that --resume and merge take rows only "
    "from the same sweep.\n\n"
    "  cellbalance-sweep [OPTIONS] BASE_DATA_FILE SWEEP_FILE\n"
    "  cellbalance-sweep [OPTIONS] --cases FOLDER\n"
    "  cellbalance-sweep [OPTIONS] --protocol P.toml [--times 30,60 | --whole-course]\n"
    "                    BASE_DATA_FILE SWEEP_FILE\n"
    "  cellbalance-sweep merge [--allow-gaps] -o OUTPUT SLICE...";

void say(const std::string& message) {
  std::fprintf(stderr, "cellbalance-sweep: %s\n", message.c_str());
}

// Prints the message and hands the status back, so that run can report and leave in one return
// statement.
int fail(int status, const std::string& message) {
  say(message);
  return status;
}

// Reads a whole small file; a signal during a blocked open or read (a FIFO)
// ends the program as interrupted.
bool read_description(const std::string& path, cb::StopToken stop, std::string& text,
                      std::string& error) {
  int fd;
  // The open may block on a FIFO. A signal wakes it with EINTR; poll then throws RunInterrupted if
  // a stop was requested, and otherwise the open is tried again.
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR)
    stop.poll();
  if (fd < 0) {
    error = "cannot read " + cb::sweep::file_error(path, errno);
    return false;
  }
  struct stat info {};
  // Opening a directory read-only succeeds, so it is turned away here before the first read.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    error = "cannot read " + cb::sweep::file_error(path, EISDIR);
    return false;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) {
        // poll throws once a stop was requested, and nothing would close the descriptor after
        // that, so it is closed first. Without a stop it stays open for the next read.
        if (stop.requested()) ::close(fd);
        stop.poll();
        continue;
      }
      error = "cannot read " + cb::sweep::file_error(path, errno);
      ::close(fd);
      return false;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    // Tested after each chunk, not from the file's size, because a FIFO has none to ask for. The
    // text can pass the limit by at most one chunk before it is refused.
    if (text.size() > kDescriptionLimit) {
      ::close(fd);
      error = cb::escape_control_bytes(path) + ": over 16 MB, too large for a sweep description";
      return false;
    }
  }
  ::close(fd);
  return true;
}

// Reads "K/N" with 1 <= K <= N: "3/8" gives k = 3 and n = 8, while "0/4", "5/4", "3/" and "1/2/3"
// are refused. The last fails because everything after the first slash must be digits.
bool parse_shard(const std::string& text, std::uint64_t& k, std::uint64_t& n) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  auto whole = [](const std::string& digits, std::uint64_t& value) {
    // Twelve digits stay far below the 64-bit limit, so the value cannot overflow.
    if (digits.empty() || digits.size() > 12) return false;
    value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  return whole(text.substr(0, slash), k) && whole(text.substr(slash + 1), n) && k >= 1 && k <= n;
}

// Parses the command line, then either merges and returns, or builds a VariantSource in one of
// three ways (protocol, case folders, grid) and passes it to run_sweep. Bad combinations of
// options and clashes between files are refused before the sweep starts, so such a mistake leaves
// an existing CSV alone. The return value is the exit status; an interrupt while the inputs are
// read leaves by RunInterrupted instead.
int run(int argc, char** argv, bool error_open, cb::StopToken stop) {
  cb::sweep::SweepOptions options;
  options.stop = stop;
  options.csv_path = "sweep.csv";
  options.jobs = cb::sweep::default_jobs();
  std::string cases_dir, shard;
  std::string base_path, sweep_path;
  std::string merge_output;
  std::vector<std::string> merge_inputs;
  bool allow_gaps = false;

  CLI::App app(kDescription, "cellbalance-sweep");
  app.footer(cb::cli::kCompanionExitStatus);
  cb::cli::add_version_flag(app, "cellbalance-sweep");
  app.add_option("BASE_DATA_FILE", base_path, "The data file every variant starts from");
  app.add_option("SWEEP_FILE", sweep_path, "The sweep description");
  app.add_option("-o,--output", options.csv_path, "The CSV to write (default sweep.csv)");
  app.add_option("-j,--jobs", options.jobs, "Variants run at once (default: the number of cores)")
      ->check(cb::cli::whole_number(1, 4096));
  app.add_option("--shard", shard, "Run only slice K of N (variants K-1, K-1+N, ...)")
      ->type_name("K/N");
  app.add_option("--keep", options.keep_dir,
                 "Also write each variant's datap1.txt and resp1.txt into FOLDER/<name>/")
      ->type_name("FOLDER");
  app.add_option("--cases", cases_dir, "Run every FOLDER/*/datap1.txt as it stands")
      ->type_name("FOLDER");
  app.add_flag("--resume", options.resume,
               "Keep the finished rows of the same sweep's CSV and run the rest")
      ->disable_flag_override();
  app.add_flag("-q,--quiet", options.quiet, "No progress on standard error")
      ->disable_flag_override();
  app.add_flag("--steady", options.steady,
               "Find each variant's steady state instead of running it (other columns)")
      ->disable_flag_override();
  std::string protocol_path;
  std::vector<double> times;
  app.add_option("--protocol", protocol_path,
                 "Run each variant as this experiment protocol's course, with BASE_DATA_FILE as "
                 "its base; the description may set stage.NAME.FIELD")
      ->type_name("P.toml");
  app.add_option("--times", times,
                 "With --protocol: the course's state at these times (rows of the course; "
                 "default its end)")
      ->delimiter(',');
  bool whole_course = false;
  app.add_flag("--whole-course", whole_course,
               "With --protocol: every row of each variant's course, a block of rows per "
               "variant (row and rows count them)")
      ->disable_flag_override();

  CLI::App* merge = app.add_subcommand(
      "merge", "Join the CSVs of the slices of one sweep into the CSV one run would give");
  merge->footer(cb::cli::kCompanionExitStatus);
  merge->add_option("-o,--output", merge_output, "The merged CSV")->required();
  merge->add_option("SLICE", merge_inputs, "The slices' CSVs")->required();
  merge
      ->add_flag("--allow-gaps", allow_gaps,
                 "Merge even when variants or slices are missing (a warning names them)")
      ->disable_flag_override();
  merge->get_help_ptr()->disable_flag_override();
  // The positional files are not marked as required, since merge and --cases do without them; each
  // mode checks for them itself below.
  app.require_subcommand(0, 1);

  // A value here means the program ends now with that status; without one, the run goes on.
  if (const auto status = cb::cli::parse(app, argc, argv, kExitBadInput)) return *status;

  // merge has its own -o, kept in merge_output, and returns before any of the sweep's options are
  // checked.
  if (merge->parsed()) {
    const cb::sweep::MergeReport report =
        cb::sweep::merge_csv(merge_inputs, merge_output, allow_gaps, stop);
    // Warnings are shown whatever the status, ahead of the error if there is one.
    for (const std::string& warning : report.warnings)
      say("warning: " + warning);
    if (report.status == cb::sweep::SweepStatus::kComplete) return cb::cli::kExitDone;
    return fail(report.status == cb::sweep::SweepStatus::kBadInput ? kExitBadInput : kExitFailed,
                report.error);
  }

  if (options.steady && !options.keep_dir.empty())
    return fail(kExitBadInput, "--keep writes results files, which --steady does not make");
  if (!shard.empty()) {
    std::uint64_t k = 0, n = 0;
    if (!parse_shard(shard, k, n))
      return fail(kExitBadInput, "--shard needs K/N with 1 <= K <= N, not " +
                                     cb::quoted_word(shard) + " (see --help)");
    // The user counts slices from 1 and the options from 0: --shard 3/8 stores 2 and 8, which
    // selects variants 2, 10, 18 and so on.
    options.shard = k - 1;
    options.shards = n;
  }

  cb::sweep::VariantSource source;
  std::string error;
  cb::sweep::ProtocolSweep protocol_sweep;
  if (!times.empty() && protocol_path.empty())
    return fail(kExitBadInput, "--times needs --protocol");
  if (whole_course && protocol_path.empty())
    return fail(kExitBadInput, "--whole-course needs --protocol");
  if (whole_course && !times.empty())
    return fail(kExitBadInput, "--whole-course writes every row: it takes no --times");
  protocol_sweep.whole_course = whole_course;
  if (!protocol_path.empty()) {
    if (options.steady || !cases_dir.empty() || !options.keep_dir.empty())
      return fail(kExitBadInput, "--protocol takes no --steady, --cases or --keep");
    if (base_path.empty() || sweep_path.empty())
      return fail(kExitBadInput, "needs a base data file and a sweep description (see --help)");
    // This raw text serves only the fingerprint; the protocol that is run comes from read_protocol
    // below.
    std::string protocol_text;
    if (!read_description(protocol_path, stop, protocol_text, error))
      return fail(kExitBadInput, error);
    if (const auto bad =
            cb::experiment::read_protocol(protocol_path, protocol_sweep.protocol, stop))
      return fail(kExitBadInput, bad->text());
    cb::BaseData base;
    // The reader passes its bytes to the callback as it goes, so the digest covers what was really
    // read, without opening the file a second time.
    cb::sweep::Sha256 base_hash;
    const cb::DataRead read = cb::read_tool_data_file(
        base_path, base, stop, [&base_hash](std::string_view bytes) { base_hash.update(bytes); });
    if (!read.warning.empty()) say(read.warning);
    if (!read.ok) return fail(kExitBadInput, read.error);
    // The data file's parameters become the protocol's base before the end time and the rows are
    // worked out, so those calls see the same base as the variants.
    protocol_sweep.protocol.base = base.params;
    const double end = cb::experiment::protocol_end(protocol_sweep.protocol);
    // Without --times there is a single time, the end of the course.
    protocol_sweep.times = times.empty() ? std::vector<double>{end} : times;
    for (std::size_t i = 0; i < protocol_sweep.times.size(); ++i) {
      const double t = protocol_sweep.times[i];
      const bool row = cb::experiment::has_row_at(protocol_sweep.protocol, t);
      // Each time must be a row of the course and come strictly after the one before. If 30 and 60
      // are both rows, 30,60 passes, while 60,30 and 30,30 are refused at the second time. The row
      // test also picks which of the two messages is shown.
      if (!row || (i > 0 && !(t > protocol_sweep.times[i - 1])))
        return fail(kExitBadInput, "--times: " + cb::shortest_text(t) +
                                       (row ? " does not come after the time before it"
                                            : " is not a row of the protocol's course (rows "
                                              "come every sample and at the stage boundaries)"));
    }
    std::string sweep_text;
    if (!read_description(sweep_path, stop, sweep_text, error)) return fail(kExitBadInput, error);
    // The error names the file and the line, as in "grid.txt:4: message", in the form compilers
    // use.
    if (const auto bad = cb::sweep::parse_protocol_sweep(sweep_text, protocol_sweep))
      return fail(kExitBadInput, cb::escape_control_bytes(sweep_path) + ":" +
                                     std::to_string(bad->line) + ": " + bad->message);
    // The fingerprint's base is replaced after this call, because the assignment would overwrite
    // it. The new digest covers the data file's digest, an LF and the protocol text, so a change
    // to either file makes --resume see a different sweep.
    source = cb::sweep::protocol_source(protocol_sweep, cb::sweep::sha256_hex(sweep_text));
    // The protocol is part of what the rows come from.
    source.fingerprint.base = cb::sweep::sha256_hex(base_hash.hex_digest() + "\n" + protocol_text);
    // The header and the row function must be set together, since the rows have to fit these
    // columns.
    options.header = cb::sweep::protocol_csv_header(protocol_sweep);
    // protocol_sweep is captured by reference, so it must stay alive and unchanged until run_sweep
    // returns; it is a local of this function, declared outside the branch for that reason.
    options.row = [&protocol_sweep](std::uint64_t index, const cb::sweep::Variant& variant,
                                    cb::StopToken variant_stop) {
      return cb::sweep::protocol_row(protocol_sweep, index, variant, variant_stop);
    };
  } else if (!cases_dir.empty()) {
    if (!base_path.empty() || !sweep_path.empty())
      return fail(kExitBadInput, "--cases takes no data or sweep file (see --help)");
    if (!cb::sweep::cases_source(cases_dir, source, error)) return fail(kExitBadInput, error);
  } else {
    if (base_path.empty() || sweep_path.empty())
      return fail(kExitBadInput, "needs a base data file and a sweep description (see --help)");
    // As in the protocol branch, the data file is hashed while it is read, but here its digest
    // goes into the fingerprint as it is.
    cb::BaseData base;
    cb::sweep::Sha256 base_hash;
    const cb::DataRead read = cb::read_tool_data_file(
        base_path, base, stop, [&base_hash](std::string_view bytes) { base_hash.update(bytes); });
    if (!read.warning.empty()) say(read.warning);
    if (!read.ok) return fail(kExitBadInput, read.error);
    std::string sweep_text;
    if (!read_description(sweep_path, stop, sweep_text, error)) return fail(kExitBadInput, error);
    cb::sweep::Sweep sweep;
    if (const auto bad = cb::sweep::parse_sweep(sweep_text, sweep))
      return fail(kExitBadInput, cb::escape_control_bytes(sweep_path) + ":" +
                                     std::to_string(bad->line) + ": " + bad->message);
    source = cb::sweep::grid_source(base, sweep, base_hash.hex_digest(),
                                    cb::sweep::sha256_hex(sweep_text));
  }
  // The CSV and its fingerprint must not replace what the sweep reads.
  std::vector<cb::cli::NamedFile> inputs = {{"the base data file", base_path},
                                            {"the sweep description", sweep_path},
                                            {"the protocol", protocol_path}};
  cb::sweep::Variant variant;
  // Runs only with --cases, where every variant has a data file of its own; in the other modes the
  // base file listed above is the one they all start from.
  for (std::uint64_t i = 0; !cases_dir.empty() && i < source.count; ++i) {
    source.make(i, variant, cb::sweep::VariantForm::kNumbers);
    inputs.push_back({"a case's data file", variant.data_path});
  }
  // Both names are checked because both get written: with -o out.csv, a description called
  // out.csv.sweep would be lost to the fingerprint.
  for (const cb::cli::NamedFile& output :
       {cb::cli::NamedFile{"the output", options.csv_path},
        cb::cli::NamedFile{"the fingerprint", cb::sweep::fingerprint_path(options.csv_path)}})
    if (const auto clash = cb::cli::output_clash(output, inputs))
      return fail(kExitBadInput, *clash);
  for (const std::string& warning : source.warnings)
    say("warning: " + warning);

  options.terminal = isatty(STDERR_FILENO) == 1;
  // Without an open standard error there is nowhere to show progress, so it is switched off even
  // when --quiet was not given.
  if (!error_open) options.quiet = true;
  const cb::sweep::SweepReport report = cb::sweep::run_sweep(source, options);
  for (const std::string& warning : report.warnings)
    say("warning: " + warning);
  switch (report.status) {
    case cb::sweep::SweepStatus::kComplete:
      return cb::cli::kExitDone;
    case cb::sweep::SweepStatus::kInterrupted:
      // Rows from this run and rows kept from an earlier one both count, measured against the
      // slice rather than the whole sweep: 25 ran, 40 skipped and 100 in the slice give "65 of
      // 100".
      say("interrupted; " + std::to_string(report.ran + report.skipped) + " of " +
          std::to_string(report.in_shard) + " variants are in " +
          cb::escape_control_bytes(options.csv_path) + ", rerun with --resume to run the rest");
      return kExitInterrupted;
    case cb::sweep::SweepStatus::kBadInput:
      return fail(kExitBadInput, report.error);
    case cb::sweep::SweepStatus::kFailed:
      // Leaves the switch for the return below it, which reports the failure.
      break;
  }
  return fail(kExitFailed, report.error);
}

}  // namespace

int main(int argc, char** argv) {
  // Progress and messages must never land in a file opened later, and a
  // reader of standard error that went away must not end the sweep.
  const bool error_open = cb::cli::keep_standard_descriptors();
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE, which OutputFile records like
  // any other error, instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  cb::cli::ignore_file_size_signal();
  // Static, so that it outlives main's own frame: a signal can still arrive while the process is
  // shutting down.
  static cb::StopSource stop;
  cb::stop_on_signals(stop);
  try {
    return run(argc, argv, error_open, stop.token());
  } catch (const cb::RunInterrupted&) {
    // Interrupts reach this handler from the reading of the inputs; one that run_sweep reports
    // comes back as a status and is worded in run, with the count of finished variants.
    say("interrupted before any variant ran");
    return kExitInterrupted;
  } catch (const std::bad_alloc&) {
    say("out of memory");
    return kExitFailed;
  }
}
