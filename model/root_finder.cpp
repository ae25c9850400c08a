/*
 * Supplies the rounding unit that brent_root scales its tolerance by: 2^-53 under
 * round-to-nearest-even.
 */
#include "model/root_finder.hpp"

namespace cb {

Real machine_epsilon() {
  static const Real eps = [] {
    SiteScope site(Site::kMachineEpsilon);
    Real e = 1.0;
    do {
      e = e / 2.0;
    } while (1.0 + e > 1.0);
    return e;
  }();
  return eps;
}

}  // namespace cb
