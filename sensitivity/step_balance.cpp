/*
 * Evaluates the model's zero-current balance on Step values at the state's own U.
 */
#include "model/balance.hpp"
#include "sensitivity/local_parts.hpp"

namespace cb::sensitivity::detail {

Step step_balance(const BasicModelParams<Step>& p, const BasicCellState<Step>& s) {
  return zero_current_balance(p, s, s.U);
}

}  // namespace cb::sensitivity::detail
