// One attempt of the solver on the log amounts and U, its Jacobian exact by
// jets: Newton's method with a backtracking line search, and where that
// stalls, Levenberg-Marquardt from the same start.

#include <ceres/jet.h>
#include <ceres/tiny_solver.h>
#include <ceres/tiny_solver_autodiff_function.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "model/balance.hpp"
#include "model/potential.hpp"
#include "steady/search.hpp"

namespace cb::steady::detail {

struct Residuals {
  const Problem& problem;

  template <class T>
  bool operator()(const T* x, T* r) const {
    // The constants stay plain numbers: only the state carries derivatives.
    problem.residuals(problem.p, x, r);
    // A trial state beyond the doubles' range is a step to reject: the
    // solver compares costs, and a large one does that.
    if constexpr (std::is_same_v<T, double>) {
      for (int i = 0; i < kUnknowns; ++i)
        if (!std::isfinite(r[i])) r[i] = 1e150;
    }
    return true;
  }
};

// How far the state is from balance: each ion's net flux over its largest
// one-way flux through any pathway, and the balance over the sum of its
// terms' magnitudes.
void measure(const Problem& problem, Attempt& a) {
  a.tables = flux_tables(problem.p, a.state, a.state.U);
  a.net = net_fluxes(problem.p, a.state, a.state.U);
  const FluxTables<double>& t = a.tables;
  const NetFluxes<double>& j = a.net;
  const double flux[kIons] = {j.jna, j.jk, j.jl, j.jcl};
  a.max_scaled_residual = 0.0;
  for (Ion ion : kAllIons) {
    const double size = largest_term(t, ion);
    const double scaled = size > 0.0 ? std::fabs(flux[index_of(ion)]) / size : 0.0;
    a.max_scaled_residual = std::max(a.max_scaled_residual, std::isfinite(scaled) ? scaled : 1e300);
  }
  const double size = balance_size(problem.p, a.state);
  const double b = zero_current_balance(problem.p, a.state, a.state.U);
  a.balance_residual = size > 0.0 ? std::fabs(b) / size : std::fabs(b);
  if (!std::isfinite(a.balance_residual)) a.balance_residual = 1e300;
}

namespace {

using Jet = ceres::Jet<double, kUnknowns>;
using Matrix = Eigen::Matrix<double, kUnknowns, kUnknowns>;

// The residuals and their Jacobian at x, in one pass over jets. False where
// either is not finite there.
bool evaluate(const Residuals& residuals, const Vector& x, Vector& r, Matrix& J) {
  Jet xj[kUnknowns], rj[kUnknowns];
  for (int i = 0; i < kUnknowns; ++i)
    xj[i] = Jet(x[i], i);
  residuals(xj, rj);
  // Finite exactly when the sum of every entry times 0 is 0 (an infinity
  // or NaN makes it NaN): one pass instead of a test per entry.
  double nothing = 0.0;
  for (int i = 0; i < kUnknowns; ++i) {
    r[i] = rj[i].a;
    J.row(i) = rj[i].v.transpose();
    nothing += r[i] * 0.0;
    for (int k = 0; k < kUnknowns; ++k)
      nothing += J(i, k) * 0.0;
  }
  return nothing == 0.0;
}

// x with A x = b, by Gaussian elimination with partial pivoting, written
// out for the one size: Eigen's general LU costs several times as much
// here. False where A is singular to working precision.
bool solve_linear(Matrix A, Vector b, Vector& x) {
  constexpr int n = kUnknowns;
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    for (int row = col + 1; row < n; ++row)
      if (std::fabs(A(row, col)) > std::fabs(A(pivot, col))) pivot = row;
    if (!(A(pivot, col) != 0.0)) return false;
    if (pivot != col) {
      A.row(pivot).swap(A.row(col));
      std::swap(b[pivot], b[col]);
    }
    for (int row = col + 1; row < n; ++row) {
      const double factor = A(row, col) / A(col, col);
      for (int k = col + 1; k < n; ++k)
        A(row, k) -= factor * A(col, k);
      b[row] -= factor * b[col];
    }
  }
  for (int row = n - 1; row >= 0; --row) {
    double sum = b[row];
    for (int k = row + 1; k < n; ++k)
      sum -= A(row, k) * x[k];
    x[row] = sum / A(row, row);
  }
  return x.allFinite();
}

struct Solved {
  int iterations = 0;
  Vector x;
};

// Newton's method: each step solves J dx = -r, shortened to at most
// kLongestStep in any unknown (a factor e^8 in an amount) and halved until
// the cost falls by Armijo's rule. A jet pass at each trial gives the next
// Jacobian with the residuals, so an accepted step costs one pass. Stops
// at the threshold, at a step below rounding, or where no step lowers the
// cost (a singular Jacobian, or the rounding floor, which the caller's
// check then judges).
Solved newton(const Residuals& residuals, Vector x, int max_iterations, double cost_threshold) {
  constexpr double kLongestStep = 8.0;
  constexpr int kHalvings = 30;
  Solved out;
  Vector r;
  Matrix J;
  out.x = x;
  if (!evaluate(residuals, x, r, J)) return out;
  double cost = 0.5 * r.squaredNorm();
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    if (cost <= cost_threshold) break;
    Vector step;
    if (!solve_linear(J, -r, step)) break;
    const double longest = step.cwiseAbs().maxCoeff();
    if (longest > kLongestStep) step *= kLongestStep / longest;
    ++out.iterations;
    bool accepted = false;
    Vector trial, r_trial;
    Matrix J_trial;
    double lambda = 1.0;
    for (int h = 0; h < kHalvings && !accepted; ++h, lambda *= 0.5) {
      trial = x + lambda * step;
      if (!evaluate(residuals, trial, r_trial, J_trial)) continue;
      const double trial_cost = 0.5 * r_trial.squaredNorm();
      accepted = trial_cost <= (1.0 - 2e-4 * lambda) * cost;
      if (accepted) cost = trial_cost;
    }
    if (!accepted) break;
    const bool negligible =
        ((trial - x).cwiseAbs().array() <= 1e-15 * (1.0 + x.cwiseAbs().array())).all();
    x = trial;
    r = r_trial;
    J = J_trial;
    out.x = x;
    if (negligible) break;
  }
  return out;
}

