#include "sensitivity/local_parts.hpp"
#include "sensitivity/outputs.hpp"

namespace cb::sensitivity::detail {

void fill_rows(const Coefficients& out, const Derivatives& d, const BasicModelParams<Jet>& p,
               const BasicCellState<Jet>& s, Eigen::MatrixXd& c) {
  constexpr int m = Derivatives::kUnknowns;
  const int n = d.constants();
  const TableTerms<Jet> f = table_terms(p, s, s.U);
  // Every output's parts in the unknowns and the constants, chained at once.
  Eigen::MatrixXd parts =
      Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(out.outputs.size()), m + n);
  for (std::size_t r = 0; r < out.outputs.size(); ++r) {
    const Output& o = out.outputs[r];
    if (o.kind == OutputKind::kSlowestTime) continue;
    const Jet value = output_value(o, p, s, f);
    for (int k = 0; k < m + n; ++k)
      parts(static_cast<Eigen::Index>(r), k) = value.v[k];
  }
  c = parts.rightCols(n) + parts.leftCols(m) * d.unknowns_derivatives();
  for (std::size_t r = 0; r < out.outputs.size(); ++r)
    if (log_scaled(out.outputs[r])) c.row(static_cast<Eigen::Index>(r)) /= out.values[r];
}

}  // namespace cb::sensitivity::detail
