// The sweep never mixes or loses rows: resume and merge take rows only from
// the same sweep, merges never destroy what they read, output failures and
// interrupts keep every row written, and case folders are never left out in
// silence.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace cbtest;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers need address space and descriptors of their own, so tight
// limits on those end them rather than the program.
constexpr bool kTightLimitsWork = false;
#else
// Tests that squeeze descriptors or address space skip those parts when this is false.
constexpr bool kTightLimitsWork = true;
#endif

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's own thread, which it starts with a program's first.
constexpr std::size_t kSanitizerThreads = 1;
#else
// Added to the thread count that the signal tests wait for, which would otherwise never be met
// under ThreadSanitizer.
constexpr std::size_t kSanitizerThreads = 0;
#endif

// Four beta values, three of pk and one of hp make 12 variants. The pk value changes from one row
// to the next, so variant 1 has pk 0.005.
constexpr const char* kGrid = "beta log 0.01 0.1 4\npk list 0.002 0.005 0.01\nhp 20\n";

// Gives each test its own folder with a base data file and the kGrid description, and runs the
// program there. Most tests first make a full run, then interrupt, damage or divide the work and
// expect either that same CSV again or a refusal that leaves the files as they were.
class SweepSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(example_data(), dir.path() / "datap1.txt");
    write_file(dir.path() / "s.txt", kGrid);
  }
  // Puts the program's path before the arguments. The before_exec hook runs in the child process,
  // so limits and signal settings made there bind the sweep and not the test.
  Ended sweep(std::vector<std::string> args, std::function<bool()> before_exec = {}) {
    Launch launch;
    launch.args = std::move(args);
    launch.args.insert(launch.args.begin(), sweep_path().string());
    launch.dir = dir.path();
    launch.before_exec = std::move(before_exec);
    return run(launch);
  }
  std::string file(const std::string& name) { return read_file(dir.path() / name); }
  // The whole grid in one run, as the answer the others must give.
  std::string full_run(const std::string& name = "full.csv") {
    const Ended done = sweep({"-q", "-o", name, "datap1.txt", "s.txt"});
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(done.status, 0) << done.err;
    return file(name);
  }

  TempFolder dir;
};

// Lowers the soft and the hard limit together, so that an unprivileged program cannot raise the
// soft one again.
bool limit(int resource, rlim_t value) {
  const rlimit r{value, value};
  return setrlimit(resource, &r) == 0;
}

// --- resume -----------------------------------------------------------------

