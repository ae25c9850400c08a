// The real program against file faults arranged around it, arithmetic faults
// in the middle of a row, and interrupts in the middle of a long run: the
// exit status, the console line and what the results file holds afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "run/run.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cbtest::read_file;
using cbtest::write_file;

using cbtest::kNotArranged;
constexpr const char* kEarlierResults = "results of an earlier run\r\n";

fs::path robust_data(const std::string& name) {
  return cbtest::test_data_path() / "robust" / name;
}

std::string example_data() {
  return read_file(cbtest::test_data_path() / "e2e" / "example" / "datap1.txt");
}

bool is_report(const std::string& console, int code) {
  char form[8];
  std::snprintf(form, sizeof form, "%03d", code);
  return cbtest::is_fault_report(console, form);
}

// How the child is started: what it does to itself before the simulator
// replaces it, and what runs in front of the simulator.
struct Launch {
  std::function<bool()> before_exec;  // false: the fault could not be arranged
  std::vector<std::string> front;     // e.g. a privilege-dropping wrapper
  fs::path program = cbtest::simulator_path();
};

// Starts the simulator in `folder`; the console goes to a file in `capture`,
// a folder of its own, so a read-only or foreign-owned folder does not lose it.
cbtest::Child start(const fs::path& folder, const fs::path& capture, const Launch& launch = {}) {
  cbtest::Launch how;
  how.args = launch.front;
  how.args.push_back(launch.program.string());
  how.dir = folder;
  how.before_exec = launch.before_exec;
  return cbtest::start(how, capture);
}

struct Ended {
  int status = -1;  // the exit status, or -1 after a signal
  std::string console;
};

Ended finish_run(cbtest::Child& child) {
  const cbtest::Ended ended = cbtest::finish(child);
  return Ended{ended.status, ended.err};
}

Ended run_in(const fs::path& folder, const Launch& launch = {}) {
  cbtest::TempFolder capture;
  cbtest::Child child = start(folder, capture.path(), launch);
  return finish_run(child);
}

using cbtest::have_program;

// ---------------------------------------------------------------------------
// File faults: each case arranges the folder (and how the child starts), and
// says what must be left in place of the results file.

enum class Left {
  kUntouched,  // the earlier results file, as it was
  kEmpty,      // the earlier results file, emptied
  kPrefix,     // the first kFileSizeLimit bytes of the complete results
  kSymlink,    // still the symlink that was put there
  kDirectory,  // still an empty directory
};

enum class Start {
  kPlain,
  kUnprivileged,
  kReadOnlyFolder,
  kFileSizeLimit,       // with SIGXFSZ ignored by the caller
  kFileSizeLimitAlone,  // with SIGXFSZ as the system leaves it
  kFourFiles
};

constexpr rlim_t kFileSizeLimit = 1000;

struct FileFault {
  const char* name;
  std::function<void(const fs::path&)> arrange;
  Start start;
  int code;
  Left left;
};

void example_in(const fs::path& folder) {
  write_file(folder / "datap1.txt", example_data());
}

void earlier_results_in(const fs::path& folder) {
  write_file(folder / "resp1.txt", kEarlierResults);
}

void everything_in(const fs::path& folder) {
  example_in(folder);
  earlier_results_in(folder);
}

