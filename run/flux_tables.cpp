#include "model/flux_law.hpp"
#include "run/reports.hpp"

namespace cb {

OsorRatio<Real> write_flux_tables(ResultsFile& out, const ModelParams& p, const CellState& s) {
  SiteScope site(Site::kFluxTables);
  // The terms shared by the tables are formed before the first line; every
  // other entry is formed just before it is written, so that a fault leaves
  // the entries before it in the file.
  const TableTerms<Real> terms = table_terms(p, s, s.U);
  for (int direction = 0; direction < kDirections; ++direction) {
    write_text(out, layout::kFluxTitles[direction]);
    write_line_end(out);
    for (int ion = 0; ion < kIons; ++ion) {
      write_text(out, layout::kFluxRowLabels[ion]);
      for (Pathway pathway : kResultsFilePathwayOrder) {
        write_real(out,
                   pathway_flux(p, s, s.U, terms, static_cast<FluxDirection>(direction),
                                static_cast<Ion>(ion), pathway),
                   layout::kFluxEntry);
      }
      write_line_end(out);
    }
  }

  // The label stands before the value is formed, so a fault in forming it
  // leaves the label in the file.
  write_text(out, layout::kOsorLabel);
  const OsorRatio<Real> osor = osor_ratio(p, s, s.U, terms.D);
  if (osor.defined) {
    write_real(out, osor.value, layout::kOsor);
  } else {
    write_text(out, layout::kOsorUndefined);
  }
  write_line_end(out);
  return osor;
}

}  // namespace cb