TEST_F(SweepSafety, ResumeRefusesRowsOfAnotherSweepSayingWhatChanged) {
  const std::string full = full_run("r.csv");
  const std::string print = file("r.csv.sweep");
  const std::string example = file("datap1.txt");
  struct Change {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> args;
    const char* message;
  };
  const Change changes[] = {
      {"base file",
       [&] { write_file(dir.path() / "datap1.txt", "x" + example); },
       {},
       "the base data file changed"},
      {"description with the same columns",
       [&] {
         // The upper beta goes from 0.1 to 0.2. The columns and the number of variants stay the
         // same, so the header alone could not tell the two sweeps apart.
         write_file(dir.path() / "s.txt", "beta log 0.01 0.2 4\npk list 0.002 0.005 0.01\nhp 20\n");
       },
       {},
       "the sweep description changed"},
      {"slice", [] {}, {"--shard", "2/3"}, "it holds slice 1/1, this run is slice 2/3"},
      {"no fingerprint",
       [&] { fs::remove(dir.path() / "r.csv.sweep"); },
       {},
       "there is no r.csv.sweep beside it"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // All three files are put back before each change, including a fingerprint that an earlier
    // case removed, so that each message answers to one difference only.
    write_file(dir.path() / "datap1.txt", example);
    write_file(dir.path() / "s.txt", kGrid);
    write_file(dir.path() / "r.csv.sweep", print);
    change.make();
    std::vector<std::string> args = {"-q", "--resume", "-o", "r.csv"};
    args.insert(args.end(), change.args.begin(), change.args.end());
    args.insert(args.end(), {"datap1.txt", "s.txt"});
    const Ended done = sweep(args);
    EXPECT_EQ(done.status, 2);
    EXPECT_NE(done.err.find(change.message), std::string::npos) << done.err;
    EXPECT_EQ(lines_of(done.err).size(), 1u) << done.err;
    EXPECT_EQ(file("r.csv"), full);
  }
}

// Here the fingerprint matches and one row is wrong, so the rows themselves have to be checked
// against the variants they claim to be.
TEST_F(SweepSafety, ResumeRejectsRowsThatAreNotTheVariantTheyClaim) {
  const std::string full = full_run("r.csv");
  const std::vector<std::string> rows = lines_of(full);
  std::string other_value = rows[2];
  // Row 2 is variant 1, whose pk is 0.005. Its index stays right while the swept value becomes
  // 0.004.
  other_value.replace(other_value.find(",0.005,"), 7, ",0.004,");
  // The edits are a wrong swept value, one field too many, and variant 0 a second time where
  // variant 1 belongs.
  const std::pair<std::string, std::string> edits[] = {
      {other_value, "swept values are not those"},
      {rows[2] + ",extra", "fields, not"},
      {rows[1], "out of variant order"},
  };
  for (const auto& [row, message] : edits) {
    std::vector<std::string> edited = lines_of(full);
    edited[2] = row;
    std::string text;
    for (const std::string& line : edited)
      text += line + "\n";
    write_file(dir.path() / "r.csv", text);
    const Ended done = sweep({"-q", "--resume", "-o", "r.csv", "datap1.txt", "s.txt"});
    EXPECT_EQ(done.status, 2) << row;
    EXPECT_NE(done.err.find("r.csv:3: not a row of this sweep"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find(message), std::string::npos) << done.err;
    EXPECT_EQ(file("r.csv"), text);
  }
}

TEST_F(SweepSafety, CaseSweepsResumeByCaseName) {
  for (const char* name : {"a", "b", "c"}) {
    fs::create_directories(dir.path() / "cases" / name);
    fs::copy_file(example_data(), dir.path() / "cases" / name / "datap1.txt");
  }
  ASSERT_EQ(sweep({"-q", "-j1", "--cases", "cases", "-o", "one.csv"}).status, 0);
  // Four workers may finish the cases in any order, but the rows must still come out as with one
  // worker.
  ASSERT_EQ(sweep({"-q", "-j4", "--cases", "cases", "-o", "four.csv"}).status, 0);
  EXPECT_EQ(file("four.csv"), file("one.csv"));

  // A folder added since: the rows would shift by one.
  fs::create_directories(dir.path() / "cases" / "a0");
  fs::copy_file(example_data(), dir.path() / "cases" / "a0" / "datap1.txt");
  Ended done = sweep({"-q", "--resume", "--cases", "cases", "-o", "one.csv"});
  EXPECT_EQ(done.status, 2);
  EXPECT_NE(done.err.find("case folders were added: \"a0\""), std::string::npos) << done.err;
  // Taken away again so that the next check meets only its own change. The data file of b is
  // restored below for the same reason.
  fs::remove_all(dir.path() / "cases" / "a0");

  // A case's data file edited since.
  write_file(dir.path() / "cases" / "b" / "datap1.txt", "changed\r\n" + read_file(example_data()));
  done = sweep({"-q", "--resume", "--cases", "cases", "-o", "one.csv"});
  EXPECT_EQ(done.status, 2);
  EXPECT_NE(done.err.find("the data file changed in case folders \"b\""), std::string::npos)
      << done.err;
  fs::copy_file(example_data(), dir.path() / "cases" / "b" / "datap1.txt",
                fs::copy_options::overwrite_existing);

  // A row whose case name is not the case at its index.
  std::vector<std::string> rows = lines_of(file("one.csv"));
  // The row starts with "1,b". Only the name is altered, so the index and the order still look
  // right.
  rows[2].replace(0, 3, "1,c");
  std::string text;
  for (const std::string& line : rows)
    text += line + "\n";
  write_file(dir.path() / "one.csv", text);
  done = sweep({"-q", "--resume", "--cases", "cases", "-o", "one.csv"});
  EXPECT_EQ(done.status, 2);
  EXPECT_NE(done.err.find("one.csv:3: not a row of this sweep"), std::string::npos) << done.err;
}

// --- merge ------------------------------------------------------------------

class SweepMerge : public SweepSafety {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, since it writes the data file and description that the runs
    // below read.
    SweepSafety::SetUp();
    full = full_run();
    for (int k = 1; k <= 4; ++k) {
      const std::string part = "part" + std::to_string(k) + ".csv";
      ASSERT_EQ(
          sweep({"-q", "--shard=" + std::to_string(k) + "/4", "-o", part, "datap1.txt", "s.txt"})
              .status,
          0);
    }
  }
  std::string full;
};

TEST_F(SweepMerge, NeverDestroysAnInputAndRefusesAnOutputThatIsOne) {
  ASSERT_EQ(
      sweep({"merge", "-o", "all.csv", "part1.csv", "part2.csv", "part3.csv", "part4.csv"}).status,
      0);
  EXPECT_EQ(file("all.csv"), full);
  // Run twice over a glob that now takes in all.csv too.
  Ended again = sweep(
      {"merge", "-o", "all.csv", "all.csv", "part1.csv", "part2.csv", "part3.csv", "part4.csv"});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("the output all.csv is also an input"), std::string::npos) << again.err;
  EXPECT_EQ(file("all.csv"), full);
  // Opening the output for writing would empty this slice before it was read, so its content is
  // kept for comparison.
  const std::string part1 = file("part1.csv");
  again = sweep({"merge", "-o", "part1.csv", "part1.csv", "part2.csv"});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(file("part1.csv"), part1);
  // Through another name for the same file.
  fs::create_symlink("part1.csv", dir.path() / "link.csv");
  again = sweep({"merge", "-o", "link.csv", "part1.csv", "part2.csv"});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(file("part1.csv"), part1);
}

