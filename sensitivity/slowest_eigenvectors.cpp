/*
 * Finds the right and left eigenvectors of the Jacobian for the state's slowest eigenvalue, and
 * their product, which slowest_time_row divides by.
 */
#include <Eigen/Eigenvalues>

#include "model/jacobian.hpp"
#include "sensitivity/local_parts.hpp"

namespace cb::sensitivity::detail {

bool slowest_eigenvectors(const BasicModelParams<double>& p, const steady::SteadyState& state,
                          Eigen::Vector4cd& v, Eigen::Vector4cd& w, std::complex<double>& norm) {
  using Complex = std::complex<double>;
  const Eigen::Matrix4d J = rates_jacobian(p, state.state);
  const Complex slowest = state.eigenvalues.front();
  // The left eigenvectors are the rows of the right ones' inverse.
  const Eigen::EigenSolver<Eigen::Matrix4d> eigen(J);
  int best = 0;
  // EigenSolver sorts its eigenvalues in no particular order, so the nearest to the stored one is
  // taken.
  for (int i = 1; i < kIons; ++i)
    if (std::abs(eigen.eigenvalues()[i] - slowest) < std::abs(eigen.eigenvalues()[best] - slowest))
      best = i;
  const Eigen::Matrix4cd V = eigen.eigenvectors();
  if (!left_eigenvector(V, best, w)) return false;
  v = V.col(best);
  norm = w.transpose() * v;
  // Relative to both lengths, so scaling does not matter; negated to refuse NaN as well.
  if (!(std::abs(norm) > 1e-12 * v.norm() * w.norm())) return false;
  return true;
}

}  // namespace cb::sensitivity::detail
