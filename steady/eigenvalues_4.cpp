/*
 * Instantiates the eigenvalue routine for size 4 in a separate translation unit.
 */
#include "steady/fixed_size_eigenvalues.hpp"

namespace cb::steady::detail {

template void fixed_size_eigenvalues<4>(const Small&, std::vector<std::complex<double>>&);

}  // namespace cb::steady::detail