TEST_F(SweepMerge, GapsCutRowsAndForeignSlicesFailUnlessGapsAreAllowed) {
  // A slice missing.
  Ended done = sweep({"merge", "-o", "m.csv", "part1.csv", "part2.csv", "part4.csv"});
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("slices 3/4 are missing"), std::string::npos) << done.err;
  EXPECT_FALSE(fs::exists(dir.path() / "m.csv"));

  // A slice cut inside a row, and one that lost a row.
  std::string part2 = file("part2.csv");
  write_file(dir.path() / "part2.csv", part2.substr(0, part2.size() - 10));
  done = sweep({"merge", "-o", "m.csv", "part1.csv", "part2.csv", "part3.csv", "part4.csv"});
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("part2.csv:4: the row is cut off"), std::string::npos) << done.err;
  std::vector<std::string> rows = lines_of(part2);
  // Leaves the header and variant 5. The remaining rows are complete in themselves, so the loss of
  // 1 and 9 shows only against the variants the slice should hold.
  write_file(dir.path() / "part2.csv", rows[0] + "\n" + rows[2] + "\n");
  done = sweep({"merge", "-o", "m.csv", "part1.csv", "part2.csv", "part3.csv", "part4.csv"});
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("variants 1, 9 are missing"), std::string::npos) << done.err;
  EXPECT_FALSE(fs::exists(dir.path() / "m.csv"));

  // Allowed: the gaps are named, and a resume of the merged CSV fills them.
  done = sweep({"merge", "--allow-gaps", "-o", "m.csv", "part1.csv", "part2.csv", "part4.csv"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.err.find("warning: slices 3/4 are missing"), std::string::npos) << done.err;
  ASSERT_EQ(sweep({"-q", "--resume", "-o", "m.csv", "datap1.txt", "s.txt"}).status, 0);
  EXPECT_EQ(file("m.csv"), full);

  // A slice of another sweep, even with the same columns.
  write_file(dir.path() / "t.txt", "beta log 0.01 0.2 4\npk list 0.002 0.005 0.01\nhp 20\n");
  ASSERT_EQ(sweep({"-q", "--shard", "3/4", "-o", "other3.csv", "datap1.txt", "t.txt"}).status, 0);
  // With slice 2 whole again, the foreign slice 3 is the only reason left to refuse.
  write_file(dir.path() / "part2.csv", part2);
  done = sweep({"merge", "-o", "m2.csv", "part1.csv", "part2.csv", "other3.csv", "part4.csv"});
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("other3.csv is a slice of another sweep than part1.csv"),
            std::string::npos)
      << done.err;
  EXPECT_NE(done.err.find("the sweep description changed"), std::string::npos) << done.err;
}

