// The global estimators through the code the program uses, on the Ishigami
// function f = sin x1 + a sin^2 x2 + b x3^4 sin x1 (x uniform on [-pi, pi]),
// whose indices are known in closed form.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "sensitivity/global.hpp"

namespace {

using cb::sensitivity::Factor;
using cb::sensitivity::GlobalOptions;

constexpr double kA = 7.0, kB = 0.1;
constexpr double kPi = std::numbers::pi;

double ishigami(const double* x) {
  return std::sin(x[0]) + kA * std::sin(x[1]) * std::sin(x[1]) +
         kB * std::pow(x[2], 4) * std::sin(x[0]);
}

const std::vector<Factor> kFactors = {
    {"x1", -kPi, kPi, false}, {"x2", -kPi, kPi, false}, {"x3", -kPi, kPi, false}};

const cb::sensitivity::Model kModel = [](const double* x, double* y) {
  y[0] = ishigami(x);
  return true;
};

GlobalOptions options(std::uint64_t samples, unsigned jobs = 4) {
  GlobalOptions o;
  o.samples = samples;
  o.jobs = jobs;
  return o;
}

void expect_inside(double exact, cb::sensitivity::Interval ci, const std::string& what) {
  EXPECT_LE(ci.low, exact) << what;
  EXPECT_GE(ci.high, exact) << what;
}

TEST(Sobol, IshigamiIndicesInsideTheirIntervals) {
  const double pi4 = std::pow(kPi, 4), pi8 = std::pow(kPi, 8);
  const double v1 = 0.5 * std::pow(1.0 + kB * pi4 / 5.0, 2);
  const double v2 = kA * kA / 8.0;
  const double v13 = kB * kB * pi8 * (1.0 / 18.0 - 1.0 / 50.0);
  const double v = v1 + v2 + v13;
  const double s1[3] = {v1 / v, v2 / v, 0.0};
  const double st[3] = {(v1 + v13) / v, v2 / v, v13 / v};

  const cb::sensitivity::SobolResult r =
      cb::sensitivity::sobol_indices(kFactors, 1, kModel, options(1 << 14));
  EXPECT_EQ(r.counts.evaluations, 2u * (1u << 14) * 8u);
  EXPECT_EQ(r.counts.failed, 0u);
  EXPECT_NEAR(r.variance[0], v, 0.02 * v);
  for (int i = 0; i < 3; ++i) {
    const auto& s = r.index[0][static_cast<std::size_t>(i)];
    expect_inside(s1[i], s.S1_ci95, "S1 of x" + std::to_string(i + 1));
    expect_inside(st[i], s.ST_ci95, "ST of x" + std::to_string(i + 1));
    EXPECT_LT(s.ST_ci95.high - s.ST_ci95.low, 0.05);
    // The first N rows give about the same.
    EXPECT_NEAR(s.ST_at_n, s.ST, 0.02);
  }
}

// Morris' statistics on its own grid: the elementary effect of x_i is taken
// from level l in {0, 1/3} (p = 4) to l + 2/3, the other inputs uniform on
// the four levels, so mu* and sigma are finite sums over the grid.
TEST(Morris, IshigamiStatisticsInsideTheirIntervals) {
  const int p = 4;
  const double delta = p / (2.0 * (p - 1));
  auto to_x = [](double u) { return -kPi + 2.0 * kPi * u; };
  double mu_star[3] = {}, mean[3] = {}, square[3] = {};
  int count[3] = {};
  for (int i = 0; i < 3; ++i)
    for (int lo = 0; lo < p / 2; ++lo)
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) {
          double before[3], after[3];
          int others[2] = {a, b}, n = 0;
          for (int j = 0; j < 3; ++j) {
            const double u = j == i ? lo / double(p - 1) : others[n++] / double(p - 1);
            before[j] = to_x(u);
            after[j] = j == i ? to_x(u + delta) : before[j];
          }
          const double e = (ishigami(after) - ishigami(before)) / delta;
          mu_star[i] += std::fabs(e);
          mean[i] += e;
          square[i] += e * e;
          ++count[i];
        }
  const cb::sensitivity::MorrisResult r =
      cb::sensitivity::morris_indices(kFactors, 1, kModel, options(1 << 14));
  EXPECT_EQ(r.counts.evaluations, 2u * (1u << 14) * 4u);
  for (int i = 0; i < 3; ++i) {
    const double m = mean[i] / count[i];
    const double sigma = std::sqrt(square[i] / count[i] - m * m);
    const auto& s = r.index[0][static_cast<std::size_t>(i)];
    expect_inside(mu_star[i] / count[i], s.mu_star_ci95, "mu* of x" + std::to_string(i + 1));
    expect_inside(sigma, s.sigma_ci95, "sigma of x" + std::to_string(i + 1));
  }
}

