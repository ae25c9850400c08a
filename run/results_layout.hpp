#pragma once
// The layout of the results file, in one place: every fixed text, and for
// every number its label, its width and decimals, and which value it shows.
// The writers in run/ and the results reader of cellbalance-plot both follow
// these tables; to find the writer of a field, look up its value here and
// the writer's switch over it.
//
// A number w:d is written in fixed point with d decimals, right-aligned in w
// characters; a longer text is written whole and pushes the rest of its line
// right.
//
// The titles and labels are the format's own text; where they name a field,
// an ion or a pathway, the checks below hold them to the table of names.

#include <array>
#include <string_view>

#include "model/names.hpp"

namespace cb::layout {

struct NumberField {
  std::string_view label;
  int width;
  int decimals;  // -1: an integer
};

inline constexpr std::string_view kBadInitialData = "BAD INITIAL DATA";

// ------------------------------------------------------ failed search

inline constexpr std::string_view kSearchFailed = "diapazon not found";
// Then on the next line: the asterisks, "unach=", the step's lower end,
// " ukon=", its upper end.
inline constexpr std::string_view kSearchBracketStart = "***************";
inline constexpr std::string_view kSearchLowerLabel = "unach=";
inline constexpr std::string_view kSearchUpperLabel = " ukon=";
inline constexpr NumberField kSearchEnd = {"unach/ukon", 8, 3};

// --------------------------------------------------- trajectory table

// The header line (113 characters, spaces included), then one empty line.
inline constexpr std::string_view kTableHeader =
    "     t  U        na    k      l     cl (V/A)*1000  mun    muk   mul     mucl     prna  "
    "    prk      prl     prcl ";

enum class RowValue {
  kT,
  kMillivolts,  // U * 26.7
  kNa,
  kK,
  kLi,
  kCl,
  kVolume,  // VA * 1000
  kMuNa,    // the electrochemical potential differences in mV
  kMuK,
  kMuLi,
  kMuCl,
  kPrna,
  kPrk,
  kPrl,
  kPrcl,
};

struct RowField {
  NumberField format;
  RowValue value;
};

// The four mu fields are written as the single character "0", with no
// padding, when the ion is absent from the medium.
inline constexpr std::string_view kAbsentIon = "0";

inline constexpr std::array<RowField, 15> kRowFields = {{
    {{"t", 6, 0}, RowValue::kT},
    {{"U", 6, 1}, RowValue::kMillivolts},
    {{"na", 7, 1}, RowValue::kNa},
    {{"k", 7, 1}, RowValue::kK},
    {{"l", 7, 3}, RowValue::kLi},
    {{"cl", 7, 1}, RowValue::kCl},
    {{"(V/A)*1000", 7, 2}, RowValue::kVolume},
    {{"mun", 7, 1}, RowValue::kMuNa},
    {{"muk", 7, 1}, RowValue::kMuK},
    {{"mul", 7, 1}, RowValue::kMuLi},
    {{"mucl", 7, 1}, RowValue::kMuCl},
    {{"prna", 10, 5}, RowValue::kPrna},
    {{"prk", 10, 5}, RowValue::kPrk},
    {{"prl", 10, 5}, RowValue::kPrl},
    {{"prcl", 10, 5}, RowValue::kPrcl},
}};
// The ions' columns bear their names: concentrations, potential
// differences and rates, each in the order of the ions.
static_assert([] {
  for (std::size_t ion = 0; ion < kIonNames.size(); ++ion) {
    if (kRowFields[2 + ion].format.label != kIonNames[ion].name ||
        kRowFields[7 + ion].format.label != kIonNames[ion].mu ||
        kRowFields[11 + ion].format.label != kIonNames[ion].rate)
      return false;
  }
  return true;
}());

// ----------------------------------------------------- parameter echo

// Two label lines, each followed by a line of values that starts with
// kEchoValueStart. The labels stand only roughly over the values.
inline constexpr std::string_view kEchoLabels1 =
    "*           na0       k0  cl0       l0    B0   kv  alpha   beta  gamma     z    A/V    hp";
inline constexpr std::string_view kEchoLabels2 =
    "*           pna      pk       pl      pcl        inc        ikc     ilc        inkcc     "
    "ilkcc          kln    knn    ";
inline constexpr std::string_view kEchoValueStart = "*          ";

// The echoed values are the data file's values named by the label, except z
// and A/V, which are the cell's at the end of the run.
inline constexpr std::array<NumberField, 12> kEchoLine1 = {{
    {"na0", 7, 2},
    {"k0", 7, 2},
    {"cl0", 7, 2},
    {"l0", 7, 2},
    {"B0", 6, 1},
    {"kv", 5, 2},
    {"alpha", 7, 3},
    {"beta", 7, 3},
    {"gamma", 5, 2},
    {"z", 8, 2},
    {"A/V", 6, 2},
    {"hp", 5, -1},
}};
inline constexpr std::array<NumberField, 11> kEchoLine2 = {{
    {"pna", 8, 5},
    {"pk", 7, 4},
    {"pl", 8, 5},
    {"pcl", 8, 5},
    {"inc", 11, 7},
    {"ikc", 11, 7},
    {"ilc", 11, 7},
    {"inkcc", 11, 8},
    {"ilkcc", 11, 8},
    {"kln", 10, 7},
    {"knn", 10, 7},
}};

// What each echoed number shows: the field its label names (hp the only
// integer), or the cell's z or A/V.
inline constexpr int kEchoZ = -1;
inline constexpr int kEchoAV = -2;
template <std::size_t N>
constexpr std::array<int, N> echo_fields(const std::array<NumberField, N>& line) {
  std::array<int, N> fields{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view label = line[i].label;
    fields[i] = label == "z"     ? kEchoZ
                : label == "A/V" ? kEchoAV
                                 : field_named(label).value_or(kFieldCount);
  }
  return fields;
}
// Every label names one of them, and only hp is written as an integer.
template <std::size_t N>
constexpr bool echo_labels_known(const std::array<NumberField, N>& line) {
  const std::array<int, N> fields = echo_fields(line);
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i] == kFieldCount) return false;
    if ((fields[i] == kHpField) != (line[i].decimals < 0)) return false;
  }
  return true;
}
static_assert(echo_labels_known(kEchoLine1) && echo_labels_known(kEchoLine2));

