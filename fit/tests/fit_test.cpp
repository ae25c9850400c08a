// Fits: derivatives against differences, recovery of known constants from
// data made with them, what the data cannot separate, profiles, the fit
// file's errors, and the program.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "experiment/csv.hpp"
#include "fit/description.hpp"
#include "fit/model.hpp"
#include "fit/multistart.hpp"
#include "fit/report.hpp"
#include "fit/solver.hpp"
#include "fit_fixtures.hpp"
#include "run/tool_data.hpp"
#include "test_support.hpp"
#include "text/numbers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cb::fit;

// ------------------------------------------------------------ derivatives

struct DerivativeCase {
  // Serves twice: gtest prints it for a failing case, and fixture::test_name turns it into the
  // suffix of the test's name. Two cases whose names come out equal would collide, since gtest
  // wants the names within a suite to be unique.
  const char* name;
  const char* protocol;  // empty: the steady state alone
  // The inside of the fit file's fit table: the constants to be fitted, with their low and high
  // bounds. Their order here is the order of the Jacobian's columns, so column 0 of a case that
  // starts with beta is the derivative by log beta.
  const char* constants;
  // The keys of the data set. An empty pair [] in a list means that the observable was not
  // measured at that time, so it adds no row to the Jacobian. In the second case K.Channel.out has
  // pairs for t = 50 and t = 120 and none for the first two times.
  const char* data;
};

