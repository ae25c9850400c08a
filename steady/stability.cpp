// The answer's fluxes and its stability: the eigenvalues of the rates'
// Jacobian at the cell's own z.

#include <ceres/jet.h>

#include <Eigen/Dense>
#include <cmath>

#include "model/balance.hpp"
#include "model/jacobian.hpp"
#include "steady/search.hpp"
#include "steady/small_eigenvalues.hpp"

namespace cb::steady::detail {

using Jet = ceres::Jet<double, kUnknowns>;

void analyse_stability(const Problem& problem, const Classification& c, SteadyState& out) {
  BasicCellState<Jet> s{};
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    s.*kCellConcentration<Jet>[i] = Jet(cell_concentration(ion, out.state), i);
  }
  s.U = Jet(out.state.U, kIons);
  s.AV = impermeant_concentration(problem.p, s, SubtractionOrder::kLiThenCl);
  s.VA = relative_volume(s.AV);
  const Eigen::Matrix4d J = rates_jacobian(problem.p, out.state);

  // Gradients of the kept combinations w . n: each is a left eigenvector of
  // J with eigenvalue 0, and the others are J's eigenvalues on the
  // directions that keep them all.
  // Near the state, the amount of every ion nothing moves there any more
  // is kept too.
  Rows kept = c.kept;
  for (int i = 0; i < kIons; ++i) {
    if (!c.conserved[i]) continue;
    kept.conservativeResize(kept.rows() + 1, Eigen::NoChange);
    kept.row(kept.rows() - 1) = Eigen::RowVector4d::Unit(i);
  }
  Rows W(kept.rows(), kIons);
  for (int r = 0; r < W.rows(); ++r) {
    Jet combination(0.0);
    for (int i = 0; i < kIons; ++i)
      combination = combination + kept(r, i) * amount_of(s, i);
    for (int k = 0; k < kIons; ++k)
      W(r, k) = combination.v[k];
  }
  const Rows Q = spaces_of(W).complement;
  const Small reduced = Q * J * Q.transpose();

  out.eigenvalues.clear();
  switch (reduced.rows()) {
    case 1:
      out.eigenvalues.push_back(reduced(0, 0));
      break;
    case 2: {
      const double m[2][2] = {{reduced(0, 0), reduced(0, 1)}, {reduced(1, 0), reduced(1, 1)}};
      std::complex<double> lambda[2];
      eigenvalues_2x2(m, lambda);
      out.eigenvalues.assign(lambda, lambda + 2);
      break;
    }
    case 3: {
      double m[3][3];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          m[i][j] = reduced(i, j);
      std::complex<double> lambda[3];
      eigenvalues_3x3(m, lambda);
      out.eigenvalues.assign(lambda, lambda + 3);
      break;
    }
    case 4:
      fixed_size_eigenvalues<4>(reduced, out.eigenvalues);
      break;
    default:
      break;
  }
  std::sort(out.eigenvalues.begin(), out.eigenvalues.end(),
            [](auto a, auto b) { return a.real() > b.real(); });
  out.stable = true;
  out.euler_stable = true;
  double slowest = -std::numeric_limits<double>::infinity();
  for (const auto& lambda : out.eigenvalues) {
    out.stable &= lambda.real() < 0.0;
    out.euler_stable &= std::abs(1.0 + dt.value() * lambda) < 1.0;
    slowest = std::max(slowest, lambda.real());
  }
  if (out.stable && !out.eigenvalues.empty()) out.slowest_time = -1.0 / slowest;
}

void describe_result(const Problem& problem, const Attempt& a, SteadyState& out) {
  out.net = a.net;
  out.tables = a.tables;
  const double D = 1.0 - std::exp(out.state.U);
  out.osor = osor_ratio(problem.p, out.state, out.state.U, D);
}

}  // namespace cb::steady::detail