// ---------------------------------------------------- pathway tables

// Three tables (net flux, influx, efflux), each a title line and the rows of
// the ions: the row label and one entry per pathway of the results file, in
// the order of the table of names.
inline constexpr std::array<std::string_view, 3> kFluxTitles = {
    "*        Net_flux  PUMPN  PUMPL  Channel     NC      LC      LN      NN      KC     NKCC    "
    "LKCC    ",
    "*        Influx    PUMPN   PUMPL IChannel  INC     ILC     ILN      INN      IKC    INKCC  "
    "ILKCC",
    "*        Efflux    PUMPN  PUMPL  EChannel  ENC     ELC     ELN     ENN       EKC    ENKCC  "
    "ELKCC    ",
};
inline constexpr std::array<std::string_view, 4> kFluxRowLabels = {
    "*            Na ", "*            K  ", "*            Li ", "*            Cl "};
inline constexpr NumberField kFluxEntry = {"entry", 8, 4};

// The words of a title after "*" and the table's name are its pathways'
// titles in the table of names; a row label is "*", then the ion's symbol.
constexpr bool title_names_pathways(std::string_view title, FluxDirection direction) {
  std::size_t pos = 0;
  auto next_word = [&]() {
    while (pos < title.size() && title[pos] == ' ')
      ++pos;
    const std::size_t start = pos;
    while (pos < title.size() && title[pos] != ' ')
      ++pos;
    return title.substr(start, pos - start);
  };
  if (next_word() != "*" || next_word().empty()) return false;
  for (Pathway pathway : kResultsFilePathwayOrder) {
    const PathwayName& names = names_of(pathway);
    const std::string_view expected = direction == FluxDirection::kNet  ? names.name
                                      : direction == FluxDirection::kIn ? names.influx
                                                                        : names.efflux;
    if (next_word() != expected) return false;
  }
  return next_word().empty();
}
static_assert(title_names_pathways(kFluxTitles[0], FluxDirection::kNet) &&
              title_names_pathways(kFluxTitles[1], FluxDirection::kIn) &&
              title_names_pathways(kFluxTitles[2], FluxDirection::kOut));
static_assert([] {
  for (std::size_t ion = 0; ion < kFluxRowLabels.size(); ++ion) {
    std::string_view label = kFluxRowLabels[ion];
    label.remove_prefix(label.find_first_not_of("* "));
    if (label.substr(0, label.find(' ')) != kIonNames[ion].symbol) return false;
  }
  return kFluxRowLabels.size() == kIonNames.size();
}());

// The OSOR line: its label and the ratio, or kOsorUndefined in its place.
inline constexpr std::string_view kOsorLabel = "*            OSOR ";
inline constexpr NumberField kOsor = {"OSOR", 8, 2};
inline constexpr std::string_view kOsorUndefined = "     n/a";

// ---------------------------------------------------------- low sodium

inline constexpr std::string_view kLowSodiumStart = "LOW SODIUM  ";
inline constexpr std::string_view kLowSodiumTimeLabel = "t=";
inline constexpr NumberField kLowSodiumTime = {"t", 9, 4};
inline constexpr std::string_view kLowSodiumNaLabel = "  na=";
inline constexpr NumberField kLowSodiumNa = {"na", 9, 4};

}  // namespace cb::layout
