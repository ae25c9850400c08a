// The companion programs' files: a result meant for a closed standard output
// is an error; no output replaces one of the program's inputs, under any
// name; a failed write (a full disk, a file-size limit) leaves the earlier
// file whole and is reported; inputs that never end are bounded, and inputs
// that wait (a FIFO) give way to Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace cbtest;
using namespace std::chrono_literals;

const std::string kExperiment = CELLBALANCE_EXPERIMENT_BIN;
const std::string kFit = CELLBALANCE_FIT_BIN;
const std::string kSteady = CELLBALANCE_STEADY_BIN;

// Two stages of 2 and 4; the second sets beta to 0.
constexpr const char* kProtocol =
    "base = \"datap1.txt\"\nsample = 0.5\n"
    "[[stage]]\nname = \"control\"\nduration = 2\n"
    "[[stage]]\nname = \"ouabain\"\nduration = 4\nset = { beta = 0 }\n";
// A fit of this file depends on three files: itself, p.toml, and datap1.txt, which is its own base
// and that of p.toml.
constexpr const char* kFitFile =
    "base = \"datap1.txt\"\nfit = { beta = [0.001, 1] }\n"
    "[[data]]\ncondition = \"steady\"\nna = [21, 1]\n"
    "[[data]]\nprotocol = \"p.toml\"\ntimes = [1, 4]\nna = [[21, 1], [24, 1]]\n";
// Known bytes for a file that a failing command is told to replace, so that any change shows in a
// snapshot.
constexpr const char* kEarlier = "an earlier file\n";

// Every file in a folder and its bytes (symlinks by their target).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Comparing two of these maps catches changed bytes as well as files that were added or removed.
  // A link is recorded by its target, so writing through it shows on the target's entry, and
  // replacing it by a regular file shows on its own.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    files[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                     : read_file(entry.path());
  }
  return files;
}

// Each test gets its own folder holding a data file, a protocol, a fit file and a sweep
// description. The programs run inside it, so the tests can name files by short relative paths,
// which the expected messages repeat.
class ProgramFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(example_data(), dir.path() / "datap1.txt");
    write_file(dir.path() / "p.toml", kProtocol);
    write_file(dir.path() / "fit.toml", kFitFile);
    write_file(dir.path() / "s.txt", "beta list 0.01 0.02\nhp 1\n");
  }
  Ended program(const std::vector<std::string>& args, std::function<bool()> before_exec = {},
                std::optional<fs::path> input = std::nullopt) {
    Launch launch;
    launch.args = args;
    launch.dir = dir.path();
    launch.before_exec = std::move(before_exec);
    launch.input = std::move(input);
    return run(launch);
  }
  // A course of the protocol, as a figure's input.
  void write_course(const std::string& name) {
    // ASSERT_ macros need a function returning void, and a failure here leaves this helper, not
    // the test that called it.
    ASSERT_EQ(program({kExperiment, "p.toml", "-o", name}).status, 0);
  }
  std::string file(const std::string& name) { return read_file(dir.path() / name); }

  TempFolder dir;
};

// With descriptor 1 free, the next file a program opens can be given that number, and text meant
// for standard output would then land in that file. The result tells whether the close worked.
bool close_standard_output() {
  return close(1) == 0;
}

// /dev/full opens normally but fails writes with ENOSPC, so the trouble shows only once buffered
// output is flushed. dup2 returns the descriptor it set, hence the comparison with 1.
bool standard_output_on_full_disk() {
  const int full = open("/dev/full", O_WRONLY);
  return full >= 0 && dup2(full, 1) == 1;
}

TEST_F(ProgramFiles, AResultForStandardOutputThatCannotBeWrittenIsAnError) {
  const std::vector<std::vector<std::string>> commands = {
      {kExperiment, "p.toml"},
      {kFit, "fit.toml", "--starts", "2", "-q"},
      {kFit, "fit.toml", "--starts", "2", "-q", "--json"},
      {kSteady, "datap1.txt"},
      {kSteady, "--json", "datap1.txt"},
  };
  for (const auto& command : commands) {
    // The last argument tells the plain and --json forms of one program apart.
    SCOPED_TRACE(command[0] + " " + command[1] + " " + command.back());
    const Ended closed = program(command, close_standard_output);
    // Status 1 marks a result that could not be written; refused inputs and clashing names end
    // with 2 in the tests below.
    EXPECT_EQ(closed.status, 1);
    EXPECT_NE(closed.err.find(": standard output is closed"), std::string::npos) << closed.err;
    const Ended full = program(command, standard_output_on_full_disk);
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find(": standard output: No space left on device"), std::string::npos)
        << full.err;
  }
}

