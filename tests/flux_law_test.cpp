// The flux law: net fluxes, volume-corrected rates, AV, VA and z, the pathway
// tables, and the same law in plain doubles and with derivatives.
#include <gtest/gtest.h>

#include <ceres/jet.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "model/balance.hpp"
#include "model/flux_law.hpp"
#include "model/potential.hpp"
#include "model_fixtures.hpp"

namespace {

using cb::Real;

// The draws run left to right, since the comma operator orders them, so a fixed seed gives the
// same parameter sets on every run. Adding or moving a draw shifts all the values after it, here
// and in the states drawn from the same generator.
cb::ModelParams random_params(std::mt19937_64& random) {
  std::uniform_real_distribution<double> conc(0.5, 150.0);
  std::uniform_real_distribution<double> rate(0.0, 0.05);
  std::uniform_real_distribution<double> small(0.0, 1e-5);
  cb::ModelParams p{};
  p.na0 = conc(random), p.k0 = conc(random), p.cl0 = conc(random), p.l0 = conc(random);
  p.B0 = conc(random);
  // rate stays below 0.05, so gamma falls between 1.0 and 2.0.
  p.alpha = rate(random), p.beta = rate(random), p.gamma = 1.0 + rate(random) * 20.0;
  p.pna = rate(random), p.pk = rate(random), p.pl = rate(random), p.pcl = rate(random);
  p.inc = small(random), p.ikc = small(random), p.ilc = small(random);
  // The inkcc term multiplies four concentrations, up to 150^4 or about 5e8, where Na-Cl
  // multiplies two. The extra factor of 1e-2 holds the coefficient below 1e-7 and the term below
  // about 51.
  p.inkcc = small(random) * 1e-2, p.ilkcc = small(random) * 1e-2;
  p.kln = small(random), p.knn = small(random);
  return p;
}

// U stays zero here. The caller sets it or lets find_potential solve for it before asking for
// fluxes.
cb::CellState random_state(std::mt19937_64& random) {
  std::uniform_real_distribution<double> conc(0.5, 150.0);
  cb::CellState s{};
  s.na = conc(random), s.k = conc(random), s.cl = conc(random), s.l = conc(random);
  return s;
}

// The cotransport and exchange terms carry no charge, so the charge sum of the
// net fluxes is the balance times U / D.
TEST(Rates, ChargeSumMatchesTheBalance) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> potential(-5.0, 0.15);
  for (int i = 0; i < 500; ++i) {
    const cb::ModelParams p = random_params(random);
    cb::CellState s = random_state(random);
    s.U = potential(random);
    // Near zero the comparison breaks down: 1 - exp(U) loses digits by cancellation, and the
    // result is then divided by U.
    if (std::fabs(s.U.value()) < 1e-3) continue;
    const cb::NetFluxes<Real> j = cb::net_fluxes(p, s, s.U);
    // Cl is the anion among the four, so its flux counts with a minus sign.
    const double charge = j.jna.value() + j.jk.value() + j.jl.value() - j.jcl.value();
    const double D = 1.0 - std::exp(s.U.value());
    const double balance = cb::zero_current_balance(p, s, s.U).value();
    // The added 1 makes the tolerance absolute for small sums, and the magnitudes make it relative
    // for large ones.
    const double scale = 1.0 + std::fabs(charge) + std::fabs(balance);
    EXPECT_NEAR(D / s.U.value() * charge, balance, 1e-10 * scale) << i;
  }
}

TEST(Rates, ChargeSumVanishesAtTheSolvedPotential) {
  std::mt19937_64 random(12);
  for (int i = 0; i < 100; ++i) {
    const cb::ModelParams p = random_params(random);
    cb::CellState s = random_state(random);
    // Random parameters may leave the search without a sign change to start from. Such a draw is
    // passed over, as it has no solved potential to test. On success the root is left in s.U.
    try {
      cb::find_potential(p, s);
    } catch (const cb::PotentialRangeNotFound&) {
      continue;
    }
    const cb::NetFluxes<Real> j = cb::net_fluxes(p, s, s.U);
    const double charge = j.jna.value() + j.jk.value() + j.jl.value() - j.jcl.value();
    // The charge is what remains when four fluxes cancel, so its rounding error follows their
    // sizes and not the small remainder.
    const double size = std::fabs(j.jna.value()) + std::fabs(j.jk.value()) +
                        std::fabs(j.jl.value()) + std::fabs(j.jcl.value());
    EXPECT_NEAR(charge, 0.0, 1e-9 * (1.0 + size)) << i;
  }
}

