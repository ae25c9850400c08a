/*
 * Checks the reading of a fixed-width results file and what is derived from it. The constants are
 * consecutive pieces of one run, which the tests join in order, or cut, swap and drop.
 * read_trajectory_row is tried on single lines, read_results on whole texts, row_times on runs
 * built by hand, and results_figure on runs that were read first. A run that stops early is still
 * a result, with flags that say how it ended, whereas text that does not fit the format throws
 * ResultsFormatError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "plot/figure.hpp"
#include "plot/options.hpp"
#include "plot/results_reader.hpp"

namespace cbplot {
namespace {

// Lines of a real results file (the bundled example, hp 100), cut to what
// each case needs.
const std::string kHeader =
    "     t  U        na    k      l     cl (V/A)*1000  mun    muk   mul     mucl     prna  "
    "    prk      prl     prcl \r\n\r\n";
const std::string kRow0 =
    "     0 -48.6   15.0  140.0  0.500   60.0  11.17 -108.2   40.4  -85.6   32.4   0.00000   "
    "0.00000   0.00000   0.00000\r\n";
const std::string kRow1 =
    "    10 -48.9   15.3  139.8  0.454   58.5  11.00 -108.0   40.0  -88.5   32.1   0.03144  "
    "-0.02285  -0.00391  -0.14436\r\n";
const std::string kEcho =
    "*           na0       k0  cl0       l0    B0   kv  alpha   beta  gamma     z    A/V    hp\r\n"
    "*           140.00   5.00 110.00   2.00  48.0 1.00  0.010  0.020 1.50   -1.07101.43  100\r\n"
    "*           pna      pk       pl      pcl        inc        ikc     ilc        inkcc     "
    "ilkcc          kln    knn    \r\n"
    "*           0.00100 0.0100 0.00100 0.00200  0.0000000  0.0000100  0.0000000 0.00000001 "
    "0.00000001 0.0001000 0.0001000\r\n";
// The lines are Na, K, Li, Cl and the columns the ten pathways, so a value is found as
// [ion][pathway]. NC and LC hold zeros here and in the two tables below, which the figure test
// needs.
const std::string kNet =
    "*        Net_flux  PUMPN  PUMPL  Channel     NC      LC      LN      NN      KC     NKCC    "
    "LKCC    \r\n"
    "*            Na  -0.3440  0.0000  0.3101  0.0000  0.0000  0.0014  0.0000  0.0000  0.0306  "
    "0.0000\r\n"
    "*            K    0.2293  0.0023 -0.3415  0.0000  0.0000  0.0000  0.0000 -0.0605  0.0306  "
    "0.0001\r\n"
    "*            Li   0.0000 -0.0035  0.0044  0.0000  0.0000 -0.0014  0.0000  0.0000  0.0000  "
    "0.0001\r\n"
    "*            Cl   0.0000  0.0000 -0.1428  0.0000  0.0000  0.0000  0.0000 -0.0605  0.0613  "
    "0.0002\r\n";
const std::string kInflux =
    "*        Influx    PUMPN   PUMPL IChannel  INC     ILC     ILN      INN      IKC    INKCC  "
    "ILKCC\r\n"
    "*            Na   0.0000  0.0000  0.3157  0.0000  0.0000  0.0049  0.2408  0.0000  0.0847  "
    "0.0000\r\n"
    "*            K    0.2293  0.0023  0.1128  0.0000  0.0000  0.0000  0.0000  0.0055  0.0847  "
    "0.0012\r\n"
    "*            Li   0.0000  0.0000  0.0045  0.0000  0.0000  0.0034  0.0000  0.0000  0.0000  "
    "0.0012\r\n"
    "*            Cl   0.0000  0.0000  0.0722  0.0000  0.0000  0.0000  0.0000  0.0055  0.1694  "
    "0.0024\r\n";
const std::string kEfflux =
    "*        Efflux    PUMPN  PUMPL  EChannel  ENC     ELC     ELN     ENN       EKC    ENKCC  "
    "ELKCC    \r\n"
    "*            Na  -0.3440  0.0000 -0.0056  0.0000  0.0000 -0.0034 -0.2408  0.0000 -0.0541  "
    "0.0000\r\n"
    "*            K    0.0000  0.0023 -0.4543  0.0000  0.0000  0.0000  0.0000 -0.0660 -0.0541 "
    "-0.0011\r\n"
    "*            Li   0.0000 -0.0035 -0.0001  0.0000  0.0000 -0.0049  0.0000  0.0000  0.0000 "
    "-0.0011\r\n"
    "*            Cl   0.0000  0.0000 -0.2150  0.0000  0.0000  0.0000  0.0000 -0.0660 -0.1081 "
    "-0.0022\r\n";
const std::string kOsor = "*            OSOR     1.12\r\n";
// Two lines that end the output when the potential search fails. They may stand first in the text
// or after some rows, but a row after them is an error.
const std::string kSearchFailed =
    "diapazon not found\r\n***************unach=   0.194 ukon=   0.207\r\n";
const std::string kComplete = kHeader + kRow0 + kRow1 + kEcho + kNet + kInflux + kEfflux + kOsor;

// Expected values of one row. Of the potentials only that of Cl is compared, as last_mu, and of
// the rates only the last, as prcl: both stand behind the other fields of their kind, so a slip in
// the widths before them would show.
struct RowCase {
  const char* what;
  std::string line;
  double t, U, na, k, l, cl, va;
  std::vector<int> absent;  // ions written as "0"
  double last_mu, prcl;
};

// Fields are told apart by width and number of decimals, because wide or absent values close the
// gaps. In 1592.713903.8 the one decimal of na ends it at 1592.7 and leaves 13903.8 for k; in
// 44.70 the potential of K is 44.7 and the last 0 stands for Li.
TEST(TrajectoryRow, ReadsFieldsByWidthAndDecimals) {
  const std::vector<RowCase> cases = {
      {"every value fits",
       kRow1.substr(0, kRow1.size() - 2),
       10,
       -48.9,
       15.3,
       139.8,
       0.454,
       58.5,
       11.00,
       {},
       32.1,
       -0.14436},
      {"no Li outside: its 0 follows muk with no space",
       "     0 -51.1   12.0  145.0  0.000   50.0   9.80 -117.7   44.70   28.9   0.00000   "
       "0.00000   0.00000   0.00000",
       0,
       -51.1,
       12.0,
       145.0,
       0.0,
       50.0,
       9.80,
       {kLi},
       28.9,
       0.0},
      {"no K or Li outside: two 0s follow mun",
       "     3 -55.5   11.6  143.6  0.489   48.5   9.92 -122.900   33.6  -0.87658   0.93690  "
       "-0.00539  -1.78507",
       3,
       -55.5,
       11.6,
       143.6,
       0.489,
       48.5,
       9.92,
       {kK, kLi},
       33.6,
       -1.78507},
      {"no external ions at all: 0000 after the volume",
       "     0 -78.7   13.6  138.5  0.401   51.3  11.600000  -1.46434   1.63566   0.00390  "
       "-2.20212",
       0,
       -78.7,
       13.6,
       138.5,
       0.401,
       51.3,
       11.60,
       {kNa, kK, kLi, kCl},
       0,
       -2.20212},
      {"wide values push the rest right, rates run together",
       "     0 -49.5 1592.713903.8 48.989 5645.8   0.11 -107.5   39.3  -87.0   31.7 "
       "415.44106-430.84807  -4.66365 652.29654",
       0,
       -49.5,
       1592.7,
       13903.8,
       48.989,
       5645.8,
       0.11,
       {},
       31.7,
       652.29654},
      {"a potential that fills its field",
       "     0-121.0    0.1  140.0  0.500   55.0   9.14 -314.4  -32.0 -158.0  102.5   0.00000   "
       "0.00000   0.00000   0.00000",
       0,
       -121.0,
       0.1,
       140.0,
       0.5,
       55.0,
       9.14,
       {},
       102.5,
       0.0},
      {"negative zeros read as zero",
       "     5   0.0   20.0  140.0  1.000   60.0  10.00    0.0    0.0    0.0   -0.0   0.00000  "
       "-0.00000   0.00000  -0.00000",
       5,
       0,
       20,
       140,
       1,
       60,
       10,
       {},
       0.0,
       0.0},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    bool complete = false;
    const TrajectoryRow row = read_trajectory_row(c.line, complete);
    EXPECT_TRUE(complete);
    EXPECT_DOUBLE_EQ(row.t, c.t);
    EXPECT_DOUBLE_EQ(row.U_mV, c.U);
    EXPECT_DOUBLE_EQ(row.na, c.na);
    EXPECT_DOUBLE_EQ(row.k, c.k);
    EXPECT_DOUBLE_EQ(row.l, c.l);
    EXPECT_DOUBLE_EQ(row.cl, c.cl);
    EXPECT_DOUBLE_EQ(row.va1000, c.va);
    for (int ion = 0; ion < 4; ++ion) {
      const bool absent = std::find(c.absent.begin(), c.absent.end(), ion) != c.absent.end();
      // An ion outside the medium has no potential at all, rather than one of 0, so the listed
      // ions must be empty and the others set.
      EXPECT_EQ(row.mu[ion].has_value(), !absent) << kIonNames[ion];
    }
    if (row.mu[kCl]) {
      EXPECT_DOUBLE_EQ(*row.mu[kCl], c.last_mu);
    }
    EXPECT_DOUBLE_EQ(row.rates[3], c.prcl);
    // EXPECT_DOUBLE_EQ takes -0.0 and 0.0 as equal, so the sign needs a check of its own.
    if (c.prcl == 0) {
      EXPECT_FALSE(std::signbit(row.rates[3]));
    }
  }
}

TEST(TrajectoryRow, RejectsMisalignedFieldsNamingTheColumn) {
  const std::string good = kRow1.substr(0, kRow1.size() - 2);
  // Columns in the messages count from 1, string offsets from 0. na fills offsets 12 to 18, so a
  // comma at 15, or a space removed at 14, is reported at column 13, where the field begins, not
  // at the changed character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(good).replace(15, 1, ","), "field na at column 13"},
      {" " + good, "field t at column 1"},
      {std::string(good).erase(14, 1), "field na at column 13"},
      {good + " x", "unexpected"},
      {std::string(good).replace(47, 7, "  -10.0"), ""},  // a valid value: no error
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    bool complete = false;
    // An empty message marks the row that must still read: the new text for mun is as wide as the
    // old, seven characters, so nothing after it moves.
    if (message.empty()) {
      EXPECT_NO_THROW(read_trajectory_row(line, complete));
      continue;
    }
    try {
      read_trajectory_row(line, complete);
      ADD_FAILURE() << "read without error";
    } catch (const ResultsFormatError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
}

TEST(ResultsFile, ReadsACompleteRun) {
  const RunResults run = read_results(kComplete + "LOW SODIUM  t=   1.4000  na=   0.0093\r\n");
  EXPECT_FALSE(run.bad_initial_data || run.search_failed || run.cut);
  ASSERT_EQ(run.rows.size(), 2u);
  EXPECT_DOUBLE_EQ(run.rows[1].na, 15.3);
  ASSERT_TRUE(run.echo);
  EXPECT_EQ(run.echo->hp, 100);
  EXPECT_DOUBLE_EQ(run.echo->z, -1.07);
  EXPECT_DOUBLE_EQ(run.echo->AV, 101.43);
  EXPECT_EQ(run.echo->cl0_text, "110.00");
  EXPECT_DOUBLE_EQ(run.echo->params.knn, 0.0001);
  ASSERT_TRUE(run.net && run.influx && run.efflux);
  EXPECT_DOUBLE_EQ((*run.net)[kNa][0], -0.3440);
  EXPECT_DOUBLE_EQ((*run.influx)[kNa][6], 0.2408);
  EXPECT_DOUBLE_EQ((*run.efflux)[kCl][9], -0.0022);
  EXPECT_EQ(run.osor, 1.12);
  EXPECT_EQ(run.low_t, 1.4);
  EXPECT_EQ(run.low_na, 0.0093);
}

TEST(ResultsFile, ReadsWideEchoAndTableValues) {
  // Values touch three times in this line: 500.0011000.00 is k0 = 500 and cl0 = 11000,
  // 200.004800.0 is l0 = 200 and B0 = 4800, and -1.069059.89 is z = -1.06 and A/V = 9059.89. The
  // fixed number of decimals shows where the first of each pair ends.
  const std::string echo_values =
      "*          14000.00 500.0011000.00 200.004800.0 1.00  0.001  0.002 1.50   -1.069059.89   "
      "-7\n";
  const std::string net_k =
      "*            K    2.0000  0.0333 -3.7157  0.0000  0.0000  0.0000  0.0000 -7.1500635.2500 "
      "-0.9075\n";
  // Line ends of LF alone read the same as CR LF.
  const std::size_t echo_line2 = kEcho.find("\r\n") + 2;
  const std::size_t echo_line3 = kEcho.find("\r\n", echo_line2) + 2;
  const std::string echo = kEcho.substr(0, echo_line2) + echo_values + kEcho.substr(echo_line3);
  const std::string net = kNet.substr(0, kNet.find("*            K")) + net_k +
                          kNet.substr(kNet.find("*            Li"));
  const RunResults run = read_results(kHeader + kRow0 + echo + net + kInflux + kEfflux + kOsor);
  ASSERT_TRUE(run.echo);
  EXPECT_DOUBLE_EQ(run.echo->params.na0, 14000);
  EXPECT_DOUBLE_EQ(run.echo->params.k0, 500);
  EXPECT_DOUBLE_EQ(run.echo->params.cl0, 11000);
  EXPECT_DOUBLE_EQ(run.echo->params.l0, 200);
  EXPECT_DOUBLE_EQ(run.echo->params.B0, 4800);
  EXPECT_DOUBLE_EQ(run.echo->AV, 9059.89);
  EXPECT_EQ(run.echo->hp, -7);
  ASSERT_TRUE(run.net);
  EXPECT_DOUBLE_EQ((*run.net)[kK][8], 635.25);
  EXPECT_DOUBLE_EQ((*run.net)[kK][9], -0.9075);
  EXPECT_FALSE(run.cut);
}

TEST(ResultsFile, RunsThatEndEarly) {
  // cut means that the text stops before the run's own ending; inside adds that it stops within a
  // line. A failed search or an OSOR line, even one without a number, is an ending, so neither
  // counts as cut. rows counts complete rows only, and one_way needs both the influx and the
  // efflux table.
  struct Case {
    const char* what;
    std::string text;
    bool bad_initial, search_failed, cut, inside;
    std::size_t rows;
    bool net, one_way;
  };
  const std::string bad = "BAD INITIAL DATA\r\n";
  // The 47 characters reach exactly to the end of the volume field, 11.00. What is there reads
  // well, yet the row lacks its potentials and rates and is not kept.
  const std::string row1_cut = kRow1.substr(0, 47);
  const std::string efflux_cut = kEfflux.substr(0, kEfflux.find("*            Li") + 40);
  const std::vector<Case> cases = {
      {"search fails at the start", kSearchFailed, false, true, false, false, 0, false, false},
      {"search fails at the start after bad data", bad + kSearchFailed, true, true, false, false, 0,
       false, false},
      {"search fails between rows", kHeader + kRow0 + kRow1 + kSearchFailed, false, true, false,
       false, 2, false, false},
      {"fault inside a row", bad + kHeader + kRow0 + row1_cut, true, false, true, true, 1, false,
       false},
      {"fault inside row 0", kHeader + row1_cut, false, false, true, true, 0, false, false},
      {"fault inside the efflux table", kHeader + kRow0 + kEcho + kNet + kInflux + efflux_cut,
       false, false, true, true, 1, true, false},
      {"file ends after the tables", kHeader + kRow0 + kEcho + kNet + kInflux + kEfflux, false,
       false, true, false, 1, true, true},
      {"OSOR without a value",
       kHeader + kRow0 + kEcho + kNet + kInflux + kEfflux + "*            OSOR      n/a\r\n", false,
       false, false, false, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResults run = read_results(c.text);
    EXPECT_EQ(run.bad_initial_data, c.bad_initial);
    EXPECT_EQ(run.search_failed, c.search_failed);
    EXPECT_EQ(run.cut, c.cut);
    EXPECT_EQ(run.cut_inside_line, c.inside);
    EXPECT_EQ(run.rows.size(), c.rows);
    EXPECT_EQ(run.net.has_value(), c.net);
    EXPECT_EQ(run.influx && run.efflux, c.one_way);
  }
  const RunResults failed = read_results(kSearchFailed);
  EXPECT_EQ(failed.unach, 0.194);
  EXPECT_EQ(failed.ukon, 0.207);
  EXPECT_FALSE(
      read_results(kHeader + kRow0 + kEcho + kNet + kInflux + kEfflux + "*            OSOR   n/a")
          .osor);
}

TEST(ResultsFile, ErrorsNameTheLine) {
  const std::string row1_cut = kRow1.substr(0, 47) + "\r\n";
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 1},
      {"\r\n\r\n", 1},
      {"resp1.txt of another program\r\n", 1},
      {"BAD INITIAL DATA\r\nsomething else\r\n", 2},
      {kHeader.substr(0, kHeader.size() - 2) + "not empty\r\n", 2},
      {kHeader + kRow0 + "     0 -48.6   15.0  oops\r\n" + kEcho, 4},
      {kHeader + row1_cut + kRow0, 3},  // only the last line may stop early
      {kHeader + kRow0 + kEcho.substr(0, kEcho.find("\r\n") + 60) + "\r\n" + kNet, 5},
      {kHeader + kRow0 + kEcho + kInflux, 8},
      {kComplete + "LOW SODIUM  t=   1.4000  na=   0.0093\r\nmore\r\n", 26},
      {kSearchFailed + kRow0, 3},
  };
  for (const auto& [text, line] : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    try {
      read_results(text);
      ADD_FAILURE() << "read without error";
    } catch (const ResultsFormatError& error) {
      EXPECT_EQ(error.line(), line) << error.what();
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
    }
  }
}

// A step is a tenth of hp, and times are rebuilt only where they round to the printed ones. With
// hp 3 the second row is due at 0.3, which prints as 0, so a printed 5 is left alone.
TEST(RowTimes, RebuildsRoundedTimesFromHp) {
  const auto run_with = [](long hp, std::vector<double> printed) {
    RunResults run;
    for (double t : printed) {
      TrajectoryRow row;
      row.t = t;
      run.rows.push_back(row);
    }
    ParameterEcho echo;
    echo.hp = hp;
    run.echo = echo;
    return run;
  };
  // hp 3: 0.3 per row, printed 0 0 1 1 1 2.
  const RowTimes short_steps = row_times(run_with(3, {0, 0, 1, 1, 1, 2}));
  EXPECT_TRUE(short_steps.rebuilt);
  ASSERT_EQ(short_steps.t.size(), 6u);
  // The rows lie at 0, 0.3, 0.6, 0.9, 1.2 and 1.5, which round to the printed 0 0 1 1 1 2; the
  // fifth is therefore 1.2, not 1.
  EXPECT_DOUBLE_EQ(short_steps.t[4], 1.2);
  // hp 100: the printed times are already exact.
  const RowTimes whole = row_times(run_with(100, {0, 10, 20}));
  EXPECT_FALSE(whole.rebuilt);
  EXPECT_EQ(whole.t, (std::vector<double>{0, 10, 20}));
  // No step is taken with hp below 1: both rows stay at the printed time 0.
  EXPECT_EQ(row_times(run_with(-7, {0, 0})).t, (std::vector<double>{0, 0}));
  // Times that do not match hp are left as printed.
  EXPECT_EQ(row_times(run_with(3, {0, 5})).t, (std::vector<double>{0, 5}));
}

std::string figure_of(const std::string& text, const std::string& source) {
  return results_figure(read_results(text), source, FigureOptions{}).svg;
}

TEST(Figure, SaysWhatIsMissing) {
  // No echo comes before the failed search, so the medium cannot be named, while the last row
  // supplies the t = 0 of the message.
  const std::string stopped = figure_of(kHeader + kRow0 + kSearchFailed, "a&b");
  EXPECT_NE(stopped.find("diapazon not found: the potential search failed after t = 0"),
            std::string::npos);
  // The source name goes into the SVG as text, where a bare ampersand would make the file invalid
  // XML.
  EXPECT_NE(stopped.find("a&amp;b"), std::string::npos);
  EXPECT_EQ(stopped.find("a&b"), std::string::npos);
  EXPECT_NE(stopped.find("medium not known"), std::string::npos);

  // l is 0.000 in the cell and the 0 after 44.7 says that there is none outside, so the Li panel
  // has nothing to show. The text also ends after its one row, which brings up the note on the
  // pathway tables.
  const std::string no_li =
      figure_of(kHeader +
                    "     0 -51.1   12.0  145.0  0.000   50.0   9.80 -117.7   "
                    "44.70   28.9   0.00000   0.00000   0.00000   0.00000\r\n",
                "resp1.txt");
  EXPECT_NE(no_li.find("Not in the medium: Li"), std::string::npos);
  // No Li anywhere: the Li panel is left out unless asked for, and then says so.
  EXPECT_EQ(no_li.find("data-panel=\"lithium\""), std::string::npos);
  FigureOptions li;
  li.panels = parse_panels("li");
  const std::string asked =
      results_figure(
          read_results(kHeader + "     0 -51.1   12.0  145.0  0.000   50.0   9.80 -117.7   "
                                 "44.70   28.9   0.00000   0.00000   0.00000   0.00000\r\n"),
          "resp1.txt", li)
          .svg;
  EXPECT_NE(asked.find("no Li in the cell"), std::string::npos);
  EXPECT_NE(no_li.find("ends before the pathway tables"), std::string::npos);

  const std::string full = figure_of(kComplete, "resp1.txt");
  EXPECT_NE(full.find("medium Na 140, K 5, Cl 110, Li 2, B0 48; hp = 100"), std::string::npos);
  EXPECT_NE(full.find("OSOR 1.12"), std::string::npos);
  // NC and LC carry nothing for any ion and are left out of the bars.
  EXPECT_NE(full.find("no flux for any ion: NC, LC"), std::string::npos);
  EXPECT_EQ(full.find("data-pathway=\"NC\""), std::string::npos);
}

}  // namespace
}  // namespace cbplot
