#include "experiment/csv.hpp"

#include "model/flux_law.hpp"
#include "run/results_layout.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::experiment {

namespace {

constexpr const char* kIonNames[kIons] = {"Na", "K", "Li", "Cl"};
constexpr const char* kDirections[3] = {"net", "in", "out"};
constexpr int kDirectionOrder[3] = {1, 2, 0};  // in, out, net

double unsigned_zero(double x) {
  return x == 0.0 ? 0.0 : x;
}

}  // namespace

std::string course_header(bool pathways) {
  std::string header = "t,stage,U_mV,na,k,l,cl,VA,z,AV,jna,jk,jl,jcl";
  if (!pathways) return header;
  for (int ion = 0; ion < kIons; ++ion)
    for (int w = 0; w < kPathways; ++w)
      for (int d : kDirectionOrder) {
        header += ',';
        header += kIonNames[ion];
        header += '.';
        header += layout::kPathwayNames[w];
        header += '.';
        header += kDirections[d];
      }
  return header;
}

void course_numbers(const CourseRow& row, bool pathways, std::vector<double>& out) {
  const BasicCellState<double>& s = row.state;
  const BasicModelParams<double>& p = *row.params;
  const NetFluxes<double> j = net_fluxes(p, s, s.U);
  for (double x : {s.U * kMillivoltsPerUnit.value(), s.na, s.k, s.l, s.cl, s.VA, s.z, s.AV, j.jna,
                   j.jk, j.jl, j.jcl})
    out.push_back(unsigned_zero(x));
  if (!pathways) return;
  const FluxTables<double> t = flux_tables(p, s, s.U);
  for (int ion = 0; ion < kIons; ++ion)
    for (int w = 0; w < kPathways; ++w)
      for (int d : kDirectionOrder)
        out.push_back(unsigned_zero(t.entry[d][ion][w]));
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
