#include "sensitivity/outputs.hpp"

#include <cmath>

#include "model/names.hpp"

namespace cb::sensitivity {

const std::vector<Output>& all_outputs() {
  static const std::vector<Output> all = [] {
    std::vector<Output> out;
    for (int i = 0; i < kIons; ++i)
      out.push_back(
          {std::string(kIonNames[i].name), OutputKind::kConcentration, static_cast<Ion>(i)});
    out.push_back({std::string(names::kPotentialMv), OutputKind::kPotential});
    out.push_back({std::string(names::kVolume), OutputKind::kVolume});
    out.push_back({std::string(names::kOsor), OutputKind::kOsor});
    out.push_back({std::string(steady_key::kSlowestTime), OutputKind::kSlowestTime});
    for (int i = 0; i < kIons; ++i)
      out.push_back(
          {std::string(kIonNames[i].symbol) + "." + std::string(names_of(FluxDirection::kIn).name),
           OutputKind::kIonInflux, static_cast<Ion>(i)});
    for (int i = 0; i < kIons; ++i)
      for (int w = 0; w < kPathways; ++w)
        for (FluxDirection d : kCourseDirections)
          out.push_back({pathway_column(static_cast<Ion>(i), static_cast<Pathway>(w), d),
                         OutputKind::kPathway, static_cast<Ion>(i), static_cast<Pathway>(w), d});
    return out;
  }();
  return all;
}

std::optional<Output> output_named(std::string_view name) {
  // V_rel is VA under the name it was asked for.
  const std::string_view own = name == "V_rel" ? names::kVolume : name;
  for (Output o : all_outputs())
    if (o.name == own) {
      o.name = std::string(name);
      return o;
    }
  return std::nullopt;
}

std::string output_names() {
  auto listed = [](const auto& table, auto key) {
    std::string list;
    for (const auto& entry : table)
      list += (list.empty() ? "" : " ") + std::string(entry.*key);
    return list;
  };
  std::string names;
  for (const Output& o : all_outputs()) {
    if (o.kind == OutputKind::kIonInflux) break;
    names += o.name + (o.kind == OutputKind::kVolume ? " (or V_rel) " : " ");
  }
  std::string directions;
  for (std::size_t d = 0; d < kCourseDirections.size(); ++d)
    directions += std::string(d == 0                             ? "."
                              : d + 1 < kCourseDirections.size() ? ", ."
                                                                 : " or .") +
                  std::string(names_of(kCourseDirections[d]).name);
  names.pop_back();
  return names + ", ION." + std::string(names_of(FluxDirection::kIn).name) + ", and ION.PATHWAY" +
         directions + " (ions " + listed(kIonNames, &IonName::symbol) + "; pathways " +
         listed(kPathwayNames, &PathwayName::name) + ")";
}

std::vector<std::string> default_output_names() {
  std::vector<std::string> out;
  for (std::string_view name : {names_of(Ion::kNa).name, names_of(Ion::kK).name,
                                names_of(Ion::kCl).name, names::kPotentialMv, names::kVolume})
    out.emplace_back(name);
  return out;
}

std::vector<int> all_constants() {
  std::vector<int> out;
  for (int i = 0; i < kParamReals; ++i)
    out.push_back(i);
  return out;
}

std::vector<int> pathway_constants() {
  std::vector<int> out;
  for (int i = 0; i < kParamReals; ++i)
    if (is_fittable(i)) out.push_back(i);
  return out;
}

int constant_index(std::string_view name) {
  const std::optional<int> field = field_named(name);
  return field && *field < kParamReals ? *field : -1;
}

double steady_output(const Output& o, const BasicModelParams<double>& p,
                     const steady::SteadyState& state) {
  if (o.kind == OutputKind::kSlowestTime) return state.slowest_time.value_or(std::nan(""));
  const TableTerms<double> f = table_terms(p, state.state, state.state.U);
  return output_value(o, p, state.state, f);
}

}  // namespace cb::sensitivity
