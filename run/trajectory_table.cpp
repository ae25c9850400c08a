#include "run/number_text.hpp"
#include "run/reports.hpp"

namespace cb {

void write_real(ResultsFile& out, Real x, int width, int decimals) {
  out.write(format_fixed(x.value(), width, decimals));
  out.check();
}

void write_text(ResultsFile& out, std::string_view text) {
  out.write(text);
  out.check();
}

void write_line_end(ResultsFile& out) {
  out.end_line();
  out.check();
}

void write_table_header(ResultsFile& out) {
  write_text(
      out,
      "     t  U        na    k      l     cl (V/A)*1000  mun    muk   mul     mucl     prna  "
      "    prk      prl     prcl ");
  write_line_end(out);
  write_line_end(out);
}

namespace {

// The electrochemical potential difference of one ion in mV, or "0" when the
// ion is absent from the medium. For the anion the potential enters negated.
void write_mu(ResultsFile& out, Real outside, Real inside, Real U, bool anion) {
  if (outside == 0.0) {
    write_text(out, "0");
    return;
  }
  const Real gradient = ln(outside / inside);
  const Real potential = anion ? -U : U;
  write_real(out, (potential - gradient) * kMillivoltsPerUnit, 7, 1);
}

}  // namespace

void write_table_row(ResultsFile& out, const ModelParams& p, const CellState& s,
                     const RowRecord& row) {
  SiteScope site(Site::kTrajectoryRow);
  write_real(out, s.t, 6, 0);
  write_real(out, s.U * kMillivoltsPerUnit, 6, 1);
  write_real(out, s.na, 7, 1);
  write_real(out, s.k, 7, 1);
  write_real(out, s.l, 7, 3);
  write_real(out, s.cl, 7, 1);
  write_real(out, s.VA * 1000.0, 7, 2);
  write_mu(out, p.na0, row.na, row.U, false);
  write_mu(out, p.k0, row.k, row.U, false);
  write_mu(out, p.l0, row.l, row.U, false);
  write_mu(out, p.cl0, row.cl, row.U, true);
  write_real(out, s.prna, 10, 5);
  write_real(out, s.prk, 10, 5);
  write_real(out, s.prl, 10, 5);
  write_real(out, s.prcl, 10, 5);
  write_line_end(out);
}

}  // namespace cb