// Slices are opened one at a time, so a merge of many needs few descriptors;
// when none is left the cause is named.
TEST_F(SweepMerge, ManySlicesUnderASmallOpenFileLimit) {
  // 20 beta values times three of pk give 60 variants, one for each of the 60 slices made below.
  write_file(dir.path() / "s.txt", "beta log 0.01 0.1 20\npk list 0.002 0.005 0.01\nhp 1\n");
  const std::string whole = full_run("whole.csv");
  const std::vector<std::string> rows = lines_of(whole);
  const std::string print = file("whole.csv.sweep");
  constexpr int kSlices = 60;
  std::vector<std::string> args = {"merge", "-o", "merged.csv"};
  for (int k = 1; k <= kSlices; ++k) {
    const std::string name = "s" + std::to_string(k) + ".csv";
    std::string text = rows[0] + "\n";
    // Picks every 60th row starting at k, the way the program deals out slices. With 60 rows in
    // total, each slice gets exactly one.
    for (std::size_t i = static_cast<std::size_t>(k); i < rows.size(); i += kSlices)
      text += rows[i] + "\n";
    write_file(dir.path() / name, text);
    std::string slice_print = print;
    // The nine characters replaced are "slice 1/1". Slice 7 then reads "slice 7/60", and the rest
    // of the fingerprint stays that of the whole sweep.
    slice_print.replace(slice_print.find("slice 1/1"), 9,
                        "slice " + std::to_string(k) + "/" + std::to_string(kSlices));
    write_file(dir.path() / (name + ".sweep"), slice_print);
    args.push_back(name);
  }
  // Descriptors 0 to 2, the output and one more.
  Ended done = sweep(args, [] { return limit(RLIMIT_NOFILE, 5); });
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(file("merged.csv"), whole);
  // Merging all slices must turn the fingerprint back into that of slice 1/1.
  EXPECT_EQ(file("merged.csv.sweep"), print);

  // The sanitizers probe memory through a pipe, which needs two free
  // descriptors of their own.
  if (!kTightLimitsWork) return;
  // Entry 2 is the output name after "merge" and "-o". A new name lets the last check show that a
  // failed merge leaves no file behind.
  args[2] = "again.csv";
  // One descriptor fewer than the merge above was able to work with.
  done = sweep(args, [] { return limit(RLIMIT_NOFILE, 4); });
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("Too many open files"), std::string::npos) << done.err;
  EXPECT_FALSE(fs::exists(dir.path() / "again.csv"));
}

// --- output failures, closed and broken standard error ----------------------

