// How often the reported 95% intervals hold the constants the data were
// made with, over noisy replicates of steady-state data (5% of each
// value), one fit each. The shares must lie inside the binomial 99% band
// around 95%. The replicates are CELLBALANCE_COVERAGE_REPLICATES (a small
// default); the runs labelled "long" take hundreds with a fixed seed.
#include <gtest/gtest.h>

#include <boost/math/distributions/binomial.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "fit/solver.hpp"
#include "fit_fixtures.hpp"

namespace {

using namespace cb::fit;

int replicates(int otherwise) {
  const char* text = std::getenv("CELLBALANCE_COVERAGE_REPLICATES");
  return text != nullptr ? std::max(1, std::atoi(text)) : otherwise;
}

struct Band {
  double low, high;
};

// Where `covered` of `intervals` may fall for intervals of 95% coverage.
Band binomial_band(long intervals) {
  const boost::math::binomial_distribution<double> binomial(static_cast<double>(intervals), 0.95);
  return {boost::math::quantile(binomial, 0.005),
          boost::math::quantile(boost::math::complement(binomial, 0.005))};
}

bool inside(double truth, std::optional<double> low, std::optional<double> high) {
  return (!low || *low < truth) && (!high || truth < *high);
}

// The covariance's intervals where the model is close to linear in the
// constants' logarithms: the pump, pk, pna and Na-K-2Cl from the steady
// contents, the potential and two tracer fluxes.
TEST(Coverage, OfTheCovarianceIntervals) {
  cbtest::TempFolder folder;
  FitDescription fit = fixture::fit_in(
      folder.path(),
      "beta = [0.001, 1], pk = [1e-4, 0.1], pna = [1e-5, 0.01], inkcc = [1e-10, 1e-6]",
      "condition = \"steady\"\nna = [1, 1]\nk = [1, 1]\ncl = [1, 1]\nU_mV = [1, 1]\n"
      "\"K.PUMPN.in\" = [1, 1]\n\"K.NKCC.in\" = [1, 1]\n");
  const std::vector<double> truth = fixture::base_values(fit);
  std::mt19937_64 random(20240611);
  FitOptions options;
  options.starts = 8;
  options.profile = false;
  const int n = replicates(40);
  long covered = 0, intervals = 0;
  for (int r = 0; r < n; ++r) {
    fixture::synthesize(fit, truth, 0.05, &random);
    const FitModel model(fit);
    const FitResult result = run_fit(model, options);
    ASSERT_TRUE(result.ok) << "replicate " << r;
    for (std::size_t j = 0; j < truth.size(); ++j) {
      const ParameterResult& p = result.parameters[j];
      ASSERT_TRUE(p.covariance_ci95) << p.name << " in replicate " << r;
      covered += p.covariance_ci95->first < truth[j] && truth[j] < p.covariance_ci95->second;
      ++intervals;
    }
  }
  const Band band = binomial_band(intervals);
  std::printf("coverage: %ld of %ld intervals (%d replicates), %.4f; 99%% band %.0f to %.0f\n",
              covered, intervals, n, static_cast<double>(covered) / intervals, band.low, band.high);
  EXPECT_GE(static_cast<double>(covered), band.low);
  EXPECT_LE(static_cast<double>(covered), band.high);
}

// The profile intervals on a cell with a small Cl permeability (pcl 2e-5,
// a hundredth of the example's): the data bound pcl only from above, and
// the covariance, which sees every direction of the Jacobian as
// determined, gives pcl intervals that miss it far more often than one in
// twenty. The determined constants' profile intervals must cover at 95%,
// pcl's verdict must be "bounded above only" in at least 95% of the
// replicates, and its interval must not cover less than the others'.
TEST(Coverage, OfTheProfileIntervalsWithAConstantBoundedOnOneSide) {
  if (fixture::kSanitized) GTEST_SKIP() << "its numbers alone, minutes under the sanitizers";
  cbtest::TempFolder folder;
  std::string base = cbtest::read_file(cbtest::example_data());
  const std::string constants = "0.001 0.002 0 0.00001 0";  // pl pcl inc ikc ilc
  ASSERT_NE(base.find(constants), std::string::npos);
  base.replace(base.find(constants), constants.size(), "0.001 0.00002 0 0.00001 0");
  FitDescription fit = fixture::fit_in(
      folder.path(),
      "beta = [0.001, 1], pk = [1e-4, 0.1], pna = [1e-5, 0.01], inkcc = [1e-10, 1e-6], "
      "pcl = [1e-7, 0.1]",
      "condition = \"steady\"\nna = [1, 1]\nk = [1, 1]\ncl = [1, 1]\nU_mV = [1, 1]\n"
      "\"K.PUMPN.in\" = [1, 1]\n\"K.NKCC.in\" = [1, 1]\n\"Na.Channel.in\" = [1, 1]\n"
      "\"K.Channel.out\" = [1, 1]\n",
      "", base);
  const std::vector<double> truth = fixture::base_values(fit);
  ASSERT_EQ(truth.back(), 2e-5);
  const std::size_t pcl = truth.size() - 1;
  std::mt19937_64 random(20240612);
  FitOptions options;
  options.starts = 8;
  const int n = replicates(6);
  long covered = 0, intervals = 0, one_sided = 0, pcl_covered = 0, pcl_covariance_missed = 0;
  for (int r = 0; r < n; ++r) {
    fixture::synthesize(fit, truth, 0.05, &random);
    const FitModel model(fit);
    const FitResult result = run_fit(model, options);
    ASSERT_TRUE(result.ok) << "replicate " << r;
    for (std::size_t j = 0; j < truth.size(); ++j) {
      const ParameterResult& p = result.parameters[j];
      ASSERT_TRUE(p.profiled && p.verdict);
      const bool in = inside(truth[j], p.profile_low, p.profile_high);
      if (j == pcl) {
        one_sided += *p.verdict == Identifiability::kBoundedAboveOnly;
        pcl_covered += in;
        pcl_covariance_missed += result.unidentifiable.empty() &&
                                 !(p.covariance_ci95 && inside(truth[j], p.covariance_ci95->first,
                                                               p.covariance_ci95->second));
        continue;
      }
      covered += in;
      ++intervals;
    }
  }
  const Band band = binomial_band(intervals);
  std::printf(
      "profile coverage of the determined constants: %ld of %ld intervals (%d replicates), "
      "%.4f; 99%% band %.0f to %.0f\n"
      "pcl: bounded above only in %ld, its interval covers it in %ld; its covariance interval "
      "misses it with every direction determined in %ld\n",
      covered, intervals, n, static_cast<double>(covered) / intervals, band.low, band.high,
      one_sided, pcl_covered, pcl_covariance_missed);
  EXPECT_GE(static_cast<double>(covered), band.low);
  EXPECT_LE(static_cast<double>(covered), band.high);
  EXPECT_GE(static_cast<double>(one_sided), 0.95 * n);
  EXPECT_GE(static_cast<double>(pcl_covered), binomial_band(n).low);
}

}  // namespace
