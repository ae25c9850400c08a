// The fast potential search against the point-by-point one: the same bracket,
// the same solved potential and the same fault, to the bit, on many cells;
// and whole runs that give the same results file either way.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/balance.hpp"
#include "model/dispatch.hpp"
#include "model/fast_scan.hpp"
#include "model/flux_law.hpp"
#include "model/potential.hpp"
#include "run/run.hpp"
#include "test_support.hpp"

namespace {

using cb::Real;

enum class Ending { kSolved, kNotFound, kFault };

struct SearchResult {
  Ending ending = Ending::kSolved;
  std::uint64_t lower = 0, upper = 0, U = 0;
  int code = 0;
  cb::Site site = cb::Site::kNone;
  cb::Operation operation = cb::Operation::kAdd;

  bool operator==(const SearchResult&) const = default;
};

std::uint64_t bits(Real x) {
  return std::bit_cast<std::uint64_t>(x.value());
}

std::string describe(const SearchResult& r) {
  std::ostringstream out;
  out << (r.ending == Ending::kSolved     ? "solved"
          : r.ending == Ending::kNotFound ? "not found"
                                          : "fault")
      << std::hexfloat << " lower=" << std::bit_cast<double>(r.lower)
      << " upper=" << std::bit_cast<double>(r.upper) << " U=" << std::bit_cast<double>(r.U)
      << std::dec << " code=" << r.code << " site=" << static_cast<int>(r.site)
      << " op=" << static_cast<int>(r.operation);
  return out.str();
}

// The scan and the solve as separate calls, or together as a step does them.
SearchResult search(const cb::ModelParams& p, cb::CellState s, bool literal, bool together) {
  const cb::PotentialSearch how =
      literal ? cb::PotentialSearch::kLiteral : cb::PotentialSearch::kFast;
  SearchResult r;
  try {
    if (together) {
      cb::find_potential(p, s, how);
    } else {
      const cb::Bracket bracket = cb::scan_potential_range(p, s, cb::kScanStart, how);
      r.lower = bits(bracket.lower);
      r.upper = bits(bracket.upper);
      s.U = cb::solve_potential(p, s, bracket, how);
    }
    r.U = bits(s.U);
  } catch (const cb::PotentialRangeNotFound& failure) {
    r.ending = Ending::kNotFound;
    r.lower = bits(failure.lower);
    r.upper = bits(failure.upper);
  } catch (const cb::RunFault& fault) {
    r.ending = Ending::kFault;
    r.code = fault.code;
    r.site = fault.site;
    r.operation = fault.operation;
  }
  return r;
}

struct Cell {
  cb::ModelParams p;
  cb::CellState s;
};

std::string describe(const Cell& c) {
  std::ostringstream out;
  out << std::hexfloat << "na0=" << c.p.na0.value() << " k0=" << c.p.k0.value()
      << " cl0=" << c.p.cl0.value() << " l0=" << c.p.l0.value() << " na=" << c.s.na.value()
      << " k=" << c.s.k.value() << " l=" << c.s.l.value() << " cl=" << c.s.cl.value()
      << " alpha=" << c.p.alpha.value() << " beta=" << c.p.beta.value()
      << " gamma=" << c.p.gamma.value() << " pna=" << c.p.pna.value() << " pk=" << c.p.pk.value()
      << " pl=" << c.p.pl.value() << " pcl=" << c.p.pcl.value();
  return out.str();
}

// Tallies what the cells led to, so that a family that never reaches the
// paths it was made for shows up.
struct Tally {
  int solved = 0, not_found = 0, division_by_zero = 0, overflow = 0;
  int fast = 0;  // the fast scan decided alone, without the point-by-point one
};

void expect_same(const Cell& c, Tally& tally) {
  const SearchResult literal = search(c.p, c.s, true, false);
  const SearchResult fast = search(c.p, c.s, false, false);
  ASSERT_EQ(fast, literal) << "fast:    " << describe(fast) << "\nliteral: " << describe(literal)
                           << "\ncell: " << describe(c);
  // Together the two calls share their work; a solve reports no bracket.
  SearchResult expected = literal;
  if (expected.ending == Ending::kSolved) expected.lower = expected.upper = 0;
  const SearchResult together = search(c.p, c.s, false, true);
  ASSERT_EQ(together, expected) << "find_potential: " << describe(together)
                                << "\nliteral: " << describe(literal) << "\ncell: " << describe(c);
  if (literal.ending == Ending::kSolved) ++tally.solved;
  if (literal.ending == Ending::kNotFound) ++tally.not_found;
  if (literal.code == cb::kDivisionByZero) ++tally.division_by_zero;
  if (literal.code == cb::kRealOverflow) ++tally.overflow;

  // Without its guess the scan proves and evaluates runs of points wherever
  // they fall against the sign change; it must still agree.
  const cb::FastBalanceParts parts = cb::fast_balance_parts(c.p, c.s);
  for (bool guess : {true, false}) {
    cb::Bracket bracket{cb::kScanStart, 0.0};
    cb::KnownValues known;
    const bool decided = cb::fast_scan(parts, cb::kScanStart, bracket, known, guess);
    const Real lower = bracket.lower, upper = bracket.upper;
    // It leaves to the point-by-point scan only what ends the run.
    ASSERT_EQ(decided, literal.ending == Ending::kSolved) << describe(c) << " guess " << guess;
    if (!decided) continue;
    ASSERT_EQ(bits(lower), literal.lower) << describe(c) << " guess " << guess;
    ASSERT_EQ(bits(upper), literal.upper) << describe(c) << " guess " << guess;
    ASSERT_EQ(known.count, 2);
    ASSERT_EQ(known.u[1], upper.value());
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(known.f[i]),
                bits(cb::zero_current_balance(c.p, c.s, known.u[i])));
    tally.fast += guess;
  }
  // A guess from an earlier step, anywhere on the grid, only changes where
  // the proofs start.
  for (int previous : {0, 1, 97, 300, 436, 438, 10000}) {
    cb::Bracket bracket{cb::kScanStart, 0.0};
    cb::KnownValues known;
    const bool decided = cb::fast_scan(parts, cb::kScanStart, bracket, known, true, previous);
    ASSERT_EQ(decided, literal.ending == Ending::kSolved)
        << describe(c) << " previous " << previous;
    if (!decided) continue;
    ASSERT_EQ(bits(bracket.lower), literal.lower) << describe(c) << " previous " << previous;
    ASSERT_EQ(bits(bracket.upper), literal.upper) << describe(c) << " previous " << previous;
    ASSERT_EQ(known.e[1], std::exp(known.u[1]));
  }
}

