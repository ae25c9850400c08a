// Fits: derivatives against differences, recovery of known constants from
// data made with them, what the data cannot separate, profiles, the fit
// file's errors, and the program.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "fit/description.hpp"
#include "fit/model.hpp"
#include "fit/solver.hpp"
#include "fit_fixtures.hpp"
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
    {"steady observables", "", "beta = [0.001, 1], pk = [1e-4, 0.1], pcl = [1e-5, 0.1], inkcc = [1e-10, 1e-6], kln = [1e-6, 1e-2]",
     "condition = \"steady\"\nna = [21, 1]\nk = [134, 4]\nl = [0.35, 0.02]\ncl = [53, 3]\n"
     "U_mV = [-51, 3]\nVA = [0.0104, 0.001]\nAV = [96, 5]\n\"K.PUMPN.in\" = [0.28, 0.03]\n"
     "\"Na.NKCC.out\" = [-2.4, 0.2]\n\"Cl.Channel.net\" = [-0.17, 0.02]\nosor = [0.11, 0.01]\n"},
    {"ouabain course", "start = \"steady\"\nrtol = 1e-12\natol = 1e-14\n[[stage]]\nduration = 20\n"
     "[[stage]]\nduration = 100\nset = { beta = 0, alpha = 0 }\n",
     "beta = [0.001, 1], pk = [1e-4, 0.1], pna = [1e-5, 0.01], inkcc = [1e-10, 1e-6]",
     "times = [0, 20, 50, 120]\nna = [[21, 1], [21, 1], [30, 2], [56, 3]]\n"
     "U_mV = [[-51, 3], [-44, 3], [-44, 3], [-41, 3]]\n\"K.Channel.out\" = [[], [], [-0.4, 0.05], [-0.3, 0.05]]\n"},
    {"scaled constant, hypotonic step, from the data file's cell",
     "start = \"data\"\nrtol = 1e-12\natol = 1e-14\n[[stage]]\nduration = 30\nscale = { pk = 2 }\n"
     "[[stage]]\nduration = 40\nset = { B0 = 20 }\n",
     "pk = [1e-4, 0.1], pna = [1e-5, 0.01], pcl = [1e-5, 0.1]",
     "times = [10, 30, 70]\nk = [[130, 4], [130, 4], [120, 4]]\nVA = [[0.01, 0.001], [0.01, 0.001], [0.013, 0.001]]\n"},
    {"the batch program's Euler step",
     "start = \"steady\"\nintegrator = \"euler\"\n[[stage]]\nduration = 40\nset = { beta = 0 }\n",
     "beta = [0.001, 1], pk = [1e-4, 0.1]",
     "times = [10, 40]\nna = [[25, 1], [32, 1]]\ncl = [[50, 2], [49, 2]]\n"},
};

class Derivatives : public testing::TestWithParam<DerivativeCase> {};

// The Jacobian in log constants against central differences of the values.
TEST_P(Derivatives, AgreeWithCentralDifferences) {
  const DerivativeCase& c = GetParam();
  cbtest::TempFolder folder;
  FitDescription fit =
      fixture::fit_in(folder.path(), c.constants, c.data, c.protocol);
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

class Recovery : public testing::TestWithParam<RecoveryCase> {};

TEST_P(Recovery, FindsTheConstantsTheDataWereMadeWith) {
  const RecoveryCase& c = GetParam();
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(folder.path(), kFiveConstants, kOuabainData, kOuabain);
  const std::vector<double> truth = fixture::base_values(fit);
  std::mt19937_64 random(c.noise_seed);
  fixture::synthesize(fit, truth, 0.05, c.noise_seed != 0 ? &random : nullptr);
  const FitModel model(fit);
  const FitResult result = run_fit(model, quiet_options(16));
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.starts.size(), 16u);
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

}  // namespace