// The cases differ in where the cell starts (its steady state or the data file's values), in the
// integrator and in the kind of observable. The measured values play no part in the comparison; an
// sd counts through the floor it gives the tolerance. The courses with adaptive steps ask for rtol
// 1e-12 because their values are differenced over a step of 2e-4, which would magnify a looser
// tolerance's error 5000 times. The Euler cases name no tolerance: both sides of a difference take
// the same fixed steps.
const DerivativeCase kDerivativeCases[] = {
    {"steady observables", "",
     "beta = [0.001, 1], pk = [1e-4, 0.1], pcl = [1e-5, 0.1], inkcc = [1e-10, 1e-6], kln = [1e-6, "
     "1e-2]",
     "condition = \"steady\"\nna = [21, 1]\nk = [134, 4]\nl = [0.35, 0.02]\ncl = [53, 3]\n"
     "U_mV = [-51, 3]\nVA = [0.0104, 0.001]\nAV = [96, 5]\n\"K.PUMPN.in\" = [0.28, 0.03]\n"
     "\"Na.NKCC.out\" = [-2.4, 0.2]\n\"Cl.Channel.net\" = [-0.17, 0.02]\nosor = [0.11, 0.01]\n"
     "V_rel = [1, 0.1]\nna_amount = [0.2, 0.02]\ncl_amount = [0.5, 0.05]\n\"K.in\" = [2.9, 0.3]\n"
     "\"Na.out\" = [-3, 0.3]\n\"Cl.net\" = [0, 0.01]\n\"K.in[-ouabain]\" = [0.3, 0.03]\n"
     "\"K.in[ouabain]\" = [2.6, 0.3]\n\"U_mV[ouabain]\" = [-45, 3]\n"
     "\"K.in[-ouabain] / K.in[ouabain]\" = [0.11, 0.01]\n\"Na.in[-bumetanide]\" = [2.5, 0.3]\n"
     "\"jk[-half]\" = [0.1, 0.01]\n\"K.Channel.out[half]\" = [-0.2, 0.02]\n"
     "[block.half]\nscale = { pk = 0.5 }\nset = { ikc = 0 }\n"},
    {"ouabain course",
     "start = \"steady\"\nrtol = 1e-12\natol = 1e-14\n[[stage]]\nduration = 20\n"
     "[[stage]]\nduration = 100\nset = { beta = 0, alpha = 0 }\n",
     "beta = [0.001, 1], pk = [1e-4, 0.1], pna = [1e-5, 0.01], inkcc = [1e-10, 1e-6]",
     "times = [0, 20, 50, 120]\nna = [[21, 1], [21, 1], [30, 2], [56, 3]]\n"
     "U_mV = [[-51, 3], [-44, 3], [-44, 3], [-41, 3]]\n\"K.Channel.out\" = [[], [], [-0.4, 0.05], "
     "[-0.3, 0.05]]\nV_rel = [[], [1, 0.1], [1.05, 0.1], [1.1, 0.1]]\n"
     "k_amount = [[1.4, 0.1], [], [], [1.1, 0.1]]\n\"K.in[-bumetanide]\" = [[2.5, 0.3], [2.5, "
     "0.3], "
     "[2, 0.3], [1.5, 0.3]]\n\"Cl.in[-bumetanide] / Cl.in[bumetanide]\" = [[], [60, 6], [], "
     "[50, 6]]\n\"U_mV[ouabain]\" = [[-45, 3], [], [], []]\n"},
    {"scaled constant, hypotonic step, from the data file's cell",
     "start = \"data\"\nrtol = 1e-12\natol = 1e-14\n[[stage]]\nduration = 30\nscale = { pk = 2 }\n"
     "[[stage]]\nduration = 40\nset = { B0 = 20 }\n",
     "pk = [1e-4, 0.1], pna = [1e-5, 0.01], pcl = [1e-5, 0.1]",
     "times = [10, 30, 70]\nk = [[130, 4], [130, 4], [120, 4]]\nVA = [[0.01, 0.001], [0.01, "
     "0.001], [0.013, 0.001]]\nV_rel = [[1, 0.1], [1, 0.1], [1.3, 0.1]]\n\"K.net\" = [[0.01, "
     "0.01], [], [0.01, 0.01]]\n"},
    {"hypotonic first stage from the steady state",
     "start = \"steady\"\nrtol = 1e-12\natol = 1e-14\n[[stage]]\nduration = 30\n"
     "scale = { B0 = 0.5 }\n",
     "beta = [0.001, 1], pk = [1e-4, 0.1], pcl = [1e-5, 0.1]",
     "times = [0, 10, 30]\nVA = [[0.01, 0.001], [0.01, 0.001], [0.012, 0.001]]\n"
     "k = [[120, 4], [120, 4], [120, 4]]\nU_mV = [[-51, 3], [-50, 3], [-50, 3]]\n"
     "V_rel = [[2, 0.1], [2, 0.1], [2, 0.1]]\n"},
    // The course's values by another method than the sensitivities' own.
    {"ouabain course by Fehlberg 7(8)",
     "start = \"steady\"\nintegrator = \"fehlberg78\"\nrtol = 1e-12\natol = 1e-14\n"
     "[[stage]]\nduration = 20\n[[stage]]\nduration = 60\nset = { beta = 0, alpha = 0 }\n",
     "beta = [0.001, 1], pk = [1e-4, 0.1]",
     "times = [20, 50, 80]\nna = [[21, 1], [30, 2], [40, 3]]\nk = [[140, 4], [130, 4], [120, "
     "4]]\n"},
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

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DerivativeCase. Without it a failing case would be printed as the raw bytes of its pointers.
void PrintTo(const DerivativeCase& c, std::ostream* out) {
  *out << c.name;
}

class Derivatives : public testing::TestWithParam<DerivativeCase> {};

// The Jacobian in log constants against central differences of the values.
TEST_P(Derivatives, AgreeWithCentralDifferences) {
  // The sequence is one evaluation with derivatives at a point, then two without derivatives for
  // each constant, to either side of that point. The comparison is thus between the model's own
  // sensitivities and its plain values, which for some cases come from a different integrator.
  const DerivativeCase& c = GetParam();
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(folder.path(), c.constants, c.data, c.protocol);
  const FitModel model(fit);
  std::vector<double> at;
  // The derivatives are taken 10 percent above the base file's constants: with beta at 0.02 there,
  // the point is 0.022. The steady state and the course then have to be found for constants other
  // than the file's own. k.field is an index into kParamFields, whose entry holds the pointer to
  // the member of the parameters.
  for (const FittedConstant& k : fit.constants)
    at.push_back(cb::to_double(fit.base.params.*cb::kParamFields<cb::Real>[k.field].field) * 1.1);
  // The second argument asks for the Jacobian along with the values. The result has to be ok
  // before anything else is read from it, which is why the next check is fatal.
  const Evaluation e = model.evaluate(at, true);
  ASSERT_TRUE(e.ok) << e.why;
  // Steps against the course's tolerance: differences of rounding 1e-12
  // over 2h stay below 1e-8 of the values.
  const double h = 1e-4;
  // A step in the logarithm is a factor on the constant. For beta = 0.022 and h = 1e-4 the two
  // points are 0.0220022 and 0.0219978, and the other constants stay where they are because up and
  // down are fresh copies for each j.
  for (int j = 0; j < model.constants(); ++j) {
    std::vector<double> up = at, down = at;
    up[j] *= std::exp(h);
    down[j] *= std::exp(-h);
    const Evaluation eu = model.evaluate(up, false), ed = model.evaluate(down, false);
    ASSERT_TRUE(eu.ok && ed.ok);
    // Dividing by 2h, the whole distance in the logarithm, gives the derivative by log constant,
    // the unit of the Jacobian's columns. Central differences leave an error of the order of h
    // squared, 1e-8, well under the 2e-6 allowed below; a one-sided difference would leave one of
    // the order of 1e-4 and fail.
    const Eigen::VectorXd difference = (eu.values - ed.values) / (2.0 * h);
    for (int i = 0; i < model.measurements(); ++i) {
      // The tolerance is relative to the value, with the sd as its floor. Cl.net in the steady
      // state is measured as 0 with sd 0.01, and a purely relative tolerance would shrink to
      // nothing there; with the floor it is at least 2e-6 * 0.01 = 2e-8.
      const double scale = std::max(std::fabs(e.values[i]), model.sd()[i]);
      EXPECT_NEAR(e.jacobian(i, j), difference[i], 2e-6 * scale)
          << fit.constants[j].name << ", " << model.measurement(i).observable.name;
    }
  }
}

// The case names hold spaces, commas and brackets, which gtest does not accept in a test's name,
// so they go through test_name first.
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
// One stage of 120 with the pump's constants at 0, starting from the steady state. write_inputs
// stores the same text as course.toml, so its length and its rows are part of what other tests
// expect: time 200 is refused as after the end, 120, and time 30.5 as not a row.
constexpr const char* kOuabain =
    "start = \"steady\"\n[[stage]]\nname = \"ouabain\"\nduration = 120\n"
    "set = { beta = 0, alpha = 0 }\n";
// The pairs fix which observables are measured and when; synthesize then puts the model's own
// values and sds into them. That makes 3 times 4 = 12 measurements on the course and 6 at the
// steady state, 18 in all, which leaves 18 - 5 = 13 degrees of freedom with the five constants
// above.
constexpr const char* kOuabainData =
    "times = [30, 60, 120]\nna = [[1, 1], [1, 1], [1, 1]]\nk = [[1, 1], [1, 1], [1, 1]]\n"
    "cl = [[1, 1], [1, 1], [1, 1]]\nU_mV = [[1, 1], [1, 1], [1, 1]]\n"
    "[[data]]\ncondition = \"steady\"\nna = [1, 1]\nk = [1, 1]\ncl = [1, 1]\nU_mV = [1, 1]\n"
    "\"K.PUMPN.in\" = [1, 1]\n\"K.NKCC.in\" = [1, 1]\n";

// Sets the number of starts and of threads and leaves the rest at its defaults. Profiles are on by
// default, and the tests of open profiles and of the band rely on that; a test that wants the
// covariance alone has to switch them off itself.
FitOptions quiet_options(int starts, unsigned jobs = 0) {
  FitOptions options;
  options.starts = starts;
  options.jobs = jobs;
  return options;
}

struct RecoveryCase {
  // Goes into the test's name as it is, without test_name, so it must consist of letters, digits
  // and underscores.
  const char* name;
  std::uint64_t noise_seed;  // 0: exact data
  double tolerance;          // relative, on every constant
};

void PrintTo(const RecoveryCase& c, std::ostream* out) {
  *out << c.name;
}

class Recovery : public testing::TestWithParam<RecoveryCase> {};

// Closes the circle: the base file's constants produce the data, the fit starts from points within
// the bounds, and it has to come back to those constants. Five constants can be told apart here
// because the data join the steady state's contents, potential and two K influxes with a course in
// which the pump is off.
TEST_P(Recovery, FindsTheConstantsTheDataWereMadeWith) {
  const RecoveryCase& c = GetParam();
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(folder.path(), kFiveConstants, kOuabainData, kOuabain);
  const std::vector<double> truth = fixture::base_values(fit);
  // The generator is built in both cases but handed to synthesize in the noisy one alone; a null
  // pointer there means values exactly as the model gives them. The third argument, 0.05, is the
  // size of the sds relative to the values.
  std::mt19937_64 random(c.noise_seed);
  fixture::synthesize(fit, truth, 0.05, c.noise_seed != 0 ? &random : nullptr);
  const FitModel model(fit);
  // The fit and its covariance; the profiles have tests of their own.
  FitOptions options = quiet_options(4);
  options.profile = false;
  const FitResult result = run_fit(model, options);
  ASSERT_TRUE(result.ok);
  // A start counts here whether or not it won, so the summary has as many entries as starts were
  // asked for.
  EXPECT_EQ(result.summary.starts.size(), 4u);
  // The text after << is evaluated when the check fails and not otherwise. front() is therefore
  // not called on the empty vector of a passing run. The same holds for the other checks here that
  // stream front() or error->text().
  EXPECT_TRUE(result.unidentifiable.empty()) << result.unidentifiable.front().text;
  EXPECT_EQ(result.dof, model.measurements() - 5);
  // Exact data let chi-square fall to practically 0. With noise it stays near the number of
  // degrees of freedom, 13, so the bound would make no sense for the second case.
  if (c.noise_seed == 0) {
    EXPECT_LT(result.chi2, 1e-8);
  }
  for (std::size_t j = 0; j < truth.size(); ++j) {
    const ParameterResult& p = result.parameters[j];
    SCOPED_TRACE(p.name);
    // The error is taken as a ratio because the constants differ by orders of magnitude: inkcc's
    // bounds lie between 1e-10 and 1e-6, beta's between 0.001 and 1. The noisy case allows 30
    // percent, the exact one a tenth of a percent.
    EXPECT_NEAR(p.value / truth[j], 1.0, c.tolerance);
    // Fatal, because the next two lines dereference the optional. With noise, a 95 percent
    // interval misses the true value about once in twenty, for each constant. The fixed seed, 7,
    // is what makes the outcome repeatable; another seed can fail here with nothing wrong in the
    // fit.
    ASSERT_TRUE(p.covariance_ci95);
    EXPECT_LT(p.covariance_ci95->first, truth[j]);
    EXPECT_GT(p.covariance_ci95->second, truth[j]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Recovery,
                         testing::Values(RecoveryCase{"exact", 0, 1e-3},
                                         RecoveryCase{"noise_5_percent", 7, 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the steady contents and the potential: the pump, pk and pcl trade
// against one another, and the report says so.
TEST(Identifiability, FlagsWhatTheDataCannotSeparate) {
  // Four measurements for three constants, so the count alone would leave a degree of freedom.
  // What is lacking is information: pk and pcl can move together with hardly a change in the four
  // values, and this shows in the directions of the Jacobian, not in chi-square.
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(
      folder.path(), "beta = [0.001, 1], pk = [1e-4, 0.1], pcl = [1e-5, 0.1]",
      "condition = \"steady\"\nna = [1, 1]\nk = [1, 1]\ncl = [1, 1]\nU_mV = [1, 1]\n");
  fixture::synthesize(fit, fixture::base_values(fit), 0.05);
  const FitModel model(fit);
  const FitResult result = run_fit(model, quiet_options(8));
  ASSERT_TRUE(result.ok);
  // Fatal, because the next line takes the first direction.
  ASSERT_FALSE(result.unidentifiable.empty());
  const Direction& d = result.unidentifiable.front();
  // involved holds indices of constants in the order in which the fit names them: beta is 0, pk is
  // 1 and pcl is 2. Reordering the constants above would need new numbers here and in the text
  // below.
  EXPECT_NE(std::find(d.involved.begin(), d.involved.end(), 1), d.involved.end());
  EXPECT_NE(std::find(d.involved.begin(), d.involved.end(), 2), d.involved.end());
  EXPECT_NE(d.text.find("pk and pcl are determined only together"), std::string::npos) << d.text;
}

// Na-Na exchange moves no net flux: the steady state cannot see knn. Its
// direction is a zero of the Jacobian, and it has no standard error, no
// interval and no profile end, while the pump's stay as they were.
TEST(Identifiability, AConstantTheDataCannotSeeHasNoInterval) {
  cbtest::TempFolder folder;
  // Two measurements for two constants. With knn without any effect, na and k both go to beta,
  // which is why beta can still be found to within 1e-9 at the end.
  FitDescription fit = fixture::fit_in(folder.path(), "beta = [0.001, 1], knn = [1e-6, 1e-2]",
                                       "condition = \"steady\"\nna = [1, 1]\nk = [1, 1]\n");
  fixture::synthesize(fit, fixture::base_values(fit), 0.05);
  FitOptions options = quiet_options(4);
  options.profile = true;
  // The model is a temporary that is gone once this statement ends, while the result is read long
  // after. FitResult therefore has to own what it holds and must not point into the model.
  const FitResult result = run_fit(FitModel(fit), options);
  ASSERT_TRUE(result.ok);
  // Exactly one direction, and fatal, since the entry is read next. rank_deficient marks it as a
  // true zero of the Jacobian, in contrast to a direction that is merely poorly determined.
  ASSERT_EQ(result.unidentifiable.size(), 1u);
  EXPECT_TRUE(result.unidentifiable[0].rank_deficient);
  EXPECT_EQ(result.unidentifiable[0].text,
            "knn is not determined by the data (the data do not change along +1 log knn)");
  const ParameterResult& beta = result.parameters[0];
  const ParameterResult& knn = result.parameters[1];
  // Each of these is an optional, and a single one that is set would fail the check. An interval
  // from a pseudo-inverse, for example, would give knn a finite standard error that the data do
  // not support.
  EXPECT_FALSE(knn.se || knn.covariance_ci95 || knn.profile_low || knn.profile_high);
  EXPECT_EQ(knn.verdict, Identifiability::kNotDetermined);
  // A correlation divides by both standard errors, and knn has none. NaN says that there is no
  // value, where 0 would claim that the two are independent.
  EXPECT_TRUE(std::isnan(result.correlation(0, 1)));
  // An undetermined constant must not spoil the determined ones: beta keeps its standard error and
  // both ends of its profile.
  ASSERT_TRUE(beta.se && beta.profile_low && beta.profile_high);
  EXPECT_NEAR(beta.value, 0.02, 1e-9);
}

}  // namespace

namespace {

// ------------------------------------------------------------ bad input

// A folder with the example cell, an ouabain protocol (rows every 1), and a
// cell that cannot balance (gamma 0) with a protocol on it.
void write_inputs(const fs::path& folder) {
  // The files lie side by side because the base names in the protocols and in the fit files are
  // given without a folder. kOuabain itself has no base line, so one is put before it here.
  cbtest::write_file(folder / "datap1.txt", cbtest::read_file(cbtest::example_data()));
  cbtest::write_file(folder / "course.toml", std::string("base = \"datap1.txt\"\n") + kOuabain);
  std::string bad = cbtest::read_file(cbtest::example_data());
  // Replaces the first 1.5 that stands between blanks in the example file, its gamma, by 0. The
  // blanks are part of the pattern, so a longer number such as 11.5 does not match. Should the
  // example lose this value, find returns npos and replace throws, which stops the test instead of
  // letting it run on an unchanged cell.
  bad.replace(bad.find(" 1.5 "), 5, " 0 ");
  cbtest::write_file(folder / "bad.txt", bad);
  cbtest::write_file(folder / "bad_course.toml", "base = \"bad.txt\"\n[[stage]]\nduration = 10\n");
  // 1e6 of time in steps of 0.001 asks for 1e9 rows. The protocol has to be refused when it is
  // read, before anything tries to store them.
  cbtest::write_file(folder / "dense_course.toml",
                     "base = \"datap1.txt\"\nsample = 0.001\n[[stage]]\nduration = 1e6\n");
}

struct BadInput {
  const char* name;
  const char* head;  // the fit file's base and constants
  const char* text;  // its data sets
  // 0 stands for a message about the file as a whole, which names the path without a line. "No
  // data" is such a case, as there is no table to point to.
  int line;          // named in the message
  const char* says;
};

// A macro because it relies on the compiler joining neighbouring string literals; a function could
// not give a constexpr pointer this simply. The argument has to be a literal. Commas within it do
// no harm, as they are inside the quotes.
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

// Joins the two parts without a separator, so a head has to end in a newline for the line numbers
// of the table to hold.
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
  // All the protocols and base files are written for each case, though most need one or none. A
  // case can then name any of them, and a missing file is a fault only where the case asks for
  // one, as nowhere.toml does.
  write_inputs(folder.path());
  const fs::path path = folder.path() / "fit.toml";
  cbtest::write_file(path, fit_text(c));
  FitDescription fit;
  std::optional<FitError> error = read_fit(path, fit);
  // Reading finds faults of form: keys, bounds, times, sds. Whether the cell can be balanced and
  // the protocol can run takes the model, so that is checked in a second step, and only on a
  // description that was read without an error. The gamma of 0 is an example of a file that reads
  // well as text and fails on its conditions.
  if (!error) error = check_conditions(fit);
  ASSERT_TRUE(error);
  const std::string where = path.string() + (c.line > 0 ? ":" + std::to_string(c.line) : "") + ": ";
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
  // "starts with". The same idiom is used throughout the tests below.
  EXPECT_EQ(error->text().rfind(where, 0), 0u) << error->text();
  EXPECT_NE(error->text().find(c.says), std::string::npos) << error->text();
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputs, testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return fixture::test_name(info.param.name); });

// A key of 50,000 parts overflowed the parser's stack.
TEST(FitFile, AKeyTooDeepIsRefusedWithItsLine) {
  // Builds a.a.a... with 50,000 parts, far beyond the limit of 128 that the message names. The
  // depth has to be checked before the parser descends into the key, as a recursion of this depth
  // would exhaust the stack.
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

// ------------------------------------------------------------ tables

// The same measurements as keys of the fit file and as a spreadsheet's
// long table (rows in the order a lab writes them, quoted fields, both
// data sets in one file told apart by `set`; and as TSV): the same fit to
// the bit.
TEST(Table, GivesTheSameFitAsTheSameDataWrittenAsKeys) {
  // Writes the same nine-odd facts three ways and compares the whole JSON of the three fits, so a
  // difference in the order of measurements, in a rounded value or in a lost row would show
  // somewhere in it.
  cbtest::TempFolder folder;
  write_inputs(folder.path());
  const std::string head = "base = \"datap1.txt\"\nfit = { beta = [0.001, 1], pk = [1e-4, 0.1] }\n";
  cbtest::write_file(folder.path() / "keys.toml",
                     head +
                         "[[data]]\nname = \"control\"\ncondition = \"steady\"\nna = [21.25, 1.1]\n"
                         "\"K.in[-ouabain]\" = [0.29, 0.03]\n"
                         "[[data]]\nprotocol = \"course.toml\"\ntimes = [30, 60, 120]\n"
                         "na = [[30.1, 1.5], [], [55.7, 2.8]]\nk = [[125.5, 6], [116, 5.8], "
                         "[98.25, 4.9]]\n");
  // Carries what spreadsheets add: a byte order mark, CRLF line ends, an empty line, quoted fields
  // and a row of nothing but commas. 28e-1 is the 2.8 of the keys in another notation. In the C++
  // literal, \xBF ends where it should because the next letter, s, is no hexadecimal digit; a
  // header starting with a letter from a to f would be swallowed by the escape.
  cbtest::write_file(folder.path() / "measured.csv",
                     "\xEF\xBB\xBFset,time,observable,value,sd\r\n"
                     "course.toml,30,na,30.1,1.5\r\n"
                     "course.toml,30,k,125.5,6\r\n"
                     "control,,na,21.25,1.1\r\n"
                     "course.toml,60,k,116,5.8\r\n"
                     "\r\n"
                     "course.toml,120,k,98.25,4.9\r\n"
                     "course.toml,120,\"na\",55.7,28e-1\r\n"
                     "control,,\"K.in[-ouabain]\",0.29,0.03\r\n"
                     ",,,,\r\n");
  // The columns stand in another order than in the CSV, so they have to be found by the header's
  // names and not by position. The steady state's rows leave the time field empty.
  std::string tsv =
      "observable\ttime\tsd\tvalue\tset\n"
      "na\t30\t1.5\t30.1\tcourse.toml\nk\t30\t6\t125.5\tcourse.toml\n"
      "k\t60\t5.8\t116\tcourse.toml\nk\t120\t4.9\t98.25\tcourse.toml\n"
      "na\t120\t2.8\t55.7\tcourse.toml\nna\t\t1.1\t21.25\tcontrol\n"
      "K.in[-ouabain]\t\t0.03\t0.29\tcontrol\n";
  cbtest::write_file(folder.path() / "measured.tsv", tsv);
  // Both data sets of a fit file name the same table, and the set column shares its rows out. The
  // first set is found by its name, control; the second has no name key and is found by its
  // protocol, course.toml.
  for (const char* table : {"measured.csv", "measured.tsv"}) {
    cbtest::write_file(folder.path() / (std::string(table) + ".toml"),
                       head + "[[data]]\nname = \"control\"\ncondition = \"steady\"\ntable = \"" +
                           table + "\"\n[[data]]\nprotocol = \"course.toml\"\ntable = \"" + table +
                           "\"\n");
  }
  // Reads, fits and returns the result as text. Three threads are used for both the fit and the
  // curves, so the equality also needs results that do not depend on which thread finishes first.
  auto fitted = [&](const std::string& name) {
    FitDescription fit;
    const auto error = read_fit(folder.path() / name, fit);
    EXPECT_FALSE(error) << error->text();
    const FitModel model(fit);
    const FitOptions options = quiet_options(4, 3);
    const FitResult result = run_fit(model, options);
    EXPECT_TRUE(result.ok);
    auto j = fit_json(model, result, options, fitted_curves(model, result, 3));
    // What legitimately differs between the files is taken out: the line of each measurement, the
    // line and table of each data set and the top-level "fit" entry. All that remains has to be
    // the same.
    for (auto& r : j["residuals"])
      r.erase("line");
    for (auto& d : j["data"]) {
      d.erase("line");
      d.erase("table");
    }
    j.erase("fit");
    // nlohmann::json writes a double with enough digits to read the same double back, so equal
    // texts mean equal bits for the finite numbers in them.
    return j.dump();
  };
  const std::string keys = fitted("keys.toml");
  EXPECT_EQ(fitted("measured.csv.toml"), keys);
  EXPECT_EQ(fitted("measured.tsv.toml"), keys);
  // Where a table's row lies in its file.
  FitDescription fit;
  // An empty optional is the success of read_fit, hence the ASSERT_FALSE.
  ASSERT_FALSE(read_fit(folder.path() / "measured.csv.toml", fit));
  EXPECT_EQ(fit.data[0].table, "measured.csv");
  EXPECT_EQ(fit.data[0].measurements[1].line, 9);
  // The five rows of the course name 30 twice, 60 once and 120 twice, and come out as three
  // increasing times. na has no row at 60, just as the keys have [] there.
  EXPECT_EQ(fit.data[1].times, (std::vector<double>{30, 60, 120}));
}

struct TableFault {
  const char* name;
  const char* set;    // the data set's keys besides the table
  const char* table;  // the text of t.csv
  int line, column;   // in t.csv; 0: the fit file's table line, -n: its line n
  const char* says;
};

const TableFault kTableFaults[] = {
    {"a value that is not a number", "condition = \"steady\"", "observable,value,sd\nna,2l,1\n", 2,
     2, "the value \"2l\" is not a finite number"},
    {"an unknown observable", "condition = \"steady\"", "observable,value,sd\nNa,21,1\n", 2, 1,
     "unknown observable \"Na\"; the observables are"},
    {"an unknown column", "condition = \"steady\"", "observable,value,sd,unit\nna,21,1,mM\n", 1, 4,
     "column \"unit\" is not one of time, observable, value, sd and set"},
    {"no sd column", "condition = \"steady\"", "observable,value\nna,21\n", 1, 0,
     "the header has no column \"sd\""},
    {"a short row", "condition = \"steady\"", "observable,value,sd\nna,21\n", 2, 0,
     "the row has 2 fields, the header 3"},
    {"an open quote", "condition = \"steady\"", "observable,value,sd\n\"na,21,1\n", 2, 1,
     "a quoted field is not closed on its line"},
    {"an sd of 0", "condition = \"steady\"", "observable,value,sd\nna,21,0\n", 2, 3,
     "the sd must be above 0"},
    {"an sd too small to weigh", "condition = \"steady\"", "observable,value,sd\nna,21,1e-300\n", 2,
     0, "na's standard deviation 1e-300 is below 1e-100"},
    {"a time at a steady state", "condition = \"steady\"", "time,observable,value,sd\n5,na,21,1\n",
     2, 1, "a steady state's measurement has no time"},
    {"no time in a course", "protocol = \"course.toml\"", "time,observable,value,sd\n,na,21,1\n", 2,
     1, "a measurement of a protocol's data set needs a time"},
    {"a time between rows", "protocol = \"course.toml\"",
     "time,observable,value,sd\n30.5,na,21,1\n", 2, 1,
     "time 30.5 is not a row of the protocol's course"},
    {"a time not among those given", "protocol = \"course.toml\"\ntimes = [30]",
     "time,observable,value,sd\n30,na,30,1\n60,na,38,1\n", 3, 1,
     "time 60 is not one of the data set's times"},
    {"a measurement twice", "condition = \"steady\"", "observable,value,sd\nna,21,1\nna,22,1\n", 3,
     1, "na comes twice (also on line 2)"},
    {"no row of the set", "condition = \"steady\"\nname = \"control\"",
     "set,observable,value,sd\nouabain,na,21,1\n", 0, 0,
     "no row of the table \"t.csv\" has set = \"control\" (the data set's name; the table's sets "
     "are \"ouabain\")"},
    {"an empty table", "condition = \"steady\"", "", 0, 0, "the table \"t.csv\" is empty"},
    {"a table and keys", "condition = \"steady\"\nna = [21, 1]", "observable,value,sd\nk,134,4\n",
     -6, 0, "a data set's measurements come from its table or from its keys, not both"},
};

void PrintTo(const TableFault& c, std::ostream* out) {
  *out << c.name;
}

class TableFaults : public testing::TestWithParam<TableFault> {};

// One message naming the table, the line and the column where there is
// one, or the fit file's line where the fault is the data set's.
TEST_P(TableFaults, NameTheFileLineAndColumn) {
  const TableFault& c = GetParam();
  cbtest::TempFolder folder;
  write_inputs(folder.path());
  cbtest::write_file(folder.path() / "t.csv", c.table);
  const fs::path path = folder.path() / "fit.toml";
  // kHead comes first and the table line is always the fourth, which the expected place below
  // counts on for a line of 0.
  cbtest::write_file(path, std::string(kHead) + "[[data]]\ntable = \"t.csv\"\n" + c.set + "\n");
  FitDescription fit;
  const std::optional<FitError> error = read_fit(path, fit);
  ASSERT_TRUE(error);
  std::string where;
  if (c.line > 0) {
    where = (folder.path() / "t.csv").string() + ":" + std::to_string(c.line) +
            (c.column > 0 ? ":" + std::to_string(c.column) : "") + ": ";
  } else {
    where = path.string() + ":" + std::to_string(c.line == 0 ? 4 : -c.line) + ": ";
  }
  EXPECT_EQ(error->text().rfind(where, 0), 0u) << error->text();
  EXPECT_NE(error->text().find(c.says), std::string::npos) << error->text();
}

INSTANTIATE_TEST_SUITE_P(Cases, TableFaults, testing::ValuesIn(kTableFaults),
                         [](const auto& info) { return fixture::test_name(info.param.name); });

// ------------------------------------------------------------ profiles

// Exact data for the pump alone, measured where it acts nearly linearly: the
// profile interval is the covariance's.
TEST(Profile, AgreesWithTheCovarianceWhereTheModelIsNearlyLinear) {
  cbtest::TempFolder folder;
  // One measurement and one constant, so the fit passes through the point and chi-square at the
  // minimum is 0. A small sd of 2 percent keeps the interval narrow, and over a narrow interval
  // the curvature of the model hardly shows.
  FitDescription fit = fixture::fit_in(folder.path(), "beta = [0.001, 1]",
                                       "condition = \"steady\"\n\"K.PUMPN.in\" = [1, 1]\n");
  fixture::synthesize(fit, fixture::base_values(fit), 0.02);
  FitOptions options = quiet_options(4);
  options.profile = true;
  const FitResult result = run_fit(FitModel(fit), options);
  ASSERT_TRUE(result.ok);
  const ParameterResult& beta = result.parameters[0];
  ASSERT_TRUE(beta.covariance_ci95 && beta.profile_low && beta.profile_high);
  // The profile walks to where chi-square has risen by the threshold, while the covariance's
  // interval is computed from the slope at the best fit. The two agree for a linear model; 1
  // percent of the end's value is what is left for the slight bend.
  EXPECT_NEAR(*beta.profile_low / beta.covariance_ci95->first, 1.0, 0.01);
  EXPECT_NEAR(*beta.profile_high / beta.covariance_ci95->second, 1.0, 0.01);
  EXPECT_EQ(beta.verdict, Identifiability::kDetermined);
  EXPECT_TRUE(beta.interval_notes.empty()) << beta.interval_notes.front();
  // A profile with both ends found is not listed as open, so a fully determined fit has an empty
  // list.
  EXPECT_TRUE(result.open_profiles.empty());
}

// Where the data leave a constant free towards a bound, that end of its
// profile interval is missing, while the covariance's interval cannot tell.
TEST(Profile, AnEndNeverReachedWithinTheBoundsIsMissing) {
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(
      folder.path(), "beta = [0.001, 1], pk = [1e-4, 0.1], pcl = [1e-5, 0.1]",
      "condition = \"steady\"\nna = [1, 1]\nk = [1, 1]\ncl = [1, 1]\nU_mV = [1, 1]\n");
  // The same data as in the test of what the data cannot separate, now seen through the profiles.
  // Towards small pcl the other constants can make up for its loss, so chi-square levels off below
  // the threshold.
  fixture::synthesize(fit, fixture::base_values(fit), 0.05);
  FitOptions options = quiet_options(8);
  options.profile = true;
  const FitResult result = run_fit(FitModel(fit), options);
  ASSERT_TRUE(result.ok);
  // pcl is the third constant named above, hence index 2.
  const ParameterResult& pcl = result.parameters[2];
  EXPECT_TRUE(pcl.profiled);
  // The missing end is an empty optional and not the bound itself. Reporting 1e-5 as the low end
  // would present a limit the user chose as something the data had shown.
  EXPECT_FALSE(pcl.profile_low);
  ASSERT_TRUE(pcl.profile_high);
  EXPECT_GT(*pcl.profile_high, pcl.value);
  // The covariance still offers an interval with two ends, since it knows the slopes at the best
  // fit alone. The verdict therefore has to come from the profile.
  ASSERT_TRUE(pcl.covariance_ci95);
  EXPECT_EQ(pcl.verdict, Identifiability::kBoundedAboveOnly);
  EXPECT_EQ(pcl.open_low, OpenEnd::kBound);
  ASSERT_EQ(pcl.interval_notes.size(), 1u);
  EXPECT_EQ(pcl.interval_notes[0].rfind("the data do not bound pcl downwards within its bounds", 0),
            0u)
      << pcl.interval_notes[0];
  // The profile's points rise towards the end it has and stay below the
  // threshold towards the bound.
  ASSERT_GE(pcl.profile.size(), 3u);
  // The profile is ordered by the constant's value, so its front is the lowest point reached,
  // which here is the low bound itself. The size check above is fatal because front() would not be
  // valid on an empty profile.
  EXPECT_DOUBLE_EQ(pcl.profile.front().value, 1e-5);
  // Chi-square is compared with its minimum plus the threshold. Being still below at the bound is
  // exactly what leaves this end open.
  EXPECT_LT(pcl.profile.front().chi2, result.chi2 + result.threshold);
  // Looks for one entry that has both the right start and the right reason. The loop does not fix
  // the position in the list, as pk's profile may be listed too.
  bool listed = false;
  for (const std::string& text : result.open_profiles)
    listed |= text.rfind("pcl is bounded above only (at ", 0) == 0 &&
              text.find("down to its low bound 1e-05") != std::string::npos;
  EXPECT_TRUE(listed);
}

// Four constants from 20 noisy points after ouabain (Na and Cl at ten
// times): the Jacobian at the best fit sees every direction as determined,
// while the profile of pcl stays below the threshold across its bounds and
// that of inkcc up to its high bound. The report says what is open.
TEST(Profile, OpenProfilesAreReportedWhereTheJacobianSeesEveryDirection) {
  if (fixture::kSanitized) GTEST_SKIP() << "its numbers alone, minutes under the sanitizers";
  cbtest::TempFolder folder;
  // Ten pairs joined by commas, one for each time in the list below. They are used for both na and
  // cl, which gives 20 measurements and 16 degrees of freedom.
  std::string values;
  for (int k = 0; k < 10; ++k)
    values += std::string(k > 0 ? ", " : "") + "[1, 1]";
  FitDescription fit = fixture::fit_in(
      folder.path(),
      "beta = [0.001, 1], pk = [1e-4, 0.1], pcl = [1e-5, 0.1], inkcc = [1e-10, 1e-6]",
      "times = [12, 24, 36, 48, 60, 72, 84, 96, 108, 120]\nna = [" + values + "]\ncl = [" + values +
          "]\n",
      kOuabain);
  // The verdicts expected below belong to this noise. Another seed moves the minimum and with it
  // where the profiles cross the threshold, so seed and expectations have to change together.
  std::mt19937_64 random(1);
  fixture::synthesize(fit, fixture::base_values(fit), 0.05, &random);
  const FitModel model(fit);
  const FitOptions options = quiet_options(16);
  const FitResult result = run_fit(model, options);
  ASSERT_TRUE(result.ok);
  // The premise of the test: the Jacobian finds nothing wrong. Were a direction flagged here, the
  // verdicts below would no longer show that the profiles add something.
  ASSERT_TRUE(result.unidentifiable.empty()) << result.unidentifiable.front().text;
  // In the order beta, pk, pcl, inkcc. pcl is open on both sides, which counts as not determined;
  // inkcc lacks only its upper end.
  const Identifiability expected[] = {Identifiability::kDetermined, Identifiability::kDetermined,
                                      Identifiability::kNotDetermined,
                                      Identifiability::kBoundedBelowOnly};
  for (int j = 0; j < 4; ++j)
    EXPECT_EQ(result.parameters[j].verdict, expected[j]) << result.parameters[j].name;
  const std::string report = fit_report(model, result, options);
  // The report must not reassure the reader on the strength of the Jacobian when a profile is
  // open, although the list of undetermined directions is empty.
  EXPECT_EQ(report.find("every direction is determined"), std::string::npos) << report;
  EXPECT_NE(report.find("  pcl is not determined by the data: chi-square stays within 3.84 of its "
                        "minimum down to its low bound 1e-05 and up to its high bound 0.1\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  inkcc is bounded below only (at "), std::string::npos) << report;
  const auto j = fit_json(model, result, options, {});
  EXPECT_EQ(j["parameters"]["pcl"]["identifiability"], "not determined");
  EXPECT_EQ(j["parameters"]["inkcc"]["identifiability"], "bounded below only");
  EXPECT_EQ(j["parameters"]["inkcc"]["interval"], "profile");
  // An open end is null in the JSON, beside the end that was found. A reader has to allow for one
  // number and one null in ci95, whose source is named by "interval"; the covariance's interval
  // stays available under a key of its own with both ends.
  EXPECT_TRUE(j["parameters"]["inkcc"]["ci95"][1].is_null());
  EXPECT_EQ(j["parameters"]["inkcc"]["ci95"][0], *result.parameters[3].profile_low);
  EXPECT_EQ(j["parameters"]["inkcc"]["covariance_ci95"].size(), 2u);
}

// A band around a course fitted with one constant: where the course is
// monotone in it, the envelope over the profile's points is the course at
// the two ends of its interval.
TEST(Profile, TheBandOfAOneConstantFitIsTheCourseAtTheIntervalsEnds) {
  // With a single constant there is nothing to refit along the profile, so the courses at its
  // points are simply courses of beta. That makes the band checkable by running the model at the
  // two ends.
  cbtest::TempFolder folder;
  FitDescription fit =
      fixture::fit_in(folder.path(), "beta = [0.001, 1]",
                      "times = [30, 60, 120]\nna = [[1, 1], [1, 1], [1, 1]]\n", kOuabain);
  std::mt19937_64 random(3);
  fixture::synthesize(fit, fixture::base_values(fit), 0.05, &random);
  const FitModel model(fit);
  const FitResult result = run_fit(model, quiet_options(4));
  ASSERT_TRUE(result.ok);
  const ParameterResult& beta = result.parameters[0];
  ASSERT_TRUE(beta.profile_low && beta.profile_high);
  // A curve is kept per protocol and holds one row of values per observable. With one protocol and
  // na alone, both the list of curves and the list of low edges have a single entry.
  const std::vector<Curve> curves = fitted_curves(model, result, 0);
  ASSERT_EQ(curves.size(), 1u);
  const Curve& c = curves[0];
  ASSERT_EQ(c.low.size(), 1u);
  const std::vector<Curve> at_low = model.curves({*beta.profile_low});
  const std::vector<Curve> at_high = model.curves({*beta.profile_high});
  // The comparisons below go index by index, so the rows of the two runs have to be at the same
  // times. Fatal, as a shorter run would otherwise be read past its end.
  ASSERT_EQ(at_low[0].t, c.t);
  for (std::size_t r = 1; r < c.t.size(); ++r) {
    SCOPED_TRACE("t = " + std::to_string(c.t[r]));
    // Whether the low or the high end of beta gives the larger na is left open: min and max sort
    // the two. The tolerance is 1 percent of the band's own width at that time, so it narrows
    // where the band does.
    const double a = at_low[0].values[0][r], b = at_high[0].values[0][r];
    const double width = std::fabs(a - b);
    EXPECT_LE(c.low[0][r], c.values[0][r]);
    EXPECT_GE(c.high[0][r], c.values[0][r]);
    // The profile's last points lie within its crossing tolerance of the
    // ends.
    EXPECT_NEAR(c.low[0][r], std::min(a, b), 0.01 * width);
    EXPECT_NEAR(c.high[0][r], std::max(a, b), 0.01 * width);
  }
  // Without profiles there is no band.
  FitOptions options = quiet_options(4);
  // The band is built from the profile's points. With profiles off there are none, and low stays
  // empty instead of repeating the curve.
  options.profile = false;
  EXPECT_TRUE(fitted_curves(model, run_fit(model, options), 0)[0].low.empty());
}

// ------------------------------------------------------------ the draw

TEST(LatinHypercube, HitsEveryStratumOfEveryAxisOnce) {
  const int points = 32, dimensions = 5;
  // The third argument is the seed. Points are rows and constants are columns, so u(k, d) places
  // start k along axis d.
  const Eigen::MatrixXd u = latin_hypercube(points, dimensions, 1);
  for (int d = 0; d < dimensions; ++d) {
    std::vector<int> hits(points, 0);
    for (int k = 0; k < points; ++k) {
      ASSERT_GT(u(k, d), 0.0);
      ASSERT_LT(u(k, d), 1.0);
      // The axis is cut into 32 strata of equal width and the number falls into stratum floor(u *
      // 32): 0.5 gives 16. The two fatal checks before it keep the index within 0 to 31, so the
      // vector is not written outside its range.
      ++hits[static_cast<std::size_t>(u(k, d) * points)];
    }
    // 32 points in 32 strata with 32 counts of exactly 1 leave no stratum empty and none hit
    // twice.
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), points);
  }
  // The same seed has to give the same matrix bit by bit, as the repeatability of a whole fit
  // rests on it. Another seed has to give another one.
  EXPECT_EQ(u, latin_hypercube(points, dimensions, 1));
  EXPECT_NE(u, latin_hypercube(points, dimensions, 2));
}

// ------------------------------------------------------------ the program

cbtest::Ended fit_program(const std::vector<std::string>& args, const fs::path& dir) {
  // The program's path is set by the build, so the one just built is run. dir becomes its current
  // folder, from which the tests name their files without a path.
  std::vector<std::string> all = {CELLBALANCE_FIT_BIN};
  all.insert(all.end(), args.begin(), args.end());
  return cbtest::run(all, dir);
}

// Exact data for two constants from the steady state and an ouabain course.
void write_small_fit(const fs::path& folder) {
  // fit_in leaves datap1.txt and course.toml in the folder, and the fit file written below refers
  // to them by name. The description is used only to let the model compute the values that go into
  // that file.
  FitDescription fit = fixture::fit_in(
      folder, "beta = [0.001, 1], pk = [1e-4, 0.1]",
      "times = [30, 120]\nna = [[30, 1.5], [56, 2.8]]\n[[data]]\ncondition = \"steady\"\n"
      "na = [21, 1]\nU_mV = [-50, 2.5]\n",
      kOuabain);
  fixture::synthesize(fit, fixture::base_values(fit), 0.05);
  std::string text = "base = \"datap1.txt\"\nfit = { beta = [0.001, 1], pk = [1e-4, 0.1] }\n";
  text += "[[data]]\nprotocol = \"course.toml\"\ntimes = [30, 120]\n";
  auto pair = [](const Measurement& m) {
    // std::to_string writes six decimals, so the data in the file are exact to about 1e-6 and not
    // to the bit. That is plenty for na and U_mV with sds of 5 percent; an sd below 5e-7 would
    // turn into 0 here and be refused on reading.
    return "[" + std::to_string(m.value) + ", " + std::to_string(m.sd) + "]";
  };
  // Measurements 0 and 1 of the first data set are na at 30 and at 120, in the order of the times
  // written above.
  const auto& course = fit.data[0].measurements;
  text += "na = [" + pair(course[0]) + ", " + pair(course[1]) + "]\n";
  text += "[[data]]\ncondition = \"steady\"\n";
  // The names go in as bare TOML keys, which na and U_mV allow. An observable with a dot or
  // brackets, such as K.in[ouabain], would need quotes.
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
  // With -o the JSON goes to the file, so standard output has to stay empty.
  EXPECT_EQ(ended.out, "");
  const auto j = nlohmann::json::parse(cbtest::read_file(folder.path() / "out.json"));
  for (const char* key : {"parameters", "chi2", "dof", "p_value", "correlation", "unidentifiable",
                          "starts", "residuals", "curves"})
    EXPECT_TRUE(j.contains(key)) << key;
  // Two measurements on the course and two at the steady state, less the two fitted constants.
  EXPECT_EQ(j["dof"], 2);
  EXPECT_EQ(j["starts"].size(), 4u);
  EXPECT_EQ(j["residuals"].size(), 4u);
  for (const char* name : {"beta", "pk"}) {
    const auto& p = j["parameters"][name];
    ASSERT_EQ(p["ci95"].size(), 2u);
    ASSERT_EQ(p["profile_ci95"].size(), 2u);
    EXPECT_LT(p["ci95"][0].get<double>(), p["value"].get<double>());
    // Compared exactly: the diagonal is to be 1 itself and not a quotient that comes close to it.
    EXPECT_EQ(j["correlation"][name][name], 1.0);
  }
  // One curve for two data sets, as only the protocol has a course in time to draw.
  ASSERT_EQ(j["curves"].size(), 1u);
  EXPECT_EQ(j["curves"][0]["t"].size(), j["curves"][0]["values"]["na"].size());

  // The data file holds the fitted constants to the bit, and the simulator
  // runs it.
  cb::BaseData fitted;
  const cb::DataRead read =
      cb::read_tool_data_file((folder.path() / "fitted.txt").string(), fitted);
  const cb::ModelParams& p = fitted.params;
  ASSERT_TRUE(read.ok) << read.error;
  // Equality without a tolerance: both the data file and the JSON have to write enough digits to
  // give back the same double. pna was not fitted and has to come through with the base file's
  // value, 0.001.
  EXPECT_EQ(p.beta.value(), j["parameters"]["beta"]["value"].get<double>());
  EXPECT_EQ(p.pk.value(), j["parameters"]["pk"]["value"].get<double>());
  EXPECT_EQ(p.pna.value(), 0.001);
  // The file is copied under the name datap1.txt into a folder of its own, since the simulator is
  // run on a folder and not on a named file.
  fs::create_directory(folder.path() / "run");
  fs::copy_file(folder.path() / "fitted.txt", folder.path() / "run" / "datap1.txt");
  EXPECT_EQ(cbtest::run_simulator_in(folder.path() / "run").status, 0);
}

TEST(Program, SameAnswerOnAnyNumberOfThreads) {
  cbtest::TempFolder folder;
  write_small_fit(folder.path());
  const std::vector<std::string> args = {"fit.toml", "--json", "--starts", "10", "--seed", "5"};
  std::vector<std::string> one_thread = args, many_threads = args;
  // The two runs differ in -j alone. Ten starts on seven threads do not divide evenly, so the
  // starts finish in an order that varies; the output has to be put together by the number of the
  // start.
  one_thread.insert(one_thread.end(), {"-j", "1"});
  many_threads.insert(many_threads.end(), {"-j", "7"});
  const cbtest::Ended one = fit_program(one_thread, folder.path());
  const cbtest::Ended many = fit_program(many_threads, folder.path());
  ASSERT_EQ(one.status, 0) << one.err;
  // The whole text is compared, including chi-square and each start's entry. Sums formed in the
  // order in which threads finish would differ in their last digits and fail here.
  EXPECT_EQ(one.out, many.out);
  const auto j = nlohmann::json::parse(one.out);
  EXPECT_EQ(j["starts"].size(), 10u);
  EXPECT_EQ(j["seed"], 5);
}

// One command line and what it has to end with. says is matched as a part of the output, so a case
// can quote just the beginning of a message.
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
  // The bounds are valid in form, yet from 100 to 1000 the pump is so strong that the cell finds
  // no steady state. That makes it a failure of the fit, status 3, and not of the input, status 2.
  cbtest::write_file(folder.path() / "none.toml",
                     "base = \"datap1.txt\"\nfit = { beta = [100, 1000] }\n[[data]]\n"
                     "condition = \"steady\"\nna = [21, 1]\n");
  // Status 2 covers the command line and the fit file, including 1e3 for a count, which is refused
  // although its value is whole. A seed may go up to 2^64 - 1, so 99999999999999999999 is too
  // large. The beta of 304.61 in the last case is the point drawn for start 0; a change in the
  // draw or in the default seed moves it. Both cases that name output files must leave them
  // unwritten, as checked after the loop.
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
       "no start ended where the model has values (start 0, beta = 304.61: at this start's "
       "constants the cell has no steady state"},
  };
  for (const Usage& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.front());
    const cbtest::Ended ended = fit_program(c.args, folder.path());
    EXPECT_EQ(ended.status, c.status);
    // Help and version belong on standard output, complaints on standard error; the status tells
    // which one to search. A message on the wrong stream fails the case.
    EXPECT_NE((c.status == 0 ? ended.out : ended.err).find(c.says), std::string::npos)
        << ended.out << ended.err;
  }
  // Nothing was written by the runs that stopped.
  EXPECT_FALSE(fs::exists(folder.path() / "out.txt"));
  EXPECT_FALSE(fs::exists(folder.path() / "d.txt"));
}