TEST(Rates, NaNaExchangeTakesNoPart) {
  std::mt19937_64 random(13);
  cb::ModelParams p = random_params(random);
  cb::CellState a = random_state(random);
  a.U = -1.3;
  // The copy is taken before the rates are filled in, so both states enter compute_rates alike and
  // knn is the sole difference. The comparisons are exact: knn must not enter the arithmetic of
  // the rates at all.
  cb::CellState b = a;
  cb::compute_rates(p, a);
  p.knn = 123.0;
  cb::compute_rates(p, b);
  EXPECT_EQ(a.prna.value(), b.prna.value());
  EXPECT_EQ(a.prk.value(), b.prk.value());
  EXPECT_EQ(a.prl.value(), b.prl.value());
  EXPECT_EQ(a.prcl.value(), b.prcl.value());
}

TEST(Rates, NaK2ClMovesIonsInAMediumWithoutLi) {
  cb::ModelParams p{};
  p.na0 = 140.0, p.k0 = 5.0, p.cl0 = 110.0, p.l0 = 0.0, p.B0 = 50.0, p.gamma = 1.0;
  p.inkcc = 1e-7;
  cb::CellState s{};
  s.na = 10.0, s.k = 140.0, s.cl = 50.0, s.l = 1.0, s.U = -1.0;
  const cb::NetFluxes<Real> j = cb::net_fluxes(p, s, s.U);
  // Outside the product is 8,470,000 and inside 3,500,000, so the flux is 4,970,000 * 1e-7 = 0.497
  // inward. Cl enters squared and moves twice as fast, 0.994. The Li pathways have zero
  // coefficients, so jl is exactly zero though the cell holds Li.
  const double nkcc = (140.0 * 5.0 * 110.0 * 110.0 - 10.0 * 140.0 * 50.0 * 50.0) * 1e-7;
  EXPECT_NEAR(j.jna.value(), nkcc, 1e-12);
  EXPECT_NEAR(j.jk.value(), nkcc, 1e-12);
  EXPECT_NEAR(j.jcl.value(), 2.0 * nkcc, 1e-12);
  EXPECT_EQ(j.jl.value(), 0.0);
}

TEST(Rates, LiNaExchangeMovesNaAndLiOppositely) {
  cb::ModelParams p{};
  p.na0 = 140.0, p.l0 = 2.0, p.k0 = 5.0, p.cl0 = 110.0, p.gamma = 1.0, p.kln = 0.01;
  cb::CellState s{};
  s.na = 10.0, s.k = 140.0, s.cl = 50.0, s.l = 0.5, s.U = -1.0;
  const cb::NetFluxes<Real> j = cb::net_fluxes(p, s, s.U);
  // (70 - 20) * 0.01 = 0.5: Na enters at the rate Li leaves. The exchange stops when the two
  // products are equal, which the next step arranges with l = 20 / 140, about 0.143.
  EXPECT_NEAR(j.jna.value(), (140.0 * 0.5 - 10.0 * 2.0) * 0.01, 1e-15);
  EXPECT_EQ(j.jl.value(), -j.jna.value());
  s.l = 10.0 * 2.0 / 140.0;  // na0 * l == na * l0 up to rounding
  EXPECT_NEAR(cb::net_fluxes(p, s, s.U).jna.value(), 0.0, 1e-15);
}