TEST_F(SweepSafety, AFullOutputStopsAtOnceWithTheReasonKeepingTheRows) {
  write_file(dir.path() / "s.txt", "beta log 0.01 0.1 40\npk list 0.002 0.005 0.01\nhp 1\n");
  const std::string full = full_run();
  constexpr rlim_t kRoom = 4000;
  // The output must be far larger than the room allowed, or the run would finish without reaching
  // the limit.
  ASSERT_GT(full.size(), 3 * kRoom);
  const Ended done = sweep({"-q", "-o", "cut.csv", "datap1.txt", "s.txt"}, [] {
    // By default this signal ends the process at the file size limit. Ignored, which carries over
    // exec, it lets the write fail with an error that the program can report.
    signal(SIGXFSZ, SIG_IGN);
    return limit(RLIMIT_FSIZE, kRoom);
  });
  EXPECT_EQ(done.status, 1);
  // The whole of standard error is compared, so a repeated message or one from each worker would
  // fail as well.
  EXPECT_EQ(done.err, "cellbalance-sweep: cut.csv: File too large\n");
  const std::string cut = file("cut.csv");
  // What was written must be an unbroken beginning of the full CSV. The next check, more than 2000
  // characters, makes sure that rows were in fact kept.
  EXPECT_EQ(cut, full.substr(0, cut.size()));
  EXPECT_GT(cut.size(), kRoom / 2);
  // The same command with --resume runs only the rest.
  ASSERT_EQ(sweep({"-q", "--resume", "-o", "cut.csv", "datap1.txt", "s.txt"}).status, 0);
  EXPECT_EQ(file("cut.csv"), full);
}

TEST_F(SweepSafety, ProgressNeverLandsInTheCsvAndABrokenPipeDoesNotEndTheSweep) {
  const std::string full = full_run();
  Launch closed;
  closed.args = {sweep_path().string(), "-o", "closed.csv", "datap1.txt", "s.txt"};
  closed.dir = dir.path();
  // With descriptor 2 closed, the next file opened can be given that number. If it were the CSV,
  // progress text would land among the rows. Neither run here has -q, so there is progress to
  // write.
  closed.error = ErrorTo::kClosed;
  EXPECT_EQ(run(closed).status, 0);
  EXPECT_EQ(file("closed.csv"), full);

  // Standard error a pipe whose reader has gone.
  const Ended piped = sweep({"-o", "piped.csv", "datap1.txt", "s.txt"}, [] {
    int ends[2];
    if (pipe(ends) != 0) return false;
    // Once the reading end is closed, a write to standard error raises SIGPIPE, which by default
    // ends the process.
    close(ends[0]);
    return dup2(ends[1], 2) == 2;
  });
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.signal, 0);
  EXPECT_EQ(file("piped.csv"), full);
}

TEST_F(SweepSafety, ThreadsThatCannotStartAreNoCrash) {
  if (!kTightLimitsWork) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  const std::string full = full_run();
  // Thread stacks of 256 MB in 2 GB of address space: a few start.
  Ended done = sweep({"-q", "-j", "300", "-o", "some.csv", "datap1.txt", "s.txt"}, [] {
    // New threads take their stack size from the stack limit. Eight stacks of 256 MB would already
    // fill the 2 GB, so fewer than eight of the 300 workers can start, and those must finish the
    // grid.
    return limit(RLIMIT_STACK, rlim_t{256} << 20) && limit(RLIMIT_AS, rlim_t{2} << 30);
  });
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.signal, 0);
  EXPECT_EQ(lines_of(done.err).size(), 1u) << done.err;
  EXPECT_NE(done.err.find("warning: started only"), std::string::npos) << done.err;
  EXPECT_EQ(file("some.csv"), full);

  // None can start: one line, and the rows of an earlier pass stay.
  std::vector<std::string> rows = lines_of(full);
  write_file(dir.path() / "part.csv", rows[0] + "\n" + rows[1] + "\n");
  fs::copy_file(dir.path() / "full.csv.sweep", dir.path() / "part.csv.sweep");
  done = sweep({"-q", "--resume", "-o", "part.csv", "datap1.txt", "s.txt"}, [] {
    // A single stack of 1 GB is larger than the 900 MB of address space, so not even one worker
    // fits.
    return limit(RLIMIT_STACK, rlim_t{1} << 30) && limit(RLIMIT_AS, rlim_t{900} << 20);
  });
  EXPECT_EQ(done.status, 1) << done.err;
  EXPECT_EQ(lines_of(done.err).size(), 1u) << done.err;
  EXPECT_NE(done.err.find("cannot start a worker thread"), std::string::npos) << done.err;
  EXPECT_EQ(file("part.csv"), rows[0] + "\n" + rows[1] + "\n");
}