// The solver is a plugin that the program loads only for a fit, from its
// place beside the program's own file: a copy of the program away from it
// still starts, reads its command line and fit file and evaluates, but
// refuses a fit clearly, writing nothing, though the current folder, the
// folder the relative place leads to from there and the loader's search
// path all hold the solver; and a file there that is not the solver is
// refused as well. Beside the copy, the solver gives the built program's
// answer.
TEST(Program, LoadsItsSolverOnlyBesideItselfAndOnlyForAFit) {
  cbtest::TempFolder work;
  // The current folder of the runs, with the fit files in it. The copy of the program goes to
  // another branch of the tree, so that "beside the program" and "from the current folder" are
  // different places.
  const fs::path here = work.path() / "bin";
  fs::create_directories(here);
  write_small_fit(here);
  cbtest::write_file(here / "bad.toml",
                     "base = \"datap1.txt\"\nfit = { beta = [0, 1] }\n[[data]]\n"
                     "condition = \"steady\"\nna = [21, 1]\n");
  const fs::path solver = CELLBALANCE_FIT_SOLVER_SO;
  const fs::path relative = CELLBALANCE_PLUGIN_FROM_PROGRAM;
  fs::create_directories(here / relative);
  // Decoys: one where the plugin's relative path leads from the current folder, one in the current
  // folder itself, which copy_runs also puts on the loader's search path. If the program resolved
  // the solver by any of these routes, the cases with nothing beside the copy would succeed and
  // show it.
  fs::copy_file(solver, here / relative / solver.filename());
  fs::copy_file(solver, here / solver.filename());
  const fs::path copy = work.path() / "elsewhere" / "bin" / "cellbalance-fit";
  fs::create_directories(copy.parent_path());
  // copy_file takes the permissions along with the contents, so the copy can be executed.
  fs::copy_file(CELLBALANCE_FIT_BIN, copy);
  // Goes through env so that LD_LIBRARY_PATH is set for the child alone and the test's own
  // environment stays as it was.
  auto copy_runs = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"env", "LD_LIBRARY_PATH=" + here.string(), copy.string()};
    all.insert(all.end(), args.begin(), args.end());
    return cbtest::run(all, here);
  };

  // Starting loads none of the solver's libraries. Not checked under the
  // sanitizers, whose link records every library on the command line
  // (cellbalance-steady's Ceres, for its jets) whether used or not.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const cbtest::Ended loaded =
      cbtest::run({"env", "LD_TRACE_LOADED_OBJECTS=1", copy.string()}, here);
  // With LD_TRACE_LOADED_OBJECTS set, the dynamic loader lists the libraries it would load and
  // ends without running the program, as ldd does. The list therefore covers what is linked at
  // start and leaves out what the program opens later by itself.
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  for (const char* library : {"ceres", "glog", "gflags", "cholmod", "lapack", "blas"})
    EXPECT_EQ(loaded.out.find(library), std::string::npos) << library << " in\n" << loaded.out;
