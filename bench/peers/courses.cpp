/*
 * Integrates one protocol either through run_course or through CVODE, collects rows of the same
 * shape from both, and measures how far two courses lie apart. On the CVODE side a stage loop
 * applies each stage's constants, restarts the solver and asks it for one row time after another.
 * CVODE calls back for rates and Jacobian, and both callbacks share one Rates object that carries
 * the constants and the last potentials. The loop must therefore point Rates at the constants and
 * clear its guess before it starts a stage.
 */
#include "bench/peers/courses.hpp"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunnonlinsol/sunnonlinsol_fixedpoint.h>

#include <cmath>
#include <limits>
#include <optional>

#include "experiment/course.hpp"
#include "model/flux_law.hpp"
#include "model/jacobian.hpp"
#include "model/potential_double.hpp"
#include "model/stepper.hpp"
#include "steady/steady_state.hpp"

namespace cb::peers {

const char* method_name(CvodeMethod method) {
  switch (method) {
    case CvodeMethod::kBdf:
      return "CVODE BDF";
    case CvodeMethod::kAdams:
      return "CVODE Adams";
    case CvodeMethod::kAdamsFixedPoint:
      break;
  }
  return "CVODE Adams, fixed point";
}

// Works on a copy of the protocol, so the method and tolerances given here replace the protocol's
// own without touching the caller's. The evaluation and Jacobian counts stay 0, since only the
// CVODE course fills them.
Course program_course(const experiment::Protocol& protocol, double rtol, double atol,
                      experiment::Integrator method) {
  experiment::Protocol p = protocol;
  p.integrator = method;
  p.rtol = rtol;
  p.atol = atol;
  Course course;
  const experiment::CourseResult result =
      experiment::run_course(p, [&](const experiment::CourseRow& row) {
        course.t.push_back(row.t);
        const auto& s = row.state;
        course.rows.push_back({s.na, s.k, s.l, s.cl, s.U});
        return true;
      });
  course.complete = result.end == experiment::CourseEnd::kComplete;
  course.message = result.message;
  course.steps = result.steps;
  return course;
}

namespace {

using Concentrations = std::array<double, kIons>;  // na, k, l, cl

// The order matters: AV comes from the four concentrations, VA from AV, and z from VA. U and the
// rates stay 0 until a caller solves for them.
BasicCellState<double> with_concentrations(const BasicModelParams<double>& p, const double* x) {
  BasicCellState<double> s{};
  s.na = x[0], s.k = x[1], s.l = x[2], s.cl = x[3];
  s.AV = impermeant_concentration(p, s, SubtractionOrder::kLiThenCl);
  s.VA = relative_volume(s.AV);
  s.z = impermeant_charge(s, s.VA);
  return s;
}

// What the rates and the Jacobian see: the stage's constants and the last
// potential solved, the next solve's guess (where time goes back, the one
// where it last went back, as this program's course does).
struct Rates {
  // Not owned: it points at the constants local to cvode_course, which change from stage to stage.
  const BasicModelParams<double>* p = nullptr;
  std::optional<double> warm;
  std::optional<double> warm_back;
  double last_t = 0.0;
  long evaluations = 0, jacobians = 0;