TEST(Rates, NoPathwaysNoMotion) {
  cb::ModelParams p{};
  p.na0 = 140.0, p.k0 = 5.0, p.cl0 = 110.0, p.l0 = 2.0, p.B0 = 48.0, p.gamma = 1.5;
  cb::CellState s{};
  s.na = 15.0, s.k = 140.0, s.cl = 55.0, s.l = 0.5, s.U = -2.0;
  cb::compute_rates(p, s);
  EXPECT_EQ(s.prna.value(), 0.0);
  EXPECT_EQ(s.prk.value(), 0.0);
  EXPECT_EQ(s.prl.value(), 0.0);
  EXPECT_EQ(s.prcl.value(), 0.0);
  // 305 outside less 210.5 inside gives AV = 94.5, held exactly in a double. z is then -100.5 /
  // 94.5, about -1.063. It is written as a product with 1.0 / av because the comparison is exact
  // and a direct division could round differently.
  const double av = 5.0 + 140.0 + 110.0 + 2.0 + 48.0 - 140.0 - 15.0 - 0.5 - 55.0;
  EXPECT_EQ(s.AV.value(), av);
  EXPECT_EQ(s.VA.value(), 1.0 / av);
  EXPECT_EQ(s.z.value(), (55.0 - 15.0 - 140.0 - 0.5) * (1.0 / av) / 1.0);
  EXPECT_LT(s.z.value(), 0.0);
}

TEST(Rates, VolumeCorrectionSpreadsTheTotalFlux) {
  cb::ModelParams p{};
  p.na0 = 140.0, p.k0 = 5.0, p.cl0 = 110.0, p.l0 = 2.0, p.B0 = 43.0, p.gamma = 1.0;
  p.inc = 1e-4;  // Na-Cl influx only: jna = jcl = NC
  cb::CellState s{};
  s.na = 15.0, s.k = 140.0, s.cl = 55.0, s.l = 0.5, s.U = -2.0;
  cb::compute_rates(p, s);
  // nc = (15400 - 825) * 1e-4 = 1.4575, and Na and Cl together bring in 2.915. The cell swells by
  // that total over s0, which dilutes every ion by its own share: Na gains 0.9 * 1.4575 = 1.31175,
  // while K, with no flux of its own, falls by 140 / 300 * 2.915, about 1.360.
  const double nc = (140.0 * 110.0 - 15.0 * 55.0) * 1e-4;
  // The medium's total: 140 + 5 + 110 + 2 + 43.
  const double s0 = 300.0;
  EXPECT_NEAR(s.prna.value(), (1.0 - 15.0 / s0) * nc - 15.0 / s0 * nc, 1e-14);
  EXPECT_NEAR(s.prk.value(), -140.0 / s0 * 2.0 * nc, 1e-14);
  EXPECT_NEAR(s.prcl.value(), (1.0 - 55.0 / s0) * nc - 55.0 / s0 * nc, 1e-14);
}

