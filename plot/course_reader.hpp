#pragma once
// Reads a time-course CSV of cellbalance-experiment: one row per sample and,
// at each stage boundary, two rows at the same time (the old stage's last
// state, then the state after the change under the new stage's name).

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "model/names.hpp"
#include "plot/csv.hpp"

namespace cbplot {

using cb::kCourseColumns;

// The pathway columns ION.PATH.DIR follow, ion by ion, pathway by pathway,
// in, out and net: these name their parts.
inline constexpr std::array<std::string_view, cb::kIons> kCourseIons = [] {
  std::array<std::string_view, cb::kIons> names{};
  for (int ion = 0; ion < cb::kIons; ++ion)
    names[ion] = cb::kIonNames[ion].symbol;
  return names;
}();
inline constexpr std::array<std::string_view, cb::kPathways> kCoursePathways = [] {
  std::array<std::string_view, cb::kPathways> names{};
  for (int w = 0; w < cb::kPathways; ++w)
    names[w] = cb::kPathwayNames[w].name;
  return names;
}();
inline constexpr std::array<std::string_view, cb::kDirections> kCourseDirections = [] {
  std::array<std::string_view, cb::kDirections> names{};
  for (int d = 0; d < cb::kDirections; ++d)
    names[d] = cb::names_of(cb::kCourseDirections[d]).name;
  return names;
}();
inline constexpr std::size_t kPathwayColumns = cb::kPathwayColumns;

struct CourseRow {
  int line = 0;  // where the row starts in the file
  std::size_t stage = 0;
  double t = 0;
  double U_mV = 0;
  double na = 0, k = 0, l = 0, cl = 0;
  double VA = 0;  // V/A itself, not the batch table's (V/A)*1000
  double z = 0, AV = 0;
  std::array<double, 4> j{};     // net fluxes of Na, K, Li, Cl
  std::vector<double> pathways;  // empty without the pathway columns
  std::vector<double> extra;     // the columns after those, by Course::extra_columns
                                 // (inf or nan where written so)
};

// A stretch of rows under one name; a stage of no duration has one row.
struct CourseStage {
  std::string name;
  std::size_t first = 0, count = 0;  // its rows
};

struct Course {
  bool pathways = false;
  // Columns a later writer appends after the known ones, read as numbers.
  std::vector<std::string> extra_columns;
  std::vector<CourseRow> rows;
  std::vector<CourseStage> stages;
  // The file stops without the line end of its last line, as a run ended
  // early may leave it; that line, `cut_line`, is not read.
  bool cut = false;
  int cut_line = 0;
};

using CourseFormatError = TableFormatError;

// A time course starts with its header's first two names.
bool looks_like_course(std::string_view text);

// Throws CourseFormatError naming the first line that does not read.
Course read_course(std::string_view text);

// A pathway value of a row read with the pathway columns; `ion`, `pathway`
// and `direction` index the arrays above.
double pathway_value(const CourseRow& row, std::size_t ion, std::size_t pathway,
                     std::size_t direction);

}  // namespace cbplot
