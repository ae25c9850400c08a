// cellbalance-sweep: runs many variants of one cell, in parallel and in
// process, and collects their end states in one CSV file.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/interrupt.hpp"
#include "sweep/runner.hpp"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

constexpr const char* kUsage =
    "usage: cellbalance-sweep [options] BASE_DATA_FILE SWEEP_FILE\n"
    "       cellbalance-sweep [options] --cases FOLDER\n"
    "       cellbalance-sweep merge -o OUTPUT.csv SLICE.csv...\n"
    "options:\n"
    "  -o, --output FILE  the CSV to write (default sweep.csv)\n"
    "  -j, --jobs N       variants run at once (default: the number of cores)\n"
    "  --shard K/N        run only slice K of N (variants K-1, K-1+N, ...)\n"
    "  --keep FOLDER      also write each variant's datap1.txt and resp1.txt there\n"
    "  --resume           keep the finished rows of the CSV and run the rest\n"
    "  -q, --quiet        no progress on standard error\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "cellbalance-sweep: %s\n", message.c_str());
  return kExitUsage;
}

bool read_text_file(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  text.clear();
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    text.append(chunk, n);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

bool parse_whole(const char* text, std::uint64_t& value) {
  if (*text == '\0') return false;
  value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > 1'000'000'000'000ull) return false;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  return true;
}

int merge_main(int argc, char** argv) {
  std::string output;
  std::vector<std::string> inputs;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "-o" || arg == "--output") && i + 1 < argc) {
      output = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return usage_error("unknown option " + arg + " for merge");
    } else {
      inputs.push_back(arg);
    }
  }
  if (output.empty() || inputs.empty()) return usage_error("merge needs -o OUTPUT and the CSVs");
  std::string error;
  if (!cb::sweep::merge_csv(inputs, output, error)) {
    std::fprintf(stderr, "cellbalance-sweep: %s\n", error.c_str());
    return kExitFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "merge") == 0) return merge_main(argc, argv);

  cb::sweep::SweepOptions options;
  options.csv_path = "sweep.csv";
  options.jobs = cb::sweep::default_jobs();
  std::string cases_dir;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "-o" || arg == "--output") {
      if (!value(options.csv_path)) return usage_error("-o needs a file name");
    } else if (arg == "-j" || arg == "--jobs") {
      std::uint64_t jobs = 0;
      if (!value(text) || !parse_whole(text.c_str(), jobs) || jobs == 0 || jobs > 4096)
        return usage_error("-j needs a number of jobs from 1 to 4096");
      options.jobs = static_cast<unsigned>(jobs);
    } else if (arg == "--shard") {
      std::uint64_t k = 0, n = 0;
      const std::size_t slash = value(text) ? text.find('/') : std::string::npos;
      if (slash == std::string::npos || !parse_whole(text.substr(0, slash).c_str(), k) ||
          !parse_whole(text.substr(slash + 1).c_str(), n) || k < 1 || k > n)
        return usage_error("--shard needs K/N with 1 <= K <= N");
      options.shard = k - 1;
      options.shards = n;
    } else if (arg == "--keep") {
      if (!value(options.keep_dir)) return usage_error("--keep needs a folder");
    } else if (arg == "--cases") {
      if (!value(cases_dir)) return usage_error("--cases needs a folder");
    } else if (arg == "--resume") {
      options.resume = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg + " (see --help)");
    } else {
      positional.push_back(arg);
    }
  }

  cb::sweep::VariantSource source;
  std::string error;
  if (!cases_dir.empty()) {
    if (!positional.empty()) return usage_error("--cases takes no data or sweep file");
    if (!cb::sweep::cases_source(cases_dir, source, error)) return usage_error(error);
  } else {
    if (positional.size() != 2) {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
    std::string base_text, sweep_text;
    if (!read_text_file(positional[0], base_text))
      return usage_error("cannot read " + positional[0] + ": " + std::strerror(errno));
    if (!read_text_file(positional[1], sweep_text))
      return usage_error("cannot read " + positional[1] + ": " + std::strerror(errno));
    cb::sweep::BaseData base;
    if (!cb::sweep::read_base_data(base_text, base, error))
      return usage_error(positional[0] + ": " + error);
    cb::sweep::Sweep sweep;
    if (!cb::sweep::parse_sweep(sweep_text, sweep, error))
      return usage_error(positional[1] + ":" + error.substr(5));
    source = cb::sweep::grid_source(base, sweep);
  }

  options.terminal = isatty(STDERR_FILENO) == 1;
  cb::install_interrupt_handlers();
  const cb::sweep::SweepReport report = cb::sweep::run_sweep(source, options);
  switch (report.status) {
    case cb::sweep::SweepStatus::kComplete:
      return 0;
    case cb::sweep::SweepStatus::kInterrupted:
      std::fprintf(stderr,
                   "cellbalance-sweep: interrupted; %llu of %llu variants are in %s, "
                   "rerun with --resume to run the rest\n",
                   static_cast<unsigned long long>(report.ran + report.skipped),
                   static_cast<unsigned long long>(report.in_shard), options.csv_path.c_str());
      return kExitInterrupted;
    case cb::sweep::SweepStatus::kBadInput:
      return usage_error(report.error);
    case cb::sweep::SweepStatus::kFailed:
      break;
  }
  std::fprintf(stderr, "cellbalance-sweep: %s\n", report.error.c_str());
  return kExitFailed;
}