// A symmetric cell without a pump rests at a potential indistinguishable from
// zero, where exp(U) is exactly 1: the channel terms take their limit.
TEST(Rates, SymmetricCellAtRest) {
  cb::ModelParams p{};
  p.na0 = 20.0, p.k0 = 140.0, p.cl0 = 60.0, p.l0 = 1.0, p.B0 = 100.0, p.gamma = 1.0;
  p.pna = 0.01, p.pk = 0.02, p.pl = 0.01, p.pcl = 0.03;
  cb::CellState s{};
  s.na = 20.0, s.k = 140.0, s.cl = 60.0, s.l = 1.0;
  // The bracket has to straddle zero, where the root of the symmetric cell lies.
  const cb::Bracket bracket = cb::scan_potential_range(p, s, cb::kScanStart);
  EXPECT_NEAR(bracket.lower.value(), -0.001, 1e-6);
  EXPECT_NEAR(bracket.upper.value(), 0.012, 1e-6);
  cb::find_potential(p, s);
  EXPECT_LT(std::fabs(s.U.value()), 1e-11);
  cb::CellState at_zero = s;
  at_zero.U = 1e-17;  // exp rounds to 1, D is exactly 0
  // Doubles just above 1 are about 2.2e-16 apart, so 1e-17 is lost in the rounding. The assertion
  // makes sure that the library's exp really leads into the zero-divisor case before the rates are
  // tested there.
  ASSERT_EQ(std::exp(1e-17), 1.0);
  cb::compute_rates(p, at_zero);
  EXPECT_EQ(at_zero.prna.value(), 0.0);
  EXPECT_EQ(at_zero.prk.value(), 0.0);
  EXPECT_EQ(at_zero.prcl.value(), 0.0);
  // Away from symmetry the limit is the plain difference of concentrations.
  at_zero.na = 25.0;
  const cb::NetFluxes<Real> j = cb::net_fluxes(p, at_zero, at_zero.U);
  // With D at zero the Na channel flux is -(0.01 * 5) = -0.05, outward because the cell now holds
  // more Na than the medium.
  EXPECT_EQ(j.jna.value(), -(0.01 * (25.0 - 20.0)));
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ here, though ==
// calls them equal.
std::uint64_t bits(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

// The law written once: in plain doubles it gives the checked reals' very
// bits wherever nothing leaves their range.
TEST(FluxLaw, DoublesGiveTheCheckedBits) {
  std::mt19937_64 random(21);
  std::uniform_real_distribution<double> potential(-5.0, 0.15);
  for (int i = 0; i < 300; ++i) {
    const cb::ModelParams p = random_params(random);
    cb::CellState s = random_state(random);
    s.U = potential(random);
    const auto pd = cb::params_as<double>(p);
    // The plain copy is taken once U is set and before any rates are computed, so both number
    // types start from the same inputs.
    auto sd = cb::state_as<double>(s);
    const cb::NetFluxes<Real> j = cb::net_fluxes(p, s, s.U);
    const cb::NetFluxes<double> jd = cb::net_fluxes(pd, sd, sd.U);
    ASSERT_EQ(bits(j.jna.value()), bits(jd.jna)) << i;
    ASSERT_EQ(bits(j.jk.value()), bits(jd.jk)) << i;
    ASSERT_EQ(bits(j.jl.value()), bits(jd.jl)) << i;
    ASSERT_EQ(bits(j.jcl.value()), bits(jd.jcl)) << i;
    cb::compute_rates(p, s);
    cb::compute_rates(pd, sd);
    ASSERT_EQ(bits(s.prna.value()), bits(sd.prna)) << i;
    ASSERT_EQ(bits(s.prl.value()), bits(sd.prl)) << i;
    ASSERT_EQ(bits(s.z.value()), bits(sd.z)) << i;
    EXPECT_EQ(bits(cb::zero_current_balance(p, s, s.U).value()),
              bits(cb::zero_current_balance(pd, sd, sd.U)));
    const auto tables = cb::flux_tables(p, s, s.U);
    const auto tables_d = cb::flux_tables(pd, sd, sd.U);
    // The three direction tables are walked as one contiguous run of entries, which relies on
    // entry being a plain nested array. A failure reports the flat position.
    for (int e = 0; e < 3 * cb::kIons * cb::kPathways; ++e)
      ASSERT_EQ(bits((&tables.entry[0][0][0])[e].value()), bits((&tables_d.entry[0][0][0])[e]))
          << i << " entry " << e;
  }
}

// Every net entry is its influx plus its efflux; each ion's row of the net
// table sums to its net flux; the Na-Na exchange moves no net flux.
TEST(PathwayTables, AddUpToTheNetFluxes) {
  std::mt19937_64 random(22);
  std::uniform_real_distribution<double> potential(-5.0, 0.15);
  using cb::FluxDirection;
  for (int i = 0; i < 300; ++i) {
    const auto p = cb::params_as<double>(random_params(random));
    auto s = cb::state_as<double>(random_state(random));
    s.U = potential(random);
    const auto t = cb::flux_tables(p, s, s.U);
    const cb::NetFluxes<double> j = cb::net_fluxes(p, s, s.U);
    // The order has to follow the values of cb::Ion, because the same index picks the net flux
    // here and is cast to an ion for the table.
    const double net_flux[cb::kIons] = {j.jna, j.jk, j.jl, j.jcl};
    for (int ion = 0; ion < cb::kIons; ++ion) {
      double row = 0.0, size = 0.0;
      for (int pathway = 0; pathway < cb::kPathways; ++pathway) {
        const auto ion_e = static_cast<cb::Ion>(ion);
        const auto path = static_cast<cb::Pathway>(pathway);
        const double net = t(FluxDirection::kNet, ion_e, path);
        const double in = t(FluxDirection::kIn, ion_e, path);
        const double out = t(FluxDirection::kOut, ion_e, path);
        // The tolerance follows the one-way fluxes, since net may be a small difference of large
        // ones. The 1e-300 keeps it above zero for a pathway that does not carry the ion.
        const double scale = 1e-12 * (std::fabs(in) + std::fabs(out) + 1e-300);
        EXPECT_NEAR(net, in + out, scale) << i << " ion " << ion << " pathway " << pathway;
        // Efflux is stored as a negative number, which is why net is the sum of the two and not
        // their difference.
        EXPECT_GE(in, 0.0) << i << " ion " << ion << " pathway " << pathway;
        EXPECT_LE(out, 0.0) << i << " ion " << ion << " pathway " << pathway;
        row += net;
        size += std::fabs(net);
      }
      EXPECT_NEAR(row, net_flux[ion], 1e-12 * size) << i << " ion " << ion;
    }
    EXPECT_EQ(t(FluxDirection::kNet, cb::Ion::kNa, cb::Pathway::kNaNa), 0.0);
    // The influx must be positive, so the zero net entry above comes from two equal opposite
    // fluxes and not from an idle pathway.
    EXPECT_GT(t(FluxDirection::kIn, cb::Ion::kNa, cb::Pathway::kNaNa), 0.0);
    EXPECT_EQ(t(FluxDirection::kOut, cb::Ion::kK, cb::Pathway::kPumpLi), 0.0);
  }
}

// With jets the law gives its exact derivatives: against central differences
// in every concentration and in U.
TEST(FluxLaw, JetDerivativesMatchDifferences) {
  using Jet = ceres::Jet<double, 5>;
  std::mt19937_64 random(23);
  // The range keeps clear of U = 0, where the channel terms divide by small numbers and
  // differences become unreliable.
  std::uniform_real_distribution<double> potential(-4.0, -0.2);
  for (int i = 0; i < 50; ++i) {
    const auto p = cb::params_as<double>(random_params(random));
    auto s = cb::state_as<double>(random_state(random));
    s.U = potential(random);
    // Parameters become jets with zero derivative parts, so they count as constants.
    const auto pj = cb::params_as<Jet>(p);
    cb::BasicCellState<Jet> sj{};
    // The second argument is the slot of the derivative: na 0, k 1, l 2, cl 3, U 4. The pointer
    // array in value_at must keep this order, with l before cl, or derivatives are compared with
    // the wrong differences.
    sj.na = Jet(s.na, 0), sj.k = Jet(s.k, 1), sj.l = Jet(s.l, 2), sj.cl = Jet(s.cl, 3);
    sj.U = Jet(s.U, 4);
    cb::compute_rates(pj, sj);
    const Jet balance = cb::zero_current_balance(pj, sj, sj.U);
    // Shifts one variable on a copy, so s stays as the base point for the next call. U counts as a
    // fifth independent variable and is not solved again after a concentration moves.
    auto value_at = [&](int which, double h) {
      auto shifted = s;
      double* x[5] = {&shifted.na, &shifted.k, &shifted.l, &shifted.cl, &shifted.U};
      *x[which] += h;
      cb::compute_rates(p, shifted);
      return std::array<double, 3>{shifted.prna, shifted.prcl,
                                   cb::zero_current_balance(p, shifted, shifted.U)};
    };
    for (int which = 0; which < 5; ++which) {
      const double h = 1e-6 * (which == 4 ? 1.0 : 1.0 + std::fabs(value_at(which, 0)[0]));
      const auto up = value_at(which, h), down = value_at(which, -h);
      // Same order of functions as the array value_at returns: prna, prcl, balance.
      const double exact[3] = {sj.prna.v[which], sj.prcl.v[which], balance.v[which]};
      for (int f = 0; f < 3; ++f) {
        // In a central difference the first-order error cancels, leaving one of order h squared.
        const double difference = (up[f] - down[f]) / (2 * h);
        EXPECT_NEAR(exact[f], difference, 1e-5 * (1.0 + std::fabs(difference)))
            << i << " variable " << which << " function " << f;
      }
    }
  }
}

}  // namespace