#endif

  // Normalized as text because the messages quote this path: a ".." within the relative part would
  // otherwise make two spellings of the same place differ. The file need not exist yet for this.
  const fs::path beside = (copy.parent_path() / relative / solver.filename()).lexically_normal();
  fs::create_directories(beside.parent_path());
  const std::string fit = "the fit needs its solver, which could not be loaded: ";
  struct Placed {
    const char* what;  // beside the copy
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // With nothing beside it the copy still does all that needs no solver, --evaluate included, and
  // faults of the command line or the fit file win over the missing solver with status 2. The two
  // files tell two checks apart: the text cannot be loaded at all, whereas the renderer is a
  // proper shared object that loads and has to be turned away as the wrong one. Status 1 is for
  // both.
  const Placed cases[] = {
      {"nothing", {"--version"}, 0, "cellbalance-fit 1.0"},
      {"nothing", {"--help"}, 0, "Exit status: 0 fitted"},
      {"nothing", {"fit.toml", "--bogus"}, 2, "--bogus"},
      {"nothing", {"missing.toml"}, 2, "missing.toml: cannot be read"},
      {"nothing", {"bad.toml"}, 2, "bad.toml:2: beta's bounds must be above 0"},
      {"nothing", {"fit.toml", "--evaluate"}, 0, "chi-square"},
      {"nothing", {"fit.toml", "-o", "out.txt", "--write-data", "d.txt"}, 1, fit + beside.string()},
      {"text", {"fit.toml", "-o", "out.txt"}, 1, fit + beside.string()},
      {"renderer",
       {"fit.toml", "-o", "out.txt"},
       1,
       "the solver " + beside.string() + " is not the one of this program (install them together)"},
  };
  for (const Placed& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " beside it, " + c.args.front());
    // Each case starts from an empty place, so the cases do not depend on their order. Removing a
    // file that is not there is no error for fs::remove.
    fs::remove(beside);
    if (std::string(c.what) == "text") cbtest::write_file(beside, "not a shared object\n");
    if (std::string(c.what) == "renderer") fs::copy_file(CELLBALANCE_RENDERER_SO, beside);
    const cbtest::Ended ended = copy_runs(c.args);
    EXPECT_EQ(ended.status, c.status);
    EXPECT_NE((c.status == 0 ? ended.out : ended.err).find(c.says), std::string::npos)
        << ended.out << ended.err;
  }
  EXPECT_FALSE(fs::exists(here / "out.txt"));
  EXPECT_FALSE(fs::exists(here / "d.txt"));

  // The last case leaves the renderer here, and copy_file throws when its target exists, so the
  // place is cleared before the real solver goes in.
  fs::remove(beside);
  fs::copy_file(solver, beside);
  const std::vector<std::string> args = {"fit.toml", "--json", "--starts", "3", "--no-profile"};
  const cbtest::Ended copied = copy_runs(args);
  ASSERT_EQ(copied.status, 0) << copied.err;
  // The built program answers the same command in the same folder, and the texts have to be equal,
  // which shows that the copy did a full fit with the solver beside it.
  EXPECT_EQ(copied.out, fit_program(args, here).out);
}

