// The zero-current balance, the scan for its sign change and the solve.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "model/balance.hpp"
#include "model/potential.hpp"
#include "model/potential_double.hpp"
#include "model_fixtures.hpp"
#include "run/number_text.hpp"

namespace {

using cb::Real;

// The expected value is S_in * exp(u) - S_out, which is zero at u = ln(S_out / S_in), so these
// sums also fix the root that the search tests look for.
TEST(Balance, ConstantFieldCellSums) {
  cb::ModelParams p;
  cb::CellState s;
  cbtest::constant_field_cell(p, s);
  // S_in = 140.1 (K 140 + Na 0.1 inside), S_out = 6.4 (K 5 + Na 1.4 outside).
  for (double u : {-3.0, -0.5, 0.1}) {
    EXPECT_NEAR(cb::zero_current_balance(p, s, u).value(), 140.1 * std::exp(u) - 6.4, 1e-12) << u;
  }
}

// With gamma = 1 the factor 1 - 1 / gamma is exactly 0, so alpha and beta drop out and the
// comparison can be exact. The Li added for the alpha term must not leak through a channel as
// well, hence pl = 0.
TEST(Balance, PumpTermsVanishWithGammaOne) {
  cb::ModelParams p;
  cb::CellState s;
  cbtest::constant_field_cell(p, s);
  const Real without = cb::zero_current_balance(p, s, -1.0);
  p.alpha = 3.0;
  p.beta = 7.0;
  s.l = 2.0;
  p.pl = 0.0;
  EXPECT_EQ(cb::zero_current_balance(p, s, -1.0).value(), without.value());
}

TEST(Balance, PumpAddsItsNetCharge) {
  cb::ModelParams p;
  cb::CellState s;
  cbtest::constant_field_cell(p, s);
  p.beta = 0.5;
  p.alpha = 0.25;
  p.gamma = 1.5;
  s.l = 2.0;
  const double u = -2.0;
  // Here 5.5 * (1 / 3) * 0.4323 is about 0.793. The quotient (exp(u) - 1) / u needs a nonzero u.
  const double pump = (0.5 * 10.0 + 0.25 * 2.0) * (1.0 - 1.0 / 1.5) * (std::exp(u) - 1.0) / u;
  EXPECT_NEAR(cb::zero_current_balance(p, s, u).value(), 140.1 * std::exp(u) - 6.4 + pump, 1e-12);
}

TEST(PotentialSearch, ConstantFieldCell) {
  cb::ModelParams p;
  cb::CellState s;
  cbtest::constant_field_cell(p, s);
  // The root, about -3.086, lies between step 185 at -3.095 and step 186 at -3.082.
  const cb::Bracket bracket = cb::scan_potential_range(p, s, cb::kScanStart);
  // Step 186 of 0.013 from -5.5.
  EXPECT_NEAR(bracket.upper.value(), -5.5 + 186 * 0.013, 1e-12);
  EXPECT_NEAR(bracket.lower.value(), -5.5 + 185 * 0.013, 1e-12);
  cb::find_potential(p, s);
  EXPECT_NEAR(s.U.value(), std::log(6.4 / 140.1), 2e-11);
  // The factor 26.7 turns RT/F units into millivolts: -3.086 * 26.7 is about -82.4.
  EXPECT_NEAR(s.U.value() * 26.7, -82.4, 0.05);
}

TEST(PotentialSearch, ConstantFieldPotentialOfRandomCells) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> conc(1.0, 150.0);
  std::uniform_real_distribution<double> perm(0.001, 1.0);
  for (int i = 0; i < 200; ++i) {
    cb::ModelParams p{};
    cb::CellState s{};
    p.gamma = 1.0;
    p.na0 = conc(random), p.k0 = conc(random), p.cl0 = conc(random), p.l0 = conc(random);
    s.na = conc(random), s.k = conc(random), s.cl = conc(random), s.l = conc(random);
    p.pna = perm(random), p.pk = perm(random), p.pl = perm(random), p.pcl = perm(random);
    // Cl carries the opposite charge, so its outside concentration counts with the cations inside,
    // and its inside concentration with the cations outside. With gamma = 1 there is no pump term,
    // and the root is the plain logarithm below.
    const double s_in = p.pcl.value() * p.cl0.value() + p.pk.value() * s.k.value() +
                        p.pna.value() * s.na.value() + p.pl.value() * s.l.value();
    const double s_out = p.pcl.value() * s.cl.value() + p.pk.value() * p.k0.value() +
                         p.pna.value() * p.na0.value() + p.pl.value() * p.l0.value();
    const double root = std::log(s_out / s_in);
    // Skips roots at or beyond the ends of the scan, and those between -0.0015 and 0.0005, a
    // window that holds both U = 0 and the scan point -5.5 + 423 * 0.013 = -0.001.
    if (root < -5.48 || root > 0.19 || std::fabs(root + 0.0005) < 0.001) continue;
    cb::find_potential(p, s);
    EXPECT_NEAR(s.U.value(), root, 2e-11) << i;
  }
}