  // The state at x with its potential; false where there is none.
  bool state_at(const double* x, double t, BasicCellState<double>& s) {
    s = with_concentrations(*p, x);
    // Written as a negation so that a NaN is refused along with zero and negative values.
    if (!(s.AV > 0.0)) return false;
    // For calls at t = 0, 2, 1 the first has no guess and sets both fields to U(0). The second
    // starts from U(0) and moves only warm. The third goes back, so it starts from warm_back,
    // still U(0), and then sets both to U(1). A failed solve leaves all three fields as they were.
    const bool back = warm && t < last_t;
    const PlainPotential potential =
        newton_membrane_potential(*p, s, back && warm_back ? warm_back : warm);
    if (!potential.U) return false;
    if (back || !warm) warm_back = potential.U;
    warm = potential.U;
    last_t = t;
    s.U = *potential.U;
    return true;
  }
};

// A state without a potential is a step too far: CVODE retries a smaller
// one (a positive return).
int rates_function(double t, N_Vector y, N_Vector ydot, void* data) {
  Rates& r = *static_cast<Rates*>(data);
  ++r.evaluations;
  BasicCellState<double> s;
  if (!r.state_at(N_VGetArrayPointer(y), t, s)) return 1;
  compute_rates(*r.p, s);
  double* d = N_VGetArrayPointer(ydot);
  d[0] = s.prna, d[1] = s.prk, d[2] = s.prl, d[3] = s.prcl;
  return 0;
}

int jacobian_function(double t, N_Vector y, N_Vector, SUNMatrix J, void* data, N_Vector, N_Vector,
                      N_Vector) {
  Rates& r = *static_cast<Rates*>(data);
  ++r.jacobians;
  BasicCellState<double> s;
  if (!r.state_at(N_VGetArrayPointer(y), t, s)) return 1;
  // Row i is the rate of ion i and column k the concentration it is differentiated by. The state
  // is solved again here, which also moves the shared warm guess.
  const Eigen::Matrix4d jacobian = rates_jacobian(*r.p, s);
  if (!jacobian.allFinite()) return 1;
  for (int i = 0; i < kIons; ++i)
    for (int k = 0; k < kIons; ++k)
      SM_ELEMENT_D(J, i, k) = jacobian(i, k);
  return 0;
}

// Takes the place of CVODE's own handler, which prints; a failed step is reported through
// advance's flag instead.
void quiet(int, const char*, const char*, char*, void*) {}

// CVODE's memory, vectors and solvers for one course.
class Cvode {
 public:
  Cvode(CvodeMethod method, double rtol, double atol, Rates& rates) {
    SUNContext_Create(nullptr, &context_);
    y_ = N_VNew_Serial(kIons, context_);
    // Only a placeholder to initialise with; start() puts in the real state and time.
    N_VConst(1.0, y_);
    memory_ = CVodeCreate(method == CvodeMethod::kBdf ? CV_BDF : CV_ADAMS, context_);
    CVodeInit(memory_, rates_function, 0.0, y_);
    CVodeSStolerances(memory_, rtol, atol);
    CVodeSetUserData(memory_, &rates);
    CVodeSetErrHandlerFn(memory_, quiet, nullptr);
    // The limit holds for each call of CVode, that is for the way from one row to the next, not
    // for the whole course.
    CVodeSetMaxNumSteps(memory_, 1'000'000);
    if (method == CvodeMethod::kAdamsFixedPoint) {
      // The 0 asks for plain fixed-point iteration without acceleration vectors. This branch needs
      // no matrix or linear solver, so those handles stay null and the destructor tests for that.
      fixed_point_ = SUNNonlinSol_FixedPoint(y_, 0, context_);
      CVodeSetNonlinearSolver(memory_, fixed_point_);
    } else {
      J_ = SUNDenseMatrix(kIons, kIons, context_);
      linear_ = SUNLinSol_Dense(y_, J_, context_);
      CVodeSetLinearSolver(memory_, linear_, J_);
      CVodeSetJacFn(memory_, jacobian_function);
    }
  }
  ~Cvode() {
    // The integrator goes first because it refers to the solvers and vectors, and the context last
    // because all of them were made from it.
    CVodeFree(&memory_);
    if (fixed_point_ != nullptr) SUNNonlinSolFree(fixed_point_);
    if (linear_ != nullptr) SUNLinSolFree(linear_);
    if (J_ != nullptr) SUNMatDestroy(J_);
    N_VDestroy(y_);
    SUNContext_Free(&context_);
  }
  Cvode(const Cvode&) = delete;
  Cvode& operator=(const Cvode&) = delete;

  void start(double t0, double t_end, const Concentrations& x) {
    for (int i = 0; i < kIons; ++i)
      N_VGetArrayPointer(y_)[i] = x[i];
    // Drops the step history and sets the counters to 0 but keeps the tolerances and solvers. The
    // stop time keeps CVODE from stepping past t_end, where these constants no longer hold.
    CVodeReInit(memory_, t0, y_);
    CVodeSetStopTime(memory_, t_end);
  }
  // To t; false with CVODE's flag where it fails.
  bool advance(double t, Concentrations& x, int& flag) {
    double reached = 0.0;
    flag = CVode(memory_, t, y_, &reached, CV_NORMAL);
    for (int i = 0; i < kIons; ++i)
      x[i] = N_VGetArrayPointer(y_)[i];
    // Errors are negative. The stop-time return at a stage's end is positive and counts as
    // success.
    return flag >= 0;
  }
  long steps() const {
    long n = 0;
    CVodeGetNumSteps(memory_, &n);
    return n;
  }