// fit = {} and --evaluate: chi-square, its degrees of freedom and p at the
// base file's constants, against the steady state cellbalance-steady finds
// (residuals of -1.5 and 2 sd: chi-square 6.25 on 2 degrees of freedom, p =
// exp(-6.25 / 2)).
TEST(Program, EvaluatesTheBaseFilesConstants) {
  cbtest::TempFolder folder;
  cbtest::write_file(folder.path() / "datap1.txt", cbtest::read_file(cbtest::example_data()));
  const cbtest::Ended steady =
      cbtest::run({CELLBALANCE_STEADY_BIN, "datap1.txt", "--json"}, folder.path());
  ASSERT_EQ(steady.status, 0) << steady.err;
  const auto state = nlohmann::json::parse(steady.out)["state"];
  const double na = state["na"].get<double>(), k = state["k"].get<double>();
  // The measurements are set off from the state by known amounts. na is measured 0.75 too high
  // with sd 0.5, a residual of -1.5; k is measured 2 too low with sd 1, a residual of 2.
  // Chi-square is 2.25 + 4 = 6.25. shortest_text keeps the doubles intact on their way through the
  // file, which the tolerance of 1e-9 needs.
  const std::string data = "[[data]]\ncondition = \"steady\"\nna = [" +
                           cb::shortest_text(na + 0.75) + ", 0.5]\nk = [" +
                           cb::shortest_text(k - 2.0) + ", 1]\n";
  cbtest::write_file(folder.path() / "nothing.toml", "base = \"datap1.txt\"\nfit = {}\n" + data);
  cbtest::write_file(folder.path() / "beta.toml",
                     "base = \"datap1.txt\"\nfit = { beta = [0.1, 1] }\n" + data);
  // Two ways to the same evaluation: an empty fit table has nothing to fit, and --evaluate leaves
  // the constants alone although beta is listed.
  const std::vector<std::vector<std::string>> runs = {{"nothing.toml", "--json"},
                                                      {"beta.toml", "--evaluate", "--json"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args.front());
    const cbtest::Ended ended = fit_program(args, folder.path());
    ASSERT_EQ(ended.status, 0) << ended.err;
    const auto j = nlohmann::json::parse(ended.out);
    EXPECT_EQ(j["evaluated"], true);
    EXPECT_NEAR(j["chi2"].get<double>(), 6.25, 1e-9);
    // 2 for both files: a listed constant costs no degree of freedom when it is not fitted. With
    // beta counted, the second file would have 1 and another p.
    EXPECT_EQ(j["dof"], 2);
    EXPECT_NEAR(j["p_value"].get<double>(), std::exp(-3.125), 1e-12);
    EXPECT_EQ(j["starts"].size(), 0u);
    ASSERT_EQ(j["residuals"].size(), 2u);
    EXPECT_NEAR(j["residuals"][0]["fitted"].get<double>(), na, 1e-9 * na);
    // The sign shows the convention: fitted minus measured, divided by the sd. k is fitted above
    // its measured value and the residual is positive.
    EXPECT_NEAR(j["residuals"][1]["residual"].get<double>(), 2.0, 1e-9);
  }
  // beta is outside its bounds here: the evaluation takes the base file's
  // value as it is.
  const cbtest::Ended report = fit_program({"beta.toml", "--evaluate"}, folder.path());
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("At the base file's constants (nothing fitted): chi-square 6.25 on 2 "
                            "degrees of freedom, p = 0.04394\n"),
            std::string::npos)
      << report.out;
  // The base file's 0.02 appears unchanged, although the bounds in beta.toml run from 0.1 to 1;
  // pulling it to the nearest bound would print 0.1.
  EXPECT_NE(report.out.find("beta      0.02\n"), std::string::npos) << report.out;
  EXPECT_EQ(report.out.find("Starts"), std::string::npos) << report.out;
}

