// The peers give this program's answers to the accuracy their figures
// claim: a peer that solved other equations, or stopped short, would make
// flattering figures. Each check stands on something independent of the
// program: the steady peer's equations are written out by hand, and the
// course peers are other integrators with water moves of their own.
#include <gtest/gtest.h>

#include <cmath>

#include "bench/peers/cells.hpp"
#include "bench/peers/courses.hpp"
#include "bench/peers/kinsol_steady.hpp"
#include "bench/peers/steady_check.hpp"
#include "model/potential_double.hpp"
#include "model/stepper.hpp"

namespace cb::peers {
namespace {

constexpr int kN = kSteadyPeerUnknowns;

std::vector<ModelParams> figure_cells() {
  return random_cells(example_cell(CELLBALANCE_EXAMPLE), kRandomCells, kCellSeed);
}

// The peer's unknowns at a cell's initial state and potential.
std::array<double, kN> start_of(const ModelParams& p) {
  CellState initial{};
  init_cell_state(p, initial);
  const BasicCellState<double> s = state_as<double>(initial);
  return {s.na, s.k, s.l, s.cl, *plain_membrane_potential(params_as<double>(p), s).U};
}

// The hand-written Jacobian against central differences of the residuals,
// where the solve starts and where it ends, on a few cells: a wrong entry
// would slow the peer or send it elsewhere.
TEST(SteadyPeer, JacobianIsTheDerivativeOfTheResiduals) {
  const std::vector<ModelParams> cells = figure_cells();
  KinsolSteady solver(true);
  for (int cell : {0, 1, 296, 999}) {
    const ModelParams& p = cells[static_cast<std::size_t>(cell)];
    const PeerSteady solved = solver.solve(p);
    ASSERT_TRUE(solved.solved) << "cell " << cell;
    const BasicCellState<double>& s = solved.state;
    const std::array<double, kN> steady = {s.na, s.k, s.l, s.cl, s.U};
    SteadyPeerEquations eq;
    eq.p = params_as<double>(p);
    eq.z = solved.z;
    for (const std::array<double, kN>& at : {start_of(p), steady}) {
      double J[kN][kN];
      eq.jacobian(at.data(), J);
      for (int m = 0; m < kN; ++m) {
        const double h = 1e-6 * std::fabs(at[m]);
        std::array<double, kN> up = at, down = at;
        up[m] += h;
        down[m] -= h;
        double f_up[kN], f_down[kN];
        eq.residuals(up.data(), f_up);
        eq.residuals(down.data(), f_down);
        // Each equation's row compared on its own scale.
        for (int i = 0; i < kN; ++i) {
          double row = 0.0;
          for (int k = 0; k < kN; ++k)
            row = std::max(row, std::fabs(J[i][k] * at[k]));
          const double difference = (f_up[i] - f_down[i]) / (2.0 * h);
          EXPECT_NEAR(J[i][m] * at[m], difference * at[m], 1e-7 * row)
              << "cell " << cell << ", equation " << i << ", unknown " << m;
        }
      }
    }
  }
}

// The constrained peer gets every cell right, by the residuals, the domain
// and the root the batch program takes, and agrees with this program to
// 1e-12 on each.
TEST(SteadyPeer, ConstrainedAgreesWithThisProgramOnEveryCell) {
  const std::vector<ModelParams> cells = figure_cells();
  KinsolSteady peer(true);
  const SteadyComparison c = compare_steady(cells, peer);
  EXPECT_EQ(c.program_right, kRandomCells);
  EXPECT_EQ(c.peer_right, kRandomCells);
  EXPECT_EQ(c.agree, kRandomCells) << c.disagreements();
  EXPECT_LE(c.largest_difference, kSteadyTolerance);
}

// Without the constraints KINSOL says it converged on some cells where it
// did not find the cell's steady state; the judgement must catch every such
// claim, or its figures would count them as solved.
TEST(SteadyPeer, UnphysicalClaimsAreCaught) {
  const std::vector<ModelParams> cells = figure_cells();
  KinsolSteady peer(false);
  const SteadyComparison c = compare_steady(cells, peer);
  EXPECT_GT(c.peer_claimed_wrongly, 0);
  for (const CellVerdict& v : c.cells) {
    ASSERT_TRUE(v.program.right()) << "cell " << v.cell;
    if (v.peer.right()) {
      EXPECT_LE(v.difference, kSteadyTolerance) << "cell " << v.cell;
    } else if (v.peer_solved) {
      // Where the residuals vanish the judgement stands on the domain and
      // the root.
      EXPECT_TRUE(!v.peer.physical || !v.peer.batch_root) << "cell " << v.cell;
      EXPECT_GT(v.difference, 1e-3) << "cell " << v.cell;
    }
  }
}

cb::experiment::Protocol protocol_named(const std::string& name) {
  cb::experiment::Protocol protocol;
  const auto error = cb::experiment::read_protocol(
      std::string(CELLBALANCE_PROTOCOLS) + "/" + name + ".toml", protocol);
  EXPECT_FALSE(error) << error->text();
  return protocol;
}

// On each protocol every integrator at rtol 1e-8 stays within 100 rtol of a
// reference (this program's Dormand-Prince at 1e-14), and CVODE Adams at 1e-14 confirms the
// reference to 1e-12: the peers integrate the same rates through the same
// stages, water moves and rows.
TEST(CoursePeer, EveryIntegratorMatchesTheReference) {
  for (const char* name : {"ouabain", "li_substitution", "hypotonic"}) {
    SCOPED_TRACE(name);
    const cb::experiment::Protocol protocol = protocol_named(name);
    const Course reference =
        program_course(protocol, 1e-14, 1e-17, cb::experiment::Integrator::kDopri5);
    ASSERT_TRUE(reference.complete) << reference.message;
    // A row at every whole time from 0 to 1000, and a second one at each
    // boundary between stages.
    EXPECT_EQ(reference.t.size(), 1001 + protocol.stages.size() - 1);
    EXPECT_LE(course_error(cvode_course(protocol, CvodeMethod::kAdams, 1e-14, 1e-17), reference),
              1e-12);
    for (cb::experiment::Integrator method :
         {cb::experiment::Integrator::kDopri5, cb::experiment::Integrator::kBulirschStoer,
          cb::experiment::Integrator::kFehlberg78})
      EXPECT_LE(course_error(program_course(protocol, 1e-8, 1e-11, method), reference), 1e-6)
          << cb::experiment::integrator_name(method);
    for (CvodeMethod method :
         {CvodeMethod::kBdf, CvodeMethod::kAdams, CvodeMethod::kAdamsFixedPoint}) {
      const Course course = cvode_course(protocol, method, 1e-8, 1e-11);
      EXPECT_TRUE(course.complete) << method_name(method) << ": " << course.message;
      EXPECT_LE(course_error(course, reference), 1e-6) << method_name(method);
    }
  }
}

}  // namespace
}  // namespace cb::peers
