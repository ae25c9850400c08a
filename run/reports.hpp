#pragma once
// The sections of the results file: the trajectory table, the parameter echo
// with the low-sodium line, and the pathway flux tables.

#include "model/cell.hpp"
#include "run/results_file.hpp"

namespace cb {

// A real written w:d, then a check of the file.
void write_real(ResultsFile& out, Real x, int width, int decimals);
// Text written as it is, then a check of the file.
void write_text(ResultsFile& out, std::string_view text);
void write_line_end(ResultsFile& out);

void write_table_header(ResultsFile& out);
void write_table_row(ResultsFile& out, const ModelParams& p, const CellState& s,
                     const RowRecord& row);

void write_summary(ResultsFile& out, const ModelParams& p, const CellState& s);
void write_low_sodium_line(ResultsFile& out, bool low_na_seen, Real t_low, Real na_low);

// The K influx of the pump over the other K influx, or nothing when the
// denominator is zero.
struct OsorValue {
  bool defined;
  Real value;
};

// Writes the net, influx and efflux tables and the OSOR line; returns the
// OSOR it wrote.
OsorValue write_flux_tables(ResultsFile& out, const ModelParams& p, const CellState& s);

}  // namespace cb