// The lab's observables against separate runs at the same state: the
// experiment program's rows of a protocol that applies each block for no
// time (the composition stays, the potential is solved again), its
// pathway columns summed for the totals, its VA for V_rel and the amounts.
TEST(Program, LabObservablesAgreeWithSeparateControlAndBlockedRuns) {
  cbtest::TempFolder folder;
  cbtest::write_file(folder.path() / "datap1.txt", cbtest::read_file(cbtest::example_data()));
  cbtest::write_file(folder.path() / "ouabain.toml",
                     "base = \"datap1.txt\"\n[[stage]]\nname = \"ouabain\"\nduration = 30\n"
                     "set = { beta = 0, alpha = 0 }\n");
  // Three stages that give the comparison its states: control for no time, ouabain from 0 to 30,
  // then bumetanide for no time at 30. A stage without duration yields a row with the composition
  // of the one before and the new stage's fluxes and potential, which is what a block at that
  // moment means.
  cbtest::write_file(folder.path() / "separate.toml",
                     "base = \"datap1.txt\"\n[[stage]]\nname = \"control\"\nduration = 0\n"
                     "[[stage]]\nname = \"ouabain\"\nduration = 30\nset = { beta = 0, alpha = 0 }\n"
                     "[[stage]]\nname = \"bumetanide\"\nduration = 0\n"
                     "set = { inkcc = 0, ilkcc = 0 }\n");
  cbtest::write_file(
      folder.path() / "lab.toml",
      "base = \"datap1.txt\"\nfit = {}\n[[data]]\ncondition = \"steady\"\n"
      "\"K.in\" = [1, 1]\n\"K.in[ouabain]\" = [1, 1]\n\"K.in[-ouabain]\" = [1, 1]\n"
      "\"U_mV[ouabain]\" = [1, 1]\n\"K.in[-ouabain] / K.in[ouabain]\" = [1, 1]\n"
      "\"Na.out[-ouabain]\" = [1, 1]\nk_amount = [1, 1]\n"
      "[[data]]\nprotocol = \"ouabain.toml\"\ntimes = [30]\n\"K.in[bumetanide]\" = [[1, 1]]\n"
      "\"K.in[-bumetanide]\" = [[1, 1]]\n\"U_mV[bumetanide]\" = [[1, 1]]\n"
      "\"Cl.net[-bumetanide]\" = [[1, 1]]\nV_rel = [[1, 1]]\nna_amount = [[1, 1]]\n");
  const cbtest::Ended fit = fit_program({"lab.toml", "--json"}, folder.path());
  ASSERT_EQ(fit.status, 0) << fit.err;
  std::map<std::string, double> lab;
  const auto evaluated = nlohmann::json::parse(fit.out);
  // The key is the observable's name, with " at 30" added for the protocol's data set. Without the
  // suffix a name that was measured in both sets would overwrite itself.
  for (const auto& r : evaluated["residuals"])
    lab[r["observable"].get<std::string>() + (r["t"].is_null() ? "" : " at 30")] =
        r["fitted"].get<double>();

  const cbtest::Ended runs =
      cbtest::run({CELLBALANCE_EXPERIMENT_BIN, "separate.toml", "--pathways"}, folder.path());
  ASSERT_EQ(runs.status, 0) << runs.err;
  const std::vector<std::string> lines = cbtest::lines_of(runs.out);
  // Splits at commas alone, which serves for output without quoted fields. An empty field at the
  // very end of a line is not returned, so such a line has fewer fields than the header and is
  // passed over in row.
  auto split = [](const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ',');)
      fields.push_back(field);
    return fields;
  };
  const std::vector<std::string> header = split(lines[0]);
  // Finds a line by the text of its time and its stage. Both are needed: t = 0 occurs under
  // control and under ouabain, t = 30 under ouabain and under bumetanide. The first two fields are
  // left out of the map because std::stod could not read a stage's name.
  auto row = [&](const char* t, const char* stage) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::vector<std::string> fields = split(lines[i]);
      if (fields.size() == header.size() && fields[0] == t && fields[1] == stage) {
        std::map<std::string, double> values;
        for (std::size_t k = 2; k < fields.size(); ++k)
          values[header[k]] = std::stod(fields[k]);
        return values;
      }
    }
    // ADD_FAILURE records the failure and lets the function go on to return a value. The fatal
    // checks contain a plain return and cannot be used in a function that returns something.
    ADD_FAILURE() << "no row at t = " << t << " in " << stage;
    return std::map<std::string, double>{};
  };
  // Sums one ion and direction over the pathways, for K and in: K.PUMPN.in, K.NKCC.in and so on.
  // The map is taken by reference to non-const because operator[] is used on it; a name without a
  // column enters as 0 and does not change the sum.
  auto total = [](std::map<std::string, double>& values, const std::string& ion,
                  const std::string& direction) {
    double sum = 0.0;
    for (const cb::PathwayName& pathway : cb::kPathwayNames)
      sum += values[ion + "." + std::string(pathway.name) + "." + direction];
    return sum;
  };
  // control and ouabain share one composition at t = 0, before and bumetanide share one at t = 30.
  // Within each pair the differences are therefore the effect of the block alone.
  auto control = row("0", "control"), ouabain = row("0", "ouabain");
  auto before = row("30", "ouabain"), bumetanide = row("30", "bumetanide");
  // The definitions spelled out from the plain columns. [ouabain] is the value under the block,
  // [-ouabain] the part that the block removes, control minus blocked. V_rel is VA at 30 over VA
  // at the start, and an amount is the concentration times VA.
  const struct {
    const char* name;
    double expected;
  } cases[] = {
      {"K.in", total(control, "K", "in")},
      {"K.in[ouabain]", total(ouabain, "K", "in")},
      {"K.in[-ouabain]", total(control, "K", "in") - total(ouabain, "K", "in")},
      {"U_mV[ouabain]", ouabain["U_mV"]},
      {"K.in[-ouabain] / K.in[ouabain]",
       (total(control, "K", "in") - total(ouabain, "K", "in")) / total(ouabain, "K", "in")},
      {"Na.out[-ouabain]", total(control, "Na", "out") - total(ouabain, "Na", "out")},
      {"k_amount", control["k"] * control["VA"]},
      {"K.in[bumetanide] at 30", total(bumetanide, "K", "in")},
      {"K.in[-bumetanide] at 30", total(before, "K", "in") - total(bumetanide, "K", "in")},
      {"U_mV[bumetanide] at 30", bumetanide["U_mV"]},
      {"Cl.net[-bumetanide] at 30", total(before, "Cl", "net") - total(bumetanide, "Cl", "net")},
      {"V_rel at 30", before["VA"] / control["VA"]},
      {"na_amount at 30", before["na"] * before["VA"]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked first, because lab[c.name] would otherwise create a missing entry with the value 0
    // and the next line would blame the number instead of the name.
    ASSERT_TRUE(lab.count(c.name));
    // Relative for values above 1 in size and absolute below. A small difference of two sums, such
    // as Cl.net, carries the rounding of its larger parts, which a purely relative tolerance would
    // not allow for.
    EXPECT_NEAR(lab[c.name], c.expected, 1e-12 * std::max(1.0, std::fabs(c.expected)));
  }
  // The block changes the potential, so what ouabain removes is more than
  // the pump pathway's own K influx.
  EXPECT_GT(lab["K.in[-ouabain]"], control["K.PUMPN.in"] + control["K.PUMPL.in"]);

  // The same definitions in the steady state's JSON and report...
  const cbtest::Ended steady =
      cbtest::run({CELLBALANCE_STEADY_BIN, "datap1.txt", "--json"}, folder.path());
  ASSERT_EQ(steady.status, 0) << steady.err;
  const auto steady_json = nlohmann::json::parse(steady.out);
  // Exact equality between two programs, so both have to compute these observables by the same
  // code path and write the digits in full.
  for (const char* name :
       {"K.in", "K.in[ouabain]", "K.in[-ouabain]", "U_mV[ouabain]", "Na.out[-ouabain]", "k_amount"})
    EXPECT_EQ(steady_json["observables"][name].get<double>(), lab[name]) << name;
  EXPECT_EQ(steady_json["observables"]["V_rel"], 1.0);
  EXPECT_EQ(steady_json["lab_osor"].get<double>(), lab["K.in[-ouabain] / K.in[ouabain]"]);
  const cbtest::Ended report = cbtest::run({CELLBALANCE_STEADY_BIN, "datap1.txt"}, folder.path());
  char osor[80];
  // Formatted with %g because the report prints six significant digits; the text is then compared
  // as it stands, including the separators around the numbers.
  std::snprintf(osor, sizeof osor, "; lab OSOR %g (the K influx ouabain removes, %g,",
                lab["K.in[-ouabain] / K.in[ouabain]"], lab["K.in[-ouabain]"]);
  EXPECT_NE(report.out.find(osor), std::string::npos) << report.out;

  // ... and as the experiment's columns after the others, which stay as
  // they are.
  const cbtest::Ended columns = cbtest::run(
      {CELLBALANCE_EXPERIMENT_BIN, "separate.toml", "--pathways", "--observables"}, folder.path());
  ASSERT_EQ(columns.status, 0) << columns.err;
  const std::vector<std::string> extended = cbtest::lines_of(columns.out);
  ASSERT_EQ(extended.size(), lines.size());
  // Each old line followed by a comma has to be the beginning of the new one. Scripts that read
  // columns by position keep working when --observables is added.
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(extended[i].rfind(lines[i] + ",", 0), 0u) << "line " << i + 1;
  const std::vector<std::string> names = split(extended[0]);
  auto column = [&](std::size_t line, const std::string& name) {
    const auto at = std::find(names.begin(), names.end(), name);
    EXPECT_NE(at, names.end()) << name;
    return std::stod(split(extended[line])[static_cast<std::size_t>(at - names.begin())]);
  };
  // Lines 1 and 2: t = 0 before and under ouabain; the last: t = 30 under
  // bumetanide, after the last of the ouabain stage.
  const std::size_t last = extended.size() - 1;
  // The control row itself carries what ouabain would remove from it. In the header the quotient
  // is written without blanks around the slash, unlike in the fit file's names.
  EXPECT_NEAR(column(1, "K.in[-ouabain]"), lab["K.in[-ouabain]"], 1e-15);
  EXPECT_NEAR(column(1, "K.in[-ouabain]/K.in[ouabain]"), lab["K.in[-ouabain] / K.in[ouabain]"],
              1e-15);
  EXPECT_NEAR(column(last - 1, "K.in[-bumetanide]"), lab["K.in[-bumetanide] at 30"], 1e-14);
  EXPECT_NEAR(column(last - 1, "V_rel"), lab["V_rel at 30"], 1e-15);
  EXPECT_NEAR(column(last - 1, "na_amount"), lab["na_amount at 30"], 1e-15);
  // Exactly 0: the block sets constants that are already 0 at this row, so both sides of the
  // subtraction are the same computation.
  EXPECT_EQ(column(last, "K.in[-bumetanide]"), 0.0);  // already under bumetanide
}

