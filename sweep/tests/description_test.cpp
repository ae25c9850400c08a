/*
 * Checks how the text of a sweep description becomes the axes of a Sweep, and which values the
 * variants then take. parse_sweep fills the Sweep and returns an error only on failure, so
 * ASSERT_FALSE around it means the text was accepted. The first test feeds it bad texts and looks
 * at the line and message of the error. The others parse good texts and read the result through
 * axis_value for one axis, variant_values for a whole variant, or axis_line for the text of an
 * axis.
 */
#include "sweep/description.hpp"

#include <gtest/gtest.h>

namespace {

using cb::sweep::parse_sweep;
using cb::sweep::Sweep;
using cb::sweep::variant_values;

struct BadCase {
  std::string text;
  int line;
  std::string error;
};

TEST(SweepDescription, RejectsBadLinesNamingTheLine) {
  const BadCase cases[] = {
      {"beta 0.02\nBeta 0.03\n", 2,
       "unknown field \"Beta\"; the fields are na0 k0 cl0 l0 B0 kv "
       "na_init k_init l_init cl_init alpha beta gamma pna pk pl pcl "
       "inc ikc ilc inkcc ilkcc kln knn hp"},
      {"# comment\n\nfoo list 1 2\n", 3, "unknown field \"foo\""},
      {"pk list 0.002 abc\n", 1, "\"abc\" is not a number"},
      {"pk 1,5\n", 1, "\"1,5\" is not a number"},
      {"pk 1e40\n", 1, "\"1e40\" is not a number"},
      {"hp 10.0\n", 1, "\"10.0\" is not a whole number"},
      {"hp 40000\n", 1, "hp \"40000\" is outside -32768 to 32767"},
      {"pk list\n", 1, "empty list for pk"},
      {"pk lin 0.1 0.2 0\n", 1, "empty range: the count is 0"},
      {"pk lin 0.1 0.2 2.5\n", 1, "count \"2.5\" is not a whole number"},
      {"pk lin 0.1 0.2\n", 1, "expected: pk lin FROM TO COUNT"},
      {"pk log 0 0.2 3\n", 1, "a log range needs both ends above zero"},
      {"pk\n", 1, "no value for pk"},
      {"pk 1 2\n", 1, "expected one value, or list, lin or log after pk"},
      {"pk 1\nbeta 2\npk 3\n", 3, "pk is already set on line 1"},
      {"na 1\nna_init 2\n", 2, "na_init is already set on line 1"},
      {"pk lin 0 1 10000\nbeta lin 0 1 10000\nna0 lin 1 2 2\n", 3,
       "the grid grows beyond the limit of 100000000 variants"},
      {"pk lin 0 1 100000001\n", 1, "count \"100000001\" is above the limit"},
      // A lone CR ends a line as it does in a data file.
      {"pk 1\rbeta 2\rfoo 3\r", 3, "unknown field \"foo\""},
      {"pk 1\r\nbeta 2\r\rfoo 3", 4, "unknown field \"foo\""},
      // An offending word is shown with at most 40 bytes, control bytes escaped.
      {"pk " + std::string(60, '7') + "x\n", 1,
       "\"" + std::string(40, '7') + "\"... is not a number"},
      {std::string("p\x1b[2Jk 1\n"), 1, "unknown field \"p\\x1B[2Jk\""},
  };
  for (const BadCase& c : cases) {
    Sweep sweep;
    const auto error = parse_sweep(c.text, sweep);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->line, c.line) << c.text;
    // Finding the text at position 0 means the message starts with it, so a case may leave out the
    // rest, such as the list of fields after an unknown one.
    EXPECT_EQ(error->message.rfind(c.error, 0), 0u) << c.text << " gave: " << error->message;
    // Whatever bytes the description holds, the message must stay on one line and carry no raw
    // escape byte.
    EXPECT_EQ(error->message.find_first_of("\r\n\x1b"), std::string::npos) << error->message;
  }
}

TEST(SweepDescription, CellConcentrationsTakeTheirShortNamesToo) {
  Sweep sweep;
  ASSERT_FALSE(parse_sweep("na list 10 20\nk_init 140\nl 0.5\ncl 55\n", sweep));
  // A line with a single value makes an axis too, of one value.
  ASSERT_EQ(sweep.axes.size(), 4u);
  EXPECT_EQ(cb::kFieldNames[sweep.axes[0].field].name, "na_init");
  EXPECT_EQ(cb::kFieldNames[sweep.axes[2].field].name, "l_init");
  EXPECT_EQ(cb::kFieldNames[sweep.axes[3].field].name, "cl_init");
}

