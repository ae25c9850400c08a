#pragma once
// What a measurement observes: a column of the experiment CSV (the
// potential, a concentration, the volume, z, AV, a net flux, or an ion's
// influx, efflux or net flux through one pathway), or OSOR. Each is formed
// from a state through the one flux law, over any number type, so that its
// derivatives come from the same code as its value.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "model/flux_law.hpp"

namespace cb::fit {

enum class Quantity {
  kPotential,
  kConcentration,
  kVolume,
  kCharge,
  kImpermeant,
  kNet,
  kPathway,
  kOsor
};

struct Observable {
  Quantity quantity = Quantity::kPotential;
  Ion ion = Ion::kNa;
  Pathway pathway = Pathway::kPumpNa;
  FluxDirection direction = FluxDirection::kNet;
  std::string name;  // as written in the fit file
};

std::optional<Observable> observable_named(std::string_view name);
// The names, for a message that lists them.
std::string observable_names();

// The observable at a state whose concentrations, U, AV, VA and z are set.
// Where OSOR is undefined the value is not a number.
template <class T>
T observe(const Observable& o, const BasicModelParams<T>& p, const BasicCellState<T>& s) {
  switch (o.quantity) {
    case Quantity::kPotential:
      return s.U * kMillivoltsPerUnit.value();
    case Quantity::kConcentration:
      return cell_concentration(o.ion, s);
    case Quantity::kVolume:
      return s.VA;
    case Quantity::kCharge:
      return s.z;
    case Quantity::kImpermeant:
      return s.AV;
    case Quantity::kNet: {
      const NetFluxes<T> j = net_fluxes(p, s, s.U);
      const T flux[kIons] = {j.jna, j.jk, j.jl, j.jcl};
      return flux[static_cast<int>(o.ion)];
    }
    case Quantity::kPathway: {
      const TableTerms<T> f = table_terms(p, s, s.U);
      return pathway_flux(p, s, s.U, f, o.direction, o.ion, o.pathway);
    }
    case Quantity::kOsor:
      break;
  }
  using std::exp;
  const OsorRatio<T> r = osor_ratio(p, s, s.U, T(1.0) - exp(s.U));
  return r.defined ? r.value : T(std::nan(""));
}

// AV, VA and z from the concentrations, as a time course forms them.
template <class P, class T>
void complete_state(const BasicModelParams<P>& p, BasicCellState<T>& s) {
  s.AV = impermeant_concentration(p, s, SubtractionOrder::kLiThenCl);
  s.VA = relative_volume(s.AV);
  s.z = impermeant_charge(s, s.VA);
}

}  // namespace cb::fit
