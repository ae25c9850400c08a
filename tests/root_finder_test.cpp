// The root finder on its own: any callable, evaluations counted.
#include <gtest/gtest.h>

#include <cmath>

#include "model/root_finder.hpp"

namespace {

using cb::Real;

// The count is kept behind a pointer, so copies of this callable add to the same total and the
// const call operator can still change it.
struct Counted {
  Real (*f)(Real);
  int* calls;
  Real operator()(Real x) const {
    ++*calls;
    return f(x);
  }
};

// `accuracy` is the allowed absolute error of the root, apart from `tol`, which is what the finder
// is given.
struct RootCase {
  const char* name;
  Real (*f)(Real);
  double a, b, tol;
  double root;
  double accuracy;
  int max_evaluations;
};

TEST(BrentRoot, Cases) {
  // The evaluation limits also check the method. For 3x - 1 on [0, 1] the end values are -1 and 2,
  // so one straight-line step lands on 1/3 and four evaluations suffice. The steep exponential is
  // almost flat at -2 over most of its bracket, so it is allowed 40.
  const RootCase cases[] = {
      {"zero at the second end", [](Real x) { return x - 2.0; }, 0.0, 2.0, 1e-11, 2.0, 0.0, 2},
      {"zero at the first end", [](Real x) { return x * 3.0; }, 0.0, 1.0, 1e-11, 0.0, 0.0, 2},
      {"zero at the first end, away from 0", [](Real x) { return x - 0.5; }, 0.5, 1.0, 1e-11, 0.5,
       0.0, 2},
      {"linear, one interpolation", [](Real x) { return x * 3.0 - 1.0; }, 0.0, 1.0, 1e-11,
       1.0 / 3.0, 1e-15, 4},
      {"reversed ends", [](Real x) { return x * 3.0 - 1.0; }, 1.0, 0.0, 1e-11, 1.0 / 3.0, 1e-15, 4},
      {"cos x - x", [](Real x) { return Real(std::cos(x.value())) - x; }, 0.0, 1.0, 1e-11,
       0.7390851332151607, 1e-11, 12},
      {"steep exponential", [](Real x) { return cb::exp(x * 20.0) - 2.0; }, -5.5, 0.2, 1e-11,
       std::log(2.0) / 20.0, 1e-11, 40},
      {"bracket of one scan step", [](Real x) { return cb::exp(x) * 140.1 - 6.4; }, -3.095, -3.082,
       1e-11, std::log(6.4 / 140.1), 2e-11, 12},
  };
  // An accuracy of 0 asks for the exact value; ends that are zeros are
  // returned after the two first evaluations.
  for (const auto& c : cases) {
    int calls = 0;
    const Real root = cb::brent_root(c.a, c.b, c.tol, Counted{c.f, &calls});
    EXPECT_NEAR(root.value(), c.root, c.accuracy) << c.name;
    EXPECT_LE(calls, c.max_evaluations) << c.name;
    EXPECT_GE(calls, 2) << c.name;
  }
}

TEST(BrentRoot, SameSignsStillEnd) {
  // x * x + 1 is 2 and 5 at the ends and has no root. The call must still return, with a value
  // inside the bracket give or take 1e-9.
  const Real result = cb::brent_root(1.0, 2.0, 1e-11, [](Real x) { return x * x + 1.0; });
  EXPECT_GE(result.value(), 1.0 - 1e-9);
  EXPECT_LE(result.value(), 2.0 + 1e-9);
}

TEST(BrentRoot, MachineEpsilonIsFoundOnceByHalving) {
  // 1 + 2^-53 rounds back to 1 in double arithmetic, while 1 + 2^-52 does not, so halving from 1
  // stops here. The second check shows that a search leaves the value alone.
  EXPECT_EQ(cb::machine_epsilon().value(), std::ldexp(1.0, -53));
  (void)cb::brent_root(0.0, 1.0, 1e-11, [](Real x) { return x - 0.25; });
  EXPECT_EQ(cb::machine_epsilon().value(), std::ldexp(1.0, -53));
}

TEST(TransferSign, Table) {
  // The result has the size of x and the sign of y, but a y of 0 gives 0, unlike copysign: (3, 0)
  // gives 0, not 3.
  struct {
    double x, y, expected;
  } cases[] = {{-3, 2, 3}, {3, -2, -3}, {3, 0, 0}, {0, -2, 0}, {-3, -2, -3}, {2.5, 1e-30, 2.5}};
  for (const auto& c : cases) {
    const Real result = cb::transfer_sign(c.x, c.y);
    EXPECT_EQ(result.value(), c.expected) << c.x << ", " << c.y;
    // EXPECT_EQ takes -0.0 for 0.0, so the case (0, -2) needs this separate check.
    EXPECT_FALSE(std::signbit(result.value()) && result.value() == 0.0);
  }
}

}  // namespace
