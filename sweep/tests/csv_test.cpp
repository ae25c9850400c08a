/*
 * Checks the text of a sweep's CSV: the header, the row of a run, and the two functions that read
 * a row again, row_mismatch and row_index. The longest test runs data files through
 * run_cell_in_memory, forms a row from the outcome and looks its fields up by their names in the
 * header. It compares them with that same outcome, so header and row must agree on the order of
 * their columns. The other tests work on literal text and run nothing.
 */
#include "sweep/csv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "model/flux_law.hpp"
#include "test_support.hpp"

namespace {

// The example cell with one block-1 or block-2 line replaced.
std::string cell(const char* block1, const char* block2) {
  return std::string("h\r\n") + block1 + "\r\nh\r\n" + block2 + "\r\nend\r\n";
}
// Values stand by position: the fifth is B0, which the impermeant case sets to -46.5, and the last
// is pk, which the case without a K pathway sets to 0.
constexpr const char* kBlock1 = "140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01";
constexpr const char* kBlock2 = "0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 100";

// Cuts at every comma and knows nothing of quotes, so it suits only rows without quoted commas.
// The last field is kept even when empty: n commas give n + 1 fields.
std::vector<std::string> split(const std::string& row) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = row.find(',', start);
    fields.push_back(row.substr(start, comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

struct RowCase {
  const char* what;
  std::string data;
  const char* end;
  const char* steady;  // "" for a run that did not get to its end
  // Whether the osor field, and the pair t_low and na_low, must be filled.
  bool osor, low_sodium;
};

std::string saved_case(const char* name) {
  return cbtest::read_file(cbtest::test_data_path() / "e2e" / name / "datap1.txt");
}

TEST(SweepCsv, RowsShowHowEachRunEnded) {
  const RowCase cases[] = {
      {"example", cell(kBlock1, kBlock2), "normal", "no", true, false},
      {"steady after a few rows", saved_case("steady_early"), "normal", "yes", true, false},
      {"no K pathway: OSOR undefined",
       cell("140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0",
            "0.001 0.002 0 0 0 0 0 0.0001 0.0001 100"),
       "normal", "no", false, false},
      {"strong pump: low sodium",
       cell("140 5 110 2 48 1 0.1 140 0.5 55 0.01 2 1.5 0.00001 0.01",
            "0.001 0.002 0 0.00001 0 0 0 0.0001 0.0001 2"),
       "normal", "no", true, true},
      {"no channels, no pump",
       cell("140 5 110 2 48 1 15 140 0.5 55 0 0 1 0 0",
            "0 0 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 100"),
       "diapazon not found", "", false, false},
      {"search fails after a row", saved_case("search_fails_midrun"), "diapazon not found", "",
       false, false},
      {"impermeant zero",
       cell("140 5 110 2 -46.5 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01", kBlock2), "200", "",
       false, false},
      {"bad number", cell("140 5 x", kBlock2), "106", "", false, false},
  };
  const std::vector<std::string> columns = {"pk", "hp"};
  const std::vector<std::string> header = split(cb::sweep::csv_header(columns));
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string results;
    const cb::RunOutcome outcome = cb::run_cell_in_memory(c.data, results);
    // The index and the swept texts are made up: the row must show them as given, although the
    // example's data has pk 0.01.
    const std::vector<std::string> row = split(cb::sweep::csv_row(7, {"0.5", "100"}, outcome));
    // Has to stop the test on a mismatch, because field indexes the row with positions found in
    // the header.
    ASSERT_EQ(row.size(), header.size());
    auto field = [&](const char* name) {
      for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return row[i];
      ADD_FAILURE() << "no column " << name;
      return std::string();
    };
    // An empty field reads as 0 here, so emptiness is checked separately; na_low <= 0.01 would
    // hold for an empty field too.
    auto number = [&](const char* name) { return std::strtod(field(name).c_str(), nullptr); };
    EXPECT_EQ(field("index"), "7");
    EXPECT_EQ(field("pk"), "0.5");
    EXPECT_EQ(field("end"), c.end);
    EXPECT_EQ(field("rows"), std::to_string(outcome.rows_printed));
    EXPECT_EQ(field("steady"), c.steady);
    // Every real reads back as exactly the double the run printed it from;
    // what it never printed is empty.
    const cb::CellState& s = outcome.state;
    // A run can print rows and still fail later, so the last row's values are checked under
    // another condition than the final state's.
    if (outcome.rows_printed > 0) {
      const cb::RowRecord& last = outcome.last_row;
      EXPECT_EQ(number("t"), last.t.value());
      EXPECT_EQ(number("U_mV"), last.U.value() * 26.7);
      EXPECT_EQ(number("na"), last.na.value());
      EXPECT_EQ(number("cl"), last.cl.value());
      EXPECT_EQ(number("VA"), last.VA.value());
    } else {
      for (const char* name : {"t", "U_mV", "na", "k", "l", "cl", "VA"})
        EXPECT_EQ(field(name), "") << name;
    }
    if (outcome.finished) {
      EXPECT_EQ(number("AV"), s.AV.value());
      EXPECT_EQ(number("z"), s.z.value());
      // Where rows were printed, t was also compared with the last row, so that row and the final
      // state must share one time.
      EXPECT_EQ(number("t"), s.t.value());
    } else {
      EXPECT_EQ(field("AV"), "");
      EXPECT_EQ(field("z"), "");
    }
    EXPECT_EQ(field("osor").empty(), !c.osor);
    if (c.osor) {
      EXPECT_EQ(number("osor"), outcome.osor.value.value());
    }
    EXPECT_EQ(field("t_low").empty(), !c.low_sodium);
    EXPECT_EQ(field("na_low").empty(), !c.low_sodium);
    if (c.low_sodium) {
      EXPECT_EQ(number("t_low"), outcome.low_sodium.t_low.value());
      EXPECT_LE(number("na_low"), 0.01);
    }
    EXPECT_EQ(field("jcl").empty(), !outcome.finished);
    if (outcome.finished) {
      EXPECT_EQ(number("jna"), cb::net_fluxes(outcome.params, s, s.U).jna.value());
    }
  }
}

TEST(SweepCsv, VariedColumnNamesAreQuotedWhereNeeded) {
  EXPECT_EQ(cb::sweep::csv_header({"x,y"}).substr(0, 12), "index,\"x,y\",");
}

TEST(SweepCsv, RowsAreCheckedAgainstTheVariantTheyClaim) {
  using cb::sweep::row_mismatch;
  // A comma inside quotes does not part fields: 3, 0.5, "a,b" and x make four. The swept value is
  // passed with its quotes, as it stands in the row.
  EXPECT_FALSE(row_mismatch("3,0.5,\"a,b\",x", 3, {"0.5", "\"a,b\""}, 4));
  EXPECT_EQ(row_mismatch("4,0.5,x,y", 3, {"0.5"}, 4), "its index is not 3");
  EXPECT_EQ(row_mismatch("3,0.25,x,y", 3, {"0.5"}, 4),
            "its swept values are not those of variant 3");
  EXPECT_EQ(row_mismatch("3,0.5,x", 3, {"0.5"}, 4), "it has 3 fields, not 4");
  // The quote is never closed, so no field count can be given.
  EXPECT_EQ(row_mismatch("3,0.5,\"x,y", 3, {"0.5"}, 4), "it has badly quoted fields, not 4");
}

TEST(SweepCsv, RowIndexNeedsDigitsAndAComma) {
  EXPECT_EQ(cb::sweep::row_index("12,normal"), 12u);
  EXPECT_EQ(cb::sweep::row_index("0,"), 0u);
  // Without its comma a number may be cut short: 12 could be the start of 123.
  EXPECT_FALSE(cb::sweep::row_index("12"));
  EXPECT_FALSE(cb::sweep::row_index(",12"));
  EXPECT_FALSE(cb::sweep::row_index("1x,2"));
  EXPECT_FALSE(cb::sweep::row_index("index,beta"));
}

}  // namespace
