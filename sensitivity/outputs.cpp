#include "sensitivity/outputs.hpp"

#include <cmath>

#include "run/results_layout.hpp"

namespace cb::sensitivity {

namespace {

constexpr const char* kIonNames[kIons] = {"Na", "K", "Li", "Cl"};
constexpr const char* kConcentrationNames[kIons] = {"na", "k", "l", "cl"};
// The experiment CSV's order of the directions.
constexpr FluxDirection kDirections[3] = {FluxDirection::kIn, FluxDirection::kOut,
                                          FluxDirection::kNet};
constexpr const char* kDirectionNames[3] = {"in", "out", "net"};

}  // namespace

const std::vector<Output>& all_outputs() {
  static const std::vector<Output> all = [] {
    std::vector<Output> out;
    for (int i = 0; i < kIons; ++i)
      out.push_back({kConcentrationNames[i], OutputKind::kConcentration, static_cast<Ion>(i)});
    out.push_back({"U_mV", OutputKind::kPotential});
    out.push_back({"VA", OutputKind::kVolume});
    out.push_back({"osor", OutputKind::kOsor});
    out.push_back({"slowest_time", OutputKind::kSlowestTime});
    for (int i = 0; i < kIons; ++i)
      out.push_back(
          {std::string(kIonNames[i]) + ".in", OutputKind::kIonInflux, static_cast<Ion>(i)});
    for (int i = 0; i < kIons; ++i)
      for (int w = 0; w < kPathways; ++w)
        for (int d = 0; d < 3; ++d)
          out.push_back({std::string(kIonNames[i]) + "." + std::string(layout::kPathwayNames[w]) +
                             "." + kDirectionNames[d],
                         OutputKind::kPathway, static_cast<Ion>(i), static_cast<Pathway>(w),
                         kDirections[d]});
    return out;
  }();
  return all;
}

std::optional<Output> output_named(std::string_view name) {
  // V_rel is VA under the name it was asked for.
  const std::string_view own = name == "V_rel" ? "VA" : name;
  for (Output o : all_outputs())
    if (o.name == own) {
      o.name = std::string(name);
      return o;
    }
  return std::nullopt;
}

std::string output_names() {
  std::string pathways;
  for (std::string_view w : layout::kPathwayNames)
    pathways += (pathways.empty() ? "" : " ") + std::string(w);
  return "na k l cl U_mV VA (or V_rel) osor slowest_time, ION.in, and ION.PATHWAY.in, .out or "
         ".net (ions Na K Li Cl; pathways " +
         pathways + ")";
}

std::vector<int> all_constants() {
  std::vector<int> out;
  for (int i = 0; i < kParamReals; ++i)
    out.push_back(i);
  return out;
}

std::vector<int> pathway_constants() {
  std::vector<int> out;
  for (int i = constant_index("alpha"); i < kParamReals; ++i)
    out.push_back(i);
  return out;
}

int constant_index(std::string_view name) {
  for (int i = 0; i < kParamReals; ++i)
    if (name == kParamFields<double>[i].name) return i;
  return -1;
}

double steady_output(const Output& o, const BasicModelParams<double>& p,
                     const steady::SteadyState& state) {
  if (o.kind == OutputKind::kSlowestTime) return state.slowest_time.value_or(std::nan(""));
  const TableTerms<double> f = table_terms(p, state.state, state.state.U);
  return output_value(o, p, state.state, f);
}

}  // namespace cb::sensitivity
