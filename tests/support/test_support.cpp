/*
 * Runs programs as child processes and collects what they wrote, with the file helpers this needs.
 * start sets up descriptors in a forked child and replaces it with the program; finish waits for
 * it and turns the capture files or terminal text into an Ended. run joins the two around a
 * scratch folder, and the simulator helpers build on run. The capture folder must live until
 * finish has read it.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cbtest {

// Binary mode keeps CR LF as it is. A file that cannot be opened reads as an empty string, so
// callers that care must test for existence themselves.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final LF adds no empty line: "a\nb\n" gives two lines. Any CR stays at the end of its line.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string with_line_ends(const std::string& crlf_text, const std::string& end) {
  std::string text;
  for (std::size_t i = 0; i < crlf_text.size(); ++i) {
    // compare stops at the end of the text, so a lone last CR is copied as it is. With end "\n",
    // "a\r\nb" becomes "a\nb": the match at 1 also skips the LF at 2.
    if (crlf_text.compare(i, 2, "\r\n") == 0) {
      text += end;
      ++i;
    } else {
      text += crlf_text[i];
    }
  }
  return text;
}

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "cellbalance-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change.
  path_ = mkdtemp(pattern.data());
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Undo any permissions a test took away, so that everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so links are excluded to leave the permissions of their targets
    // alone. The rights are added before the iterator steps into the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

fs::path simulator_path() {
  const char* path = std::getenv("CELLBALANCE_BIN");
  // Only an unset variable selects the default; one set to an empty string gives an empty path.
  return path != nullptr ? path : CELLBALANCE_BIN_DEFAULT;
}

fs::path sweep_path() {
  return CELLBALANCE_SWEEP_BIN;
}

fs::path plot_path() {
  return CELLBALANCE_PLOT_BIN;
}

fs::path test_data_path() {
  const char* path = std::getenv("CELLBALANCE_TESTDATA");
  return path != nullptr ? path : CELLBALANCE_TESTDATA_DEFAULT;
}

fs::path source_path() {
  return CELLBALANCE_SOURCE_DIR;
}

fs::path example_data() {
  return source_path() / "examples" / "datap1.txt";
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

Child start(const Launch& launch, const fs::path& capture) {
  Child child;
  child.out = capture / "stdout";
  child.err = capture / "stderr";
  std::string terminal_name;
  if (launch.error == ErrorTo::kTerminal) {
    child.terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (child.terminal >= 0 && grantpt(child.terminal) == 0 && unlockpt(child.terminal) == 0)
      terminal_name = ptsname(child.terminal);
  }
  // execvp wants mutable, null-terminated pointers; they point into this copy, which must stay
  // unchanged until then.
  std::vector<std::string> args = launch.args;
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  child.pid = fork();
  if (child.pid == 0) {
    // Files are opened before chdir, so relative input and capture paths refer to the caller's
    // current directory, not to launch.dir.
    const int in = open(launch.input ? launch.input->c_str() : "/dev/null", O_RDONLY);
    const int out = open(child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = -1;
    if (launch.error == ErrorTo::kFile) {
      err = open(child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else if (launch.error == ErrorTo::kTerminal) {
      err = terminal_name.empty() ? -1 : open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
      termios mode{};
      // Bytes as the program wrote them: no LF turned into CR LF.
      if (err >= 0 && tcgetattr(err, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(err, TCSANOW, &mode);
      }
    }
    if (in < 0 || out < 0 || (launch.error != ErrorTo::kClosed && err < 0)) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    if (err >= 0) {
      dup2(err, 2);
    } else {
      close(2);
    }
    // This must follow dup2: the copies on 0 to 2 survive while the originals above them are
    // closed.
    if (launch.close_other_descriptors) close_range(3, ~0U, 0);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (launch.before_exec && !launch.before_exec()) _exit(kNotArranged);
    if (chdir(launch.dir.c_str()) != 0) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

namespace {

void drain_terminal(Child& child) {
  if (child.terminal < 0) return;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(child.terminal, chunk, sizeof chunk);
    // finish has made the master non-blocking, so this ends the loop both when nothing is waiting
    // and when the other side has closed.
    if (n <= 0) break;
    child.terminal_text.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

Ended finish(Child& child) {
  Ended ended;
  int wait_status = 0;
  rusage usage{};
  if (child.terminal >= 0) {
    // Read while it runs, so that a full terminal never blocks it.
    fcntl(child.terminal, F_SETFL, O_NONBLOCK);
    while (wait4(child.pid, &wait_status, WNOHANG, &usage) == 0) {
      drain_terminal(child);
      usleep(1000);
    }
    // Picks up what was written between the last drain and the child's end.
    drain_terminal(child);
    close(child.terminal);
    child.terminal = -1;
    ended.err = child.terminal_text;
  } else {
    wait4(child.pid, &wait_status, 0, &usage);
    // With standard error closed, start creates no such file and this gives an empty string.
    ended.err = read_file(child.err);
  }
  // An exit with 3 gives status 3 and signal 0; a kill by signal 9 gives status -1 and signal 9.
  ended.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  ended.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  ended.out = read_file(child.out);
  ended.max_rss_kb = usage.ru_maxrss;
  return ended;
}

Ended run(const Launch& launch) {
  TempFolder capture;
  Child child = start(launch, capture.path());
  // The result holds copies of the texts, so the folder can go when this returns.
  return finish(child);
}

Ended run(const std::vector<std::string>& args, const fs::path& dir) {
  Launch launch;
  launch.args = args;
  launch.dir = dir;
  return run(launch);
}

RunResult run_simulator_in(const fs::path& folder) {
  const Ended ended = run({simulator_path().string()}, folder);
  RunResult result;
  result.status = ended.status;
  result.console = ended.err;
  result.results_exist = fs::exists(folder / "resp1.txt");
  if (result.results_exist) result.results = read_file(folder / "resp1.txt");
  return result;
}

RunResult run_simulator_on(const std::string& data_text) {
  TempFolder folder;
  write_file(folder.path() / "datap1.txt", data_text);
  return run_simulator_in(folder.path());
}

std::string masked(std::string console) {
  const std::size_t at = console.rfind(" at ");
  // 4 is the length of " at " and 9 that of the place. In "Runtime error 106 at 0123:ABCD.\r\n"
  // the match is at 17 and bytes 21 to 29 are replaced; a shorter text is returned unchanged.
  if (at != std::string::npos && console.size() >= at + 4 + 9)
    console.replace(at + 4, 9, "XXXX:XXXX");
  return console;
}

bool is_fault_report(const std::string& console, const std::string& code) {
  const std::string form = "Runtime error " + code + " at XXXX:XXXX.\r\n";
  // Masking hides whatever stood in the place, so the loop below looks at the unmasked text. Equal
  // sizes let one index serve both strings.
  if (console.size() != form.size() || masked(console) != form) return false;
  for (std::size_t i = form.find("XXXX"); i < form.size() - 3; ++i) {
    const char c = console[i];
    // Hex letters must be upper case: 12AF passes, 12af does not.
    if (form[i] == 'X' && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace cbtest
