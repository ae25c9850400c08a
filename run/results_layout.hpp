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

#include <array>
#include <string_view>

#include "model/flux_law.hpp"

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

// ----------------------------------------------------- parameter echo

// Two label lines, each followed by a line of values that starts with
// kEchoValueStart. The labels stand only roughly over the values.
inline constexpr std::string_view kEchoLabels1 =
    "*           na0       k0  cl0       l0    B0   kv  alpha   beta  gamma     z    A/V    hp";
inline constexpr std::string_view kEchoLabels2 =
    "*           pna      pk       pl      pcl        inc        ikc     ilc        inkcc     "
    "ilkcc          kln    knn    ";
inline constexpr std::string_view kEchoValueStart = "*          ";

// The echoed values are the parameters of the data file named by the label,
// except z and A/V, which are the cell's at the end of the run.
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

// ---------------------------------------------------- pathway tables

// Three tables (net flux, influx, efflux), each a title line and the rows Na,
// K, Li, Cl: the row label and one entry per pathway, in the order of the
// model's pathways (PUMPN, PUMPL, Channel, NC, LC, LN, NN, KC, NKCC, LKCC).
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
inline constexpr std::array<std::string_view, 10> kPathwayNames = cb::kPathwayLabels;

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
