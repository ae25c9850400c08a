// cellbalance-plot [FILE...] [-o FIGURE]: one figure of a run, a course, a
// steady state, a sweep or a fit, as SVG, PNG or PDF.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/files.hpp"
#include "model/stop_token.hpp"
#include "plot/figure.hpp"
#include "plot/kinds.hpp"
#include "plot/options.hpp"
#include "plot/render.hpp"
#include "text/quoting.hpp"

namespace {

using cb::cli::kExitBadInput;
using cb::cli::kExitFailed;
using cb::cli::kExitInterrupted;

// A results file is a few kilobytes, and so is the start of anything that
// is none of the kinds drawn. A time course, a sweep or a fit's JSON has a
// row or an entry per sample, and a long one runs to megabytes.
constexpr std::size_t kReadLimit = std::size_t{1} << 20;
// Allowed only while cbplot::may_be_long says so of the text read so far. The two limits are 1 <<
// 20 = 1,048,576 and 64 << 20 = 67,108,864 bytes.
constexpr std::size_t kLongReadLimit = std::size_t{64} << 20;

std::string description() {
  return "Draws one figure of the files of cellbalance and its companion programs: " +
         cbplot::kinds_list() +
         ". Each is known by its first bytes. Several time courses given together are "
         "overlaid. Without FILE it draws resp1.txt; - reads standard input. The figure is "
         "written as SVG, PNG or PDF, as the extension of -o says (run.svg unless -o names "
         "another), at a size for print (--size single or double: one or two journal "
         "columns) or for a screen (the default).";
}

// Prints `shown` as it stands, so the caller must have escaped it already, as run does with the
// names in its `shown` list. The status is returned so that a caller can report and leave in one
// statement.
int input_error(const std::string& shown, const std::string& what) {
  std::cerr << "cellbalance-plot: " << shown << ": " << what << "\n";
  return kExitBadInput;
}

// Escapes the whole message here, because it may quote what the user typed; callers can pass raw
// text. The status is the same as for a bad input file.
int usage_error(const std::string& what) {
  std::cerr << "cellbalance-plot: " << cb::escape_control_bytes(what) << "\n";
  return kExitBadInput;
}

std::string refusal() {
  return "not a file cellbalance-plot draws; it draws " + cbplot::kinds_list();
}

// Reads at most kReadLimit bytes, or kLongReadLimit of what may be long;
// false with the exit status set otherwise. A signal while the open or a
// read waits (a FIFO, a terminal) ends it when it asks to stop.
bool read_input(const std::string& path, const std::string& shown, cb::StopToken stop,
                std::string& text, int& status) {
  // For "-" the descriptor stays STDIN_FILENO: the open loop is skipped, the test for a failed
  // open passes, and each close below is left out, since standard input was not opened here.
  const bool standard_input = path == "-";
  int fd = STDIN_FILENO;
  // Only EINTR repeats the open, with a poll between tries so that a requested stop can end the
  // wait. Any other error leaves the loop with fd negative and errno still set for the message.
  while (!standard_input && (fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR)
    stop.poll();
  if (fd < 0) {
    status = input_error(shown, std::string("cannot open the file: ") + std::strerror(errno));
    return false;
  }
  struct stat info {};
  // Opening a directory read-only succeeds, so it has to be caught here to get a clear message. A
  // failing fstat is not an error in itself: reading goes on and reports its own trouble.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    if (!standard_input) ::close(fd);
    status = input_error(shown, "is a directory, not a file to draw");
    return false;
  }
  char chunk[65536];
  bool ok = true;
  for (;;) {
    // A pipe or a terminal may give fewer bytes than asked for, so a short read is not the end;
    // only 0 is.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // A signal that did not ask to stop just repeats the read; nothing is lost, as no bytes were
      // taken.
      if (errno == EINTR && !stop.requested()) continue;
      if (errno == EINTR) {
        // Closed before the poll, because an exception leaving poll() would pass by the close at
        // the end of the function.
        if (!standard_input) ::close(fd);
        stop.poll();
      }
      status = input_error(shown, std::string("cannot read the file: ") + std::strerror(errno));
      ok = false;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    // Tested after each chunk, so a wrong file is refused early instead of being read to its end.
    // A text of exactly 1,048,576 bytes still passes, and the text can overshoot the limit by up
    // to one chunk. Past the limit, may_be_long is asked again with every chunk.
    if (text.size() > kReadLimit && !cbplot::may_be_long(text)) {
      status = input_error(shown, cbplot::looks_like_results(text)
                                      ? "larger than 1 MB: not a results file (those are a few "
                                        "kilobytes)"
                                      : "larger than 1 MB and " + refusal());
      ok = false;
      break;
    }
    // Reached past the first limit only by text that may be long. It also bounds the memory taken
    // by a stream that never ends.
    if (text.size() > kLongReadLimit) {
      status = input_error(shown,
                           "larger than 64 MB: too long to draw (sample the course less "
                           "often, or sweep fewer variants)");
      ok = false;
      break;
    }
  }
  // The end of the input, a failed read and an oversized text all come through here. On false,
  // `text` still holds what was read, so the caller must not use it.
  if (!standard_input) ::close(fd);
  return ok;
}

// Goes from options to input to drawing to bytes in memory, and opens the output last, so a bad
// option, an unreadable file or a failed rendering returns before the output is touched. Failures
// foreseen here become an exit status; other exceptions pass to main.
int run(int argc, char** argv, cb::StopToken stop) {
  std::vector<std::string> inputs;
  std::string output;
  std::optional<std::string> format;
  std::string size_text = "screen";
  std::optional<double> dpi;
  // Optional, since a title given as "" differs from no --title at all: the first asks for no
  // visible title, the second leaves the choice to the page size.
  std::optional<std::string> title;
  std::string time_unit;
  std::string volume = "relative";
  std::optional<std::string> panels;
  std::vector<std::string> labels;
  std::string value;

  CLI::App app(description(), "cellbalance-plot");
  app.footer(cb::cli::kCompanionExitStatus);
  cb::cli::add_version_flag(app, "cellbalance-plot");
  app.add_option("FILE", inputs,
                 "The files to draw (default resp1.txt; - for standard input); several time "
                 "courses are overlaid");
  app.add_option("-o,--output", output,
                 "The figure to write: .svg, .png or .pdf (default run.svg, or run.png or run.pdf "
                 "with --format)");
  app.add_option("--format", format, "svg, png or pdf; must agree with the extension of -o");
  app.add_option("--size", size_text,
                 "single (85 mm, one journal column), double (175 mm), screen (1280 pixels, the "
                 "default), or a width and height in mm or in, such as 120x80mm or 3.5in");
  app.add_option("--dpi", dpi, "The PNG's resolution in dots per inch (default 300; 96 at screen)")
      ->check(CLI::Range(10.0, 2400.0));
  app.add_option("--title", title, "The figure's title (\"\" for none; by default none in print)");
  app.add_option("--time-unit", time_unit, "The unit of time for the time axis, such as min or s");
  app.add_option("--volume", volume, "relative (V/V0, the default) or va ((V/A)*1000)")
      ->check(CLI::IsMember({"relative", "va"}));
  app.add_option("--panels", panels,
                 "The panels of a course, run or sweep, in order: potential, ions, na, k, cl, li, "
                 "volume, fluxes (a run's bars), fluxes:K.NKCC.in+K.*.out (a course's pathway "
                 "columns), or a sweep's column; by default the panels that have something to "
                 "show");
  // One word per --label. Without this the option, being a list, would also take the words after
  // it: in "--label control a.txt" the file would become a second label.
  app.add_option("--label", labels, "A name for each overlaid course, in order (once per course)")
      ->allow_extra_args(false);
  app.add_option("--value", value, "The sweep column a map shows (default na)");
  // A status that comes back ends the program here, before any file is looked at.
  if (const auto status = cb::cli::parse(app, argc, argv, kExitBadInput)) return *status;
  if (inputs.empty()) inputs.push_back("resp1.txt");

  cbplot::FigureOptions options;
  cbplot::Format chosen_format = cbplot::Format::kSvg;
  std::optional<std::string> option_error;
  // An option error is kept, not reported at once, so that the test for an overwritten input below
  // can speak first. If output_format throws, chosen_format is still SVG and an empty output
  // becomes run.svg for that test.
  try {
    chosen_format = cbplot::output_format(output, format);
    options.size = cbplot::parse_size(size_text);
    if (panels) options.panels = cbplot::parse_panels(*panels);
  } catch (const cbplot::OptionError& error) {
    option_error = error.what();
  }
  // Filled in before the clash test so that the default name is tested too. With --format png and
  // no -o it is run.png.
  if (output.empty()) output = "run." + std::string(cbplot::format_name(chosen_format));
  // No input is overwritten, under any name (that comes first: it is the
  // worse mistake); standard input may be a file too (- < run.svg).
  std::vector<cb::cli::NamedFile> read_files;
  for (const std::string& path : inputs)
    read_files.push_back({"the input", path == "-" ? std::string("/dev/stdin") : path});
  if (const auto clash = cb::cli::output_clash({"the output", output}, read_files)) {
    std::cerr << "cellbalance-plot: " << *clash << "\n";
    return kExitBadInput;
  }
  if (option_error) return usage_error(*option_error);
  options.title = title;
  options.time_unit = time_unit;
  options.volume = volume == "va" ? cbplot::FigureOptions::Volume::kVA
                                  : cbplot::FigureOptions::Volume::kRelative;
  options.labels = labels;
  options.value = value;
  // The first "-" reads standard input to its end, so a second would find nothing left. Refused
  // before anything is read.
  if (std::count(inputs.begin(), inputs.end(), "-") > 1)
    return usage_error("- (standard input) can be read only once");

  std::vector<cbplot::Input> read;
  std::vector<std::string> shown;
  // Kinds are compared by address, so two inputs agree only when kind_of returns the same pointer
  // for both.
  const cbplot::Kind* kind = nullptr;
  for (const std::string& path : inputs) {
    // The escaped name is for messages, while input.source keeps the path as given. `shown` and
    // `read` grow in step, so one index names the same file in both; the InputError handler below
    // relies on that.
    shown.push_back(path == "-" ? "standard input" : cb::escape_control_bytes(path));
    cbplot::Input input;
    input.source = path == "-" ? std::string("standard input") : path;
    int status = 0;
    if (!read_input(path, shown.back(), stop, input.text, status)) return status;
    const cbplot::Kind* this_kind = cbplot::kind_of(input.text);
    if (this_kind == nullptr) return input_error(shown.back(), refusal());
    // Stops at the first file that differs from those before it: with a course, a sweep and a
    // course, the third is never opened.
    if (kind != nullptr && this_kind != kind) {
      return input_error(shown.back(), "is one of the " + std::string(this_kind->what) + ", " +
                                           shown.front() + " one of the " +
                                           std::string(kind->what) +
                                           ": only time courses are drawn together");
    }
    kind = this_kind;
    read.push_back(std::move(input));
  }
  // `kind` is set by now: inputs holds at least resp1.txt, so the loop ran at least once, and it
  // returns on an unknown kind.
  if (read.size() > 1 && !kind->overlays) {
    return usage_error("only time courses are drawn together; " + shown.front() +
                       " is one of the " + std::string(kind->what));
  }

  cbplot::Drawing drawing;
  try {
    drawing = kind->draw(read, options);
  } catch (const cbplot::InputError& error) {
    // The error carries the index of the input at fault and a line number, where 0 leaves the line
    // out: "run.txt:12: ..." or "run.txt: ...".
    std::cerr << "cellbalance-plot: " << shown.at(error.input());
    if (error.line() > 0) std::cerr << ":" << error.line();
    std::cerr << ": " << cb::escape_control_bytes(error.what()) << "\n";
    return kExitBadInput;
  } catch (const cbplot::OptionError& error) {
    return usage_error(error.what());
  }

  std::string bytes;
  try {
    switch (chosen_format) {
      case cbplot::Format::kSvg:
        bytes = drawing.svg;
        break;
      case cbplot::Format::kPng: {
        const double resolution =
            dpi.value_or(drawing.screen ? cbplot::style::kScreenDpi : cbplot::style::kPrintDpi);
        const cbplot::Pixels px = cbplot::png_pixels(drawing, resolution);
        // Multiplied as doubles, so the product cannot overflow an integer. render_png has the
        // same limit, but its RenderError would end with kExitFailed; here it is a usage error
        // that names the option. A page of 1200 x 1200 mm at 300 dpi is 14173 x 14173 pixels,
        // about 200.9 million, and is refused.
        if (static_cast<double>(px.width) * static_cast<double>(px.height) > cbplot::kMostPixels) {
          return usage_error(
              "--dpi: at " + cbplot::brief(resolution) + " dots per inch the PNG would be " +
              std::to_string(px.width) + " x " + std::to_string(px.height) +
              " pixels, more than 200 million; choose a lower --dpi or a smaller --size");
        }
        bytes = cbplot::render_png(drawing, resolution);
        break;
      }
      case cbplot::Format::kPdf:
        bytes = cbplot::render_pdf(drawing);
        break;
    }
  } catch (const cbplot::RenderError& error) {
    std::cerr << "cellbalance-plot: " << cb::escape_control_bytes(error.what()) << "\n";
    return kExitFailed;
  }
  // Written whole into a new file that replaces the old one; Ctrl-C while
  // drawing, or while a FIFO waits for its reader, leaves the earlier figure.
  cb::cli::Output out(stop);
  std::optional<std::string> error = out.open(output);
  // Asked after open, which may have waited for a FIFO's reader, and before any byte is written. A
  // stop takes precedence over an error from open.
  if (stop.requested()) {
    out.discard();
    std::cerr << "cellbalance-plot: interrupted\n";
    return kExitInterrupted;
  }
  if (!error) {
    // The result of the whole writing is taken from commit(), which sets `error` for the report
    // below.
    out.write(bytes);
    error = out.commit();
  }
  if (error) {
    std::cerr << "cellbalance-plot: cannot write the figure: " << *error << "\n";
    return kExitFailed;
  }
  return cb::cli::kExitDone;
}

}  // namespace

// Sets up descriptors and signals before run opens a file, then turns what escapes run into an
// exit status. The handler for an interruption stands before the general one, so that it keeps its
// own message and status.
int main(int argc, char** argv) {
  cb::cli::keep_standard_descriptors();
  cb::cli::ignore_file_size_signal();
  // Static, so that it lives until the process exits: a signal can come at any moment, also after
  // run has returned.
  static cb::StopSource stop;
  cb::stop_on_signals(stop);
  try {
    return run(argc, argv, stop.token());
  } catch (const cb::RunInterrupted&) {
    std::cerr << "cellbalance-plot: interrupted\n";
    return kExitInterrupted;
  } catch (const std::exception& error) {
    std::cerr << "cellbalance-plot: " << error.what() << "\n";
    return kExitFailed;
  }
}
