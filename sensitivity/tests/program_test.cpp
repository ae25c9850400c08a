// cellbalance-sensitivity as a user runs it: on the bundled example, its
// coefficients against central differences of cellbalance-steady's own
// answers on data files with one constant moved; the example's global
// analysis; and the statuses and messages of what cannot be done.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "model/names.hpp"
#include "run/tool_data.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kProgram = CELLBALANCE_SENSITIVITY_BIN;
const std::string kSteady = CELLBALANCE_STEADY_BIN;

fs::path examples() {
  return cbtest::source_path() / "examples";
}

// One run of the sensitivity program gives every exact coefficient; the steady program is then run
// on four shifted copies of the data file per constant, so the two sides meet only through files
// and printed JSON.
TEST(Program, LocalCoefficientsMatchTheSteadyProgramsDifferences) {
  cbtest::TempFolder folder;
  fs::copy_file(cbtest::example_data(), folder.path() / "datap1.txt");
  const cbtest::Ended run = cbtest::run({kProgram, "--json", "datap1.txt"}, folder.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const json result = json::parse(run.out);
  ASSERT_TRUE(result["ok"].get<bool>());

  cb::BaseData base;
  ASSERT_TRUE(cb::read_tool_data_file(cbtest::example_data().string(), base).ok);
  // The steady program on the example with one constant times exp(h): its
  // state, the pathway and the lab OSOR, and V_rel over the data file's
  // initial cell, which is isosmotic with the medium: A/V there is the
  // medium's osmolarity less the cell's ions, kv times the initial ones.
  auto steady_at = [&](const std::string& constant, double h) {
    // Works on a copy, so shifts never accumulate in `base`. The factor exp(h) makes equal steps
    // in ln p, the variable the coefficients are taken in, and h = 0 leaves the constant as it is.
    // `constant` has to be a field name.
    cb::ModelParams p = base.params;
    const int field = *cb::field_named(constant);
    cb::set_field_value(p, field, cb::field_value(p, field) * std::exp(h));
    // to_string prints six decimals, so the shifts get folders of their own, such as beta-0.002000
    // and beta0.001000. Steps closer than 1e-6 would share one.
    const fs::path dir = folder.path() / (constant + std::to_string(h));
    fs::create_directory(dir);
    cbtest::write_file(dir / "datap1.txt", cb::data_file_text(base, p));
    const cbtest::Ended s = cbtest::run({kSteady, "--json", "datap1.txt"}, dir);
    // EXPECT rather than ASSERT: a fatal assertion returns void, which a lambda returning json
    // cannot do.
    EXPECT_EQ(s.status, 0) << s.err;
    const json steady = json::parse(s.out);
    json out = steady["state"];
    out["osor"] = steady["osor"];
    out["lab_osor"] = steady["lab_osor"];
    const double initial_av = (p.na0 + p.k0 + p.cl0 + p.l0 + p.B0).value() -
                              (p.kv * (p.na_init + p.k_init + p.l_init + p.cl_init)).value();
    // The amount A is the same in both cells, so the ratio of volumes is the inverse ratio of A/V:
    // an initial 40 against a final 20 gives V_rel = 2.
    out["V_rel"] = initial_av / steady["state"]["AV"].get<double>();
    return out;
  };
  const json here = steady_at("beta", 0.0);
  // The values themselves must agree before their slopes are compared. 1e-14 relative leaves room
  // for a few dozen roundings of a double, so both programs have to print nearly all their digits.
  // The bound is a multiple of the value, which therefore must be positive.
  for (const std::string output : {"V_rel", "osor", "lab_osor"})
    EXPECT_NEAR(result["values"][output].get<double>(), here[output].get<double>(),
                1e-14 * here[output].get<double>())
        << output;
  constexpr double h = 1e-3;
  for (const std::string constant : {"beta", "pk", "na0", "cl_init", "kv"}) {
    SCOPED_TRACE(constant);
    // Filled in the order -2h, -h, +h, +2h; g(0) to g(3) below rely on it.
    std::vector<json> states;
    for (double k : {-2.0, -1.0, 1.0, 2.0})
      states.push_back(steady_at(constant, k * h));
    for (const std::string output : {"na", "k", "cl", "VA", "U_mV", "V_rel", "osor", "lab_osor"}) {
      auto g = [&](int i) {
        const double y = states[static_cast<std::size_t>(i)][output].get<double>();
        // U_mV can be negative, where a logarithm has no value, so it is differenced as it stands
        // and its coefficient is in mV per unit of ln p. The others give d ln y / d ln p.
        return output == "U_mV" ? y : std::log(y);
      };
      // Fourth-order central difference. For ln y = s ln p the four values are -2sh, -sh, sh and
      // 2sh, and the weights give (-2 + 8 + 8 - 2)sh / 12h = s.
      const double difference = (g(0) - 8 * g(1) + 8 * g(2) - g(3)) / (12 * h);
      const double exact = result["coefficients"][output][constant].get<double>();
      // The absolute 1e-9 carries the comparison where a coefficient is nearly 0. For a
      // coefficient of 0.5 the allowance is 5.01e-7.
      EXPECT_NEAR(exact, difference, 1e-6 * std::fabs(exact) + 1e-9) << output;
    }
  }
  // V_rel is not VA: the initial cell moves it too.
  EXPECT_GT(std::fabs(result["coefficients"]["V_rel"]["na0"].get<double>() -
                      result["coefficients"]["VA"]["na0"].get<double>()),
            0.1);
  EXPECT_DOUBLE_EQ(
      result["state"]["na"].get<double>(),
      json::parse(cbtest::run({kSteady, "--json", "datap1.txt"}, folder.path()).out)["state"]["na"]
          .get<double>());
}

// The example's analysis over a factor of 2 of the pathway constants, at
// the default N: every total index of the five outputs with an interval
// narrower than 0.02, nothing failed, and a heat map cell per index.
TEST(Program, GlobalAnalysisOfTheExample) {
#ifdef CELLBALANCE_UNDER_SANITIZERS
  GTEST_SKIP() << "a million steady states: run by the optimised builds' tests";
#endif
  cbtest::TempFolder folder;
  fs::copy_file(cbtest::example_data(), folder.path() / "datap1.txt");
  fs::copy_file(examples() / "ranges.toml", folder.path() / "ranges.toml");
  const cbtest::Ended run = cbtest::run(
      {kProgram, "--global", "ranges.toml", "--json", "--figure", "map.svg"}, folder.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const json result = json::parse(run.out);
  // 32768 rows of 2 * 14 + 2 = 30 points for the 14 ranged constants: 983040 evaluations.
  EXPECT_EQ(result["evaluations"].get<long>(), 32768L * (2 * 14 + 2));
  EXPECT_EQ(result["failed"].get<long>(), 0);
  int indices = 0;
  for (const std::string output : {"na", "k", "cl", "U_mV", "V_rel"}) {
    double first_order = 0.0;
    for (const auto& [constant, index] : result["sobol"][output].items()) {
      SCOPED_TRACE(output + " " + constant);
      const double low = index["ST_ci95"][0].get<double>(),
                   high = index["ST_ci95"][1].get<double>();
      EXPECT_LT(high - low, 0.02);
      EXPECT_LE(low, index["ST"].get<double>());
      EXPECT_GE(high, index["ST"].get<double>());
      EXPECT_GE(index["ST"].get<double>(), 0.0);
      // In exact arithmetic S1 cannot exceed ST for independent inputs; both are estimates here,
      // hence the slack of 0.02. The same holds for the sum of the first-order indices, whose
      // exact bound is 1.
      EXPECT_LE(index["S1"].get<double>(), index["ST"].get<double>() + 0.02);
      first_order += index["S1"].get<double>();
      ++indices;
    }
    EXPECT_LE(first_order, 1.02) << output;
  }
  // An output with an empty object would pass the loop without one check, so the count of 70 is
  // what shows that each index was present.
  EXPECT_EQ(indices, 5 * 14);
  const std::string svg = cbtest::read_file(folder.path() / "map.svg");
  // Each search resumes one character past the last match, so a cell is counted once and the loop
  // ends at npos.
  std::size_t cells = 0;
  for (std::size_t at = svg.find("class=\"cell\""); at != std::string::npos;
       at = svg.find("class=\"cell\"", at + 1))
    ++cells;
  EXPECT_EQ(cells, 5u * 14u);
}

TEST(Program, SameBitsOnAnyNumberOfThreads) {
  cbtest::TempFolder folder;
  fs::copy_file(cbtest::example_data(), folder.path() / "datap1.txt");
  for (const std::string method : {"sobol", "morris"}) {
    // Rewritten for each method. Both runs read this same file, so -j is the only difference
    // between them, and comparing the text holds the row order as well as the digits.
    cbtest::write_file(folder.path() / "ranges.toml",
                       "base = \"datap1.txt\"\nsamples = 128\nmethod = \"" + method +
                           "\"\n[ranges]\nbeta = { low = 0.01, high = 0.04, scale = \"log\" }\n"
                           "pk = { low = 0.003, high = 0.012 }\n");
    const cbtest::Ended one =
        cbtest::run({kProgram, "--global", "ranges.toml", "--csv", "-j", "1"}, folder.path());
    const cbtest::Ended many =
        cbtest::run({kProgram, "--global", "ranges.toml", "--csv", "-j", "7"}, folder.path());
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, many.out) << method;
  }
}

TEST(Program, CourseCoefficientsAsCsv) {
  cbtest::TempFolder folder;
  fs::copy_file(cbtest::example_data(), folder.path() / "datap1.txt");
  fs::copy_file(examples() / "protocol.toml", folder.path() / "protocol.toml");
  const cbtest::Ended run = cbtest::run(
      {kProgram, "--protocol", "protocol.toml", "--times", "30,100", "--csv"}, folder.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = cbtest::lines_of(run.out);
  // Guards the indexing of lines[0] and lines[1] below.
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "t,output,value,alpha,beta,gamma,pna,pk,pl,pcl,inc,ikc,ilc,inkcc,ilkcc,kln,knn");
  // rfind from position 0 can match only at the start of the line, so this is a prefix test.
  EXPECT_EQ(lines[1].rfind("30,na,", 0), 0u) << lines[1];
  // The row where the second time begins depends on the number of outputs, so it is searched for
  // instead of indexed.
  bool later = false;
  for (const std::string& line : lines)
    later |= line.rfind("100,na,", 0) == 0;
  EXPECT_TRUE(later);
}

// One command line that must fail. `args` leaves out the program itself, and `message` need only
// occur somewhere in the error output.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::string ranges;  // ranges.toml, where given
  int status;
  std::string message;
};