TEST(SweepDescription, AxisLinesParseBackToTheSameAxes) {
  Sweep sweep;
  ASSERT_FALSE(
      parse_sweep("beta log 0.01 0.1 10\npk list 0.002 1e-45 .5\nhp lin 1 $64 4\n", sweep));
  std::string lines;
  for (const cb::sweep::Axis& axis : sweep.axes)
    lines += cb::sweep::axis_line(axis) + "\n";
  // The text is normalized: 1e-45 has already become 0, .5 gains its leading zero and the
  // hexadecimal $64 is written as 100.
  EXPECT_EQ(lines, "beta log 0.01 0.1 10\npk list 0.002 0 0.5\nhp lin 1 100 4\n");
  Sweep again;
  ASSERT_FALSE(parse_sweep(lines, again));
  // Covers all 10 * 3 * 4 = 120 variants.
  for (std::uint64_t i = 0; i < sweep.size; ++i)
    EXPECT_EQ(variant_values(again, i), variant_values(sweep, i)) << i;
}

TEST(SweepDescription, GridRunsTheFirstLineSlowest) {
  Sweep sweep;
  ASSERT_FALSE(parse_sweep("beta list 1 2 3   # three\r\n\r\n  pk lin 10 20 2\nhp $C8\n", sweep));
  ASSERT_EQ(sweep.size, 6u);
  // Blank lines and comments make no axis but still count as lines.
  EXPECT_EQ(sweep.axes[2].line, 4);
  const std::vector<std::vector<double>> expected = {{1, 10, 200}, {1, 20, 200}, {2, 10, 200},
                                                     {2, 20, 200}, {3, 10, 200}, {3, 20, 200}};
  // The last axis turns fastest. Index 3 with two pk values gives beta position 3 / 2 = 1 and pk
  // position 3 % 2 = 1, so 2 and 20.
  for (std::uint64_t i = 0; i < sweep.size; ++i)
    EXPECT_EQ(variant_values(sweep, i), expected[i]) << i;
}

TEST(SweepDescription, RangesHitTheirEndsExactly) {
  Sweep sweep;
  ASSERT_FALSE(parse_sweep(
      "beta log 0.01 0.1 10\npk lin 0.3 0.1 3\nhp log 1 1000 4\nkv lin 7 9 1\n", sweep));
  const auto& beta = sweep.axes[0];
  // Compared exactly, since an end recomputed through a logarithm could miss by a rounding error.
  EXPECT_EQ(cb::sweep::axis_value(beta, 0), 0.01);
  EXPECT_EQ(cb::sweep::axis_value(beta, 9), 0.1);
  // Even steps of the logarithm: the geometric middle of 0.01 and 0.1 lies
  // between positions 4 and 5.
  EXPECT_LT(cb::sweep::axis_value(beta, 4), std::sqrt(0.001));
  EXPECT_GT(cb::sweep::axis_value(beta, 5), std::sqrt(0.001));
  // Ten values make nine steps, so position 3 is a third of the way through the decade, about
  // 0.0215. The tolerance leaves only a few units in the last place.
  EXPECT_NEAR(cb::sweep::axis_value(beta, 3), 0.01 * std::pow(10.0, 1.0 / 3), 1e-17);

  const auto& pk = sweep.axes[1];  // a falling range
  EXPECT_EQ(cb::sweep::axis_value(pk, 0), 0.3);
  // An inner value is computed, so it may differ by rounding; the ends may not.
  EXPECT_DOUBLE_EQ(cb::sweep::axis_value(pk, 1), 0.2);
  EXPECT_EQ(cb::sweep::axis_value(pk, 2), 0.1);

  const auto& hp = sweep.axes[2];  // rounded to whole steps
  for (std::uint64_t i = 0; i < 4; ++i)
    EXPECT_EQ(cb::sweep::axis_value(hp, i), std::pow(10.0, static_cast<double>(i)));

  // With a count of 1 the range gives its start, 7, and never reaches 9.
  EXPECT_EQ(sweep.axes[3].count, 1u);
  EXPECT_EQ(cb::sweep::axis_value(sweep.axes[3], 0), 7.0);
}

TEST(SweepDescription, ValuesFollowTheDataFileRanges) {
  Sweep sweep;
  // 1e-45 is below the smallest real and reads as 0, as in a data file.
  ASSERT_FALSE(parse_sweep("pk list 1e-45 -.5 2.5E+3\n", sweep));
  EXPECT_EQ(sweep.axes[0].list, (std::vector<double>{0.0, -0.5, 2500.0}));
  // Reuses the filled Sweep: the three pk values must be gone, or the size would be 3.
  ASSERT_FALSE(parse_sweep("", sweep));
  EXPECT_EQ(sweep.size, 1u);  // no lines: the base file alone
}

}  // namespace