const FileFault kFileFaults[] = {
    {"DataFileMissing", earlier_results_in, Start::kPlain, 2, Left::kUntouched},
    {"DataFileIsDirectory",
     [](const fs::path& f) {
       earlier_results_in(f);
       fs::create_directory(f / "datap1.txt");
     },
     Start::kPlain, 5, Left::kUntouched},
    {"DataFileUnreadable",
     [](const fs::path& f) {
       everything_in(f);
       fs::permissions(f / "datap1.txt", fs::perms::owner_read | fs::perms::owner_write);
     },
     Start::kUnprivileged, 5, Left::kUntouched},
    // Reading the process's own memory at address 0 fails with EIO.
    {"DataFileReadFault",
     [](const fs::path& f) {
       earlier_results_in(f);
       fs::create_symlink("/proc/self/mem", f / "datap1.txt");
     },
     Start::kPlain, 161, Left::kEmpty},
    {"NoFileLeftForResults", everything_in, Start::kFourFiles, 4, Left::kUntouched},
    {"ResultsFileIsDirectory",
     [](const fs::path& f) {
       example_in(f);
       fs::create_directory(f / "resp1.txt");
     },
     Start::kPlain, 5, Left::kDirectory},
    {"ResultsFileNotWritable", everything_in, Start::kUnprivileged, 5, Left::kUntouched},
    {"ResultsFileOnReadOnlyDisk", everything_in, Start::kReadOnlyFolder, 150, Left::kUntouched},
    {"ResultsFileOnFullDisk",
     [](const fs::path& f) {
       example_in(f);
       fs::create_symlink("/dev/full", f / "resp1.txt");
     },
     Start::kPlain, 101, Left::kSymlink},
    {"ResultsFileReachesSizeLimit", everything_in, Start::kFileSizeLimit, 101, Left::kPrefix},
    {"ResultsFileReachesSizeLimitWithItsSignal", everything_in, Start::kFileSizeLimitAlone, 101,
     Left::kPrefix},
    {"ResultsFileWriteFault",
     [](const fs::path& f) {
       example_in(f);
       fs::create_symlink("/proc/self/mem", f / "resp1.txt");
     },
     Start::kPlain, 160, Left::kSymlink},
    {"ResultsFileSymlinkLoop",
     [](const fs::path& f) {
       example_in(f);
       fs::create_symlink("resp1.txt", f / "resp1.txt");
     },
     Start::kPlain, 162, Left::kSymlink},
    {"BadNumber",
     [](const fs::path& f) {
       earlier_results_in(f);
       std::string data = example_data();
       data.replace(data.find(" 500"), 4, " 5OO");
       write_file(f / "datap1.txt", data);
     },
     Start::kPlain, 106, Left::kEmpty},
};

// Names for the test list, where the default would print the bytes.
void PrintTo(const FileFault& fault, std::ostream* out) {
  *out << fault.name;
}

class FileFaultTest : public testing::TestWithParam<FileFault> {};

// Makes `folder` read-only for the child alone: a private mount namespace in
// which the folder is bound onto itself read-only.
bool make_folder_read_only(const fs::path& folder) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool limit(int resource, rlim_t value) {
  const rlimit bound{value, value};
  return setrlimit(resource, &bound) == 0;
}

