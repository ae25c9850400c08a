// Fits: derivatives against differences, recovery of known constants from
// data made with them, what the data cannot separate, profiles, the fit
// file's errors, and the program.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "fit/description.hpp"
#include "fit/model.hpp"
#include "fit/solver.hpp"
#include "fit_fixtures.hpp"
#include "run/tool_data.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cb::fit;

// ------------------------------------------------------------ derivatives

struct DerivativeCase {
  const char* name;
  const char* protocol;  // empty: the steady state alone
  const char* constants;
  const char* data;
};

const DerivativeCase kDerivativeCases[] = {
    {"steady observables", "",
     "beta = [0.001, 1], pk = [1e-4, 0.1], pcl = [1e-5, 0.1], inkcc = [1e-10, 1e-6], kln = [1e-6, "
     "1e-2]",
     "condition = \"steady\"\nna = [21, 1]\nk = [134, 4]\nl = [0.35, 0.02]\ncl = [53, 3]\n"
     "U_mV = [-51, 3]\nVA = [0.0104, 0.001]\nAV = [96, 5]\n\"K.PUMPN.in\" = [0.28, 0.03]\n"
     "\"Na.NKCC.out\" = [-2.4, 0.2]\n\"Cl.Channel.net\" = [-0.17, 0.02]\nosor = [0.11, 0.01]\n"},
    {"ouabain course",
     "start = \"steady\"\nrtol = 1e-12\natol = 1e-14\n[[stage]]\nduration = 20\n"
     "[[stage]]\nduration = 100\nset = { beta = 0, alpha = 0 }\n",
     "beta = [0.001, 1], pk = [1e-4, 0.1], pna = [1e-5, 0.01], inkcc = [1e-10, 1e-6]",
     "times = [0, 20, 50, 120]\nna = [[21, 1], [21, 1], [30, 2], [56, 3]]\n"
     "U_mV = [[-51, 3], [-44, 3], [-44, 3], [-41, 3]]\n\"K.Channel.out\" = [[], [], [-0.4, 0.05], "
     "[-0.3, 0.05]]\n"},
    {"scaled constant, hypotonic step, from the data file's cell",
     "start = \"data\"\nrtol = 1e-12\natol = 1e-14\n[[stage]]\nduration = 30\nscale = { pk = 2 }\n"
     "[[stage]]\nduration = 40\nset = { B0 = 20 }\n",
     "pk = [1e-4, 0.1], pna = [1e-5, 0.01], pcl = [1e-5, 0.1]",
     "times = [10, 30, 70]\nk = [[130, 4], [130, 4], [120, 4]]\nVA = [[0.01, 0.001], [0.01, "
     "0.001], [0.013, 0.001]]\n"},
    {"hypotonic first stage from the steady state",
     "start = \"steady\"\nrtol = 1e-12\natol = 1e-14\n[[stage]]\nduration = 30\n"
     "scale = { B0 = 0.5 }\n",
     "beta = [0.001, 1], pk = [1e-4, 0.1], pcl = [1e-5, 0.1]",
     "times = [0, 10, 30]\nVA = [[0.01, 0.001], [0.01, 0.001], [0.012, 0.001]]\n"
     "k = [[120, 4], [120, 4], [120, 4]]\nU_mV = [[-51, 3], [-50, 3], [-50, 3]]\n"},
    {"hypotonic first stage in Euler steps from the data file's cell",
     "start = \"data\"\nintegrator = \"euler\"\n[[stage]]\nduration = 20\n"
     "set = { B0 = 20, beta = 0.03 }\n",
     "beta = [0.001, 1], pk = [1e-4, 0.1]",
     "times = [0, 10, 20]\nna = [[15, 1], [15, 1], [15, 1]]\nVA = [[0.01, 0.001], [0.01, "
     "0.001], [0.01, 0.001]]\n"},
    {"the batch program's Euler step",
     "start = \"steady\"\nintegrator = \"euler\"\n[[stage]]\nduration = 40\nset = { beta = 0 }\n",
     "beta = [0.001, 1], pk = [1e-4, 0.1]",
     "times = [10, 40]\nna = [[25, 1], [32, 1]]\ncl = [[50, 2], [49, 2]]\n"},
};