// More constants than measurements: the fit runs, and says chi-square
// cannot test it.
TEST(Program, WarnsWhereNoDegreesOfFreedomAreLeft) {
  cbtest::TempFolder folder;
  cbtest::write_file(folder.path() / "datap1.txt", cbtest::read_file(cbtest::example_data()));
  cbtest::write_file(folder.path() / "fit.toml",
                     "base = \"datap1.txt\"\nfit = { beta = [0.001, 1], pk = [1e-4, 0.1], pna = "
                     "[1e-5, 0.01], pcl = [1e-5, 0.1] }\n[[data]]\ncondition = \"steady\"\nna = "
                     "[21, 1]\nk = [134, 4]\ncl = [53, 3]\n");
  // 3 - 4 = -1. The number is reported as it is and not cut off at 0, and the same sentence has to
  // appear in three places: on standard error with the JSON, among the JSON's notes and in the
  // report.
  const char* warning =
      "3 measurements for 4 constants leave -1 degrees of freedom: chi-square cannot test the "
      "fit (no p-value)";
  const cbtest::Ended json = fit_program(
      {"fit.toml", "--json", "--starts", "4", "--no-profile", "-o", "fit.json"}, folder.path());
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.err.find(std::string("cellbalance-fit: warning: ") + warning), std::string::npos)
      << json.err;
  const auto j = nlohmann::json::parse(cbtest::read_file(folder.path() / "fit.json"));
  EXPECT_EQ(j["dof"], -1);
  // null and not 0 or 1: a chi-square distribution needs at least one degree of freedom, so there
  // is no p to give.
  EXPECT_TRUE(j["p_value"].is_null());
  ASSERT_GE(j["notes"].size(), 1u);
  EXPECT_EQ(j["notes"][0].get<std::string>().rfind(warning, 0), 0u) << j["notes"][0];
  const cbtest::Ended report =
      fit_program({"fit.toml", "--starts", "4", "--no-profile"}, folder.path());
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find(std::string("on -1 degrees of freedom\n")), std::string::npos);
  EXPECT_NE(report.out.find(std::string("Warning: ") + warning), std::string::npos) << report.out;
}