// A value held to the range of the reals.
Real real(double x) {
  Real r;
  if (!cb::real_from_decimal(x, r)) r = std::copysign(cb::REAL_MAX, x);
  return r;
}

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(engine_); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
  int index(int n) { return std::uniform_int_distribution<>(0, n - 1)(engine_); }
  // 10^e with e uniform in [lo, hi], sometimes zero or negative.
  Real scale(double lo, double hi, double zero, double negative) {
    if (chance(zero)) return 0.0;
    const double x = std::pow(10.0, uniform(lo, hi));
    return real(chance(negative) ? -x : x);
  }

 private:
  std::mt19937_64 engine_;
};

Real draw_gamma(Draw& d) {
  switch (d.index(4)) {
    case 0:
      return 1.0;
    case 1:
      return d.uniform(0.2, 0.99);
    default:
      return d.uniform(1.01, 4.0);
  }
}

// Cells like those of real runs, with a share of zero and negative values.
Cell plausible_cell(Draw& d) {
  Cell c;
  auto concentration = [&] { return d.scale(-2.0, 2.5, 0.08, 0.03); };
  c.p.na0 = concentration();
  c.p.k0 = concentration();
  c.p.cl0 = concentration();
  c.p.l0 = concentration();
  c.s.na = concentration();
  c.s.k = concentration();
  c.s.l = concentration();
  c.s.cl = concentration();
  c.p.pna = d.scale(-6.0, 0.0, 0.1, 0.05);
  c.p.pk = d.scale(-6.0, 0.0, 0.1, 0.05);
  c.p.pl = d.scale(-6.0, 0.0, 0.1, 0.05);
  c.p.pcl = d.scale(-6.0, 0.0, 0.1, 0.05);
  c.p.alpha = d.scale(-5.0, 1.0, 0.15, 0.05);
  c.p.beta = d.scale(-5.0, 1.0, 0.15, 0.05);
  c.p.gamma = draw_gamma(d);
  return c;
}

