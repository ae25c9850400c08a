/*
 * Finds the largest modulus among a matrix's eigenvalues, complex pairs included, without
 * computing eigenvectors.
 */
#include <Eigen/Eigenvalues>

#include "experiment/stage_stepping.hpp"

namespace cb::experiment::detail {

double largest_eigenvalue_magnitude(const Eigen::Matrix4d& J) {
  return Eigen::EigenSolver<Eigen::Matrix4d>(J, false).eigenvalues().cwiseAbs().maxCoeff();
}

}  // namespace cb::experiment::detail
