#pragma once
// The definition of fixed_size_eigenvalues, for the unit that instantiates
// it (Eigen's solver is costly to compile).

#include <Eigen/Eigenvalues>

#include "steady/search.hpp"

namespace cb::steady::detail {

template <int n>
void fixed_size_eigenvalues(const Small& m, std::vector<std::complex<double>>& out) {
  const Eigen::Matrix<double, n, n> fixed = m;
  const Eigen::EigenSolver<Eigen::Matrix<double, n, n>> eigen(fixed, false);
  for (int i = 0; i < n; ++i)
    out.push_back(eigen.eigenvalues()[i]);
}

}  // namespace cb::steady::detail