// Any magnitude the reals hold, so that terms, balances and their products
// overflow or fall below the smallest real.
Cell wild_cell(Draw& d) {
  Cell c;
  auto any = [&] { return d.scale(-45.0, 39.0, 0.25, 0.2); };
  c.p.na0 = any();
  c.p.k0 = any();
  c.p.cl0 = any();
  c.p.l0 = any();
  c.s.na = any();
  c.s.k = any();
  c.s.l = any();
  c.s.cl = any();
  c.p.pna = any();
  c.p.pk = any();
  c.p.pl = any();
  c.p.pcl = any();
  c.p.alpha = any();
  c.p.beta = any();
  c.p.gamma = d.chance(0.1) ? Real(1.0) : (d.chance(0.05) ? Real(0.0) : any());
  return c;
}

// A plausible cell with every permeability and pump constant scaled far up
// or down: balances near 1e20 or 1e-20, whose products overflow or vanish.
Cell scaled_cell(Draw& d) {
  Cell c = plausible_cell(d);
  const double factor =
      std::pow(10.0, d.chance(0.5) ? d.uniform(14.0, 24.0) : -d.uniform(14.0, 26.0));
  for (Real* constant : {&c.p.pna, &c.p.pk, &c.p.pl, &c.p.pcl, &c.p.alpha, &c.p.beta})
    *constant = real(constant->value() * factor);
  return c;
}

// The scan points, formed as the scan forms them.
std::vector<double> scan_points() {
  std::vector<double> u;
  for (Real x = cb::kScanStart;; x = x + cb::kScanStep) {
    u.push_back(x.value());
    if (x >= cb::kScanEnd) return u;
  }
}

// A K-only cell with its root on a scan point or a hair beside it, a small
// pump sometimes added; the points near both ends of the range included.
Cell grid_root_cell(Draw& d, const std::vector<double>& points) {
  static const int kNearEnds[] = {0, 1, 2, 422, 423, 424, 436, 437, 438, 439};
  const int last = static_cast<int>(points.size()) - 1;
  const int k = d.chance(0.5) ? kNearEnds[d.index(10)] : d.index(last + 1);
  static const double kOffsets[] = {0.0,   0x1p-52, -0x1p-52, 1e-15, -1e-15,
                                    1e-12, -1e-12,  1e-9,     -1e-9};
  Cell c;
  c.p.gamma = 1.0;
  c.p.pk = 1.0;
  c.s.k = d.chance(0.5) ? Real(1.0) : Real(d.uniform(0.5, 200.0));
  const double e = cb::exp(Real(points[k])).value();
  c.p.k0 = real(c.s.k.value() * e * (1.0 + kOffsets[d.index(9)]));
  if (d.chance(0.3)) {
    c.p.beta = d.scale(-12.0, -4.0, 0.0, 0.5);
    c.s.na = 1.0;
    c.p.gamma = 1.5;
  }
  return c;
}

