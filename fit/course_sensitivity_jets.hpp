#pragma once
// The jet halves of the course sensitivities: the flux law, the balance and
// the observables over jets of N + 1 parts. Included by the units that
// instantiate them, one per size.

#include "fit/course_sensitivity.hpp"
#include "model/balance.hpp"

namespace cb::fit::detail {

template <int N>
void AugmentedRates<N>::operator()(const Augmented& y, Augmented& dydt, double /*t*/) {
  BasicCellState<Jet> s = jet_state<N>(y, n);
  s.U = Jet(potential(y), CourseTypes<N>::kU);
  compute_rates(*jets, s);
  const Jet balance = zero_current_balance(*jets, s, s.U);
  const Jet rate[kIons] = {s.prna, s.prk, s.prl, s.prcl};
  dydt.fill(0.0);
  for (int i = 0; i < kIons; ++i) {
    dydt[i] = rate[i].a;
    const Eigen::RowVectorXd d = CourseTypes<N>::eliminated(rate[i], balance, n);
    for (int j = 0; j < n; ++j)
      dydt[kIons + i * N + j] = d[j];
  }
}

template <int N>
void measured_derivatives(const BasicModelParams<Jet_of<N>>& jets,
                          const typename CourseTypes<N>::Augmented& y, double U,
                          const Jet_of<N>& start_volume, int n, const DataSet& set, double t,
                          Eigen::MatrixXd& out) {
  using Jet = Jet_of<N>;
  BasicCellState<Jet> s = jet_state<N>(y, n);
  s.U = Jet(U, CourseTypes<N>::kU);
  complete_state(jets, s);
  const Jet balance = zero_current_balance(jets, s, s.U);
  for (std::size_t m = 0; m < set.measurements.size(); ++m) {
    const Measurement& measurement = set.measurements[m];
    if (!same_time(set.times[static_cast<std::size_t>(measurement.time)], t)) continue;
    const Jet g = observe(measurement.observable, jets, s, start_volume);
    out.row(static_cast<Eigen::Index>(m)) = CourseTypes<N>::eliminated(g, balance, n);
  }
}

}  // namespace cb::fit::detail
