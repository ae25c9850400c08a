#include "model/potential_double.hpp"

#include <boost/math/tools/toms748_solve.hpp>
#include <cmath>

#include "model/balance.hpp"
#include "model/potential.hpp"

namespace cb {

namespace {

// The batch program's search, in its checked reals, for a state in doubles.
PlainPotential full_search(const BasicModelParams<double>& p, const BasicCellState<double>& s) {
  PlainPotential out;
  try {
    const ModelParams checked_p = params_as<Real>(p);
    const CellState checked_s = state_as<Real>(s);
    out.U = membrane_potential(checked_p, checked_s).value();
  } catch (const PotentialRangeNotFound&) {
    out.why = no_sign_change_text();
  } catch (const RunFault& fault) {
    out.why = "the potential search faults (fault " + std::to_string(fault.code) + ")";
  }
  return out;
}

// The root in plain doubles inside [lower, upper], to rounding; nothing when
// the balance does not change sign there. TOMS 748 (Boost.Math): a
// bracketing method that needs fewer evaluations than Brent's.
std::optional<double> solve_in(const BalanceParts<double>& parts, double lower, double upper,
                               int& evaluations) {
  if (lower <= 0.0 && upper >= 0.0) return std::nullopt;  // the pump terms divide by U
  auto balance = [&](double U) {
    ++evaluations;
    return balance_at(parts, U, std::exp(U));
  };
  const double f_lower = balance(lower), f_upper = balance(upper);
  if (f_lower == 0.0) return lower;
  if (f_upper == 0.0) return upper;
  if (!(f_lower * f_upper < 0.0)) return std::nullopt;
  std::uintmax_t iterations = 100;
  const auto root =
      boost::math::tools::toms748_solve(balance, lower, upper, f_lower, f_upper,
                                        boost::math::tools::eps_tolerance<double>(52), iterations);
  return 0.5 * (root.first + root.second);
}

}  // namespace

PlainPotential plain_membrane_potential(const BasicModelParams<double>& p,
                                        const BasicCellState<double>& s,
                                        std::optional<double> guess) {
  const BalanceParts<double> parts = balance_parts<double>(p, s);
  PlainPotential out;
  if (guess && std::isfinite(*guess)) {
    const double step = kScanStep.value();
    out.U = solve_in(parts, *guess - step, *guess + step, out.evaluations);
    if (out.U) return out;
  }
  // The batch program's search finds the root to its tolerance of 1e-11;
  // solved again around it, it is exact to rounding, so that the net charge
  // flux is zero to rounding there and z stays as it is.
  const int evaluations = out.evaluations;
  out = full_search(p, s);
  out.evaluations = evaluations;
  if (!out.U) return out;
  const double found = *out.U;
  const double margin = 1e-9 * std::max(1.0, std::fabs(found));
  if (const auto exact = solve_in(parts, found - margin, found + margin, out.evaluations))
    out.U = exact;
  return out;
}

PlainPotential newton_membrane_potential(const BasicModelParams<double>& p,
                                         const BasicCellState<double>& s,
                                         std::optional<double> guess) {
  if (!guess || !std::isfinite(*guess)) return plain_membrane_potential(p, s);
  const BalanceParts<double> parts = balance_parts<double>(p, s);
  PlainPotential out;
  const double step = kScanStep.value();
  double U = *guess;
  // Quadratic convergence from a guess this close: once a step is below
  // 1e-10, the next would change U by rounding alone.
  for (int iteration = 0; iteration < 8; ++iteration) {
    const double exp_u = std::exp(U);
    const double f = balance_at(parts, U, exp_u);
    ++out.evaluations;
    if (f == 0.0) {
      out.U = U;
      return out;
    }
    const double next = U - f / balance_slope_at(parts, U, exp_u);
    if (!(std::fabs(next - *guess) < step) || (next <= 0.0) != (*guess <= 0.0)) break;
    const bool settled = std::fabs(next - U) <= 1e-10 * std::max(1.0, std::fabs(U));
    U = next;
    if (settled) {
      out.U = U;
      return out;
    }
  }
  return plain_membrane_potential(p, s, guess);
}

}  // namespace cb