TEST(FastSearch, MatchesPointByPointSearchBitForBit) {
  Draw d(20261222);
  const std::vector<double> points = scan_points();
  Tally plausible, wild, scaled, on_grid;
  for (int i = 0; i < 3000; ++i)
    ASSERT_NO_FATAL_FAILURE(expect_same(plausible_cell(d), plausible));
  for (int i = 0; i < 3000; ++i)
    ASSERT_NO_FATAL_FAILURE(expect_same(wild_cell(d), wild));
  for (int i = 0; i < 1500; ++i)
    ASSERT_NO_FATAL_FAILURE(expect_same(scaled_cell(d), scaled));
  for (int i = 0; i < 1500; ++i)
    ASSERT_NO_FATAL_FAILURE(expect_same(grid_root_cell(d, points), on_grid));

  // Each family reaches what it was made for.
  EXPECT_GT(plausible.fast, 500);
  EXPECT_GT(scaled.fast, 100);
  EXPECT_GT(on_grid.fast, 100);
  EXPECT_GT(plausible.not_found, 0);
  EXPECT_GT(wild.overflow, 0);
  EXPECT_GT(wild.division_by_zero, 0);
  EXPECT_GT(wild.not_found, 0);
  EXPECT_GT(scaled.overflow, 0);
  EXPECT_GT(scaled.solved, 0);
  EXPECT_GT(on_grid.solved, 0);
  std::printf("fast / solved / not found / 200 / 205:\n");
  for (const Tally* t : {&plausible, &wild, &scaled, &on_grid})
    std::printf("  %d %d %d %d %d\n", t->fast, t->solved, t->not_found, t->division_by_zero,
                t->overflow);
  EXPECT_GT(on_grid.not_found, 0);
}

// Cells built for one way of the scan each.
TEST(FastSearch, MatchesOnCellsMadeForOnePath) {
  struct Made {
    const char* what;
    Cell cell;
  };
  std::vector<Made> cases;
  auto k_cell = [](double k0) {
    Cell c;
    c.p.gamma = 1.0;
    c.p.pk = 1.0;
    c.s.k = 1.0;
    c.p.k0 = k0;
    return c;
  };
  const std::vector<double> points = scan_points();
  std::size_t two_changes = 0;
  cases.push_back({"root in the first step", k_cell(std::exp(-5.495))});
  cases.push_back({"root below the range", k_cell(std::exp(-6.0))});
  cases.push_back({"root in the last step, never counted", k_cell(std::exp(0.2))});
  cases.push_back({"root just below 0", k_cell(std::exp(-0.0005))});
  cases.push_back({"balance exactly 0 on a point", k_cell(cb::exp(Real(points[200])).value())});
  cases.push_back({"balance 0 everywhere", k_cell(0.0)});
  {
    // S_in = -1, S_out = 0.2 and a pump numerator of 1: the balance rises
    // above 0 near -4.5 and falls below it again near -0.7.
    Cell c;
    c.p.pk = -1.0;
    c.s.k = 1.0;
    c.p.pcl = 1.0;
    c.s.cl = 0.2;
    c.p.beta = 1.0;
    c.s.na = 3.0;
    c.p.gamma = 1.5;
    two_changes = cases.size();
    cases.push_back({"two sign changes, the lower counts", c});
  }
  {
    Cell c = k_cell(std::exp(-2.0));
    c.p.gamma = 0.0;
    cases.push_back({"gamma 0", c});
  }
  {
    // Pump terms of 1e36 / u overflow close to 0.
    Cell c = k_cell(std::exp(-0.3));
    c.p.beta = 1e36;
    c.s.na = 3.0;
    c.p.gamma = 1.5;
    cases.push_back({"pump term overflows near 0", c});
  }
  {
    // Balances near 1e20 on both sides: the product of the step overflows.
    Cell c = k_cell(std::exp(-2.0));
    c.p.pk = 1e20;
    cases.push_back({"product of the step overflows", c});
  }
  {
    // Balances near 1e-20: the product at the sign change is below the
    // smallest real, so no change counts.
    Cell c = k_cell(std::exp(-2.0));
    c.p.pk = 1e-20;
    cases.push_back({"product of the step vanishes", c});
  }
  for (const Made& m : cases) {
    SCOPED_TRACE(m.what);
    Tally ignored;
    expect_same(m.cell, ignored);
  }

  // The two sign changes: the lower one is taken.
  const Made& two = cases[two_changes];
  cb::CellState s = two.cell.s;
  cb::find_potential(two.cell.p, s);
  EXPECT_LT(s.U.value(), -3.0);
}

