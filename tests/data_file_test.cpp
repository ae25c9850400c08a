// The data file reader: token syntax, line ends, sticky faults, early ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "run/data_file.hpp"
#include "tests/support/test_support.hpp"

namespace {

// Checks how data text becomes model parameters, from single tokens up to whole files. The token
// tests call the parsers directly with tables in which an empty optional means the token is
// refused. The layout tests pass text through read_text, which opens it in memory, reads the two
// headers and blocks, and hands back both the parameters and the fault code. The last tests use
// real paths: opens that must fail, and a FIFO on which a second thread waits until a stop request
// ends its read.
struct RealCase {
  const char* token;
  std::optional<double> value;  // nothing: a bad number
};

TEST(RealToken, Syntax) {
  const RealCase cases[] = {
      {"5", 5.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-.5", -0.5},
      {"+1.25", 1.25},
      {"2.5E+3", 2500.0},
      {"2.5e-3", 0.0025},
      {".", 0.0},
      {"-.", 0.0},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"e5", std::nullopt},
      {"E5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1,5", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"12abc", std::nullopt},
      {"1e63", std::nullopt},  // a valid exponent, a value beyond the largest real
      {"1e-63", 0.0},          // a valid exponent, a value below the smallest real
      {"0.00000000000000000000000001e63", 1e37},
      {"100000000000000000000000000e-63", 1e-37},
      {"1e64", std::nullopt},  // exponent out of bounds
      {"1E64", std::nullopt},
      {"1e-64", std::nullopt},
      {"0.01e64", std::nullopt},
      {"1e40", std::nullopt},  // beyond the largest real
      {"1.7e38", 1.7e38},
      {"1.71e38", std::nullopt},
      {"1e-45", 0.0},  // below the smallest real: zero, no fault
      {"-1e-45", 0.0},
      {"-0", 0.0},
      {"1e-0000000000000000063", 0.0},
      {"00012.5000", 12.5},
  };
  for (const auto& c : cases) {
    const auto value = cb::parse_real_token(c.token);
    // A mismatch here ends the test, because the lines below dereference both optionals and one of
    // them would be empty.
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.token;
    if (value) {
      EXPECT_EQ(value->value(), *c.value) << c.token;
      // -0.0 compares equal to 0.0, so the comparison above cannot tell them apart. The sign bit
      // is checked separately for rows such as "-0", "-." and "-1e-45".
      if (*c.value == 0.0) {
        EXPECT_FALSE(std::signbit(value->value())) << c.token;
      }
    }
  }
}

// Exact comparison is meant: a token must give the same double as the compiler's own literal, and
// digits far beyond the precision of a double must neither shift the result nor cause a fault.
TEST(RealToken, NearestDouble) {
  EXPECT_EQ(cb::parse_real_token("0.1")->value(), 0.1);
  EXPECT_EQ(cb::parse_real_token("140.0000000000000000000000000000000000001")->value(), 140.0);
  EXPECT_EQ(cb::parse_real_token("3.0000000000000000000000000000000000000000000000000000000000001")
                ->value(),
            3.0);
}

struct IntegerCase {
  const char* token;
  std::optional<std::int32_t> value;
};

TEST(IntegerToken, Syntax) {
  // Hex digits fill a 32-bit pattern and a minus is applied afterwards: $FFFFFFFF is -1, so
  // -$FFFFFFFF is 1, while $100000000 needs a 33rd bit and is refused. The lowest value is written
  // -2147483647 - 1 because 2147483648 does not fit an int.
  const IntegerCase cases[] = {
      {"10", 10},
      {"+10", 10},
      {"-3", -3},
      {"$A", 10},
      {"$a", 10},
      {"$FFFFFFFF", -1},
      {"-$FFFFFFFF", 1},
      {"$7FFFFFFF", 2147483647},
      {"$100000000", std::nullopt},
      {"$", std::nullopt},
      {"$G", std::nullopt},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"10.0", std::nullopt},
      {"1e3", std::nullopt},
      {"-", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = cb::parse_integer_token(c.token);
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.token;
    if (value) {
      EXPECT_EQ(*value, *c.value) << c.token;
    }
  }
}

// Reads a whole data text; the fault code (0 when none) goes to `fault`.
cb::ModelParams read_text(const std::string& text, int& fault) {
  cb::DataFile file;
  file.open_text(text);
  // Starts zeroed, so a parameter the reader never reaches compares as 0. After a fault the values
  // read so far are still returned.
  cb::ModelParams params{};
  fault = 0;
  try {
    cb::read_data_file(file, params);
  } catch (const cb::RunFault& f) {
    fault = f.code;
  }
  return params;
}

// Each value equals its position in the file, so one skipped or repeated value shows up as a shift
// in every later one. Neither block has a line end; callers add it.
const char* const kBlock1 = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15";
const char* const kBlock2 = "16 17 18 19 20 21 22 23 24 25";

std::string data_text(const std::string& end) {
  return std::string("header one") + end + kBlock1 + end + "header two" + end + kBlock2 + end +
         "trailer" + end;
}

void expect_in_order(const cb::ModelParams& p) {
  // Listed in file order: the first block runs from na0 to pk (1 to 15), the second from pl to knn
  // (16 to 24). The last value, hp, is an integer and is compared on its own.
  const cb::Real values[] = {p.na0,     p.k0,     p.cl0,    p.l0,      p.B0,    p.kv,
                             p.na_init, p.k_init, p.l_init, p.cl_init, p.alpha, p.beta,
                             p.gamma,   p.pna,    p.pk,     p.pl,      p.pcl,   p.inc,
                             p.ikc,     p.ilc,    p.inkcc,  p.ilkcc,   p.kln,   p.knn};
  for (int i = 0; i < 24; ++i)
    EXPECT_EQ(values[i].value(), i + 1.0) << "value " << i + 1;
  EXPECT_EQ(p.hp, 25);
}

TEST(DataFile, EveryLineEndReadsTheSame) {
  for (const char* end : {"\r\n", "\n", "\r"}) {
    int fault = 0;
    expect_in_order(read_text(data_text(end), fault));
    EXPECT_EQ(fault, 0);
  }
}

TEST(DataFile, ValuesMaySpreadOverLines) {
  int fault = 0;
  const auto p = read_text(
      "h1\r\n1 2 3 4 5\r\n  6 7\t8 9 10\r\n11 12 13 14 15\r\nh2\r\n16 17 18\r\n19 20 21 22 23 24 "
      "25 and a comment\r\n",
      fault);
  EXPECT_EQ(fault, 0);
  expect_in_order(p);
}

TEST(DataFile, SixteenthValueIsSkippedWithItsLine) {
  int fault = 0;
  const auto p =
      read_text(std::string("h1\r\n") + kBlock1 + " 99\r\nh2\r\n" + kBlock2 + "\r\n", fault);
  EXPECT_EQ(fault, 0);
  expect_in_order(p);
}

TEST(DataFile, FourteenValuesTakeTheFifteenthFromHeaderTwo) {
  int fault = 0;
  // The first block needs fifteen values, so the reader goes on into the next line and takes 15
  // from "15 header" as pk.
  auto p = read_text("h1\r\n1 2 3 4 5 6 7 8 9 10 11 12 13 14\r\n15 header\r\n16 17\r\n", fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(p.pk.value(), 15.0);
  // The header-2 skip then took "16 17" as the header line itself.
  EXPECT_EQ(p.pl.value(), 0.0);
  // Here the search for the fifteenth value meets the word "header", which is no number.
  read_text("h1\r\n1 2 3 4 5 6 7 8 9 10 11 12 13 14\r\nheader two\r\n", fault);
  EXPECT_EQ(fault, cb::kBadNumber);
}

TEST(DataFile, BadNumberIsStickyUntilTheCheck) {
  int fault = 0;
  const auto p = read_text("h1\r\n1 2 x 4 5 6 7 8 9 10 11 12 13 14 15\r\nh2\r\n", fault);
  EXPECT_EQ(fault, cb::kBadNumber);
  EXPECT_EQ(p.k0.value(), 2.0);
  EXPECT_EQ(p.l0.value(), 0.0);  // not read after the bad one
}

TEST(DataFile, EarlyEndReadsZeros) {
  int fault = 0;
  auto p = read_text(std::string("h1\r\n") + kBlock1 + "\r\n", fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(p.pk.value(), 15.0);
  EXPECT_EQ(p.pl.value(), 0.0);
  EXPECT_EQ(p.hp, 0);
  p = read_text("", fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(p.na0.value(), 0.0);
}

TEST(DataFile, CtrlZEndsTheData) {
  int fault = 0;
  const auto p = read_text(
      std::string("h1\r\n1 2 3\x1a 4 5 6 7 8 9 10 11 12 13 14 15\r\nh2\r\n") + kBlock2, fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(p.cl0.value(), 3.0);
  EXPECT_EQ(p.l0.value(), 0.0);
  EXPECT_EQ(p.hp, 0);
}

TEST(DataFile, LongHeaderIsSkippedWhole) {
  int fault = 0;
  const auto p =
      read_text(std::string(300, 'h') + " 7 8\r\n" + kBlock1 + "\r\nh2\r\n" + kBlock2, fault);
  EXPECT_EQ(fault, 0);
  expect_in_order(p);
}

TEST(DataFile, LongTokenIsReadAsTwoValues) {
  int fault = 0;
  // The token is 70 characters long: "1." and 62 zeros make 64, and the six twos are left over.
  // The first 64 read as 1.0, the rest as 222222, and the 3 moves to third place.
  const std::string seventy = "1." + std::string(62, '0') + "222222";
  const auto p = read_text("h1\r\n" + seventy + " 3\r\n", fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(p.na0.value(), 1.0);
  EXPECT_EQ(p.k0.value(), 222222.0);
  EXPECT_EQ(p.cl0.value(), 3.0);
}

TEST(DataFile, HpKeepsTheLowSixteenBits) {
  struct {
    const char* token;
    // The value wraps to a signed 16-bit number without a fault: 65537 - 65536 = 1, and 65535 -
    // 65536 = -1.
    int hp;
  } cases[] = {{"65537", 1}, {"32768", -32768}, {"65535", -1}, {"$A", 10}, {"-5", -5}};
  for (const auto& c : cases) {
    int fault = 0;
    const auto p = read_text(std::string("h1\r\n") + kBlock1 +
                                 "\r\nh2\r\n16 17 18 19 20 21 22 23 24 " + c.token + "\r\n",
                             fault);
    EXPECT_EQ(fault, 0) << c.token;
    EXPECT_EQ(p.hp, c.hp) << c.token;
  }
}

TEST(DataFile, MissingFileAndDirectoryFaultAtOpen) {
  cb::DataFile missing;
  // A failed open does not throw here; the fault stays pending until it is asked for.
  missing.open("/nonexistent-dir-for-cellbalance/datap1.txt");
  EXPECT_EQ(missing.pending_fault(), cb::kFileNotFound);
  cb::DataFile no_such;
  no_such.open("no-such-datap1.txt");
  EXPECT_EQ(no_such.pending_fault(), cb::kFileNotFound);
  cb::DataFile directory;
  directory.open("/");
  EXPECT_EQ(directory.pending_fault(), cb::kAccessDenied);
}

// Whether thread `tid` of this process sleeps in a system call.
bool asleep_in_a_call(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat_file(task + "/stat"), call_file(task + "/syscall");
  std::stringstream stat, call;
  stat << stat_file.rdbuf();
  call << call_file.rdbuf();
  const std::string s = stat.str(), c = call.str();
  // The thread name in parentheses may itself hold blanks or parentheses, so the state letter is
  // found from the last one. If the file could not be read, npos + 2 wraps to 1, which is not
  // below a size of 0.
  const std::size_t state = s.rfind(')') + 2;
  return state < s.size() && s[state] == 'S' && !c.empty() && c.rfind("running", 0) != 0;
}

// A stop requested while the reader waits for input that does not come (a
// FIFO whose writer writes nothing) ends the read, whenever it lands: also
// after the reader last looked for it, with no signal to break the wait.
TEST(DataFileWait, AStopRequestedWhileTheInputWaitsEndsTheRead) {
  cbtest::TempFolder folder;
  const std::string fifo = (folder.path() / "datap1.txt").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  cb::StopSource source;
  std::atomic<pid_t> reader_tid{0};
  // Declared after the source and the thread id, so it is destroyed first; its destructor waits
  // for the task, which uses both by reference.
  std::future<bool> interrupted = std::async(std::launch::async, [&] {
    reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    cb::DataFile file(source.token());
    try {
      file.open(fifo.c_str());
      (void)file.read_text_line(80);
    } catch (const cb::RunInterrupted&) {
      return true;
    }
    return false;
  });
  // Kept open without writing, so the reader gets neither data nor an end of file.
  const int writer = ::open(fifo.c_str(), O_WRONLY);  // once the reader has opened it
  ASSERT_GE(writer, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Only a reader already asleep has passed its last look at the stop flag, which is the moment
  // this test is after.
  while (reader_tid == 0 || !asleep_in_a_call(reader_tid)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader never waited";
    std::this_thread::yield();
  }
  source.request();
  // The wait is bounded because get() alone would hang the test if the stop were missed.
  const bool ended = interrupted.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) {
    ASSERT_EQ(::write(writer, "x\n", 2), 2);  // let the reader go, to fail cleanly
  }
  ::close(writer);
  EXPECT_TRUE(ended) << "the read went on waiting after the stop";
  EXPECT_TRUE(interrupted.get());
}

}  // namespace
