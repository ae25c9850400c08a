// cellbalance-plot [RESULTS] [-o SVG]: one SVG figure of a run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli/files.hpp"
#include "model/interrupt.hpp"
#include "plot/course_figure.hpp"
#include "plot/course_reader.hpp"
#include "plot/figure.hpp"
#include "plot/fit_figure.hpp"
#include "plot/results_reader.hpp"
#include "text/quoting.hpp"

namespace {

using cb::cli::kExitBadInput;
using cb::cli::kExitFailed;
using cb::cli::kExitInterrupted;

// A results file is a few kilobytes; anything far larger is not one. A time
// course has a row per sample, and a long one runs to megabytes; so does a
// fit's JSON with many starts or long courses.
constexpr std::size_t kReadLimit = std::size_t{1} << 20;
constexpr std::size_t kCourseReadLimit = std::size_t{64} << 20;

// Whether the text read so far may be a fit's JSON (an object); the whole
// text tells for sure.
bool may_be_json(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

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

// Reads at most kReadLimit bytes, or kCourseReadLimit of a time course or a
// fit's JSON; false with the exit status set otherwise. A signal while the
// open or a read waits (a FIFO, a terminal) ends it when it asks to stop.
bool read_input(const std::string& path, const std::string& shown, std::string& text, int& status) {
  const bool standard_input = path == "-";
  int fd = STDIN_FILENO;
  while (!standard_input && (fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR)
    cb::poll_interrupt();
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
      if (errno == EINTR && !cb::interrupt_requested()) continue;
      if (errno == EINTR) {
        if (!standard_input) ::close(fd);
        cb::poll_interrupt();
      }
      status =
          input_error(shown, std::string("cannot read the results file: ") + std::strerror(errno));
      ok = false;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kReadLimit && !cbplot::looks_like_course(text) && !may_be_json(text)) {
      status = input_error(shown,
                           "larger than 1 MB: not a results file (those are a few "
                           "kilobytes)");
      ok = false;
      break;
    }
    if (text.size() > kCourseReadLimit) {
      status = input_error(shown, may_be_json(text)
                                      ? "larger than 64 MB: too large a fit's JSON to draw"
                                      : "larger than 64 MB: too long a time course to draw "
                                        "(sample it less often)");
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
  // Standard input may be a file too (- < run.svg).
  const std::string input_file = input == "-" ? std::string("/dev/stdin") : input;
  if (const auto clash =
          cb::cli::output_clash({"the output", output}, {{"the input", input_file}})) {
    std::cerr << "cellbalance-plot: " << *clash << "\n";
    return kExitBadInput;
  }

  const std::string source = input == "-" ? std::string("standard input") : input;
  std::string svg;
  if (cbplot::looks_like_fit(text)) {
    try {
      svg = cbplot::render_fit_figure(text, input);
    } catch (const cbplot::FitFormatError& error) {
      std::cerr << "cellbalance-plot: " << shown;
      if (error.line() > 0) std::cerr << ":" << error.line();
      std::cerr << ": " << cb::escape_control_bytes(error.what()) << "\n";
      return kExitBadInput;
    }
  } else if (cbplot::looks_like_course(text)) {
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
  cb::cli::Output out;
  std::optional<std::string> error = out.open(output);
  // Ctrl-C while drawing, or while a FIFO waits for its reader: the earlier
  // figure stays.
  if (cb::interrupt_requested()) {
    out.discard();
    std::cerr << "cellbalance-plot: interrupted\n";
    return kExitInterrupted;
  }
  if (!error) {
    out.write(svg);
    error = out.commit();
  }
  if (error) {
    std::cerr << "cellbalance-plot: cannot write the figure: " << *error << "\n";
    return kExitFailed;
  }
  return cb::cli::kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  cb::cli::keep_standard_descriptors();
  cb::cli::ignore_file_size_signal();
  cb::install_interrupt_handlers();
  try {
    return run(argc, argv);
  } catch (const cb::RunInterrupted&) {
    std::cerr << "cellbalance-plot: interrupted\n";
    return kExitInterrupted;
  } catch (const std::exception& error) {
    std::cerr << "cellbalance-plot: " << error.what() << "\n";
    return kExitFailed;
  }
}