void PrintTo(const DerivativeCase& c, std::ostream* out) {
  *out << c.name;
}

class Derivatives : public testing::TestWithParam<DerivativeCase> {};

// The Jacobian in log constants against central differences of the values.
TEST_P(Derivatives, AgreeWithCentralDifferences) {
  const DerivativeCase& c = GetParam();
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(folder.path(), c.constants, c.data, c.protocol);
  const FitModel model(fit);
  std::vector<double> at;
  for (const FittedConstant& k : fit.constants)
    at.push_back(cb::to_double(fit.base.params.*cb::kParamFields<cb::Real>[k.field].field) * 1.1);
  const Evaluation e = model.evaluate(at, true);
  ASSERT_TRUE(e.ok) << e.why;
  // Steps against the course's tolerance: differences of rounding 1e-12
  // over 2h stay below 1e-8 of the values.
  const double h = 1e-4;
  for (int j = 0; j < model.constants(); ++j) {
    std::vector<double> up = at, down = at;
    up[j] *= std::exp(h);
    down[j] *= std::exp(-h);
    const Evaluation eu = model.evaluate(up, false), ed = model.evaluate(down, false);
    ASSERT_TRUE(eu.ok && ed.ok);
    const Eigen::VectorXd difference = (eu.values - ed.values) / (2.0 * h);
    for (int i = 0; i < model.measurements(); ++i) {
      const double scale = std::max(std::fabs(e.values[i]), model.sd()[i]);
      EXPECT_NEAR(e.jacobian(i, j), difference[i], 2e-6 * scale)
          << fit.constants[j].name << ", " << model.measurement(i).observable.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Derivatives, testing::ValuesIn(kDerivativeCases),
                         [](const auto& info) { return fixture::test_name(info.param.name); });

}  // namespace

namespace {

// ------------------------------------------------------------- recovery

// The example cell's constants, from its steady state (contents, potential,
// the pump's and Na-K-2Cl's K influx) and one ouabain course.
constexpr const char* kFiveConstants =
    "beta = [0.001, 1], pk = [1e-4, 0.1], pna = [1e-5, 0.01], pcl = [1e-5, 0.1], "
    "inkcc = [1e-10, 1e-6]";
constexpr const char* kOuabain =
    "start = \"steady\"\n[[stage]]\nname = \"ouabain\"\nduration = 120\n"
    "set = { beta = 0, alpha = 0 }\n";
constexpr const char* kOuabainData =
    "times = [30, 60, 120]\nna = [[1, 1], [1, 1], [1, 1]]\nk = [[1, 1], [1, 1], [1, 1]]\n"
    "cl = [[1, 1], [1, 1], [1, 1]]\nU_mV = [[1, 1], [1, 1], [1, 1]]\n"
    "[[data]]\ncondition = \"steady\"\nna = [1, 1]\nk = [1, 1]\ncl = [1, 1]\nU_mV = [1, 1]\n"
    "\"K.PUMPN.in\" = [1, 1]\n\"K.NKCC.in\" = [1, 1]\n";

FitOptions quiet_options(int starts, unsigned jobs = 0) {
  FitOptions options;
  options.starts = starts;
  options.jobs = jobs;
  return options;
}

struct RecoveryCase {
  const char* name;
  std::uint64_t noise_seed;  // 0: exact data
  double tolerance;          // relative, on every constant
};

void PrintTo(const RecoveryCase& c, std::ostream* out) {
  *out << c.name;
}

class Recovery : public testing::TestWithParam<RecoveryCase> {};

TEST_P(Recovery, FindsTheConstantsTheDataWereMadeWith) {
  const RecoveryCase& c = GetParam();
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(folder.path(), kFiveConstants, kOuabainData, kOuabain);
  const std::vector<double> truth = fixture::base_values(fit);
  std::mt19937_64 random(c.noise_seed);
  fixture::synthesize(fit, truth, 0.05, c.noise_seed != 0 ? &random : nullptr);
  const FitModel model(fit);
  const FitResult result = run_fit(model, quiet_options(4));
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.starts.size(), 4u);
  EXPECT_TRUE(result.unidentifiable.empty()) << result.unidentifiable.front().text;
  EXPECT_EQ(result.dof, model.measurements() - 5);
  if (c.noise_seed == 0) {
    EXPECT_LT(result.chi2, 1e-8);
  }
  for (std::size_t j = 0; j < truth.size(); ++j) {
    const ParameterResult& p = result.parameters[j];
    SCOPED_TRACE(p.name);
    EXPECT_NEAR(p.value / truth[j], 1.0, c.tolerance);
    ASSERT_TRUE(p.ci95);
    EXPECT_LT(p.ci95->first, truth[j]);
    EXPECT_GT(p.ci95->second, truth[j]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Recovery,
                         testing::Values(RecoveryCase{"exact", 0, 1e-3},
                                         RecoveryCase{"noise_5_percent", 7, 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the steady contents and the potential: the pump, pk and pcl trade
// against one another, and the report says so.
TEST(Identifiability, FlagsWhatTheDataCannotSeparate) {
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(
      folder.path(), "beta = [0.001, 1], pk = [1e-4, 0.1], pcl = [1e-5, 0.1]",
      "condition = \"steady\"\nna = [1, 1]\nk = [1, 1]\ncl = [1, 1]\nU_mV = [1, 1]\n");
  fixture::synthesize(fit, fixture::base_values(fit), 0.05);
  const FitModel model(fit);
  const FitResult result = run_fit(model, quiet_options(8));
  ASSERT_TRUE(result.ok);
  ASSERT_FALSE(result.unidentifiable.empty());
  const Direction& d = result.unidentifiable.front();
  EXPECT_NE(std::find(d.involved.begin(), d.involved.end(), 1), d.involved.end());
  EXPECT_NE(std::find(d.involved.begin(), d.involved.end(), 2), d.involved.end());
  EXPECT_NE(d.text.find("pk and pcl are determined only together"), std::string::npos) << d.text;
}

// Na-Na exchange moves no net flux: the steady state cannot see knn. Its
// direction is a zero of the Jacobian, and it has no standard error, no
// interval and no profile end, while the pump's stay as they were.
TEST(Identifiability, AConstantTheDataCannotSeeHasNoInterval) {
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(folder.path(), "beta = [0.001, 1], knn = [1e-6, 1e-2]",
                                       "condition = \"steady\"\nna = [1, 1]\nk = [1, 1]\n");
  fixture::synthesize(fit, fixture::base_values(fit), 0.05);
  FitOptions options = quiet_options(4);
  options.profile = true;
  const FitResult result = run_fit(FitModel(fit), options);
  ASSERT_TRUE(result.ok);
  ASSERT_EQ(result.unidentifiable.size(), 1u);
  EXPECT_TRUE(result.unidentifiable[0].rank_deficient);
  EXPECT_EQ(result.unidentifiable[0].text,
            "knn is not determined by the data (the data do not change along +1 log knn)");
  const ParameterResult& beta = result.parameters[0];
  const ParameterResult& knn = result.parameters[1];
  EXPECT_FALSE(knn.se || knn.ci95 || knn.profile_low || knn.profile_high);
  EXPECT_TRUE(std::isnan(result.correlation(0, 1)));
  ASSERT_TRUE(beta.se && beta.profile_low && beta.profile_high);
  EXPECT_NEAR(beta.value, 0.02, 1e-9);
}

}  // namespace

namespace {

// ------------------------------------------------------------ bad input

// A folder with the example cell, an ouabain protocol (rows every 1), and a
// cell that cannot balance (gamma 0) with a protocol on it.
void write_inputs(const fs::path& folder) {
  cbtest::write_file(folder / "datap1.txt", cbtest::read_file(cbtest::example_data()));
  cbtest::write_file(folder / "course.toml", std::string("base = \"datap1.txt\"\n") + kOuabain);
  std::string bad = cbtest::read_file(cbtest::example_data());
  bad.replace(bad.find(" 1.5 "), 5, " 0 ");
  cbtest::write_file(folder / "bad.txt", bad);
  cbtest::write_file(folder / "bad_course.toml", "base = \"bad.txt\"\n[[stage]]\nduration = 10\n");
  cbtest::write_file(folder / "dense_course.toml",
                     "base = \"datap1.txt\"\nsample = 0.001\n[[stage]]\nduration = 1e6\n");
}

struct BadInput {
  const char* name;
  const char* head;  // the fit file's base and constants
  const char* text;  // its data sets
  int line;          // named in the message
  const char* says;
};

#define HEAD(constants) "base = \"datap1.txt\"\nfit = { " constants " }\n"
constexpr const char* kHead = HEAD("beta = [0.001, 1]");
constexpr const char* kSteady = "[[data]]\ncondition = \"steady\"\nna = [21, 1]\n";

const BadInput kBadInputs[] = {
    {"unknown observable", kHead, "[[data]]\ncondition = \"steady\"\nNa = [21, 1]\n", 5,
     "unknown observable \"Na\"; the observables are U_mV na k"},
    {"unknown pathway", kHead, "[[data]]\ncondition = \"steady\"\n\"K.PUMP.in\" = [0.3, 0.03]\n", 5,
     "unknown observable \"K.PUMP.in\""},
    {"unknown constant", HEAD("betta = [0.001, 1]"), kSteady, 2,
     "unknown constant \"betta\"; the fit can change alpha beta"},
    {"a constant of the medium", HEAD("na0 = [100, 200]"), kSteady, 2,
     "\"na0\" describes the medium or the initial cell"},
    {"a bound of 0", HEAD("pk = [0, 0.1]"), kSteady, 2,
     "pk's bounds must be above 0: it is fitted on a logarithmic scale"},
    {"bounds the wrong way round", HEAD("pk = [0.1, 0.01]"), kSteady, 2,
     "pk's low bound must be below its high bound"},
    {"an empty data set", kHead, "[[data]]\ncondition = \"steady\"\n", 3,
     "the data set holds no measurement"},
    {"no data", kHead, "", 0, "no data ([[data]] tables"},
    {"a missing protocol", kHead,
     "[[data]]\nprotocol = \"nowhere.toml\"\ntimes = [1]\nna = [[1, 1]]\n", 4,
     "the protocol cannot be read: "},
    {"a time between rows", kHead,
     "[[data]]\nprotocol = \"course.toml\"\ntimes = [30.5]\nna = [[1, 1]]\n", 5,
     "time 30.5 is not a row of the protocol's course"},
    {"a time after the end", kHead,
     "[[data]]\nprotocol = \"course.toml\"\ntimes = [200]\nna = [[1, 1]]\n", 5,
     "time 200 is after the protocol's end, 120"},
    {"times out of order", kHead,
     "[[data]]\nprotocol = \"course.toml\"\ntimes = [60,\n 30]\nna = [[1, 1], [1, 1]]\n", 6,
     "times must increase"},
    {"a value per time missing", kHead,
     "[[data]]\nprotocol = \"course.toml\"\ntimes = [30, 60]\nna = [[1, 1]]\n", 6,
     "na has 1 entries for 2 times"},
    {"a standard deviation of 0", kHead, "[[data]]\ncondition = \"steady\"\nna = [21, 0]\n", 5,
     "na's standard deviation must be above 0"},
    {"a standard deviation too small to weigh", kHead,
     "[[data]]\ncondition = \"steady\"\nna = [21, 1e-300]\n", 5,
     "na's standard deviation 1e-300 is below 1e-100: the weighted residuals"},
    {"a value beyond the model's reals", kHead,
     "[[data]]\nprotocol = \"course.toml\"\ntimes = [30, 60]\nna = [[30, 1],\n [1e300, 1]]\n", 7,
     "na at t = 60's value 1e+300 is beyond the range of the model's reals"},
    {"steady and a protocol", kHead,
     "[[data]]\ncondition = \"steady\"\nprotocol = \"course.toml\"\ntimes = [1]\nna = [[1, 1]]\n",
     3, "either condition = \"steady\" or protocol"},
    {"a protocol that cannot run", kHead,
     "[[data]]\nprotocol = \"bad_course.toml\"\ntimes = [10]\nna = [[1, 1]]\n", 3,
     "the protocol \"bad_course.toml\" cannot run at its base file's constants: the base file's "
     "cell has no steady state to start from"},
    {"a protocol of too many rows", kHead,
     "[[data]]\nprotocol = \"dense_course.toml\"\ntimes = [10]\nna = [[1, 1]]\n", 4,
     "the protocol cannot be read: " /* its own file and line follow */},
    {"a cell that cannot balance", "base = \"bad.txt\"\nfit = { beta = [0.001, 1] }\n", kSteady, 3,
     "the base file's cell cannot be balanced: gamma is 0"},
    {"a syntax error", kHead, "[[data]]\ncondition = \"steady\"\nna = [21, 1\n", 5, ""},
    {"an unknown key", kHead, "data2 = 1\n", 3, "unknown key \"data2\""},
};

std::string fit_text(const BadInput& c) {
  return std::string(c.head) + c.text;
}

void PrintTo(const BadInput& c, std::ostream* out) {
  *out << c.name;
}

class BadInputs : public testing::TestWithParam<BadInput> {};

// One message naming the file and the line, before anything is fitted.
TEST_P(BadInputs, NameTheFileAndLine) {
  const BadInput& c = GetParam();
  cbtest::TempFolder folder;
  write_inputs(folder.path());
  const fs::path path = folder.path() / "fit.toml";
  cbtest::write_file(path, fit_text(c));
  FitDescription fit;
  std::optional<FitError> error = read_fit(path, fit);
  if (!error) error = check_conditions(fit);
  ASSERT_TRUE(error);
  const std::string where = path.string() + (c.line > 0 ? ":" + std::to_string(c.line) : "") + ": ";
  EXPECT_EQ(error->text().rfind(where, 0), 0u) << error->text();
  EXPECT_NE(error->text().find(c.says), std::string::npos) << error->text();
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputs, testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return fixture::test_name(info.param.name); });

// A key of 50,000 parts overflowed the parser's stack.
TEST(FitFile, AKeyTooDeepIsRefusedWithItsLine) {
  std::string key = "a";
  for (int i = 1; i < 50000; ++i)
    key += ".a";
  FitDescription fit;
  const auto error = parse_fit(std::string(kHead) + "[" + key + "]\n", "deep.toml", ".", fit);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text().rfind("deep.toml:3: a key nested more than 128 deep", 0), 0u)
      << error->text();
}

}  // namespace

namespace {

// ------------------------------------------------------------ profiles

// Exact data for the pump alone, measured where it acts nearly linearly: the
// profile interval is the covariance's.
TEST(Profile, AgreesWithTheCovarianceWhereTheModelIsNearlyLinear) {
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(folder.path(), "beta = [0.001, 1]",
                                       "condition = \"steady\"\n\"K.PUMPN.in\" = [1, 1]\n");
  fixture::synthesize(fit, fixture::base_values(fit), 0.02);
  FitOptions options = quiet_options(4);
  options.profile = true;
  const FitResult result = run_fit(FitModel(fit), options);
  ASSERT_TRUE(result.ok);
  const ParameterResult& beta = result.parameters[0];
  ASSERT_TRUE(beta.ci95 && beta.profile_low && beta.profile_high);
  EXPECT_NEAR(*beta.profile_low / beta.ci95->first, 1.0, 0.01);
  EXPECT_NEAR(*beta.profile_high / beta.ci95->second, 1.0, 0.01);
}

// Where the data leave a constant free towards a bound, that end of its
// profile interval is missing, while the covariance's interval cannot tell.
TEST(Profile, AnEndNeverReachedWithinTheBoundsIsMissing) {
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(
      folder.path(), "beta = [0.001, 1], pk = [1e-4, 0.1], pcl = [1e-5, 0.1]",
      "condition = \"steady\"\nna = [1, 1]\nk = [1, 1]\ncl = [1, 1]\nU_mV = [1, 1]\n");
  fixture::synthesize(fit, fixture::base_values(fit), 0.05);
  FitOptions options = quiet_options(8);
  options.profile = true;
  const FitResult result = run_fit(FitModel(fit), options);
  ASSERT_TRUE(result.ok);
  const ParameterResult& pcl = result.parameters[2];
  EXPECT_TRUE(pcl.profiled);
  EXPECT_FALSE(pcl.profile_low);
  ASSERT_TRUE(pcl.profile_high);
  EXPECT_GT(*pcl.profile_high, pcl.value);
  ASSERT_TRUE(pcl.ci95);
}

// ------------------------------------------------------------ the draw

TEST(LatinHypercube, HitsEveryStratumOfEveryAxisOnce) {
  const int points = 32, dimensions = 5;
  const Eigen::MatrixXd u = latin_hypercube(points, dimensions, 1);
  for (int d = 0; d < dimensions; ++d) {
    std::vector<int> hits(points, 0);
    for (int k = 0; k < points; ++k) {
      ASSERT_GT(u(k, d), 0.0);
      ASSERT_LT(u(k, d), 1.0);
      ++hits[static_cast<std::size_t>(u(k, d) * points)];
    }
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), points);
  }
  EXPECT_EQ(u, latin_hypercube(points, dimensions, 1));
  EXPECT_NE(u, latin_hypercube(points, dimensions, 2));
}

// ------------------------------------------------------------ the program

cbtest::Ended fit_program(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> all = {CELLBALANCE_FIT_BIN};
  all.insert(all.end(), args.begin(), args.end());
  return cbtest::run(all, dir);
}

// Exact data for two constants from the steady state and an ouabain course.
void write_small_fit(const fs::path& folder) {
  FitDescription fit = fixture::fit_in(
      folder, "beta = [0.001, 1], pk = [1e-4, 0.1]",
      "times = [30, 120]\nna = [[30, 1.5], [56, 2.8]]\n[[data]]\ncondition = \"steady\"\n"
      "na = [21, 1]\nU_mV = [-50, 2.5]\n",
      kOuabain);
  fixture::synthesize(fit, fixture::base_values(fit), 0.05);
  std::string text = "base = \"datap1.txt\"\nfit = { beta = [0.001, 1], pk = [1e-4, 0.1] }\n";
  text += "[[data]]\nprotocol = \"course.toml\"\ntimes = [30, 120]\n";
  auto pair = [](const Measurement& m) {
    return "[" + std::to_string(m.value) + ", " + std::to_string(m.sd) + "]";
  };
  const auto& course = fit.data[0].measurements;
  text += "na = [" + pair(course[0]) + ", " + pair(course[1]) + "]\n";
  text += "[[data]]\ncondition = \"steady\"\n";
  for (const Measurement& m : fit.data[1].measurements)
    text += m.observable.name + " = " + pair(m) + "\n";
  cbtest::write_file(folder / "fit.toml", text);
}

TEST(Program, JsonHoldsTheFitAndTheDataFileRuns) {
  cbtest::TempFolder folder;
  write_small_fit(folder.path());
  const cbtest::Ended ended = fit_program({"fit.toml", "--json", "--starts", "4", "--profile", "-o",
                                           "out.json", "--write-data", "fitted.txt"},
                                          folder.path());
  ASSERT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, "");
  const auto j = nlohmann::json::parse(cbtest::read_file(folder.path() / "out.json"));
  for (const char* key : {"parameters", "chi2", "dof", "p_value", "correlation", "unidentifiable",
                          "starts", "residuals", "curves"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_EQ(j["dof"], 2);
  EXPECT_EQ(j["starts"].size(), 4u);
  EXPECT_EQ(j["residuals"].size(), 4u);
  for (const char* name : {"beta", "pk"}) {
    const auto& p = j["parameters"][name];
    ASSERT_EQ(p["ci95"].size(), 2u);
    ASSERT_EQ(p["profile_ci95"].size(), 2u);
    EXPECT_LT(p["ci95"][0].get<double>(), p["value"].get<double>());
    EXPECT_EQ(j["correlation"][name][name], 1.0);
  }
  ASSERT_EQ(j["curves"].size(), 1u);
  EXPECT_EQ(j["curves"][0]["t"].size(), j["curves"][0]["values"]["na"].size());

  // The data file holds the fitted constants to the bit, and the simulator
  // runs it.
  cb::BaseData fitted;
  const cb::DataRead read =
      cb::read_tool_data_file((folder.path() / "fitted.txt").string(), fitted);
  const cb::ModelParams& p = fitted.params;
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(p.beta.value(), j["parameters"]["beta"]["value"].get<double>());
  EXPECT_EQ(p.pk.value(), j["parameters"]["pk"]["value"].get<double>());
  EXPECT_EQ(p.pna.value(), 0.001);
  fs::create_directory(folder.path() / "run");
  fs::copy_file(folder.path() / "fitted.txt", folder.path() / "run" / "datap1.txt");
  EXPECT_EQ(cbtest::run_simulator_in(folder.path() / "run").status, 0);
}

TEST(Program, SameAnswerOnAnyNumberOfThreads) {
  cbtest::TempFolder folder;
  write_small_fit(folder.path());
  const std::vector<std::string> args = {"fit.toml", "--json", "--starts", "10", "--seed", "5"};
  std::vector<std::string> one_thread = args, many_threads = args;
  one_thread.insert(one_thread.end(), {"-j", "1"});
  many_threads.insert(many_threads.end(), {"-j", "7"});
  const cbtest::Ended one = fit_program(one_thread, folder.path());
  const cbtest::Ended many = fit_program(many_threads, folder.path());
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, many.out);
  const auto j = nlohmann::json::parse(one.out);
  EXPECT_EQ(j["starts"].size(), 10u);
  EXPECT_EQ(j["seed"], 5);
}

struct Usage {
  std::vector<std::string> args;
  int status;
  const char* says;  // on standard error, or standard output with status 0
};

TEST(Program, EndingsAndTheirStatuses) {
  cbtest::TempFolder folder;
  write_small_fit(folder.path());
  cbtest::write_file(folder.path() / "bad.toml",
                     "base = \"datap1.txt\"\nfit = { beta = [0, 1] }\n[[data]]\n"
                     "condition = \"steady\"\nna = [21, 1]\n");
  cbtest::write_file(folder.path() / "none.toml",
                     "base = \"datap1.txt\"\nfit = { beta = [100, 1000] }\n[[data]]\n"
                     "condition = \"steady\"\nna = [21, 1]\n");
  const Usage cases[] = {
      {{"--help"}, 0, "Exit status: 0 fitted"},
      {{"--version"}, 0, "cellbalance-fit 1.0"},
      {{}, 2, "FIT is required"},
      {{"fit.toml", "--starts", "0"}, 2, "--starts"},
      {{"fit.toml", "--starts", "1e3"}, 2, "--starts: must be a whole number from 1 to 100000"},
      {{"fit.toml", "--seed", "-1"},
       2,
       "--seed: must be a whole number from 0 to 1844674407370955"},
      {{"fit.toml", "--seed", "99999999999999999999"}, 2, "--seed: must be a whole number"},
      {{"fit.toml", "--bogus"}, 2, "--bogus"},
      {{"missing.toml"}, 2, "missing.toml: cannot be read"},
      {{"bad.toml", "-o", "out.txt", "--write-data", "d.txt"},
       2,
       "bad.toml:2: beta's bounds must be above 0"},
      {{"none.toml", "--starts", "3", "--write-data", "d.txt"},
       3,
       "no start ended where the model has values (start 0: no steady state"},
  };
  for (const Usage& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.front());
    const cbtest::Ended ended = fit_program(c.args, folder.path());
    EXPECT_EQ(ended.status, c.status);
    EXPECT_NE((c.status == 0 ? ended.out : ended.err).find(c.says), std::string::npos)
        << ended.out << ended.err;
  }
  // Nothing was written by the runs that stopped.
  EXPECT_FALSE(fs::exists(folder.path() / "out.txt"));
  EXPECT_FALSE(fs::exists(folder.path() / "d.txt"));
}

TEST(Program, StopsOnInterrupt) {
  cbtest::TempFolder folder;
  write_small_fit(folder.path());
  cbtest::Launch launch;
  launch.args = {CELLBALANCE_FIT_BIN, "fit.toml", "--starts", "100000", "-j", "2"};
  launch.dir = folder.path();
  launch.error = cbtest::ErrorTo::kTerminal;
  cbtest::TempFolder capture;
  cbtest::Child child = cbtest::start(launch, capture.path());
  // Interrupted once the starts are running, as their progress shows.
  ::fcntl(child.terminal, F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (child.terminal_text.find("starts: ") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no progress: " << child.terminal_text;
    char chunk[256];
    const ssize_t n = ::read(child.terminal, chunk, sizeof chunk);
    if (n > 0) {
      child.terminal_text.append(chunk, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::kill(child.pid, SIGINT);
  const cbtest::Ended ended = cbtest::finish(child);
  EXPECT_EQ(ended.status, 130);
  // Its progress on the terminal, then the one line.
  EXPECT_NE(ended.err.find("starts: "), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.find("cellbalance-fit: interrupted"), std::string::npos) << ended.err;
  EXPECT_EQ(ended.out, "");
}

}  // namespace

namespace {

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    ++n;
  return n;
}

// cellbalance-plot draws a fit's JSON: a point with its error bar per
// measurement, a fitted curve per course observable, the stages named.
TEST(Program, PlotDrawsTheDataOverTheFit) {
  cbtest::TempFolder folder;
  write_small_fit(folder.path());
  ASSERT_EQ(
      fit_program({"fit.toml", "--json", "--starts", "4", "-o", "fit.json"}, folder.path()).status,
      0);
  const cbtest::Ended plot =
      cbtest::run({cbtest::plot_path().string(), "fit.json", "-o", "fit.svg"}, folder.path());
  ASSERT_EQ(plot.status, 0) << plot.err;
  const std::string svg = cbtest::read_file(folder.path() / "fit.svg");
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  // A point with its error bar per measurement, one fitted course.
  EXPECT_EQ(count_of(svg, "class=\"measured\""), 4u);
  EXPECT_EQ(count_of(svg, "<polyline class=\"series\" data-series=\"na\""), 1u);
  EXPECT_NE(svg.find(">ouabain</text>"), std::string::npos);
  EXPECT_NE(svg.find("course.toml: na"), std::string::npos);
  EXPECT_NE(svg.find("steady state: measured / fitted"), std::string::npos);
  if (cbtest::have_program("rsvg-convert")) {
    EXPECT_EQ(cbtest::run({"rsvg-convert", "-o", "fit.png", "fit.svg"}, folder.path()).status, 0);
  }

  // A cut JSON names its line; one without a fit's keys says so.
  const std::string json = cbtest::read_file(folder.path() / "fit.json");
  cbtest::write_file(folder.path() / "cut.json", json.substr(0, json.find("\"residuals\"") + 20));
  const cbtest::Ended cut =
      cbtest::run({cbtest::plot_path().string(), "cut.json", "-o", "cut.svg"}, folder.path());
  EXPECT_EQ(cut.status, 2);
  EXPECT_NE(cut.err.find("cut.json:"), std::string::npos) << cut.err;
  EXPECT_NE(cut.err.find("not JSON"), std::string::npos) << cut.err;
  cbtest::write_file(folder.path() / "other.json", "{\"residuals\": []}\n");
  const cbtest::Ended other =
      cbtest::run({cbtest::plot_path().string(), "other.json", "-o", "other.svg"}, folder.path());
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("not a fit's JSON"), std::string::npos) << other.err;
  EXPECT_FALSE(fs::exists(folder.path() / "other.svg"));
}

}  // namespace
