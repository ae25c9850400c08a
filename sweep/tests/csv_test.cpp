#include "sweep/csv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "model/flux_law.hpp"

namespace {

// The example cell with one block-1 or block-2 line replaced.
std::string cell(const char* block1, const char* block2) {
  return std::string("h\r\n") + block1 + "\r\nh\r\n" + block2 + "\r\nend\r\n";
}
constexpr const char* kBlock1 = "140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01";
constexpr const char* kBlock2 = "0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 100";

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
  bool osor, low_sodium, fluxes;
};

TEST(SweepCsv, RowsShowHowEachRunEnded) {
  const RowCase cases[] = {
      {"example", cell(kBlock1, kBlock2), "normal", true, false, true},
      {"no K pathway: OSOR undefined",
       cell("140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0",
            "0.001 0.002 0 0 0 0 0 0.0001 0.0001 100"),
       "normal", false, false, true},
      {"strong pump: low sodium",
       cell("140 5 110 2 48 1 0.1 140 0.5 55 0.01 2 1.5 0.00001 0.01",
            "0.001 0.002 0 0.00001 0 0 0 0.0001 0.0001 2"),
       "normal", true, true, true},
      {"no channels, no pump",
       cell("140 5 110 2 48 1 15 140 0.5 55 0 0 1 0 0",
            "0 0 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 100"),
       "diapazon not found", false, false, true},
      {"impermeant zero",
       cell("140 5 110 2 -46.5 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01", kBlock2), "200", false,
       false, true},
      // Nothing was read: at the all-zero state the fluxes themselves fault.
      {"bad number", cell("140 5 x", kBlock2), "106", false, false, false},
  };
  const std::vector<std::string> columns = {"pk", "hp"};
  const std::vector<std::string> header = split(cb::sweep::csv_header(columns));
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string results;
    const cb::RunOutcome outcome = cb::run_cell_in_memory(c.data, results);
    const std::vector<std::string> row = split(cb::sweep::csv_row(7, {"0.5", "100"}, outcome));
    ASSERT_EQ(row.size(), header.size());
    auto field = [&](const char* name) {
      for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return row[i];
      ADD_FAILURE() << "no column " << name;
      return std::string();
    };
    auto number = [&](const char* name) { return std::strtod(field(name).c_str(), nullptr); };
    EXPECT_EQ(field("index"), "7");
    EXPECT_EQ(field("pk"), "0.5");
    EXPECT_EQ(field("end"), c.end);
    EXPECT_EQ(field("rows"), std::to_string(outcome.rows_printed));
    // Every real reads back as exactly the double the run ended with.
    const cb::CellState& s = outcome.state;
    EXPECT_EQ(number("t"), s.t.value());
    EXPECT_EQ(number("U_mV"), s.U.value() * 26.7);
    EXPECT_EQ(number("na"), s.na.value());
    EXPECT_EQ(number("cl"), s.cl.value());
    EXPECT_EQ(number("AV"), s.AV.value());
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
    EXPECT_EQ(field("jcl").empty(), !c.fluxes);
    if (c.fluxes) {
      EXPECT_EQ(number("jna"), cb::net_fluxes(outcome.params, s, s.U).jna.value());
    }
  }
}

TEST(SweepCsv, FieldsAreQuotedWhereNeeded) {
  EXPECT_EQ(cb::sweep::csv_field("plain case"), "plain case");
  EXPECT_EQ(cb::sweep::csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(cb::sweep::csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(cb::sweep::csv_header({"x,y"}).substr(0, 12), "index,\"x,y\",");
}

TEST(SweepCsv, RowIndexNeedsDigitsAndAComma) {
  EXPECT_EQ(cb::sweep::row_index("12,normal"), 12u);
  EXPECT_EQ(cb::sweep::row_index("0,"), 0u);
  EXPECT_FALSE(cb::sweep::row_index("12"));
  EXPECT_FALSE(cb::sweep::row_index(",12"));
  EXPECT_FALSE(cb::sweep::row_index("1x,2"));
  EXPECT_FALSE(cb::sweep::row_index("index,beta"));
}

}  // namespace
