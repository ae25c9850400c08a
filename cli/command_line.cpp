/*
 * Turns a command line into a go-ahead or an exit status, and readies the standard descriptors.
 * parse() lets CLI11 signal help, version and errors by exception and maps each to a status;
 * refusals from whole_number() arise inside app.parse() and so end in parse()'s error line too.
 * keep_standard_descriptors() sets the flag that standard_output_was_closed() returns, so it has
 * to run before that answer means anything.
 */
#include "cli/command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "text/quoting.hpp"
#include "version.hpp"

namespace cb::cli {

const char* const kCompanionExitStatus =
    "Exit status: 0 done; 1 a runtime failure (such as an output that cannot be "
    "written); 2 bad usage or bad input; 130 interrupted (Ctrl-C or SIGTERM).";

std::string version_line(std::string_view program) {
  return std::string(program) + " " + kVersion + " (" + build_id() + ")";
}

void add_version_flag(CLI::App& app, std::string_view program) {
  // Without this, CLI11 would take a value given to the flag, as in --version=x.
  app.set_version_flag("--version", version_line(program), "Print the version and exit")
      ->disable_flag_override();
  app.get_help_ptr()->disable_flag_override();
}

std::optional<int> parse(CLI::App& app, int argc, char** argv, int usage_status,
                         std::string* usage_error) {
  // The help and version exceptions derive from ParseError, so its handler must stay last or they
  // would count as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitDone;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return kExitDone;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return kExitDone;
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes (100 and up) would collide with real statuses.
    const std::string message = escape_control_bytes(e.what()) + " (see --help)";
    std::cerr << app.get_name() << ": " << message << "\n";
    if (usage_error != nullptr) *usage_error = message;
    return usage_status;
  }
  return std::nullopt;
}

CLI::Validator whole_number(std::uint64_t low, std::uint64_t high) {
  const std::string range = std::to_string(low) + " to " + std::to_string(high);
  // The lambda copies its bounds because the validator outlives this call. An empty string accepts
  // the text.
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        const std::string refusal =
            "must be a whole number from " + range + ", not " + quoted_word(text);
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
          return refusal;
        std::uint64_t value = 0;
        for (const char c : text) {
          const auto digit = static_cast<std::uint64_t>(c - '0');
          // Tests before multiplying, so value never wraps: 1844674407370955161 followed by 5
          // gives exactly UINT64_MAX, followed by 6 it is refused.
          if (value > (UINT64_MAX - digit) / 10) return refusal;
          value = value * 10 + digit;
        }
        return value >= low && value <= high ? std::string() : refusal;
      },
      "INT in [" + std::to_string(low) + " - " + std::to_string(high) + "]");
}

namespace {
bool output_closed = false;
}

bool keep_standard_descriptors() {
  bool error_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) output_closed = true;
    if (fd == 2) error_open = false;
    // The lowest free descriptor is this one.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // If /dev/null could not be opened for 0, the open for 1 lands on 0 and is moved up here.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  return error_open;
}

bool standard_output_was_closed() {
  return output_closed;
}

}  // namespace cb::cli