// The failed scan carries the step it failed on, which the run prints.
void expect_scan_fails(const cb::ModelParams& p, const cb::CellState& s) {
  // Both ways of searching must fail on the same step with the same bounds.
  for (cb::PotentialSearch how : {cb::PotentialSearch::kFast, cb::PotentialSearch::kLiteral}) {
    try {
      const cb::Bracket found = cb::scan_potential_range(p, s, cb::kScanStart, how);
      FAIL() << "scan found " << found.lower.value() << " " << found.upper.value();
    } catch (const cb::PotentialRangeNotFound& failure) {
      // Steps 438 and 439 from -5.5 give 0.194 and 0.207; three decimals in a width of 8 leave
      // three leading blanks.
      EXPECT_EQ(cb::format_fixed(failure.lower.value(), 8, 3), "   0.194");
      EXPECT_EQ(cb::format_fixed(failure.upper.value(), 8, 3), "   0.207");
      EXPECT_NEAR(failure.upper.value(), -5.5 + 439 * 0.013, 1e-12);
    }
  }
}

// A balance that is zero at every point has no sign change either. With pna = 0 the root is ln(k0
// / 140), which places it at 0.2 or -6 directly; the root at 0.2 is not reported although the last
// step encloses it.
TEST(PotentialSearch, FailsInTheLastStepWhateverTheBalance) {
  struct {
    const char* name;
    void (*change)(cb::ModelParams&);
  } cases[] = {
      {"nothing outside: positive everywhere", [](cb::ModelParams& p) { p.k0 = 0.0, p.na0 = 0.0; }},
      {"no channels: zero everywhere", [](cb::ModelParams& p) { p.pk = 0.0, p.pna = 0.0; }},
      {"root at 0.2, inside the last step 0.194 .. 0.207",
       [](cb::ModelParams& p) { p.pna = 0.0, p.k0 = 140.0 * std::exp(0.2); }},
      {"root below the range",
       [](cb::ModelParams& p) { p.pna = 0.0, p.k0 = 140.0 * std::exp(-6.0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cb::ModelParams p;
    cb::CellState s;
    cbtest::constant_field_cell(p, s);
    c.change(p);
    expect_scan_fails(p, s);
  }
}

TEST(PotentialSearch, RootInTheFirstStep) {
  cb::ModelParams p;
  cb::CellState s;
  cbtest::constant_field_cell(p, s);
  p.pna = 0.0;
  // Puts the root at -5.495, between the start at -5.5 and the first step's end at -5.487.
  p.k0 = 140.0 * std::exp(-5.495);
  const cb::Bracket bracket = cb::scan_potential_range(p, s, cb::kScanStart);
  // The comparison is exact, so the lower end is written as the upper end less one step; after
  // rounding that need not equal -5.5 to the last bit.
  EXPECT_EQ(bracket.lower.value(), -5.5 + 0.013 - 0.013);
  EXPECT_EQ(bracket.upper.value(), -5.5 + 0.013);
  cb::find_potential(p, s);
  EXPECT_NEAR(s.U.value(), -5.495, 2e-11);
}

// Ten products starting from 0.1 give about 1e-11, but each one rounds, so the exact check repeats
// the products rather than comparing with the literal.
TEST(PotentialSearch, ToleranceIsTenProductsOfOneTenth) {
  double tol = 0.1;
  for (int i = 0; i < 10; ++i)
    tol *= 0.1;
  EXPECT_EQ(cb::potential_tolerance().value(), tol);
  EXPECT_NEAR(tol, 1e-11, 1e-24);
}

// Newton's method from a nearby potential finds the root the bracketing
// solve finds (TOMS 748, which needs no slope) to rounding, with the pump's
// terms and without; from a guess beyond one scan step it falls back to the
// same search.
TEST(PlainPotential, NewtonFromANearbyPotentialIsTheBracketedRoot) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> conc(1.0, 150.0);
  std::uniform_real_distribution<double> perm(0.001, 1.0);
  std::uniform_real_distribution<double> pump(0.0, 1.0);
  int solved = 0;
  for (int i = 0; i < 200; ++i) {
    cb::BasicModelParams<double> p{};
    cb::BasicCellState<double> s{};
    // Even rounds cancel the pump's terms; odd rounds keep 1 - 1 / 1.5, a third of them.
    p.gamma = i % 2 == 0 ? 1.0 : 1.5;
    p.beta = pump(random), p.alpha = pump(random);
    p.na0 = conc(random), p.k0 = conc(random), p.cl0 = conc(random), p.l0 = conc(random);
    s.na = conc(random), s.k = conc(random), s.cl = conc(random), s.l = conc(random);
    p.pna = perm(random), p.pk = perm(random), p.pl = perm(random), p.pcl = perm(random);
    const cb::PlainPotential found = cb::plain_membrane_potential(p, s);
    if (!found.U || std::fabs(*found.U) < 0.05) continue;  // the pump terms divide by U
    ++solved;
    const double root = *found.U;
    // The first four guesses lie within one scan step of 0.013; 0.5 lies far beyond it and takes
    // the fallback.
    for (double offset : {0.0, 1e-7, -4e-3, 0.012, 0.5}) {
      const cb::PlainPotential newton = cb::newton_membrane_potential(p, s, root + offset);
      ASSERT_TRUE(newton.U) << i << " " << offset;
      EXPECT_NEAR(*newton.U, root, 2e-15) << i << " " << offset;
    }
  }
  // Guards against a loop that passes because nearly every cell was skipped.
  EXPECT_GT(solved, 100);
}

}  // namespace
