#pragma once
// Derivatives of a steady state and of anything formed from it in the
// logarithms of constants of the data file, d g / d log c = c * d g / d c.
//
// By the implicit function theorem: the equations the state solves,
// F(x, c) = 0, give dx/dc = -F_x^-1 F_c, both Jacobians formed exactly with
// jets through the one flux law. The values the equations hold (z, the
// amounts nothing moves) follow the data file's initial cell, so the
// constants that set it (the medium, kv and the initial concentrations)
// move them too.

#include <ceres/jet.h>

#include <Eigen/Core>
#include <string>
#include <vector>

#include "steady/steady_state.hpp"

namespace cb::steady {

// Below this |U| (in RT/F units) the derivatives are refused: the
// channel fluxes' slopes in U would carry errors of about 1e-16 / U^2.
inline constexpr double kSmallestPotential = 1e-5;

// N: the most constants differentiated at once.
template <int N>
class SteadyDerivatives {
 public:
  static constexpr int kUnknowns = kSteadyUnknowns;
  using Jet = ceres::Jet<double, kUnknowns + N>;

  // False with the reason where the derivatives are undefined there: the
  // equations' Jacobian in the unknowns is singular, or an ion's amount was
  // taken from the time stepper (it depends on the way there). `fields`
  // index kParamFields.
  bool compute(const BasicModelParams<double>& p, const std::vector<int>& fields,
               const SteadyState& state, std::string& why);

  int constants() const { return n_; }

  // One entry per constant: d g / d log c of g(params, state), formed over
  // Jet from the state's concentrations, U, AV, VA and z.
  template <class G>
  Eigen::RowVectorXd gradient(const G& g) const {
    return chain(g(params_, state()));
  }
  // The same of a value formed over Jet from params() and state().
  Eigen::RowVectorXd chain(const Jet& value) const {
    Eigen::RowVectorXd d(n_);
    for (int j = 0; j < n_; ++j) {
      d[j] = value.v[kUnknowns + j];
      for (int k = 0; k < kUnknowns; ++k)
        d[j] += value.v[k] * dx_(k, j);
    }
    return d;
  }

  const BasicModelParams<Jet>& params() const { return params_; }
  // The state with its unknowns' parts and the constants' own parts.
  BasicCellState<Jet> state() const { return equations_.state(params_, x_, amounts_); }
  // d x / d log c: the log amounts and U, one column per constant.
  const Eigen::Matrix<double, kUnknowns, Eigen::Dynamic>& unknowns_derivatives() const {
    return dx_;
  }

 private:
  int n_ = 0;
  SteadyEquations equations_;
  BasicModelParams<Jet> params_{};
  Jet x_[kUnknowns];
  Jet amounts_[kIons];
  Eigen::Matrix<double, kUnknowns, Eigen::Dynamic> dx_;
};

extern template class SteadyDerivatives<14>;
extern template class SteadyDerivatives<kParamReals>;

}  // namespace cb::steady
