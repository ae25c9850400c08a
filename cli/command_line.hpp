#pragma once
// What the command lines of all programs share: the --version line, the exit
// statuses of the companion programs, option parsing whose own error codes
// never reach the exit status, and safe echoes of what the user typed.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cb::cli {

// Exit statuses of the companion programs. A program may add its own above
// these; the simulator keeps its fault codes.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;    // a runtime failure, such as an unwritable output
inline constexpr int kExitBadInput = 2;  // bad usage or bad input
inline constexpr int kExitInterrupted = 130;

// The help text's closing paragraph for the companion programs.
extern const char* const kCompanionExitStatus;

// The commit the programs are built from ("commit 0123456789ab", with " with
// local changes" where the checkout had them, or why it is unknown); and the
// line --version prints, "NAME VERSION (BUILD)".
const char* build_id();
std::string version_line(std::string_view program);

// Gives `app` its --version flag.
void add_version_flag(CLI::App& app, std::string_view program);

// Parses the command line. Returns nothing when the program is to go on;
// otherwise the status to exit with: 0 after --help or --version (printed on
// standard output), `usage_status` after a usage error, which gets one line
// on standard error naming the program (and, where asked, in
// `usage_error`).
std::optional<int> parse(CLI::App& app, int argc, char** argv, int usage_status,
                         std::string* usage_error = nullptr);

// A check for an option that takes a whole number from `low` to `high`:
// decimal digits alone, so that "1e3", "1.5", "0x10" or "-1" is refused as
// not a whole number (not read as another number, nor wrapped around).
CLI::Validator whole_number(std::uint64_t low, std::uint64_t high);

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null where they were
// closed, so that no file the program opens later can take their place (a
// closed standard error must not turn progress lines into CSV rows). Returns
// false when standard error was closed.
bool keep_standard_descriptors();
// Whether keep_standard_descriptors() found standard output closed: a result
// meant for it then has nowhere to go, which is an error (cli::Output).
bool standard_output_was_closed();

}  // namespace cb::cli
