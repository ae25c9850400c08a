// The boxes in which a step forms part of its rates in plain doubles, against
// the checked reals at many points inside each: no fault and the same bits
// (but for the sign of zeros) wherever a box is vouched for, on ordinary and
// extreme cells alike; and boxes refused where the checked reals fault or
// flush to zero at the state itself.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>

#include "model/flux_law.hpp"
#include "model/plain_parts.hpp"
#include "model_fixtures.hpp"

namespace {

using cb::Real;

std::uint64_t settled_bits(double x) {
  return std::bit_cast<std::uint64_t>(x + 0.0);
}

// The parts as the checked reals form them, or false where they fault.
bool checked_parts(const cb::ModelParams& p, const cb::CellState& s, double exp_u,
                   cb::RateParts<Real>& out) {
  try {
    out = cb::rate_parts(p, s, s.U, cb::range_checked(exp_u, cb::Operation::kExp));
    return true;
  } catch (const cb::RunFault&) {
    return false;
  }
}

// Every value of the plain parts against the checked ones; empty when they
// agree.
std::string difference(const cb::RateParts<double>& plain, const cb::RateParts<Real>& checked) {
  std::ostringstream out;
  auto compare = [&](const char* name, int k, double a, Real b) {
    if (settled_bits(a) != settled_bits(b.value()))
      out << name << "[" << k << "]: plain " << std::hexfloat << a << ", checked " << b.value()
          << std::defaultfloat << "\n";
  };
  compare("jna", 0, plain.j.jna, checked.j.jna);
  compare("jk", 0, plain.j.jk, checked.j.jk);
  compare("jl", 0, plain.j.jl, checked.j.jl);
  compare("jcl", 0, plain.j.jcl, checked.j.jcl);
  compare("AV", 0, plain.AV, checked.AV);
  compare("VA", 0, plain.VA, checked.VA);
  compare("z", 0, plain.z, checked.z);
  for (int k = 0; k < cb::kIons; ++k) {
    compare("share", k, plain.share[k], checked.share[k]);
    compare("kept", k, plain.kept[k], checked.kept[k]);
    compare("others", k, plain.others[k], checked.others[k]);
  }
  return out.str();
}

cb::RateParts<double> plain_parts(const cb::ModelParams& p, const cb::CellState& s, double exp_u) {
  const cb::BasicModelParams<double> plain_p = cb::params_as<double>(p);
  const cb::BasicCellState<double> plain_s = cb::state_as<double>(s);
  return cb::rate_parts(plain_p, plain_s, plain_s.U, exp_u);
}

// Cells of every scale: each constant and concentration 0 now and then, or
// log-uniform over a range that reaches the ends of the reals' range, and U
// anywhere in the scan's range, sometimes very near 0.
struct CellGenerator {
  std::mt19937_64 random;
  explicit CellGenerator(std::uint64_t seed) : random(seed) {}

  double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(random); }
  double magnitude(double lowest_exponent, double highest_exponent) {
    if (uniform(0, 1) < 0.1) return 0.0;
    return std::pow(10.0, uniform(lowest_exponent, highest_exponent));
  }

  void cell(cb::ModelParams& p, cb::CellState& s, bool extreme) {
    const double low = extreme ? -40 : -8, high = extreme ? 38 : 3;
    p = cb::ModelParams{};
    for (Real cb::ModelParams::*field :
         {&cb::ModelParams::na0, &cb::ModelParams::k0, &cb::ModelParams::cl0, &cb::ModelParams::l0,
          &cb::ModelParams::B0})
      p.*field = magnitude(extreme ? low : 0, extreme ? high : 3);
    for (Real cb::ModelParams::*field :
         {&cb::ModelParams::alpha, &cb::ModelParams::beta, &cb::ModelParams::pna,
          &cb::ModelParams::pk, &cb::ModelParams::pl, &cb::ModelParams::pcl, &cb::ModelParams::inc,
          &cb::ModelParams::ikc, &cb::ModelParams::ilc, &cb::ModelParams::inkcc,
          &cb::ModelParams::ilkcc, &cb::ModelParams::kln, &cb::ModelParams::knn})
      p.*field = magnitude(low, high);
    p.gamma = uniform(0.5, 3.0);
    s = cb::CellState{};
    for (Real cb::CellState::*field :
         {&cb::CellState::na, &cb::CellState::k, &cb::CellState::l, &cb::CellState::cl})
      s.*field = magnitude(extreme ? low : -3, extreme ? high : 3);
    const double u = uniform(0, 1);
    s.U = u < 0.1 ? uniform(-1e-9, 1e-9) : u < 0.2 ? uniform(-0.01, 0.01) : uniform(-5.5, 0.19);
  }