// The indices at N are those of the design of N alone: the 2N design is
// the N design with the sequence's next points (the next trajectories)
// after it. Where points fail, the first N rows count theirs.
TEST(Global, IndicesAtNAreThoseOfTheDesignOfN) {
  const cb::sensitivity::Model holed = [](const double* x, double* y) {
    y[0] = ishigami(x);
    return !(x[0] > 2.5 && x[1] > 2.5);
  };
  const auto whole = cb::sensitivity::sobol_indices(kFactors, 1, holed, options(512));
  const auto first = cb::sensitivity::sobol_indices(kFactors, 1, holed, options(256));
  EXPECT_EQ(whole.counts.rows, 1024u);
  EXPECT_EQ(whole.counts.rows_used_at_n, first.counts.rows_used);
  const auto morris_whole = cb::sensitivity::morris_indices(kFactors, 1, holed, options(300));
  const auto morris_first = cb::sensitivity::morris_indices(kFactors, 1, holed, options(150));
  EXPECT_EQ(morris_whole.counts.rows_used_at_n, morris_first.counts.rows_used);
  for (std::size_t i = 0; i < 3; ++i) {
    // The variance is formed about the mean of every row used: the same
    // to rounding.
    EXPECT_NEAR(whole.index[0][i].S1_at_n, first.index[0][i].S1, 1e-12);
    EXPECT_NEAR(whole.index[0][i].ST_at_n, first.index[0][i].ST, 1e-12);
    EXPECT_NE(whole.index[0][i].ST, first.index[0][i].ST);
    EXPECT_EQ(morris_whole.index[0][i].mu_star_at_n, morris_first.index[0][i].mu_star);
    EXPECT_EQ(morris_whole.index[0][i].sigma_at_n, morris_first.index[0][i].sigma);
  }
}

// The same bits on any number of threads, and points without a value
// counted: the rows that hold one are left out whole.
TEST(Global, SameOnAnyThreadsAndFailedPointsCounted) {
  const cb::sensitivity::Model holed = [](const double* x, double* y) {
    y[0] = ishigami(x);
    return !(x[0] > 2.5 && x[1] > 2.5);
  };
  const auto one = cb::sensitivity::sobol_indices(kFactors, 1, holed, options(1024, 1));
  const auto many = cb::sensitivity::sobol_indices(kFactors, 1, holed, options(1024, 7));
  EXPECT_GT(one.counts.failed, 0u);
  EXPECT_LT(one.counts.rows_used, one.counts.rows);
  EXPECT_EQ(one.counts.failed, many.counts.failed);
  EXPECT_EQ(one.counts.rows_used, many.counts.rows_used);
  for (int i = 0; i < 3; ++i) {
    const auto& a = one.index[0][static_cast<std::size_t>(i)];
    const auto& b = many.index[0][static_cast<std::size_t>(i)];
    EXPECT_EQ(a.S1, b.S1);
    EXPECT_EQ(a.ST, b.ST);
    EXPECT_EQ(a.ST_ci95.low, b.ST_ci95.low);
    EXPECT_EQ(a.S1_ci95.high, b.S1_ci95.high);
  }
  const auto morris_one = cb::sensitivity::morris_indices(kFactors, 1, holed, options(512, 1));
  const auto morris_many = cb::sensitivity::morris_indices(kFactors, 1, holed, options(512, 6));
  EXPECT_GT(morris_one.counts.failed, 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(morris_one.index[0][static_cast<std::size_t>(i)].mu_star,
              morris_many.index[0][static_cast<std::size_t>(i)].mu_star);
    EXPECT_EQ(morris_one.index[0][static_cast<std::size_t>(i)].sigma_ci95.high,
              morris_many.index[0][static_cast<std::size_t>(i)].sigma_ci95.high);
  }
}

// A stop requested from inside the analysis (as a signal or a caller would)
// ends both designs at their next chunk of points, on every thread; another
// analysis without that token is untouched.
TEST(Global, StopOfItsTokenEndsTheAnalysis) {
  for (const bool sobol : {true, false}) {
    cb::StopSource stop;
    std::atomic<std::uint64_t> calls{0};
    const cb::sensitivity::Model stopping = [&](const double* x, double* y) {
      if (calls.fetch_add(1) == 0) stop.request();
      y[0] = ishigami(x);
      return true;
    };
    GlobalOptions o = options(1 << 12, 4);
    o.stop = stop.token();
    if (sobol) {
      EXPECT_THROW(cb::sensitivity::sobol_indices(kFactors, 1, stopping, o), cb::RunInterrupted);
    } else {
      EXPECT_THROW(cb::sensitivity::morris_indices(kFactors, 1, stopping, o), cb::RunInterrupted);
    }
    // At most one chunk of 64 points per thread after the stop.
    EXPECT_LE(calls.load(), 4u * 64u) << (sobol ? "Sobol" : "Morris");
  }
  const auto other = cb::sensitivity::sobol_indices(kFactors, 1, kModel, options(256, 4));
  EXPECT_EQ(other.counts.evaluations, 2u * 256u * 8u);  // 2N rows
}

}  // namespace