TEST_F(ProgramFiles, NoOutputReplacesAnInputUnderAnyName) {
  // The course must exist before the snapshot, since the plot cases read it both by name and as
  // standard input.
  write_course("c.csv");
  // A hard link has another name but the same inode, so comparing path text would miss it; the
  // symbolic link tests the same from the input's side.
  fs::create_hard_link(dir.path() / "p.toml", dir.path() / "hard.toml");
  fs::create_symlink("p.toml", dir.path() / "link.toml");
  // `input` is the file given as standard input, if any, and `says` is the message up to its
  // closing advice.
  struct Clash {
    std::vector<std::string> args;
    std::optional<fs::path> input;
    const char* says;
  };
  const std::string fit_args[] = {kFit, "fit.toml", "--starts", "2", "-q"};
  // The cases go from equal names to the same file under other spellings. The new.txt pair names
  // two outputs that do not exist yet, so there is no file on disk to compare. In the last case
  // the clash is with a derived name: output s has the fingerprint s.sweep, which is also the
  // description being read.
  const Clash clashes[] = {
      {{kExperiment, "p.toml", "-o", "p.toml"},
       {},
       "the output p.toml is also the protocol p.toml"},
      {{kExperiment, "p.toml", "-o", "datap1.txt"},
       {},
       "the output datap1.txt is also its base file datap1.txt"},
      {{kExperiment, "p.toml", "-o", "hard.toml"},
       {},
       "the output hard.toml is also the protocol p.toml"},
      {{kExperiment, "link.toml", "-o", "./p.toml"},
       {},
       "the output ./p.toml is also the protocol link.toml"},
      {{fit_args[0], fit_args[1], "-o", "fit.toml"},
       {},
       "the output fit.toml is also the fit file fit.toml"},
      {{fit_args[0], fit_args[1], "--write-data", "datap1.txt"},
       {},
       "the --write-data file datap1.txt is also its base file datap1.txt"},
      {{fit_args[0], fit_args[1], "--write-data", "./p.toml"},
       {},
       "the --write-data file ./p.toml is also the protocol p.toml"},
      {{fit_args[0], fit_args[1], "-o", "new.txt", "--write-data", "./new.txt"},
       {},
       "the output new.txt is also the --write-data file ./new.txt"},
      {{plot_path().string(), "c.csv", "-o", "c.csv"},
       {},
       "the output c.csv is also the input c.csv"},
      {{plot_path().string(), "-", "-o", "c.csv"},
       dir.path() / "c.csv",
       "the output c.csv is also the input /dev/stdin"},
      {{sweep_path().string(), "-q", "-o", "datap1.txt", "datap1.txt", "s.txt"},
       {},
       "the output datap1.txt is also the base data file datap1.txt"},
      {{sweep_path().string(), "-q", "-o", "s", "datap1.txt", "s.sweep"},
       {},
       "the fingerprint s.sweep is also the sweep description s.sweep"},
  };
  fs::copy_file(dir.path() / "s.txt", dir.path() / "s.sweep");
  // Taken after the links and s.sweep are in place. One snapshot serves all the cases because each
  // must leave the folder exactly as it was, without even a new output.
  const auto before = snapshot(dir.path());
  for (const Clash& clash : clashes) {
    SCOPED_TRACE(clash.says);
    const Ended ended = program(clash.args, {}, clash.input);
    EXPECT_EQ(ended.status, 2);
    EXPECT_NE(ended.err.find(std::string(clash.says) + "; name another file"), std::string::npos)
        << ended.err;
    // The refusal is the only line, with no progress or usage text around it.
    EXPECT_EQ(lines_of(ended.err).size(), 1u) << ended.err;
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// Under a file-size limit, with SIGXFSZ as the system leaves it (it would
// end the program): the write fails, the program says why, and the file it
// was to replace is as it was, with no temporary file left beside it.
TEST_F(ProgramFiles, AWriteOverAFileSizeLimitIsReportedAndLeavesTheEarlierFile) {
  write_course("c.csv");
  write_file(dir.path() / "out", kEarlier);
  // In bytes. Each command's output must be longer than this, or the write would succeed and the
  // status would be 0.
  constexpr rlim_t kRoom = 1024;
  const auto limited = [] {
    const rlimit bound{kRoom, kRoom};
    // An ignored signal stays ignored across exec, so an inherited setting could hide a program
    // that does not deal with SIGXFSZ itself. The reset rules that out.
    return signal(SIGXFSZ, SIG_DFL) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &bound) == 0;
  };
  const std::vector<std::vector<std::string>> commands = {
      {kExperiment, "p.toml", "-o", "out"},
      {kFit, "fit.toml", "--starts", "2", "-q", "-o", "out"},
      {kFit, "fit.toml", "--starts", "2", "-q", "--json", "-o", "out"},
      {plot_path().string(), "c.csv", "-o", "out"},
  };
  const auto before = snapshot(dir.path());
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command.back());
    const Ended ended = program(command, limited);
    // A signal of 0 shows that the program survived SIGXFSZ and went on to report the failed write
    // as an error.
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("out: File too large; the earlier file is unchanged"),
              std::string::npos)
        << ended.err;
    EXPECT_EQ(snapshot(dir.path()), before);
  }

  // The sweep's CSV keeps the rows that fit, as its --resume expects.
  const Ended sweep =
      program({sweep_path().string(), "-q", "-o", "g.csv", "datap1.txt", "s.txt"}, [] {
        // Room for the fingerprint and one row.
        const rlimit bound{400, 400};
        return setrlimit(RLIMIT_FSIZE, &bound) == 0;
      });
  EXPECT_EQ(sweep.signal, 0);
  EXPECT_EQ(sweep.status, 1);
  // The whole error text is compared. Unlike the messages above, it does not say that an earlier
  // file is unchanged, because the rows already written stay in g.csv.
  EXPECT_EQ(sweep.err, "cellbalance-sweep: g.csv: File too large\n");
}