// --- FIFOs and signals ------------------------------------------------------

bool wait_until(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether `pid` is `program` itself (not the test's copy before exec), asleep.
bool waits_in(pid_t pid, const fs::path& program) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const std::string command = read_file(proc / "cmdline");
  const std::string stat = read_file(proc / "stat");
  // The state letter comes two characters after the command name's closing parenthesis, as in "12
  // (name) S". The last parenthesis is sought because the name may contain some itself. For empty
  // text npos + 2 wraps round to 1, which the size check below rejects.
  const std::size_t state = stat.rfind(')') + 2;
  return command.starts_with(program.string()) && state < stat.size() && stat[state] == 'S';
}

// A worker thread of `pid` asleep in an open (of a FIFO with no writer).
bool a_thread_waits_to_open(pid_t pid) {
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  // With the error code given, a process that has already gone yields no entries and the answer is
  // false.
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    const std::string stat = read_file(task.path() / "stat");
    const std::size_t state = stat.rfind(')') + 2;
    // The syscall file begins with the number of the call the thread is blocked in. The space
    // after it keeps a longer number with the same first digits from matching.
    if (state < stat.size() && stat[state] == 'S' &&
        read_file(task.path() / "syscall").starts_with(std::to_string(SYS_openat) + " "))
      return true;
  }
  return false;
}

// How many threads `pid` runs.
std::size_t threads_of(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    (void)task;
    ++count;
  }
  return count;
}

// The parameter is the signal to send, so each test runs once with SIGINT and once with SIGTERM.
class SweepSignals : public SweepSafety, public ::testing::WithParamInterface<int> {};

