// cellbalance-plot [RESULTS] [-o SVG]: one SVG figure of a run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "cli/command_line.hpp"
#include "plot/course_figure.hpp"
#include "plot/course_reader.hpp"
#include "plot/figure.hpp"
#include "plot/fit_figure.hpp"
#include "plot/results_reader.hpp"
#include "run/explain.hpp"

namespace {

using cb::cli::kExitBadInput;
using cb::cli::kExitFailed;

// A results file is a few kilobytes; anything far larger is not one. A time
// course has a row per sample, and a long one runs to megabytes.
constexpr std::size_t kReadLimit = std::size_t{1} << 20;
constexpr std::size_t kCourseReadLimit = std::size_t{64} << 20;

constexpr const char* kDescription =
    "Reads a results file of cellbalance (resp1.txt unless RESULTS is given; - "
    "reads standard input) and writes one self-contained SVG figure of the run "
    "(run.svg unless -o names another): the membrane potential, the cell "
    "concentrations and the relative volume against time, and the net flux of "
    "each ion by pathway. Given a time-course CSV of cellbalance-experiment "
    "(known by its header, t,stage,...), it draws the course: potential, "
    "concentrations and volume against time, with the stage boundaries marked "
    "and the stages named.";

int input_error(const std::string& shown, const std::string& what) {
  std::cerr << "cellbalance-plot: " << shown << ": " << what << "\n";
  return kExitBadInput;
}

// Reads at most kReadLimit bytes, or kCourseReadLimit of a time course;
// false with the exit status set otherwise.
bool read_input(const std::string& path, const std::string& shown, std::string& text, int& status) {
  const bool standard_input = path == "-";
  const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    status =
        input_error(shown, std::string("cannot open the results file: ") + std::strerror(errno));
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    if (!standard_input) ::close(fd);
    status = input_error(shown, "is a directory, not a results file");
    return false;
  }
  char chunk[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      status =
          input_error(shown, std::string("cannot read the results file: ") + std::strerror(errno));
      ok = false;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kReadLimit && !cbplot::looks_like_course(text)) {
      status = input_error(shown,
                           "larger than 1 MB: not a results file (those are a few "
                           "kilobytes)");
      ok = false;
      break;
    }
    if (text.size() > kCourseReadLimit) {
      status = input_error(shown,
                           "larger than 64 MB: too long a time course to draw (sample it "
                           "less often)");
      ok = false;
      break;
    }
  }
  if (!standard_input) ::close(fd);
  return ok;
}

int run(int argc, char** argv) {
  std::string input = "resp1.txt";
  std::string output = "run.svg";
  CLI::App app(kDescription, "cellbalance-plot");
  app.footer(cb::cli::kCompanionExitStatus);
  cb::cli::add_version_flag(app, "cellbalance-plot");
  app.add_option("RESULTS", input,
                 "The results file or time-course CSV (default resp1.txt; - for standard input)");
  app.add_option("-o,--output", output, "The SVG to write (default run.svg)");
  if (const auto status = cb::cli::parse(app, argc, argv, kExitBadInput)) return *status;

  const std::string shown = input == "-" ? "standard input" : cb::escape_control_bytes(input);
  std::string text;
  int status = 0;
  if (!read_input(input, shown, text, status)) return status;
  if (cbplot::looks_like_fit(text)) return cbplot::write_fit_figure(text, input, shown, output);

  const std::string source = input == "-" ? std::string("standard input") : input;
  std::string svg;
  if (cbplot::looks_like_course(text)) {
    try {
      svg = cbplot::render_course_figure(cbplot::read_course(text), source);
    } catch (const cbplot::CourseFormatError& error) {
      std::cerr << "cellbalance-plot: " << shown << ":" << error.line() << ": "
                << cb::escape_control_bytes(error.what()) << "\n";
      return kExitBadInput;
    }
  } else {
    cbplot::RunResults results;
    try {
      results = cbplot::read_results(text);
    } catch (const cbplot::ResultsFormatError& error) {
      std::cerr << "cellbalance-plot: " << shown << ":" << error.line() << ": "
                << cb::escape_control_bytes(error.what()) << "\n";
      return kExitBadInput;
    }
    svg = cbplot::render_figure(results, source);
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << svg;
  out.close();
  if (!out) {
    std::cerr << "cellbalance-plot: " << cb::escape_control_bytes(output)
              << ": cannot write the figure\n";
    return kExitFailed;
  }
  return cb::cli::kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "cellbalance-plot: " << error.what() << "\n";
    return kExitFailed;
  }
}