  // A point of the box: each input uniform in its interval or at one end.
  cb::CellState point(const cb::PlainPartsBox& box, const cb::CellState& around) {
    cb::CellState s = around;
    Real* inputs[] = {&s.na, &s.k, &s.l, &s.cl, &s.U};
    for (int i = 0; i < 5; ++i) {
      const double pick = uniform(0, 1);
      *inputs[i] = pick < 0.2 ? box.lo[i] : pick < 0.4 ? box.hi[i] : uniform(box.lo[i], box.hi[i]);
    }
    return s;
  }
};

TEST(PlainParts, EveryPointOfAVouchedBoxGivesTheCheckedBits) {
  CellGenerator generate(20261223);
  int proven = 0, points = 0;
  for (int cell = 0; cell < 4000; ++cell) {
    cb::ModelParams p;
    cb::CellState s;
    generate.cell(p, s, cell % 2 == 1);
    cb::PlainPartsBox box;
    if (!cb::make_plain_parts_box(cb::params_as<double>(p), s, std::exp(s.U.value()), box))
      continue;
    ++proven;
    for (int n = 0; n < 40; ++n) {
      const cb::CellState at = generate.point(box, s);
      const double exp_u = std::exp(at.U.value());
      if (!cb::inside_box(box, at, exp_u)) continue;
      ++points;
      cb::RateParts<Real> checked;
      ASSERT_TRUE(checked_parts(p, at, exp_u, checked)) << "cell " << cell << ": a fault inside";
      const std::string diff = difference(plain_parts(p, at, exp_u), checked);
      ASSERT_TRUE(diff.empty()) << "cell " << cell << " point " << n << ":\n" << diff;
    }
  }
  // Not vacuous: most ordinary cells are vouched for, and many points tried.
  EXPECT_GT(proven, 1000);
  EXPECT_GT(points, 40000);
}

// Where the checked reals fault or flush at the state itself, no box may be
// vouched for around it.
TEST(PlainParts, NoBoxWhereTheCheckedPartsFaultOrFlush) {
  CellGenerator generate(7);
  int unusable = 0;
  for (int cell = 0; cell < 20000; ++cell) {
    cb::ModelParams p;
    cb::CellState s;
    generate.cell(p, s, true);
    const double exp_u = std::exp(s.U.value());
    cb::RateParts<Real> checked;
    const bool usable = checked_parts(p, s, exp_u, checked) &&
                        difference(plain_parts(p, s, exp_u), checked).empty();
    if (usable) continue;
    ++unusable;
    cb::PlainPartsBox box;
    EXPECT_FALSE(cb::make_plain_parts_box(cb::params_as<double>(p), s, exp_u, box))
        << "cell " << cell;
  }
  EXPECT_GT(unusable, 100);
}

TEST(PlainParts, RefusedAtZeroPotentialAndRetriedAfterWaits) {
  cb::ModelParams p;
  cb::CellState s;
  cbtest::constant_field_cell(p, s);
  s.U = 0.0;  // exp(U) - 1 is 0: the channel's limit, not its quotient
  const cb::BasicModelParams<double> plain_p = cb::params_as<double>(p);
  cb::PlainPartsBox box;
  // A stepper's first steps make no box at all.
  for (int step = 0; step < cb::PlainPartsBox::kStepsBeforeTheFirst; ++step)
    EXPECT_FALSE(cb::plain_parts_vouched(plain_p, s, 1.0, box));
  EXPECT_FALSE(cb::plain_parts_vouched(plain_p, s, 1.0, box));
  // The next attempts wait 16 steps, then 32.
  for (int step = 0; step < cb::PlainPartsBox::kFirstWait; ++step)
    EXPECT_FALSE(cb::plain_parts_vouched(plain_p, s, 1.0, box));
  EXPECT_EQ(box.wait, 0);
  EXPECT_FALSE(cb::plain_parts_vouched(plain_p, s, 1.0, box));
  EXPECT_EQ(box.wait, 2 * cb::PlainPartsBox::kFirstWait);
  // Away from 0 the box is made, and the wait starts over.
  s.U = -1.0;
  box.wait = 0;
  EXPECT_TRUE(cb::plain_parts_vouched(plain_p, s, std::exp(-1.0), box));
  EXPECT_EQ(box.next_wait, cb::PlainPartsBox::kFirstWait);
}

}  // namespace
