// One attempt of the solver: Levenberg-Marquardt on the log amounts and U,
// its Jacobian exact by jets.

#include <ceres/jet.h>
#include <ceres/tiny_solver.h>
#include <ceres/tiny_solver_autodiff_function.h>

#include <Eigen/Dense>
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

Attempt attempt_from(Problem& problem, const BasicCellState<double>& start,
                     const SteadyOptions& options) {
  Vector x;
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    if (problem.fixed[i]) {
      x[i] = 0.0;
      continue;
    }
    double n = cell_concentration(ion, start) * start.VA;
    // An ion the cell does not hold yet starts from a trace of the medium's.
    if (!(n > 0.0)) n = 1e-3 * std::max(medium_concentration(ion, problem.p), 1e-3) * start.VA;
    x[i] = std::log(n);
  }
  x[kIons] = start.U;

  const Residuals residuals{problem};
  using Function = ceres::TinySolverAutoDiffFunction<Residuals, kUnknowns, kUnknowns>;
  const Function function(residuals);
  // Cholesky rather than the default LDLT: the damped normal matrix is
  // positive definite (the damping adds a positive diagonal), and Eigen's
  // fixed-size Cholesky of 5 x 5 costs a fraction of its pivoting LDLT.
  ceres::TinySolver<Function, Eigen::LLT<Eigen::Matrix<double, kUnknowns, kUnknowns>>> solver;
  // Ceres' defaults are absolute and stop far too early for residuals this
  // small: stop only on the cost itself, a vanishing step or the count.
  solver.options.max_num_iterations = options.max_iterations;
  solver.options.cost_threshold = 0.5 * options.tolerance * options.tolerance * 1e-4;
  solver.options.function_tolerance = 0.0;
  solver.options.gradient_tolerance = 0.0;
  solver.options.parameter_tolerance = 1e-15;
  const auto& summary = solver.Solve(function, &x);

  Attempt a;
  a.iterations = std::max(0, summary.iterations);
  a.x = x;
  const double* values = x.data();
  a.state = state_from(problem, values);
  measure(problem, a);
  a.converged =
      a.max_scaled_residual <= options.tolerance && a.balance_residual <= options.tolerance;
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
