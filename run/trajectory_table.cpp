/*
 * Writes the trajectory table and the notice of a failed potential search to a ResultsFile.
 * Numbers pass through write_real and fixed texts through write_text, and both check the file
 * after each write, so a failure shows at the item that caused it. A row combines the current
 * CellState with a RowRecord that record_row copied from a state.
 */
#include "model/cell.hpp"
#include "run/number_text.hpp"
#include "run/reports.hpp"

namespace cb {

// Formatting is skipped when the output is discarded, but the check still runs.
void write_real(ResultsFile& out, Real x, layout::NumberField field) {
  if (!out.discarding()) out.write(format_fixed(x.value(), field.width, field.decimals));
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

RowRecord record_row(const CellState& s) {
  // Filled by position, so the order must match RowRecord's members; cl comes before VA and l.
  return RowRecord{s.t, s.U, s.na, s.k, s.cl, s.VA, s.l, s.z};
}

void write_table_header(ResultsFile& out) {
  write_text(out, layout::kTableHeader);
  write_line_end(out);
  // The second line end leaves an empty line under the header.
  write_line_end(out);
}

namespace {

// The electrochemical potential difference of one ion in mV, or "0" when the
// ion is absent from the medium. For the anion the potential enters negated.
void write_mu(ResultsFile& out, layout::NumberField field, Real outside, Real inside, Real U,
              bool anion) {
  // A zero outside concentration has no finite logarithm, so a fixed text takes the number's
  // place.
  if (outside == 0.0) {
    write_text(out, layout::kAbsentIon);
    return;
  }
  // The result is zero at equilibrium. With 120 outside and 20 inside, ln 6 is 1.79, so an anion
  // balances at U = -1.79 and a cation at U = +1.79.
  const Real gradient = ln(outside / inside);
  const Real potential = anion ? -U : U;
  write_real(out, (potential - gradient) * kMillivoltsPerUnit, field);
}

}  // namespace

// The batch table prints, side by side, the state after the interval's last
// step (t, concentrations, volume) and the potential, z and rates formed at
// the start of that step.
void write_table_row(ResultsFile& out, const ModelParams& p, const CellState& s,
                     const RowRecord& row) {
  SiteScope site(Site::kTrajectoryRow);
  // The layout table sets the order and format of the columns; the switch only picks the value.
  for (const layout::RowField& field : layout::kRowFields) {
    const layout::NumberField f = field.format;
    switch (field.value) {
      case layout::RowValue::kT:
        write_real(out, s.t, f);
        break;
      case layout::RowValue::kMillivolts:
        write_real(out, s.U * kMillivoltsPerUnit, f);
        break;
      case layout::RowValue::kNa:
        write_real(out, s.na, f);
        break;
      case layout::RowValue::kK:
        write_real(out, s.k, f);
        break;
      case layout::RowValue::kLi:
        write_real(out, s.l, f);
        break;
      case layout::RowValue::kCl:
        write_real(out, s.cl, f);
        break;
      case layout::RowValue::kVolume:
        write_real(out, s.VA * 1000.0, f);
        break;
      case layout::RowValue::kMuNa:
        // The mu columns take concentration and potential from the same record. In `s` the two
        // belong to different ends of the step, so mixing them would give a difference that held
        // at no moment.
        write_mu(out, f, p.na0, row.na, row.U, false);
        break;
      case layout::RowValue::kMuK:
        write_mu(out, f, p.k0, row.k, row.U, false);
        break;
      case layout::RowValue::kMuLi:
        write_mu(out, f, p.l0, row.l, row.U, false);
        break;
      case layout::RowValue::kMuCl:
        write_mu(out, f, p.cl0, row.cl, row.U, true);
        break;
      case layout::RowValue::kPrna:
        write_real(out, s.prna, f);
        break;
      case layout::RowValue::kPrk:
        write_real(out, s.prk, f);
        break;
      case layout::RowValue::kPrl:
        write_real(out, s.prl, f);
        break;
      case layout::RowValue::kPrcl:
        write_real(out, s.prcl, f);
        break;
    }
  }
  write_line_end(out);
}

void write_search_failure(ResultsFile& out, const PotentialRangeNotFound& failure) {
  write_text(out, layout::kSearchFailed);
  write_line_end(out);
  write_text(out, layout::kSearchBracketStart);
  write_text(out, layout::kSearchLowerLabel);
  write_real(out, failure.lower, layout::kSearchEnd);
  write_text(out, layout::kSearchUpperLabel);
  write_real(out, failure.upper, layout::kSearchEnd);
  write_line_end(out);
}

}  // namespace cb
