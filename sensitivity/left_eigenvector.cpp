/*
 * Gets the left eigenvector paired with column k of V as row k of V's inverse; false if V is
 * singular.
 */
#include <Eigen/LU>

#include "sensitivity/local_parts.hpp"

namespace cb::sensitivity::detail {

bool left_eigenvector(const Eigen::Matrix4cd& V, int k, Eigen::Vector4cd& w) {
  const Eigen::FullPivLU<Eigen::Matrix4cd> lu(V);
  if (!lu.isInvertible()) return false;
  w = lu.inverse().row(k).transpose();
  return true;
}

}  // namespace cb::sensitivity::detail
