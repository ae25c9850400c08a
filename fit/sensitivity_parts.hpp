#pragma once
// What the fit's steady and course sensitivities share, without the course's
// integrator: the course sensitivities of each jet size are compiled in units
// of their own (course_sensitivity.hpp).

#include <Eigen/Core>
#include <string>
#include <vector>

#include "experiment/protocol.hpp"
#include "fit/description.hpp"
#include "model/flux_law.hpp"
#include "model/stop_token.hpp"

namespace cb::fit::detail {

struct Failure {
  std::string why;
};

// Constants as jets whose part j is d p / d log c_j where `varies` says the
// constant follows the fitted value, 0 where a stage set it.
template <class J>
BasicModelParams<J> params_jets(const BasicModelParams<double>& p, const std::vector<int>& fields,
                                int offset, const std::vector<bool>& varies) {
  BasicModelParams<J> out{};
  for (int i = 0; i < kParamReals; ++i)
    out.*kParamFields<J>[i].field = J(p.*kParamFields<double>[i].field);
  out.hp = p.hp;
  for (std::size_t j = 0; j < fields.size(); ++j)
    if (varies[j])
      (out.*kParamFields<J>[fields[j]].field).v[offset + static_cast<int>(j)] =
          p.*kParamFields<double>[fields[j]].field;
  return out;
}

// Fills `out` for `fields.size() <= N`; throws Failure or RunFault where the
// course cannot be integrated. Instantiated for N = 2, 5, 9 and kMaxFitted.
template <int N>
void course_sensitivities_in(const experiment::Protocol& protocol, const std::vector<int>& fields,
                             const DataSet& set, StopToken stop, Eigen::MatrixXd& out);

}  // namespace cb::fit::detail