TEST_P(SweepSignals, EndAWaitOnAFifoKeepingFinishedRows) {
  // Case "a" waits on a FIFO with no writer; case "b" finishes meanwhile.
  fs::create_directories(dir.path() / "cases" / "a");
  fs::create_directories(dir.path() / "cases" / "b");
  ASSERT_EQ(mkfifo((dir.path() / "cases" / "a" / "datap1.txt").c_str(), 0644), 0);
  fs::copy_file(example_data(), dir.path() / "cases" / "b" / "datap1.txt");
  // The simulator run alone on the same data gives the response file that the sweep should keep
  // for b. Matching its full content shows below that b's file is completely written.
  const std::string expected_b = [&] {
    TempFolder one;
    fs::copy_file(example_data(), one.path() / "datap1.txt");
    run({simulator_path().string()}, one.path());
    return read_file(one.path() / "resp1.txt");
  }();

  Launch launch;
  launch.args = {sweep_path().string(), "-q", "-j2", "--keep", "kept", "--cases", "cases"};
  launch.dir = dir.path();
  TempFolder capture;
  Child child = start(launch, capture.path());
  // Case b's worker has handed in its row and left; a's waits to open.
  ASSERT_TRUE(wait_until([&] {
    // The two threads are the main one and the worker blocked on a. A third would mean that b's
    // worker is still there and its row perhaps not handed in, and a signal sent then could lose
    // the row.
    return read_file(dir.path() / "kept" / "b" / "resp1.txt") == expected_b &&
           threads_of(child.pid) == 2 + kSanitizerThreads && a_thread_waits_to_open(child.pid);
  }));
  kill(child.pid, GetParam());
  const Ended ended = finish(child);
  EXPECT_EQ(ended.status, 130) << ended.err;
  const std::vector<std::string> rows = lines_of(file("sweep.csv"));
  // The header and b's row. It keeps index 1 although a, at index 0, never finished.
  ASSERT_EQ(rows.size(), 2u) << file("sweep.csv");
  EXPECT_EQ(rows[1].substr(0, 9), "1,b,norma");

  // A resume CSV or a base file that is a FIFO.
  ASSERT_EQ(mkfifo((dir.path() / "fifo.csv").c_str(), 0644), 0);
  // Must be refused at once: opening a FIFO that nobody writes to would block before any message.
  const Ended refused = sweep({"-q", "--resume", "-o", "fifo.csv", "datap1.txt", "s.txt"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("fifo.csv: not a regular file"), std::string::npos) << refused.err;
  ASSERT_EQ(mkfifo((dir.path() / "base.fifo").c_str(), 0644), 0);
  launch.args = {sweep_path().string(), "-q", "-o", "g.csv", "base.fifo", "s.txt"};
  Child waiting = start(launch, capture.path());
  // Waits until the child is the sweep itself and asleep. A signal sent before the exec would
  // reach the test's own copy and prove nothing about the program.
  ASSERT_TRUE(wait_until([&] { return waits_in(waiting.pid, sweep_path()); }));
  kill(waiting.pid, GetParam());
  EXPECT_EQ(finish(waiting).status, 130);
}

TEST_P(SweepSignals, EndAWaitOnAFifoInSteadyStatesKeepingFinishedRows) {
  // Case "a" finishes; case "b" then waits on a FIFO with no writer.
  fs::create_directories(dir.path() / "cases" / "a");
  fs::create_directories(dir.path() / "cases" / "b");
  fs::copy_file(example_data(), dir.path() / "cases" / "a" / "datap1.txt");
  ASSERT_EQ(mkfifo((dir.path() / "cases" / "b" / "datap1.txt").c_str(), 0644), 0);

  Launch launch;
  // A single worker takes the cases in order, so a is done before b blocks.
  launch.args = {sweep_path().string(), "-q", "-j1", "--steady", "--cases", "cases"};
  launch.dir = dir.path();
  TempFolder capture;
  Child child = start(launch, capture.path());
  ASSERT_TRUE(wait_until([&] {
    // The row must be in the file while the sweep is still running, not only once it ends.
    return lines_of(file("sweep.csv")).size() == 2 && a_thread_waits_to_open(child.pid);
  }));
  kill(child.pid, GetParam());
  const Ended ended = finish(child);
  // The program has to end by itself with status 130 and not be killed by the signal, or it could
  // not print its summary.
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.status, 130) << ended.err;
  EXPECT_NE(ended.err.find("interrupted; 1 of 2 variants are in sweep.csv"), std::string::npos)
      << ended.err;
  const std::vector<std::string> rows = lines_of(file("sweep.csv"));
  ASSERT_EQ(rows.size(), 2u) << file("sweep.csv");
  EXPECT_EQ(rows[1].substr(0, 4), "0,a,");
}

