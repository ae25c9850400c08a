/*
 * Starts the simulator as a child process and gathers its exit status, its error output and its
 * results file into one value. run_simulator_on makes a folder, puts the data text there as
 * datap1.txt and hands the folder to run_simulator_in, which also serves a folder that a caller
 * has filled. Everything is read into strings before the folder is removed, so a RunResult
 * outlives it.
 */
#pragma once
// Runs the real simulator in a fresh temporary folder.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace cbtest {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::filesystem::path simulator_path() {
  const char* path = std::getenv("CELLBALANCE_BIN");
  return path != nullptr ? path : CELLBALANCE_BIN_DEFAULT;
}

inline std::filesystem::path test_data_path() {
  const char* path = std::getenv("CELLBALANCE_TESTDATA");
  return path != nullptr ? path : CELLBALANCE_TESTDATA_DEFAULT;
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the six X's, so it needs a buffer it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "cellbalance-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;
  std::string console;
  std::string results;
  bool results_exist = false;
};

// Runs the simulator with `folder` as its current directory.
inline RunResult run_simulator_in(const std::filesystem::path& folder) {
  const std::filesystem::path console = folder / ".console";
  const pid_t child = fork();
  if (child == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the test process. Since chdir
    // comes before execl, a relative program path would be looked up from the folder.
    if (chdir(folder.c_str()) != 0) _exit(127);
    if (!freopen(console.c_str(), "wb", stderr)) _exit(127);
    const std::string program = simulator_path().string();
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  RunResult result;
  // A child ended by a signal has no exit status and gives -1.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.console = read_file(console);
  std::filesystem::remove(console);
  result.results_exist = std::filesystem::exists(folder / "resp1.txt");
  if (result.results_exist) result.results = read_file(folder / "resp1.txt");
  return result;
}

inline RunResult run_simulator_on(const std::string& data_text) {
  TempFolder folder;
  write_file(folder.path() / "datap1.txt", data_text);
  return run_simulator_in(folder.path());
}

}  // namespace cbtest
