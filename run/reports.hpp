#pragma once
// The sections of the results file: the trajectory table, the parameter echo
// with the low-sodium line, the pathway flux tables and the failed-search
// lines. Their layout is the table in run/results_layout.hpp.

#include "model/cell.hpp"
#include "model/flux_law.hpp"
#include "model/potential.hpp"
#include "model/stepper.hpp"
#include "run/results_file.hpp"
#include "run/results_layout.hpp"

namespace cb {

// A real written in its field, then a check of the file.
void write_real(ResultsFile& out, Real x, layout::NumberField field);
// Text written as it is, then a check of the file.
void write_text(ResultsFile& out, std::string_view text);
void write_line_end(ResultsFile& out);

// One recorded row of the trajectory: the values its electrochemical
// potential differences are formed from.
struct RowRecord {
  Real t, U, na, k, cl, VA, l, z;
};
RowRecord record_row(const CellState& s);

void write_table_header(ResultsFile& out);
// Fields t to (V/A)*1000 and the rates come from `s`, the four potential
// differences from `row` and the medium.
void write_table_row(ResultsFile& out, const ModelParams& p, const CellState& s,
                     const RowRecord& row);

void write_search_failure(ResultsFile& out, const PotentialRangeNotFound& failure);

void write_summary(ResultsFile& out, const ModelParams& p, const CellState& s);
void write_low_sodium_line(ResultsFile& out, const LowSodiumRecord& low);

// Writes the net, influx and efflux tables and the OSOR line for the state's
// concentrations and its last potential; returns the OSOR it wrote.
OsorRatio<Real> write_flux_tables(ResultsFile& out, const ModelParams& p, const CellState& s);

}  // namespace cb
