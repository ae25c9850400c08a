/*
 * Builds the header and the rows of the course's CSV. The text of a row is formatted from the same
 * numbers that callers in memory receive, so both show equal values. The header and the numbers
 * each walk ion, pathway and direction in the same nested order; a change to one loop needs the
 * same change in the other, or the columns no longer match their names.
 */
#include "experiment/csv.hpp"

#include "model/flux_law.hpp"
#include "model/names.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::experiment {

std::string course_header(bool pathways) {
  std::string header;
  for (std::string_view column : kCourseColumns) {
    if (!header.empty()) header += ',';
    header += column;
  }
  if (!pathways) return header;
  for (int ion = 0; ion < kIons; ++ion)
    for (int w = 0; w < kPathways; ++w)
      for (FluxDirection d : kCourseDirections)
        header += ',' + pathway_column(static_cast<Ion>(ion), static_cast<Pathway>(w), d);
  return header;
}

void course_numbers(const CourseRow& row, bool pathways, std::vector<double>& out) {
  const BasicCellState<double>& s = row.state;
  // The pointer is followed unchecked, so the row must come with its params set and still valid,
  // as it is inside the observer.
  const BasicModelParams<double>& p = *row.params;
  // U is taken as the row carries it and not solved again here.
  const NetFluxes<double> j = net_fluxes(p, s, s.U);
  // In the order of kCourseColumns after t and stage.
  for (double x : {s.U * kMillivoltsPerUnit.value(), s.na, s.k, s.l, s.cl, s.VA, s.z, s.AV, j.jna,
                   j.jk, j.jl, j.jcl})
    out.push_back(unsigned_zero(x));
  if (!pathways) return;
  const FluxTables<double> t = flux_tables(p, s, s.U);
  for (int ion = 0; ion < kIons; ++ion)
    for (int w = 0; w < kPathways; ++w)
      for (FluxDirection d : kCourseDirections)
        out.push_back(unsigned_zero(t(d, static_cast<Ion>(ion), static_cast<Pathway>(w))));
}

std::string course_row(const Protocol& protocol, const CourseRow& row, bool pathways) {
  std::vector<double> numbers;
  course_numbers(row, pathways, numbers);
  std::string line =
      shortest_text(unsigned_zero(row.t)) + "," + csv_field(protocol.stages[row.stage].name);
  for (double x : numbers) {
    line += ',';
    line += shortest_text(x);
  }
  return line;
}

}  // namespace cb::experiment