TEST_P(FileFaultTest, EndsWithItsCodeAndLeavesTheResults) {
  const FileFault& fault = GetParam();
  cbtest::TempFolder folder;
  cbtest::TempFolder program_folder;
  fault.arrange(folder.path());

  Launch launch;
  const fs::path dir = folder.path();
  switch (fault.start) {
    case Start::kPlain:
      break;
    case Start::kUnprivileged:
      // Root is denied nothing; the run goes as nobody, with a copy of the
      // program that nobody may start wherever the build lies.
      if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
      if (!have_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
      launch.front = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      launch.program = program_folder.path() / "cellbalance";
      fs::copy_file(cbtest::simulator_path(), launch.program);
      fs::permissions(program_folder.path(), fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
      break;
    case Start::kReadOnlyFolder:
      if (geteuid() != 0) GTEST_SKIP() << "needs root for a private read-only mount";
      launch.before_exec = [dir] { return make_folder_read_only(dir); };
      break;
    case Start::kFileSizeLimit:
      launch.before_exec = [] {
        // Past the limit a write fails with EFBIG instead of killing us.
        return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && limit(RLIMIT_FSIZE, kFileSizeLimit);
      };
      break;
    case Start::kFileSizeLimitAlone:
      launch.before_exec = [] {
        return signal(SIGXFSZ, SIG_DFL) != SIG_ERR && limit(RLIMIT_FSIZE, kFileSizeLimit);
      };
      break;
    case Start::kFourFiles:
      // The three standard streams and the data file.
      launch.before_exec = [] { return limit(RLIMIT_NOFILE, 4); };
      break;
  }

  const Ended ended = run_in(dir, launch);
  if (ended.status == kNotArranged) GTEST_SKIP() << "this machine cannot arrange the fault";
  EXPECT_EQ(ended.status, fault.code);
  EXPECT_TRUE(is_report(ended.console, fault.code)) << ended.console;

  const fs::path results = dir / "resp1.txt";
  switch (fault.left) {
    case Left::kUntouched:
      EXPECT_EQ(read_file(results), kEarlierResults);
      break;
    case Left::kEmpty:
      EXPECT_TRUE(fs::is_regular_file(results));
      EXPECT_EQ(read_file(results), "");
      break;
    case Left::kPrefix: {
      cbtest::TempFolder complete;
      example_in(complete.path());
      ASSERT_EQ(run_in(complete.path()).status, 0);
      const std::string full = read_file(complete.path() / "resp1.txt");
      ASSERT_GT(full.size(), kFileSizeLimit);
      EXPECT_EQ(read_file(results), full.substr(0, kFileSizeLimit));
      break;
    }
    case Left::kSymlink:
      EXPECT_TRUE(fs::is_symlink(results));
      break;
    case Left::kDirectory:
      EXPECT_TRUE(fs::is_directory(results));
      EXPECT_TRUE(fs::is_empty(results));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FileFaultTest, testing::ValuesIn(kFileFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Arithmetic faults while row 0 is being written: the row stays as far as it
// got, without a line end, after everything before it.

struct MidRowFault {
  const char* data;
  int code;
  int fields_written;  // fields of the cut row that made it into the file
};

void PrintTo(const MidRowFault& fault, std::ostream* out) {
  *out << fault.data;
}

class MidRowFaultTest : public testing::TestWithParam<MidRowFault> {};

TEST_P(MidRowFaultTest, KeepsThePartialRow) {
  const MidRowFault& fault = GetParam();
  const std::string data = read_file(robust_data(fault.data));
  cbtest::TempFolder folder;
  write_file(folder.path() / "datap1.txt", data);
  earlier_results_in(folder.path());

  const Ended ended = run_in(folder.path());
  EXPECT_EQ(ended.status, fault.code);
  EXPECT_TRUE(is_report(ended.console, fault.code)) << ended.console;

  const std::string results = read_file(folder.path() / "resp1.txt");
  const std::size_t last_end = results.rfind("\r\n");
  ASSERT_NE(last_end, std::string::npos);
  const std::string cut_row = results.substr(last_end + 2);
  std::istringstream fields(cut_row);
  EXPECT_EQ(std::distance(std::istream_iterator<std::string>(fields),
                          std::istream_iterator<std::string>()),
            fault.fields_written)
      << "cut row: \"" << cut_row << "\"";
  EXPECT_EQ(cut_row.find_first_of("\r\n"), std::string::npos);

  // The same bytes the run gives in memory, and the same place in the report.
  std::string in_memory;
  const cb::RunOutcome outcome = cb::run_cell_in_memory(data, in_memory);
  EXPECT_EQ(results, in_memory);
  EXPECT_EQ(ended.console, cb::fault_report(outcome.end.fault));
}

// The cut rows: t, U, na, k, l, cl and V/A, then mun and muk before mul.
INSTANTIATE_TEST_SUITE_P(Faults, MidRowFaultTest,
                         testing::Values(MidRowFault{"li_absent.txt", 200, 9},
                                         MidRowFault{"huge_volume.txt", 205, 6},
                                         MidRowFault{"li_negative.txt", 207, 9}),
                         [](const auto& info) { return std::to_string(info.param.code); });

// ---------------------------------------------------------------------------
// An interrupt in the middle of a long run.

long cpu_ticks(pid_t pid) {
  std::istringstream stat(read_file(fs::path("/proc") / std::to_string(pid) / "stat"));
  std::string field;
  // The name in parentheses may hold blanks; the times follow it.
  std::getline(stat, field, ')');
  long ticks = 0;
  for (int i = 3; i <= 15 && stat >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

class InterruptTest : public testing::TestWithParam<int> {};

TEST_P(InterruptTest, ClosesWithEveryRowWrittenAndStatus255) {
  const std::string data = read_file(robust_data("slow_cell.txt"));
  cbtest::TempFolder complete;
  write_file(complete.path() / "datap1.txt", data);
  ASSERT_EQ(run_in(complete.path()).status, 0);
  const std::string full = read_file(complete.path() / "resp1.txt");

  cbtest::TempFolder folder;
  write_file(folder.path() / "datap1.txt", data);
  cbtest::TempFolder capture;
  cbtest::Child child = start(folder.path(), capture.path());

  // The results file exists once the handlers are in place; a few ticks of
  // processor time later the run is between rows.
  using namespace std::chrono_literals;
  int wait_status = 0;
  bool ended_early = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(fs::exists(folder.path() / "resp1.txt") && cpu_ticks(child.pid) >= 5)) {
    if (waitpid(child.pid, &wait_status, WNOHANG) == child.pid) {
      ended_early = true;
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run never got going";
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(ended_early) << "the run ended before the signal";
  kill(child.pid, GetParam());
  const Ended ended = finish_run(child);

  EXPECT_EQ(ended.status, 255);
  EXPECT_EQ(ended.console, "");
  const std::string results = read_file(folder.path() / "resp1.txt");
  // The header, its blank line and row 0 come before the first step.
  const std::size_t row0_end = full.find("\r\n", full.find("\r\n\r\n") + 4) + 2;
  EXPECT_GE(results.size(), row0_end);
  EXPECT_LT(results.size(), full.find("\r\n*") + 2) << "rows were written after the signal";
  EXPECT_EQ(full.compare(0, results.size(), results), 0) << "not the start of the full results";
  EXPECT_TRUE(results.ends_with("\r\n")) << "a row was cut";
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

}  // namespace

// An interrupt that comes while the program waits to open its data file (a
// named pipe with no writer yet) ends the run the same way.
TEST(InterruptWhileOpening, EndsWithStatus255) {
  cbtest::TempFolder folder;
  cbtest::TempFolder console_folder;
  earlier_results_in(folder.path());
  ASSERT_EQ(mkfifo((folder.path() / "datap1.txt").c_str(), 0644), 0);
  cbtest::Child child = start(folder.path(), console_folder.path());

  // Sleeping in the simulator, not in the test's own copy before exec.
  using namespace std::chrono_literals;
  const fs::path proc = fs::path("/proc") / std::to_string(child.pid);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const std::string command = read_file(proc / "cmdline");
    const std::string stat = read_file(proc / "stat");
    const std::size_t state = stat.rfind(')') + 2;
    if (command.starts_with(cbtest::simulator_path().string()) && state < stat.size() &&
        stat[state] == 'S') {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program never waited";
    std::this_thread::sleep_for(1ms);
  }
  kill(child.pid, SIGINT);
  const Ended ended = finish_run(child);
  EXPECT_EQ(ended.status, 255);
  EXPECT_EQ(ended.console, "");
  EXPECT_EQ(read_file(folder.path() / "resp1.txt"), kEarlierResults);
}

// A data file that never ends (/dev/zero) is read for as long as it gives
// bytes, as the simulator reads any data file; a signal ends the read as it
// ends a run, with the results file as far as it got (emptied).
class EndlessDataTest : public testing::TestWithParam<int> {};

TEST_P(EndlessDataTest, EndsOnTheSignalWithStatus255) {
  cbtest::TempFolder folder;
  cbtest::TempFolder console_folder;
  earlier_results_in(folder.path());
  fs::create_symlink("/dev/zero", folder.path() / "datap1.txt");
  cbtest::Child child = start(folder.path(), console_folder.path());

  // Reading, once the simulator itself has the file open.
  using namespace std::chrono_literals;
  const fs::path fds = fs::path("/proc") / std::to_string(child.pid) / "fd";
  auto reading = [&] {
    if (!read_file(fds.parent_path() / "cmdline").starts_with(cbtest::simulator_path().string()))
      return false;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec))
      if (fs::read_symlink(fd.path(), ec) == "/dev/zero") return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!reading()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program never read";
    std::this_thread::sleep_for(1ms);
  }
  kill(child.pid, GetParam());
  const Ended ended = finish_run(child);
  EXPECT_EQ(ended.status, 255);
  EXPECT_EQ(ended.console, "");
  EXPECT_EQ(read_file(folder.path() / "resp1.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndlessDataTest, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });
