#pragma once
// What the sensitivities are of: the steady state's and a course's outputs,
// named as the steady JSON and the experiment CSV name them, each formed
// through the one flux law over any number type.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/flux_law.hpp"
#include "steady/steady_state.hpp"

namespace cb::sensitivity {

enum class OutputKind {
  kConcentration,  // na k l cl
  kPotential,      // U_mV
  kVolume,         // VA, the relative volume
  kIonInflux,      // Na.in: an ion's influx through every pathway
  kPathway,        // Na.PUMPN.out: one entry of the flux tables
  kOsor,           // the pump's K influx over the other K influx
  kSlowestTime,    // slowest_time, at a steady state only
};

struct Output {
  std::string name;
  OutputKind kind = OutputKind::kConcentration;
  Ion ion = Ion::kNa;
  Pathway pathway = Pathway::kPumpNa;
  FluxDirection direction = FluxDirection::kNet;
};

// U changes sign: its coefficients are d U_mV / d ln p; every other output's
// are d ln y / d ln p.
inline bool log_scaled(const Output& o) {
  return o.kind != OutputKind::kPotential;
}

// Every output in the order the reports list them.
const std::vector<Output>& all_outputs();
// By name; "V_rel" stands for VA (and keeps its name).
std::optional<Output> output_named(std::string_view name);
std::string output_names();  // for messages
// What an analysis reports where its ranges name no outputs.
std::vector<std::string> default_output_names();

// The constants: the data file's 24 reals in its order.
std::vector<int> all_constants();
// The pathway constants alpha ... knn, those a fit may change.
std::vector<int> pathway_constants();
// The real of the data file a name names (field_named: aliases too), or -1.
int constant_index(std::string_view name);

// The value of an output (not kSlowestTime) at a state whose
// concentrations, U, AV and VA are set, with the table terms formed there.
template <class P, class T>
T output_value(const Output& o, const BasicModelParams<P>& p, const BasicCellState<T>& s,
               const TableTerms<T>& f) {
  switch (o.kind) {
    case OutputKind::kConcentration:
      return cell_concentration(o.ion, s);
    case OutputKind::kPotential:
      return s.U * kMillivoltsPerUnit.value();
    case OutputKind::kVolume:
      return s.VA;
    case OutputKind::kIonInflux: {
      T total = T(0.0);
      for (int w = 0; w < kPathways; ++w)
        total =
            total + pathway_flux(p, s, s.U, f, FluxDirection::kIn, o.ion, static_cast<Pathway>(w));
      return total;
    }
    case OutputKind::kPathway:
      return pathway_flux(p, s, s.U, f, o.direction, o.ion, o.pathway);
    case OutputKind::kOsor: {
      const OsorRatio<T> r = osor_ratio(p, s, s.U, f.D);
      return r.defined ? r.value : T(std::nan(""));
    }
    case OutputKind::kSlowestTime:
      break;
  }
  return T(std::nan(""));
}

// The value of any output at a converged steady state (NaN where it is
// undefined: OSOR with no other K influx, the slowest time of an unstable
// state).
double steady_output(const Output& o, const BasicModelParams<double>& p,
                     const steady::SteadyState& state);

}  // namespace cb::sensitivity
