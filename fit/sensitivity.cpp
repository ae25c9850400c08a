#include "fit/sensitivity.hpp"

#include <Eigen/LU>

#include "fit/sensitivity_parts.hpp"

namespace cb::fit {

using detail::params_jets;

// ------------------------------------------------------------ steady

bool SteadySensitivity::compute(const BasicModelParams<double>& p, const std::vector<int>& fields,
                                const steady::SteadyState& state, std::string& why) {
  constexpr int m = steady::kSteadyUnknowns;
  n_ = static_cast<int>(fields.size());
  equations_ = state.problem.equations;
  params_ = params_jets<Jet>(p, fields, m, std::vector<bool>(fields.size(), true));
  for (int i = 0; i < m; ++i)
    x_[i] = Jet(state.problem.unknowns[i], i);
  Jet r[m];
  equations_.residuals(params_, x_, r);
  Eigen::Matrix<double, m, m> Fx;
  Eigen::Matrix<double, m, Eigen::Dynamic> Fc(m, n_);
  for (int i = 0; i < m; ++i) {
    for (int k = 0; k < m; ++k)
      Fx(i, k) = r[i].v[k];
    for (int j = 0; j < n_; ++j)
      Fc(i, j) = r[i].v[m + j];
  }
  const Eigen::FullPivLU<Eigen::Matrix<double, m, m>> lu(Fx);
  if (!Fx.allFinite() || lu.rank() < m || !(lu.rcond() > 1e-14)) {
    why = "the steady state's equations are singular there: its derivatives are undefined";
    return false;
  }
  dx_ = -lu.solve(Fc);
  if (!dx_.allFinite()) {
    why = "the steady state's derivatives are not finite there";
    return false;
  }
  return true;
}

Eigen::RowVectorXd SteadySensitivity::gradient(const Observable& o) const {
  constexpr int m = steady::kSteadyUnknowns;
  const BasicCellState<Jet> s = equations_.state(params_, x_);
  const Jet g = observe(o, params_, s);
  Eigen::RowVectorXd d(n_);
  for (int j = 0; j < n_; ++j) {
    d[j] = g.v[m + j];
    for (int k = 0; k < m; ++k)
      d[j] += g.v[k] * dx_(k, j);
  }
  return d;
}

// ------------------------------------------------------------ course

bool course_sensitivities(const experiment::Protocol& protocol, const std::vector<int>& fields,
                          const DataSet& set, StopToken stop, Eigen::MatrixXd& out,
                          std::string& why) {
  try {
    const std::size_t n = fields.size();
    if (n <= 2) {
      detail::course_sensitivities_in<2>(protocol, fields, set, stop, out);
    } else if (n <= 5) {
      detail::course_sensitivities_in<5>(protocol, fields, set, stop, out);
    } else if (n <= 9) {
      detail::course_sensitivities_in<9>(protocol, fields, set, stop, out);
    } else {
      detail::course_sensitivities_in<kMaxFitted>(protocol, fields, set, stop, out);
    }
  } catch (const detail::Failure& failure) {
    why = failure.why;
    return false;
  } catch (const RunFault& fault) {
    why = "the protocol's base cell faults (fault " + std::to_string(fault.code) + ")";
    return false;
  }
  if (!out.allFinite()) {
    why = "the course's derivatives are not finite";
    return false;
  }
  return true;
}

}  // namespace cb::fit
