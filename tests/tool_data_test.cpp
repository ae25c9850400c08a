// A data file as the companion programs and the Python package read and
// write it: header lines kept, values to the bit, one message per fault.
#include "run/tool_data.hpp"

#include <gtest/gtest.h>

#include <string>

#include "run/data_file.hpp"

namespace {

using cb::BaseData;

constexpr const char* kExample =
    "Example cell\r\n140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01\r\n"
    "pl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n"
    "0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 500\r\nend of data\r\n";

cb::ModelParams read_params(const std::string& text) {
  cb::DataFile file;
  file.open_text(text);
  cb::ModelParams p{};
  cb::read_data_file(file, p);
  return p;
}

TEST(ToolDataFile, ReadsBackToTheSameDoubles) {
  BaseData base;
  ASSERT_TRUE(cb::read_tool_data_text(kExample, "base", base).ok);
  EXPECT_EQ(base.header1, "Example cell");
  EXPECT_EQ(base.header2, "pl pcl inc ikc ilc inkcc ilkcc kln knn hp");
  EXPECT_EQ(base.trailer, "end of data");

  // Values whose shortest decimal text is long, tiny, huge or negative.
  const double awkward[] = {
      0.1,  1.0 / 3,       2.0 / 3 * 1e-30,      -2.5,       1.7e38,   3e-39,
      1e-5, 123456789.123, 0.021544346900318843, 5e-324 * 0, -1.0 / 7, 6.02214076e23};
  cb::ModelParams p = base.params;
  for (int field = 0; field < cb::kHpField; ++field)
    cb::set_field_value(p, field, awkward[field % std::size(awkward)]);
  p.hp = -32768;
  const std::string text = cb::data_file_text(base, p);
  const cb::ModelParams back = read_params(text);
  for (int field = 0; field < cb::kFieldCount; ++field)
    EXPECT_EQ(cb::field_value(back, field), cb::field_value(p, field))
        << cb::kFieldNames[field].name << " in\n"
        << text;

  BaseData again;
  ASSERT_TRUE(cb::read_tool_data_text(text, "variant", again).ok);
  EXPECT_EQ(again.header1, base.header1);
  EXPECT_EQ(again.header2, base.header2);
}

TEST(ToolDataFile, BaseHeadersFollowTheReadersLineSkips) {
  // Block 1 over three lines with a comment after its last value, and a
  // missing trailer: header 2 is the line after the 15th value.
  const std::string text =
      "h1\r\n140 5 110 2 48\r\n1 15 140 0.5 55\r\n0.01 0.02 1.5 0.001 0.01 comment\r\n"
      "h2\r\n0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 500";
  BaseData base;
  ASSERT_TRUE(cb::read_tool_data_text(text, "base", base).ok);
  EXPECT_EQ(base.header2, "h2");
  EXPECT_EQ(base.trailer, "");
  EXPECT_EQ(base.params.pk, 0.01);
  EXPECT_EQ(base.params.hp, 500);
  const cb::ModelParams back = read_params(cb::data_file_text(base, base.params));
  for (int field = 0; field < cb::kFieldCount; ++field)
    EXPECT_EQ(cb::field_value(back, field), cb::field_value(base.params, field));
}

TEST(ToolDataFile, BaseWithAFaultIsRefusedNamingThePlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"h\r\n140 5 x\r\n",
       "base.txt line 2, value 3 (cl0): \"x\" is not a number (the simulator would stop on it "
       "with fault 106)"},
      {"h\r\n140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01\r\nh\r\n"
       "0.001 0.002 0 0 0 0 0 0 0 10.5\r\n",
       "base.txt line 4, value 25 (hp): \"10.5\" is not a whole number (hp takes no point or "
       "exponent) (the simulator would stop on it with fault 106)"},
  };
  for (const auto& [text, message] : cases) {
    BaseData base;
    const cb::DataRead read = cb::read_tool_data_text(text, "base.txt", base);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, message);
  }
}

// A file that cannot be opened gets the message every program gives, with
// the simulator's code as its console shows it.
TEST(ToolDataFile, MissingFileNamesTheSimulatorsFaultCode) {
  BaseData base;
  const cb::DataRead read = cb::read_tool_data_file("no-such-file.txt", base);
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.code, 2);
  EXPECT_EQ(read.error,
            "no-such-file.txt: no such file (the simulator would stop on it with fault 002)");
}

// The bytes handed over are what the reader takes and nothing after it (a
// sweep's fingerprint hashes them), and a file that ends early is read with
// a warning.
TEST(ToolDataFile, HandsOverTheBytesTheReaderTakes) {
  BaseData base;
  const std::string whole = std::string(kExample);
  auto consumed = [&](const std::string& text) {
    std::string bytes;
    const cb::DataRead read = cb::read_tool_data_text(
        text, "b", base, [&bytes](std::string_view piece) { bytes += piece; });
    EXPECT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.warning, "");
    return bytes;
  };
  EXPECT_EQ(consumed(whole), whole);
  EXPECT_EQ(consumed(whole + "notes after the trailer\r\n"), whole);
  EXPECT_EQ(consumed("X" + whole), "X" + whole);

  const auto short_file = cb::read_tool_data_text(
      "h\r\n140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01 "
      "0.001 0.002 0 0 0 0 0 0 0 10\r\n",
      "b", base);
  EXPECT_TRUE(short_file.ok);
  EXPECT_EQ(
      short_file.warning.rfind("warning: b: the file ends early: values 16 to 25 (pl to hp)", 0),
      0u)
      << short_file.warning;
}
}  // namespace