INSTANTIATE_TEST_SUITE_P(Signals, SweepSignals, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           // Gives the two instances readable names in place of a number.
                           return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

// --- case folders -----------------------------------------------------------

TEST_F(SweepSafety, CaseDataIsReadNoFurtherThanTheSimulatorReads) {
  // A gigabyte after the trailer line, in a sparse file.
  fs::create_directories(dir.path() / "cases" / "big");
  fs::create_directories(dir.path() / "cases" / "small");
  fs::copy_file(example_data(), dir.path() / "cases" / "small" / "datap1.txt");
  const fs::path big = dir.path() / "cases" / "big" / "datap1.txt";
  fs::copy_file(example_data(), big);
  // Extends the copy to 1 GiB with zero bytes that take up almost no disk space.
  fs::resize_file(big, std::uintmax_t{1} << 30);
  const Ended done = sweep({"-q", "--cases", "cases"});
  ASSERT_EQ(done.status, 0) << done.err;
  const std::vector<std::string> rows = lines_of(file("sweep.csv"));
  ASSERT_EQ(rows.size(), 3u);
  // Index and case name differ between the two rows, so they are compared from the end state on.
  // Equal text shows that the zero bytes changed nothing.
  EXPECT_EQ(rows[1].substr(rows[1].find(",normal")), rows[2].substr(rows[2].find(",normal")));
  // The limit is 256 MB in kilobytes, a quarter of the file, so reading it whole into memory would
  // fail.
  EXPECT_LT(done.max_rss_kb, 256 * 1024);
}

TEST_F(SweepSafety, CaseFoldersAreNeverLeftOutSilently) {
  const fs::path cases = dir.path() / "cases";
  for (const char* name : {"dangling", "locked", "line\nbreak", "plain"})
    fs::create_directories(cases / name);
  fs::create_symlink("nowhere.txt", cases / "dangling" / "datap1.txt");
  fs::copy_file(example_data(), cases / "locked" / "datap1.txt");
  fs::copy_file(example_data(), cases / "line\nbreak" / "datap1.txt");
  fs::copy_file(example_data(), cases / "plain" / "datap1.txt");
  // Without the execute bit the folder's names can be listed but nothing inside can be opened, so
  // its data file exists and is out of reach.
  fs::permissions(cases / "locked", fs::perms::owner_read | fs::perms::owner_write);

  // As root every folder can be searched: the sweep then runs as nobody,
  // from copies of the programs that nobody may start wherever the build
  // lies (a checkout under /root is closed to others).
  const bool as_nobody = geteuid() == 0;
  TempFolder programs;
  fs::path sweep_program = sweep_path();
  fs::path simulator = simulator_path();
  if (as_nobody) {
    // The sweep writes out.csv here, so the folder must be open to the user it switches to.
    fs::permissions(dir.path(), fs::perms::all);
    const fs::perms reachable = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;
    fs::permissions(programs.path(), reachable);
    sweep_program = programs.path() / "cellbalance-sweep";
    simulator = programs.path() / "cellbalance";
    fs::copy_file(sweep_path(), sweep_program);
    fs::copy_file(simulator_path(), simulator);
  }
  // The group goes first, because after setuid() the process no longer has the right to change it.
  // Without root there is nothing to drop and the hook just reports success.
  auto drop = [as_nobody] { return !as_nobody || (setgid(65534) == 0 && setuid(65534) == 0); };
  Launch swept;
  swept.args = {sweep_program.string(), "-q", "--cases", "cases", "-o", "out.csv"};
  swept.dir = dir.path();
  swept.before_exec = drop;
  const Ended done = run(swept);
  ASSERT_EQ(done.status, 0) << done.err;
  // The line break in the name is shown as \x0A, which keeps the warning on one line.
  EXPECT_EQ(done.err,
            "cellbalance-sweep: warning: cases/line\\x0Abreak: left out: its name holds a line "
            "break, which a CSV row cannot carry; rename the folder to run it\n");
  const std::vector<std::string> rows = lines_of(file("out.csv"));
  ASSERT_EQ(rows.size(), 4u) << file("out.csv");
  // The codes the simulator gives for these data files.
  auto simulator_code = [&](const char* name) {
    Launch launch;
    launch.args = {simulator.string(), (cases / name / "datap1.txt").string(),
                   (dir.path() / "r.txt").string()};
    launch.before_exec = drop;
    return std::to_string(run(launch).status);
  };
  // The text up to the first empty field: index, case name, the simulator's code and 0. Cases that
  // fail still get a row.
  EXPECT_EQ(rows[1].substr(0, rows[1].find(",,")),
            "0,dangling," + simulator_code("dangling") + ",0");
  // Locked has index 1 although the folder left out sorts before it, so skipped folders use up no
  // index.
  EXPECT_EQ(rows[2].substr(0, rows[2].find(",,")), "1,locked," + simulator_code("locked") + ",0");
  // Fixes the codes themselves. Otherwise the comparisons above would pass even if both programs
  // gave the same wrong one.
  EXPECT_EQ(simulator_code("dangling"), "2");
  EXPECT_EQ(simulator_code("locked"), "5");
  EXPECT_EQ(rows[3].substr(0, 15), "2,plain,normal,");
}

}  // namespace