TEST_F(ProgramFiles, EndlessInputsAreRefusedAtTheirLimit) {
  // /dev/zero yields NUL bytes without end. It is tried both as the file named on the command line
  // and as the base file inside a small, valid one.
  write_file(dir.path() / "zero_base.toml", "base = \"/dev/zero\"\n[[stage]]\nduration = 1\n");
  write_file(dir.path() / "zero_fit.toml",
             "base = \"/dev/zero\"\nfit = { beta = [0.001, 1] }\n"
             "[[data]]\ncondition = \"steady\"\nna = [21, 1]\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{kExperiment, "/dev/zero"}, "/dev/zero: is over 64 MB, too large for a protocol"},
      {{kFit, "/dev/zero"}, "/dev/zero: is over 64 MB, too large for a fit file"},
      {{kExperiment, "zero_base.toml"},
       "zero_base.toml: base file: /dev/zero: is over 64 MB before its 25 values end"},
      {{kFit, "zero_fit.toml"},
       "zero_fit.toml:1: base file: /dev/zero: is over 64 MB before its 25 values end"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(args.back());
    const Ended ended = program(args);
    EXPECT_EQ(ended.status, 2);
    EXPECT_NE(ended.err.find(says), std::string::npos) << ended.err;
    // 512 MB is eight times the 64 MB limit: room for buffers that grow by copying, yet low enough
    // to catch a program that goes on reading.
    EXPECT_LT(ended.max_rss_kb, 512 * 1024);
  }
}

// Whether `pid` is `program` itself (not the test's copy before exec),
// asleep in an open (of a FIFO with no writer).
bool waits_to_open(pid_t pid, const std::string& program) {
  // cmdline holds the arguments separated by NULs, so it begins with the program's path once exec
  // has happened.
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const std::string command = read_file(proc / "cmdline");
  const std::string stat = read_file(proc / "stat");
  // stat reads like "123 (name) S ...", and the name may itself contain a parenthesis, so the last
  // one is sought and the state letter is two places on. If stat could not be read, npos + 2 wraps
  // to 1, which is not below the size of 0, and the answer is false.
  const std::size_t state = stat.rfind(')') + 2;
  const std::string call = read_file(proc / "syscall");
  // The syscall file begins with the call's number. The added space keeps a number such as 25 from
  // matching 257.
  return command.starts_with(program) && state < stat.size() && stat[state] == 'S' &&
         call.starts_with(std::to_string(SYS_openat) + " ");
}

TEST_F(ProgramFiles, AnInputThatWaitsGivesWayToAnInterrupt) {
  // Opening a FIFO for reading blocks until a writer opens it, and here none ever does.
  ASSERT_EQ(mkfifo((dir.path() / "fifo.toml").c_str(), 0644), 0);
  for (const std::string& program : {kExperiment, kFit}) {
    SCOPED_TRACE(program);
    Launch launch;
    launch.args = {program, "fifo.toml"};
    launch.dir = dir.path();
    // Declared before the child, so it is destroyed after it; each program gets its own.
    TempFolder capture;
    Child child = start(launch, capture.path());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A signal sent too early would reach the test's copy or a program still starting, and would
    // not test the blocked open. Polling waits for that exact state, with the deadline to stop a
    // program that never gets there.
    while (!waits_to_open(child.pid, program)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program never waited";
      std::this_thread::sleep_for(1ms);
    }
    kill(child.pid, SIGINT);
    const Ended ended = finish(child);
    EXPECT_EQ(ended.signal, 0);
    // 130 is 128 plus SIGINT's number 2. With a signal of 0, it means the program caught the
    // interrupt and exited by itself.
    EXPECT_EQ(ended.status, 130);
    EXPECT_NE(ended.err.find(": interrupted"), std::string::npos) << ended.err;
  }
}

// A fit's JSON grows with its starts and courses; a padded one of over 1 MB
// is drawn as the same figure.
TEST_F(ProgramFiles, AFitsJsonOverOneMegabyteIsDrawn) {
  ASSERT_EQ(program({kFit, "fit.toml", "--starts", "2", "-q", "--json", "-o", "fit.json"}).status,
            0);
  ASSERT_EQ(program({plot_path().string(), "fit.json", "-o", "small.svg"}).status, 0);
  // 3 << 20 is 3,145,728 spaces. Whitespace after a JSON value does not change it, so only the
  // size differs.
  write_file(dir.path() / "big.json", file("fit.json") + std::string(std::size_t{3} << 20, ' '));
  const Ended big = program({plot_path().string(), "big.json", "-o", "big.svg"});
  ASSERT_EQ(big.status, 0) << big.err;
  // The figures are compared byte for byte, so a figure must not carry the name of its input or
  // output.
  EXPECT_EQ(file("big.svg"), file("small.svg"));
}

}  // namespace