 private:
  SUNContext context_ = nullptr;
  N_Vector y_ = nullptr;
  void* memory_ = nullptr;
  SUNMatrix J_ = nullptr;
  SUNLinearSolver linear_ = nullptr;
  SUNNonlinearSolver fixed_point_ = nullptr;
};

}  // namespace

Course cvode_course(const experiment::Protocol& protocol, CvodeMethod method, double rtol,
                    double atol) {
  Course course;
  const BasicModelParams<double> base = params_as<double>(protocol.base);
  BasicCellState<double> start{};
  if (protocol.start == experiment::Start::kSteady) {
    const steady::SteadyState found = steady::find_steady_state(protocol.base);
    if (found.outcome != steady::Outcome::kConverged) {
      course.message = "no steady state to start from";
      return course;
    }
    start = found.state;
  } else {
    CellState initial{};
    init_cell_state(protocol.base, initial);
    start = state_as<double>(initial);
  }
  Concentrations x = {start.na, start.k, start.l, start.cl};

  Rates rates;
  Cvode cvode(method, rtol, atol, rates);
  BasicModelParams<double> p = base, previous = base;
  double t0 = 0.0;
  long steps = 0;
  for (std::size_t stage = 0; stage < protocol.stages.size(); ++stage) {
    const experiment::Stage& s = protocol.stages[stage];
    previous = p;
    experiment::apply_changes(s, base, p);
    // A change of the medium's osmolarity moves water at once: the amounts
    // stay, the concentrations scale with it.
    if (stage > 0 || !s.changes.empty()) {
      // From a medium of 300 to one of 150 the factor is 0.5, and a concentration of 20 becomes
      // 10.
      const double factor = external_osmolarity(p) / external_osmolarity(previous);
      if (factor != 1.0)
        for (double& c : x)
          c *= factor;
    }
    rates.p = &p;
    // The old potential belongs to the previous constants. With warm empty the next solve also
    // overwrites warm_back, so no guess crosses a stage boundary.
    rates.warm.reset();
    // Kept apart from the guesses in rates, so that writing rows does not disturb the integrator's
    // solves.
    std::optional<double> row_warm;
    auto row = [&](double t, const Concentrations& at) {
      BasicCellState<double> shown = with_concentrations(p, at.data());
      const PlainPotential potential = newton_membrane_potential(p, shown, row_warm);
      if (!potential.U) return false;
      row_warm = potential.U;
      course.t.push_back(t);
      course.rows.push_back({at[0], at[1], at[2], at[3], *potential.U});
      return true;
    };
    const double t_end = t0 + s.duration;
    experiment::RowTimes times(t0, t_end, protocol.sample);
    double t = t0;
    times.next(t);
    // The stage's first row comes straight from x, before CVODE runs, and so shows the new
    // constants and any osmotic step.
    if (!row(t, x)) {
      course.message = "no potential at a row";
      return course;
    }
    if (times.next(t)) {
      cvode.start(t0, t_end, x);
      do {
        int flag = 0;
        if (!cvode.advance(t, x, flag)) {
          course.message = "CVODE failed with flag " + std::to_string(flag);
          return course;
        }
        if (!row(t, x)) {
          course.message = "no potential at a row";
          return course;
        }
      } while (times.next(t));
      // Added per stage because start() resets the count, and inside this branch because without a
      // start the previous stage's steps would be counted twice.
      steps += cvode.steps();
    }
    // The next stage goes on from x as it was at this stage's last row, so the row times have to
    // end at t_end.
    t0 = t_end;
  }
  course.complete = true;
  course.steps = steps;
  course.evaluations = rates.evaluations;
  course.jacobians = rates.jacobians;
  return course;
}

double course_error(const Course& course, const Course& reference) {
  constexpr double kInfinite = std::numeric_limits<double>::infinity();
  if (!course.complete || !reference.complete || course.t.size() != reference.t.size())
    return kInfinite;
  double worst = 0.0;
  for (std::size_t r = 0; r < course.t.size(); ++r) {
    if (std::fabs(course.t[r] - reference.t[r]) > 1e-9 * std::max(1.0, reference.t[r]))
      return kInfinite;
    for (int i = 0; i < kIons; ++i) {
      const double want = reference.rows[r][i];
      // The floor keeps the division finite where the reference is 0: a value of 1e-12 there
      // counts as an error of 1e-3. U is stored in the rows but not compared.
      const double error = std::fabs(course.rows[r][i] - want) / std::max(std::fabs(want), 1e-9);
      // The negated test also lets a NaN through, which then counts as infinite; no later row can
      // lower it.
      if (!(error <= worst)) worst = std::isnan(error) ? kInfinite : error;
    }
  }
  return worst;
}

}  // namespace cb::peers
