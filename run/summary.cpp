#include "run/number_text.hpp"
#include "run/reports.hpp"

namespace cb {

void write_summary(ResultsFile& out, const ModelParams& p, const CellState& s) {
  write_text(
      out,
      "*           na0       k0  cl0       l0    B0   kv  alpha   beta  gamma     z    A/V    hp");
  write_line_end(out);
  write_text(out, "*          ");
  write_real(out, p.na0, 7, 2);
  write_real(out, p.k0, 7, 2);
  write_real(out, p.cl0, 7, 2);
  write_real(out, p.l0, 7, 2);
  write_real(out, p.B0, 6, 1);
  write_real(out, p.kv, 5, 2);
  write_real(out, p.alpha, 7, 3);
  write_real(out, p.beta, 7, 3);
  write_real(out, p.gamma, 5, 2);
  write_real(out, s.z, 8, 2);
  write_real(out, s.AV, 6, 2);
  write_text(out, format_integer(p.hp, 5));
  write_line_end(out);

  write_text(
      out,
      "*           pna      pk       pl      pcl        inc        ikc     ilc        inkcc     "
      "ilkcc          kln    knn    ");
  write_line_end(out);
  write_text(out, "*          ");
  write_real(out, p.pna, 8, 5);
  write_real(out, p.pk, 7, 4);
  write_real(out, p.pl, 8, 5);
  write_real(out, p.pcl, 8, 5);
  write_real(out, p.inc, 11, 7);
  write_real(out, p.ikc, 11, 7);
  write_real(out, p.ilc, 11, 7);
  write_real(out, p.inkcc, 11, 8);
  write_real(out, p.ilkcc, 11, 8);
  write_real(out, p.kln, 10, 7);
  write_real(out, p.knn, 10, 7);
  write_line_end(out);
}

void write_low_sodium_line(ResultsFile& out, bool low_na_seen, Real t_low, Real na_low) {
  if (!low_na_seen) return;
  write_text(out, "LOW SODIUM  ");
  write_text(out, "t=");
  write_real(out, t_low, 9, 4);
  write_text(out, "  na=");
  write_real(out, na_low, 9, 4);
  write_line_end(out);
}

}  // namespace cb
