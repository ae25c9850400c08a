#pragma once
// What the test folders share: files, scratch folders, the programs under
// test, running them as a user would (in a folder of their own, with their
// console captured, standard error on a file, a terminal or closed), the
// console's fault line, and data files with other line ends.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cbtest {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& text);
std::vector<std::string> lines_of(const std::string& text);  // split at LF

// A CR LF text with every CR LF replaced by `end`.
std::string with_line_ends(const std::string& crlf_text, const std::string& end);

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The programs and data under test; CELLBALANCE_BIN and CELLBALANCE_TESTDATA
// override the simulator and tests/data.
fs::path simulator_path();
fs::path sweep_path();
fs::path plot_path();
fs::path test_data_path();  // tests/data
fs::path source_path();     // the project's source folder
fs::path example_data();    // examples/datap1.txt

bool have_program(const std::string& name);  // on the PATH

// How standard error of a started program is set up.
enum class ErrorTo { kFile, kTerminal, kClosed };

struct Launch {
  std::vector<std::string> args;  // the program and its arguments
  fs::path dir = ".";             // its current directory
  ErrorTo error = ErrorTo::kFile;
  std::optional<fs::path> input;  // standard input (default /dev/null)
  // Run in the child before the program replaces it; false means the test
  // could not arrange what it wanted, and the child ends with kNotArranged.
  std::function<bool()> before_exec;
  // Close every descriptor above 2 in the child, so that limits on open
  // files count the program's own.
  bool close_other_descriptors = true;
};

inline constexpr int kNotArranged = 125;

struct Child {
  pid_t pid = -1;
  fs::path out, err;  // capture files
  int terminal = -1;  // master side of the terminal on standard error
  std::string terminal_text;
};

struct Ended {
  int status = -1;  // the exit status, or -1 after a signal
  int signal = 0;   // the signal that ended it
  std::string out, err;
  long max_rss_kb = 0;  // peak resident memory of the child
};

// Starts a program; its standard output and error go to files in `capture`.
Child start(const Launch& launch, const fs::path& capture);
Ended finish(Child& child);
// Starts, waits and collects, with the capture files in a folder of their own.
Ended run(const Launch& launch);
Ended run(const std::vector<std::string>& args, const fs::path& dir);

// The simulator in `folder` without arguments, as a user runs it.
struct RunResult {
  int status = -1;
  std::string console;
  std::string results;
  bool results_exist = false;
};
RunResult run_simulator_in(const fs::path& folder);
RunResult run_simulator_on(const std::string& data_text);

// The console line names the place of a fault; only its form and code are
// fixed, so the place ("XXXX:XXXX" before the final ".\r\n") is masked.
std::string masked(std::string console);
// Whether `console` is exactly one fault report with this code ("106").
bool is_fault_report(const std::string& console, const std::string& code);

}  // namespace cbtest
