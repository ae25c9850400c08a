// Which ions drop out of the steady state, and which combinations of the
// amounts the pathways keep.

#include <Eigen/Dense>
#include <cmath>
#include <memory>

#include "steady/search.hpp"

namespace cb::steady::detail {

Spaces spaces_of(const Rows& M) {
  Spaces out;
  out.span.resize(0, kIons);
  out.complement.resize(0, kIons);
  const double scale = M.rows() > 0 ? M.rowwise().norm().maxCoeff() : 0.0;
  // Takes, as long as one is left above the threshold, the candidate whose
  // part outside `basis` is largest; each candidate keeps only that part.
  auto grow = [](Rows& basis, Rows candidates, double threshold, int limit) {
    for (int b = 0; b < basis.rows(); ++b)
      for (int r = 0; r < candidates.rows(); ++r)
        candidates.row(r) -= candidates.row(r).dot(basis.row(b)) * basis.row(b);
    while (basis.rows() < limit) {
      // Squared norms, with one square root for the one taken: the roots
      // and quotients of every candidate would be a chain of slow steps.
      int best = -1;
      double best_square = threshold * threshold;
      for (int r = 0; r < candidates.rows(); ++r) {
        const double square = candidates.row(r).squaredNorm();
        if (square > best_square) best = r, best_square = square;
      }
      if (best < 0) return;
      const Eigen::RowVector4d added = candidates.row(best) / std::sqrt(best_square);
      basis.conservativeResize(basis.rows() + 1, Eigen::NoChange);
      basis.row(basis.rows() - 1) = added;
      for (int r = 0; r < candidates.rows(); ++r)
        candidates.row(r) -= candidates.row(r).dot(added) * added;
    }
  };
  if (scale > 0.0) grow(out.span, M, 1e-9 * scale, kIons);
  Rows all = out.span;
  Rows units = Eigen::Matrix4d::Identity();
  grow(all, units, 1e-9, kIons);
  out.complement = all.bottomRows(all.rows() - out.span.rows());
  return out;
}

// The probe's concentrations: unlike one another, so that no cotransport or
// exchange balances by chance there.
constexpr double kProbe[kIons] = {1.1234567, 1.3456789, 1.7654321, 1.9876543};

// The combinations of amounts that no pathway changes. The amounts change
// as dn/dt = VA * j, and j is a sum of pathway fluxes, each along its own
// direction (a cotransporter moves its ions together, the exchanger one for
// one, the pump Na out and K in, each channel one ion), held to zero charge.
// So w . n is kept when w is the charge vector plus any w orthogonal to every
// pathway's direction. The directions are the columns of the net table at a
// probe state where every ion the cell and medium hold is present.
// `t` holds the tables at the probe state where only the absent ions are 0.
Rows kept_combinations(const FluxTables<double>& t) {
  Rows directions(0, kIons);
  auto add = [&](Eigen::RowVector4d d) {
    if (!(d.norm() > 0.0 && std::isfinite(d.norm()))) return;
    directions.conservativeResize(directions.rows() + 1, Eigen::NoChange);
    directions.row(directions.rows() - 1) = d / d.norm();
  };
  for (int w = 0; w < kPathways; ++w) {
    const auto pathway = static_cast<Pathway>(w);
    if (pathway == Pathway::kNaNa) continue;
    if (pathway == Pathway::kChannel) {
      for (Ion ion : kAllIons) {
        Eigen::RowVector4d d = Eigen::RowVector4d::Zero();
        d[index_of(ion)] = t(FluxDirection::kNet, ion, pathway);
        add(d);
      }
      continue;
    }
    Eigen::RowVector4d d;
    for (Ion ion : kAllIons)
      d[index_of(ion)] = t(FluxDirection::kNet, ion, pathway);
    add(d);
  }
  // The directions are the same for every cell whose pathways differ only
  // in their rates (a sweep's variants, say): the last answer of this
  // thread is kept for them, the same bits as working it out again.
  struct Last {
    bool valid = false;
    Rows directions;
    Rows kept;
  };
  // On the heap: a module loaded into a running process (Python's) has
  // little room for thread-local storage of this size.
  thread_local const std::unique_ptr<Last> kept_last = std::make_unique<Last>();
  Last& last = *kept_last;
  if (last.valid && last.directions.rows() == directions.rows() && last.directions == directions)
    return last.kept;
  // The charge vector (z, in the order Na, K, Li, Cl) and every w orthogonal
  // to all the directions.
  const Rows orthogonal = spaces_of(directions).complement;
  Rows all(orthogonal.rows() + 1, kIons);
  all.row(0) << -1.0, -1.0, -1.0, 1.0;
  all.bottomRows(orthogonal.rows()) = orthogonal;
  last.directions = directions;
  last.kept = spaces_of(all).span;
  last.valid = true;
  return last.kept;
}

// The constants with their pathways' shapes alone. Each pathway's net flux
// at the probe is its rate constant times a factor of the concentrations
// times its fixed direction, so the directions are the same with each
// nonzero rate constant (gamma, the pump's stoichiometry, apart) and each
// nonzero medium concentration replaced by a fixed value: then every cell
// of the same pathways gives the same directions to the bit, whatever its
// rates, and their combinations are worked out once (kept_combinations).
// The medium's values are unlike the probe's, so that nothing balances by
// chance.
// The fields replaced, and by what: the medium's concentrations (B0 by 1),
// then the rate constants (every constant but gamma, by 1).
struct ShapeFields {
  int count = 0;
  int field[kParamReals]{};
  double value[kParamReals]{};
};

constexpr ShapeFields shape_fields() {
  constexpr double kMediumProbe[] = {2.3456789, 2.5678901, 2.7654321, 2.9876543, 1.0};
  ShapeFields out;
  int medium = 0;
  for (int i = 0; i < kParamReals; ++i) {
    const FieldName& f = kFieldNames[static_cast<std::size_t>(i)];
    const bool rate = f.group == FieldGroup::kChannels || f.group == FieldGroup::kCarriers ||
                      (f.group == FieldGroup::kPump && f.name != "gamma");
    if (f.group == FieldGroup::kMedium) {
      out.field[out.count] = i;
      out.value[out.count++] = kMediumProbe[medium++];
    } else if (rate) {
      out.field[out.count] = i;
      out.value[out.count++] = 1.0;
    }
  }
  return out;
}

BasicModelParams<double> pathway_shapes(const BasicModelParams<double>& p) {
  static constexpr ShapeFields kShape = shape_fields();
  BasicModelParams<double> shape = p;
  for (int k = 0; k < kShape.count; ++k) {
    double& value = shape.*kParamFields<double>[static_cast<std::size_t>(kShape.field[k])].field;
    if (value != 0.0) value = std::copysign(kShape.value[k], value);
  }
  return shape;
}

// Which ions can be moved at all, and which into the cell, decided from the
// constants by the one-way fluxes at a probe state: the ions held at 0 are 0
// there, every other one present. An entry of the influx or efflux table is
// a product of constants and concentrations, so it is 0 at the probe exactly
// when it is 0 everywhere. The Na-Na exchange moves nothing net and does not
// count.
Classification classify(const BasicModelParams<double>& p, const BasicCellState<double>& start) {
  Classification c;
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    c.zero[i] = cell_concentration(ion, start) == 0.0 && medium_concentration(ion, p) == 0.0;
  }
  for (bool changed = true, first = true; changed; first = false) {
    changed = false;
    BasicCellState<double> probe{};
    for (Ion ion : kAllIons)
      probe.*kCellConcentration<double>[index_of(ion)] =
          c.zero[index_of(ion)] ? 0.0 : kProbe[index_of(ion)];
    probe.U = -1.0;
    const FluxTables<double> t = flux_tables(p, probe, probe.U);
    if (first) c.kept = kept_combinations(flux_tables(pathway_shapes(p), probe, probe.U));
    for (Ion ion : kAllIons) {
      const int i = index_of(ion);
      if (c.conserved[i] || c.zero[i]) continue;
      bool in = false, out = false;
      for (int w = 0; w < kPathways; ++w) {
        if (static_cast<Pathway>(w) == Pathway::kNaNa) continue;
        in |= t(FluxDirection::kIn, ion, static_cast<Pathway>(w)) != 0.0;
        out |= t(FluxDirection::kOut, ion, static_cast<Pathway>(w)) != 0.0;
      }
      if (!in && !out) {
        c.conserved[i] = true;
        changed = true;
      } else if (!in && !c.zero[i]) {
        c.zero[i] = true;
        changed = true;
      }
    }
  }
  for (int i = 0; i < kIons; ++i) {
    if (!c.conserved[i]) continue;
    const Eigen::Vector4d unit = Eigen::Vector4d::Unit(i);
    const Eigen::Vector4d projected = c.kept.transpose() * (c.kept * unit);
    c.stranded[i] = (unit - projected).norm() > 1e-8;
  }
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    const bool absent =
        cell_concentration(ion, start) == 0.0 && medium_concentration(ion, p) == 0.0;
    if (absent) {
      c.dropped.push_back({ion, DropReason::kAbsent});
    } else if (c.stranded[i]) {
      c.dropped.push_back({ion, DropReason::kStranded});
    } else if (c.conserved[i]) {
      c.dropped.push_back({ion, DropReason::kNoPathway});
    } else if (c.zero[i]) {
      c.dropped.push_back({ion, DropReason::kWashout});
    }
  }
  return c;
}

}  // namespace cb::steady::detail