// The balance the solve evaluates, against the balance itself, at potentials
// anywhere: the same bits, or a fault exactly where the balance faults.
TEST(FastSearch, BalanceFromPartsMatchesTheBalance) {
  Draw d(7);
  int faults = 0;
  for (int i = 0; i < 20000; ++i) {
    const Cell c = i % 2 == 0 ? plausible_cell(d) : wild_cell(d);
    const cb::FastBalanceParts parts = cb::fast_balance_parts(c.p, c.s);
    const double U =
        d.chance(0.02) ? 0.0 : (d.chance(0.5) ? d.uniform(-6.0, 0.3) : d.uniform(-120.0, 120.0));
    bool term_fault = false;
    double value = 0.0;
    if (parts.usable) {
      const cb::FlaggedDouble f = cb::fast_balance_at(parts, U);
      value = f.value;
      term_fault = f.fault;
    }
    bool faulted = false;
    double expected = 0.0;
    try {
      expected = cb::zero_current_balance(c.p, c.s, U).value();
    } catch (const cb::RunFault&) {
      faulted = true;
    }
    faults += faulted;
    ASSERT_EQ(!parts.usable || term_fault, faulted) << describe(c) << " U=" << U;
    if (!faulted) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(expected))
          << describe(c) << " U=" << U;
    }
  }
  EXPECT_GT(faults, 0);
}

TEST(FastSearch, TakesTheFastWayOnOrdinaryCells) {
  Cell c;
  c.p.na0 = 140.0;
  c.p.k0 = 5.0;
  c.p.cl0 = 110.0;
  c.s.na = 10.0;
  c.s.k = 140.0;
  c.s.cl = 10.0;
  c.p.pk = 1.0;
  c.p.pna = 0.01;
  c.p.gamma = 1.5;
  c.p.beta = 0.02;
  for (double cl : {10.0, 90.0, 108.0}) {
    c.s.cl = cl;
    cb::Bracket bracket{};
    cb::KnownValues known;
    EXPECT_TRUE(cb::fast_scan(cb::fast_balance_parts(c.p, c.s), cb::kScanStart, bracket, known))
        << cl;
  }
}

// Whole runs: every saved case (the bundled example among them) and two cells
// of our own, with the results file, the end of the run and its fault compared
// between the two searches.
TEST(FastSearch, WholeRunsGiveTheSameResultsFile) {
  std::vector<std::pair<std::string, std::string>> runs = {
      {"pump below 1",
       "Pump with gamma below 1\r\n"
       "140 5 110 2 48 1 15 140 0.5 55 0.01 0.2 0.7 0.001 0.01\r\n"
       "pl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n"
       "0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 200\r\n"
       "end\r\n"},
      {"near zero potential",
       "Cl-dominated cell\r\n"
       "140 5 110 2 48 1 15 140 0.5 90 0.01 0.02 1.5 0.001 0.01\r\n"
       "pl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n"
       "0.001 0.05 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 200\r\n"
       "end\r\n"},
  };
  const std::filesystem::path saved = cbtest::test_data_path() / "e2e";
  for (const auto& entry : std::filesystem::directory_iterator(saved)) {
    const std::filesystem::path data = entry.path() / "datap1.txt";
    if (std::filesystem::exists(data))
      runs.emplace_back(entry.path().filename().string(), cbtest::read_file(data));
  }
  for (const auto& [name, text] : runs) {
    SCOPED_TRACE(name);
    std::string literal_text, fast_text;
    cb::RunOptions literal_search;
    literal_search.search = cb::PotentialSearch::kLiteral;
    const cb::RunOutcome literal = cb::run_cell_in_memory(text, literal_text, literal_search);
    const cb::RunOutcome fast = cb::run_cell_in_memory(text, fast_text);
    EXPECT_EQ(fast_text, literal_text);
    EXPECT_EQ(fast.end.kind, literal.end.kind);
    EXPECT_EQ(fast.end.status, literal.end.status);
    EXPECT_EQ(fast.end.fault.code, literal.end.fault.code);
    EXPECT_EQ(fast.end.fault.site, literal.end.fault.site);
    EXPECT_EQ(fast.end.fault.operation, literal.end.fault.operation);
    EXPECT_EQ(fast.rows_printed, literal.rows_printed);
  }
}

