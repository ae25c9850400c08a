/*
 * Runs the model's rate computation on Step values, updating the state in place.
 */
#include "model/flux_law.hpp"
#include "sensitivity/local_parts.hpp"

namespace cb::sensitivity::detail {

void step_rates(const BasicModelParams<Step>& p, BasicCellState<Step>& s) {
  compute_rates(p, s);
}

}  // namespace cb::sensitivity::detail
