// How often the reported 95% intervals hold the constants the data were
// made with: noisy replicates of steady-state data (5% of each value), one
// fit each, the intervals of every fitted constant pooled. The share must
// lie inside the binomial 99% band around 95%. The replicates are
// CELLBALANCE_COVERAGE_REPLICATES (default 40); the long run takes 1000.
#include <gtest/gtest.h>

#include <boost/math/distributions/binomial.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "fit/solver.hpp"
#include "fit_fixtures.hpp"

namespace {

using namespace cb::fit;

int replicates() {
  const char* text = std::getenv("CELLBALANCE_COVERAGE_REPLICATES");
  return text != nullptr ? std::max(1, std::atoi(text)) : 40;
}

TEST(Coverage, OfThe95PercentIntervals) {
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
  const int n = replicates();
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
  const boost::math::binomial_distribution<double> binomial(static_cast<double>(intervals), 0.95);
  const double low = boost::math::quantile(binomial, 0.005);
  const double high = boost::math::quantile(boost::math::complement(binomial, 0.005));
  std::printf("coverage: %ld of %ld intervals (%d replicates), %.4f; 99%% band %.0f to %.0f\n",
              covered, intervals, n, static_cast<double>(covered) / intervals, low, high);
  EXPECT_GE(static_cast<double>(covered), low);
  EXPECT_LE(static_cast<double>(covered), high);
}

}  // namespace
