/*
 * Builds and throws RunFault values.
 */
#include "model/fault.hpp"

namespace cb {

// Copies current_site before unwinding lets each SiteScope restore it.
void raise_fault(int code, Operation operation) {
  throw RunFault{code, current_site, operation};
}

void raise_fault_at(int code, Site site, Operation operation) {
  throw RunFault{code, site, operation};
}

}  // namespace cb
