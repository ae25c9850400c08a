// The least-squares solver linked in: every user of the fit but its program.
#include "fit/least_squares.hpp"

namespace cb::fit {

const cb_least_squares& least_squares() {
  static const cb_least_squares& linked = *cellbalance_least_squares(kLeastSquaresVersion);
  return linked;
}

}  // namespace cb::fit
