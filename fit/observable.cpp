/*
 * Turns the text name of an observable into the quantity, ion, pathway and direction it stands
 * for, and builds the text listing such names. Parsing tries whole names first and splits at dots
 * only when none matches. Both directions read the same ion and pathway tables, so an entry added
 * there is parsed and listed alike.
 */
#include "fit/observable.hpp"

#include "model/names.hpp"

namespace cb::fit {

namespace {

// The matching row's index becomes the enum value, so each table must keep its enum's order. On a
// miss `out` is untouched, which lets one Observable serve several lookups.
template <class Names, class Enum>
bool find_name(std::string_view name, const Names& table, std::string_view Names::value_type::*key,
               Enum& out) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].*key != name) continue;
    out = static_cast<Enum>(i);
    return true;
  }
  return false;
}

}  // namespace

std::optional<Observable> observable_named(std::string_view name) {
  Observable o;
  o.name = std::string(name);
  // Leaves every other field at its default, so this relies on Observable's default quantity.
  if (name == names::kPotentialMv) return o;
  if (name == names::kVolume) return o.quantity = Quantity::kVolume, o;
  if (name == names::kCharge) return o.quantity = Quantity::kCharge, o;
  if (name == names::kImpermeant) return o.quantity = Quantity::kImpermeant, o;
  if (name == names::kOsor) return o.quantity = Quantity::kOsor, o;
  if (find_name(name, kIonNames, &IonName::name, o.ion))
    return o.quantity = Quantity::kConcentration, o;
  if (find_name(name, kIonNames, &IonName::net_flux, o.ion)) return o.quantity = Quantity::kNet, o;
  // ION.PATHWAY.DIRECTION, as the CSV's pathway columns.
  const std::size_t first = name.find('.');
  // Without a first dot `second` is npos too, so one test rejects both cases. "A.B.C" gives 1 and
  // 3, hence the parts "A", "B" and "C".
  const std::size_t second = first == std::string_view::npos ? first : name.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  o.quantity = Quantity::kPathway;
  if (!find_name(name.substr(0, first), kIonNames, &IonName::symbol, o.ion) ||
      !find_name(name.substr(first + 1, second - first - 1), kPathwayNames, &PathwayName::name,
                 o.pathway) ||
      !find_name(name.substr(second + 1), kDirectionNames, &DirectionName::name, o.direction))
    return std::nullopt;
  return o;
}

std::string observable_names() {
  // The course's columns after t and stage, OSOR, and the pathway columns.
  std::string names;
  for (std::size_t c = 2; c < kCourseColumns.size(); ++c)
    names += std::string(kCourseColumns[c]) + " ";
  names += std::string(names::kOsor) + ", and ION.PATHWAY";
  // Three directions X, Y, Z read ".X, .Y or .Z".
  for (std::size_t d = 0; d < kCourseDirections.size(); ++d)
    names += std::string(d == 0                             ? "."
                         : d + 1 < kCourseDirections.size() ? ", ."
                                                            : " or .") +
             std::string(names_of(kCourseDirections[d]).name);
  auto listed = [](const auto& table, auto key) {
    std::string list;
    for (const auto& entry : table)
      list += (list.empty() ? "" : " ") + std::string(entry.*key);
    return list;
  };
  return names + " (ions " + listed(kIonNames, &IonName::symbol) + "; pathways " +
         listed(kPathwayNames, &PathwayName::name) + ")";
}

}  // namespace cb::fit