Solved levenberg_marquardt(const Residuals& residuals, Vector x, int max_iterations,
                           double cost_threshold) {
  using Function = ceres::TinySolverAutoDiffFunction<Residuals, kUnknowns, kUnknowns>;
  const Function function(residuals);
  // Cholesky rather than the default LDLT: the damped normal matrix is
  // positive definite (the damping adds a positive diagonal), and Eigen's
  // fixed-size Cholesky of 5 x 5 costs a fraction of its pivoting LDLT.
  ceres::TinySolver<Function, Eigen::LLT<Matrix>> solver;
  // Ceres' defaults are absolute and stop far too early for residuals this
  // small: stop only on the cost itself, a vanishing step or the count.
  solver.options.max_num_iterations = max_iterations;
  solver.options.cost_threshold = cost_threshold;
  solver.options.function_tolerance = 0.0;
  solver.options.gradient_tolerance = 0.0;
  solver.options.parameter_tolerance = 1e-15;
  const auto& summary = solver.Solve(function, &x);
  Solved out;
  out.iterations = std::max(0, summary.iterations);
  out.x = x;
  return out;
}

}  // namespace

Attempt attempt_from(Problem& problem, const BasicCellState<double>& start,
                     const SteadyOptions& options) {
  Vector x0;
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    if (problem.fixed[i]) {
      x0[i] = 0.0;
      continue;
    }
    double n = cell_concentration(ion, start) * start.VA;
    // An ion the cell does not hold yet starts from a trace of the medium's.
    if (!(n > 0.0)) n = 1e-3 * std::max(medium_concentration(ion, problem.p), 1e-3) * start.VA;
    x0[i] = std::log(n);
  }
  x0[kIons] = start.U;

  const Residuals residuals{problem};
  const double cost_threshold = 0.5 * options.tolerance * options.tolerance * 1e-4;
  auto finish = [&](const Solved& solved, int iterations) {
    Attempt a;
    a.iterations = iterations;
    a.x = solved.x;
    a.state = state_from(problem, solved.x.data());
    measure(problem, a);
    a.converged =
        a.max_scaled_residual <= options.tolerance && a.balance_residual <= options.tolerance;
    return a;
  };
  const Solved by_newton = newton(residuals, x0, options.max_iterations, cost_threshold);
  Attempt a = finish(by_newton, by_newton.iterations);
  if (a.converged) return a;
  // Far from the answer, or where the Jacobian is singular on the way, the
  // damped steps get where the plain ones stall.
  const Solved damped = levenberg_marquardt(residuals, x0, options.max_iterations, cost_threshold);
  a = finish(damped, by_newton.iterations + damped.iterations);
  a.damped = true;
  return a;
}

BasicCellState<Real> checked_state(const BasicCellState<double>& s) {
  return state_as<Real>(s);
}

// The potential the batch program's search finds for the state, if any.
std::optional<double> batch_potential(const ModelParams& p, const BasicCellState<double>& s,
                                      std::string& why) {
  try {
    const CellState checked = checked_state(s);
    return membrane_potential(p, checked).value();
  } catch (const PotentialRangeNotFound&) {
    why = no_sign_change_text();
  } catch (const RunFault& fault) {
    why = "the potential search faults there (fault " + std::to_string(fault.code) + ")";
  }
  return std::nullopt;
}

}  // namespace cb::steady::detail
