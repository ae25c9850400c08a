#include "model/observe.hpp"
#include "sensitivity/local_parts.hpp"
#include "sensitivity/outputs.hpp"

namespace cb::sensitivity::detail {

// The rows of `c` for the outputs formed over jets, scaled. The state's
// jets carry its whole derivatives in the constants (the unknowns' chained
// in), the constants' their own, so that each output's jet is its
// coefficient row: fewer lanes than the unknowns and the constants apart.
void fill_rows(const Coefficients& out, const Derivatives& d, const BasicModelParams<double>& p,
               const std::vector<int>& fields, const BasicCellState<Jet>& s, Eigen::MatrixXd& c) {
  using Total = ceres::Jet<double, kParamReals>;
  const int n = d.constants();
  BasicModelParams<Total> pt;
  for (int i = 0; i < kParamReals; ++i)
    pt.*kParamFields<Total>[i].field = Total(p.*kParamFields<double>[i].field);
  pt.hp = p.hp;
  for (int j = 0; j < n; ++j) {
    const int field = fields[static_cast<std::size_t>(j)];
    (pt.*kParamFields<Total>[field].field).v[j] = p.*kParamFields<double>[field].field;
  }
  BasicCellState<Total> st;
  auto whole = [&](const Jet& x) {
    Total t(x.a);
    t.v.head(n) = d.chain(x).transpose();
    return t;
  };
  for (int i = 0; i < kIons; ++i)
    st.*kCellConcentration<Total>[i] = whole(s.*kCellConcentration<Jet>[i]);
  st.U = whole(s.U);
  st.AV = whole(s.AV);
  st.VA = whole(s.VA);
  st.z = whole(s.z);
  const TableTerms<Total> f = table_terms(pt, st, st.U);
  const Total start = initial_volume(pt);
  for (std::size_t r = 0; r < out.outputs.size(); ++r) {
    const Output& o = out.outputs[r];
    if (o.slowest_time) continue;
    const Total value = observe(o.observable(), pt, st, start, f);
    const double scale = log_scaled(o) ? out.values[r] : 1.0;
    for (int j = 0; j < n; ++j)
      c(static_cast<Eigen::Index>(r), j) = value.v[j] / scale;
  }
}

}  // namespace cb::sensitivity::detail