TEST(Program, RefusalsSayWhyWithTheirStatus) {
  const std::string good = "base = \"datap1.txt\"\n[ranges]\n";
  const std::vector<Refusal> cases = {
      {"unknown constant",
       {"--global", "ranges.toml"},
       good + "Beta = { low = 1, high = 2 }\n",
       2,
       "ranges.toml:3: unknown constant \"Beta\""},
      {"empty range",
       {"--global", "ranges.toml"},
       good + "beta = { low = 2, high = 1 }\n",
       2,
       "ranges.toml:3: beta: low must be below high"},
      {"log of 0",
       {"--global", "ranges.toml"},
       good + "inc = { low = 0, high = 1, scale = \"log\" }\n",
       2,
       "a log scale needs low above 0"},
      {"unknown output",
       {"--global", "ranges.toml"},
       "base = \"datap1.txt\"\noutputs = [\"na\", \"Na\"]\n[ranges]\nbeta = { low = 1, high = 2 "
       "}\n",
       2,
       "ranges.toml:2: unknown output \"Na\""},
      {"too large",
       {"--global", "ranges.toml"},
       "base = \"datap1.txt\"\nsamples = 2000000\n[ranges]\nbeta = { low = 1, high = 2 }\n",
       2,
       "more than the 4000000"},
      {"protocol without times", {"--protocol", "p.toml"}, "", 2, "--protocol needs --times"},
      {"no steady state",
       {(cbtest::test_data_path() / "e2e" / "no_external_ions" / "datap1.txt").string()},
       "",
       3,
       "no steady state"},
      {"at rest with U = 0",
       {(cbtest::test_data_path() / "e2e" / "symmetric_rest" / "datap1.txt").string()},
       "",
       3,
       "lost its digits"},
      {"unreadable data", {"missing.txt"}, "", 2, "missing.txt"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so no ranges.toml is left from the one before. The data file
    // is always there, which keeps a missing base from hiding the refusal under test.
    cbtest::TempFolder folder;
    fs::copy_file(cbtest::example_data(), folder.path() / "datap1.txt");
    if (!c.ranges.empty()) cbtest::write_file(folder.path() / "ranges.toml", c.ranges);
    std::vector<std::string> args = {kProgram};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const cbtest::Ended run = cbtest::run(args, folder.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace

// cellbalance-plot draws the JSON as a heat map: a cell per output and
// constant that moves anything, each with the coefficient it shows.
TEST(Program, HeatMapThroughThePlotProgram) {
  cbtest::TempFolder folder;
  fs::copy_file(cbtest::example_data(), folder.path() / "datap1.txt");
  const cbtest::Ended run =
      cbtest::run({kProgram, "--json", "-o", "local.json", "datap1.txt"}, folder.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const json result = json::parse(cbtest::read_file(folder.path() / "local.json"));
  const cbtest::Ended plot =
      cbtest::run({cbtest::plot_path().string(), "local.json", "-o", "map.svg"}, folder.path());
  ASSERT_EQ(plot.status, 0) << plot.err;
  const std::string svg = cbtest::read_file(folder.path() / "map.svg");
  std::size_t moving = 0;  // constants that move some output
  // The row of `na` serves only to list the constants; every other output is expected to have the
  // same ones.
  for (const auto& [constant, _] : result["coefficients"]["na"].items()) {
    bool any = false;
    // One output at or above 1e-6 in size keeps the constant's whole column, including its cells
    // that are nearly 0. Hence the expected count is outputs times moving constants.
    for (const auto& [output, row] : result["coefficients"].items())
      any = any || std::fabs(row[constant].get<double>()) >= 1e-6;
    moving += any;
  }
  std::size_t cells = 0;
  for (std::size_t at = svg.find("class=\"cell\""); at != std::string::npos;
       at = svg.find("class=\"cell\"", at + 1))
    ++cells;
  EXPECT_EQ(cells, result["coefficients"].size() * moving);
  const std::string beta = "data-row=\"na\" data-column=\"beta\" data-value=\"";
  const std::size_t at = svg.find(beta);
  ASSERT_NE(at, std::string::npos);
  // stod stops at the closing quote, so 40 characters are ample for a printed double. The equality
  // is exact: the coefficient has to survive the JSON and the SVG without losing a bit.
  const double shown = std::stod(svg.substr(at + beta.size(), 40));
  EXPECT_EQ(shown, result["coefficients"]["na"]["beta"].get<double>());
}
