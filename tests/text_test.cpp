// Text for messages and for files that are read back: escaping, quoting and
// the two number texts, with the sign of zero kept by both.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace {

TEST(Quoting, ControlBytesAreShownAsHex) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb\r\tc", "a\\x0Ab\\x0D\\x09c"},
      {"\x1b[2J", "\\x1B[2J"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7F"},
      {"\xc2\xb5m", "\xc2\xb5m"},  // bytes above 0x7F are text (UTF-8), not control
  };
  for (const auto& c : cases)
    EXPECT_EQ(cb::escape_control_bytes(c.text), c.shown);
}

TEST(Quoting, WordsAreQuotedCutAndEscaped) {
  EXPECT_EQ(cb::quoted_word("beta"), "\"beta\"");
  EXPECT_EQ(cb::quoted_word(std::string(41, 'x')), "\"" + std::string(40, 'x') + "\"...");
  EXPECT_EQ(cb::quoted_word(std::string(40, 'x')), "\"" + std::string(40, 'x') + "\"");
  EXPECT_EQ(cb::quoted_word("abcdef", 3), "\"abc\"...");
  // The cut comes before the escape, so an escape is never split.
  EXPECT_EQ(cb::quoted_word("ab\n", 3), "\"ab\\x0A\"");
}

TEST(Quoting, CsvFieldsAreQuotedWhereNeeded) {
  EXPECT_EQ(cb::csv_field("plain case"), "plain case");
  EXPECT_EQ(cb::csv_field(""), "");
  EXPECT_EQ(cb::csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(cb::csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(cb::csv_field("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(cb::csv_field("cr\r"), "\"cr\r\"");
}

TEST(NumberText, SignificantDigitsAsPercentG) {
  const struct {
    double x;
    int digits;
    const char* text;
  } cases[] = {
      {140.0, 6, "140"},
      {0.1, 6, "0.1"},
      {1.0 / 3, 6, "0.333333"},
      {0.000123456789, 6, "0.000123457"},
      {1234567.0, 6, "1.23457e+06"},
      {1e-5, 6, "1e-05"},
      {-5.5, 6, "-5.5"},
      {2.5, 1, "2"},  // the nearest even of the binary value
      {0.0512, 2, "0.051"},
      {1e6, 3, "1e+06"},
      {-0.0, 6, "-0"},
      {std::numeric_limits<double>::infinity(), 6, "inf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cb::significant_text(c.x, c.digits), c.text) << c.x;
}

TEST(NumberText, ShortestTextReadsBackAsTheSameDouble) {
  for (double x : {0.1, 1.0 / 3, -1e-300, 5e-324, 1.7976931348623157e308, 0.0, -0.0, 100.0,
                   0x1.fffffffffep126, 0x1p-128}) {
    const std::string text = cb::shortest_text(x);
    const double back = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(back, x) << text;
    EXPECT_EQ(std::signbit(back), std::signbit(x)) << text;
  }
  EXPECT_EQ(cb::shortest_text(0.005), "0.005");
  EXPECT_EQ(cb::shortest_text(0.1), "0.1");
  EXPECT_EQ(cb::shortest_text(140.0), "140");
  EXPECT_EQ(cb::shortest_text(1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(cb::shortest_text(-0.0), "-0");
  EXPECT_EQ(cb::shortest_text(1e-300), "1e-300");
}

}  // namespace