// The x86-64-v3 build and the portable one, chosen in one process: whole
// runs give the same results file, end and fault place on both, through the
// fast search and the literal one. The saved cases, and cells near the
// example that step long, with fault-prone ones among them.
TEST(CodePaths, WholeRunsAreTheSameOnEveryBuild) {
  if (!cb::code_path_available(cb::CodePath::kX86_64_v3))
    GTEST_SKIP() << "this processor runs only the portable build";
  std::vector<std::string> texts;
  const std::filesystem::path saved = cbtest::test_data_path() / "e2e";
  for (const auto& entry : std::filesystem::directory_iterator(saved)) {
    const std::filesystem::path data = entry.path() / "datap1.txt";
    if (std::filesystem::exists(data)) texts.push_back(cbtest::read_file(data));
  }
  Draw d(17);
  for (int i = 0; i < 60; ++i) {
    auto near = [&](double x) { return x * std::pow(10.0, d.uniform(-0.5, 0.5)); };
    // Now and then far larger constants: overflows in the rates and the search.
    const double boost = d.chance(0.2) ? std::pow(10.0, d.uniform(10.0, 37.0)) : 1.0;
    char text[512];
    std::snprintf(text, sizeof text,
                  "cell %d\r\n%.6g %.6g %.6g %.6g %.6g 1 %.6g %.6g %.6g %.6g %.6g %.6g 1.5 %.6g "
                  "%.6g\r\npl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n%.6g %.6g 0 %.6g 0 %.6g "
                  "%.6g %.6g %.6g %d\r\nend\r\n",
                  i, near(140), near(5), near(110), near(2), near(48), near(15), near(140),
                  near(0.5), near(55), near(0.01) * boost, near(0.02), near(0.001), near(0.01),
                  near(0.001), near(0.002) * boost, near(1e-5), near(3e-7), near(1e-8), near(1e-4),
                  near(1e-4), 1 + d.index(60));
    texts.push_back(text);
  }
  const cb::CodePath chosen = cb::active_code_path;
  std::set<int> statuses;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (cb::PotentialSearch search : {cb::PotentialSearch::kFast, cb::PotentialSearch::kLiteral}) {
      cb::RunOptions options;
      options.search = search;
      std::string v3_text, portable_text;
      ASSERT_TRUE(cb::use_code_path(cb::CodePath::kX86_64_v3));
      const cb::RunOutcome v3 = cb::run_cell_in_memory(text, v3_text, options);
      ASSERT_TRUE(cb::use_code_path(cb::CodePath::kPortable));
      const cb::RunOutcome portable = cb::run_cell_in_memory(text, portable_text, options);
      EXPECT_EQ(v3_text, portable_text);
      EXPECT_EQ(cb::fault_report(v3.end.fault), cb::fault_report(portable.end.fault));
      EXPECT_EQ(v3.end.status, portable.end.status);
      EXPECT_EQ(v3.rows_printed, portable.rows_printed);
      statuses.insert(v3.end.status);
    }
  }
  cb::use_code_path(chosen);
  EXPECT_GT(statuses.size(), 1u);
}

// The build the environment asks for, as the portable runs of these tests
// rely on.
TEST(CodePaths, EnvironmentChoosesThePortableBuild) {
  const char* portable = std::getenv("CELLBALANCE_PORTABLE");
  if (portable != nullptr && std::string(portable) != "" && std::string(portable) != "0") {
    EXPECT_EQ(cb::active_code_path, cb::CodePath::kPortable);
  } else if (cb::code_path_available(cb::CodePath::kX86_64_v3)) {
    EXPECT_EQ(cb::active_code_path, cb::CodePath::kX86_64_v3);
  }
}

}  // namespace