TEST(Program, StopsOnInterrupt) {
  cbtest::TempFolder folder;
  write_small_fit(folder.path());
  cbtest::Launch launch;
  // 100000 starts are far more than can finish before the signal arrives, so the program is sure
  // to be at work when it is interrupted. Two threads make it stop workers as well as the main
  // thread.
  launch.args = {CELLBALANCE_FIT_BIN, "fit.toml", "--starts", "100000", "-j", "2"};
  launch.dir = folder.path();
  // Standard error is a terminal here because the test waits for the progress shown there.
  launch.error = cbtest::ErrorTo::kTerminal;
  cbtest::TempFolder capture;
  cbtest::Child child = cbtest::start(launch, capture.path());
  // Interrupted once the starts are running, as their progress shows.
  ::fcntl(child.terminal, F_SETFL, O_NONBLOCK);
  // A limit on the wait, so that a program that shows no progress fails the test after a minute
  // instead of blocking it for good. A steady clock is not moved by changes of the system's time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (child.terminal_text.find("starts: ") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no progress: " << child.terminal_text;
    char chunk[256];
    // The descriptor does not block, so a read without new text returns at once with -1 and the
    // loop sleeps a millisecond before trying again. A blocking read could outlast the deadline
    // above.
    const ssize_t n = ::read(child.terminal, chunk, sizeof chunk);
    if (n > 0) {
      // Collected and searched as a whole, as one read can end in the middle of "starts: ".
      child.terminal_text.append(chunk, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::kill(child.pid, SIGINT);
  // Takes over the child with the text read so far, which is how the progress seen in the loop can
  // be checked once more in ended.err.
  const cbtest::Ended ended = cbtest::finish(child);
  // 128 + 2, the shell's convention for a program ended by SIGINT. The program reports it after a
  // line of its own.
  EXPECT_EQ(ended.status, 130);
  // Its progress on the terminal, then the one line.
  EXPECT_NE(ended.err.find("starts: "), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.find("cellbalance-fit: interrupted"), std::string::npos) << ended.err;
  EXPECT_EQ(ended.out, "");
}

}  // namespace

namespace {

// Moves on by one character after each hit, so overlapping occurrences count: "aa" is found twice
// in "aaa". The markup searched for below cannot overlap itself, and there the count is the number
// of elements.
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
  // The default options are kept apart from the four starts, so the profiles are computed. The
  // band and the intervals checked below are drawn from them.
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
  // One polyline, for na on the course. The steady state's na and U_mV have points but no curve,
  // as they have no time axis.
  EXPECT_EQ(count_of(svg, "<polyline class=\"series\" data-series=\"na\""), 1u);
  // Its band, and the constants with their profile intervals, as the JSON
  // holds them by default.
  EXPECT_EQ(count_of(svg, "class=\"band\""), 1u);
  EXPECT_EQ(count_of(svg, "<title>95% band of na</title>"), 1u);
  const auto fitted = nlohmann::json::parse(cbtest::read_file(folder.path() / "fit.json"));
  char interval[64];
  // Builds the text from the JSON with the same four significant digits that the plot uses. It
  // stops after the low end, which is enough to show that the profile's interval and not another
  // one is printed.
  std::snprintf(interval, sizeof interval, "beta %.4g [%.4g,",
                fitted["parameters"]["beta"]["value"].get<double>(),
                fitted["parameters"]["beta"]["profile_ci95"][0].get<double>());
  EXPECT_NE(svg.find(interval), std::string::npos) << interval;
  EXPECT_NE(svg.find("(95% profile-likelihood intervals"), std::string::npos);

  EXPECT_NE(svg.find(">ouabain</text>"), std::string::npos);
  EXPECT_NE(svg.find("course.toml: na"), std::string::npos);
  EXPECT_NE(svg.find("steady state: measured / fitted"), std::string::npos);
  // An extra check where the converter is installed: another program has to accept the SVG.
  // Without it the test goes on, as the converter is no part of this project.
  if (cbtest::have_program("rsvg-convert")) {
    EXPECT_EQ(cbtest::run({"rsvg-convert", "-o", "fit.png", "fit.svg"}, folder.path()).status, 0);
  }

  // A cut JSON names its line; one without a fit's keys says so.
  const std::string json = cbtest::read_file(folder.path() / "fit.json");
  // The cut falls 9 characters after the key: "residuals" with its quotes is 11 characters long,
  // and 20 are kept from its start. The text ends inside the list, so it is no longer valid JSON.
  cbtest::write_file(folder.path() / "cut.json", json.substr(0, json.find("\"residuals\"") + 20));
  const cbtest::Ended cut =
      cbtest::run({cbtest::plot_path().string(), "cut.json", "-o", "cut.svg"}, folder.path());
  EXPECT_EQ(cut.status, 2);
  EXPECT_NE(cut.err.find("cut.json:"), std::string::npos) << cut.err;
  EXPECT_NE(cut.err.find("not JSON"), std::string::npos) << cut.err;
  // Valid JSON that has one of a fit's keys and lacks the others, so it passes the parser and has
  // to be refused by the check of its content. The message differs from the one for the cut file,
  // and no picture is left behind.
  cbtest::write_file(folder.path() / "other.json", "{\"residuals\": []}\n");
  const cbtest::Ended other =
      cbtest::run({cbtest::plot_path().string(), "other.json", "-o", "other.svg"}, folder.path());
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("not a fit's JSON"), std::string::npos) << other.err;
  EXPECT_FALSE(fs::exists(folder.path() / "other.svg"));
}

}  // namespace
