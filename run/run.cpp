#include "run/run.hpp"

#include <cstdio>

#include "model/potential.hpp"
#include "run/data_file.hpp"
#include "run/interrupt.hpp"
#include "run/results_file.hpp"

namespace cb {

void init_cell_state(const ModelParams& p, CellState& s) {
  SiteScope site(Site::kInitCellState);
  s.na = p.na_init;
  s.k = p.k_init;
  s.cl = p.cl_init;
  s.l = p.l_init;
  s.na = s.na * p.kv;
  s.k = s.k * p.kv;
  s.cl = s.cl * p.kv;
  s.l = s.l * p.kv;
  s.AV = p.k0 + p.na0 + p.cl0 + p.l0 + p.B0 - s.k - s.na - s.l - s.cl;
  s.VA = A / s.AV;
}

bool initial_state_is_bad(const CellState& s) {
  return s.na <= 0.0 || s.k <= 0.0 || s.cl <= 0.0 || s.l <= 0.0 || s.VA <= 0.0;
}

namespace {

void write_search_failure(ResultsFile& out, const PotentialRangeNotFound& failure) {
  write_text(out, "diapazon not found");
  write_line_end(out);
  write_text(out, "***************");
  write_text(out, "unach=");
  write_real(out, failure.unach, 8, 3);
  write_text(out, " ukon=");
  write_real(out, failure.ukon, 8, 3);
  write_line_end(out);
}

void close_checked(DataFile& data, ResultsFile& out) {
  data.close();
  data.check();
  out.close();
  out.check();
}

void run_steps(DataFile& data, ResultsFile& out, RunOutcome& outcome, const RunOptions& options) {
  ModelParams& p = outcome.params;
  CellState& s = outcome.state;
  read_data_file(data, p);
  if (options.hp_cap >= 0 && p.hp > options.hp_cap)
    p.hp = static_cast<std::int16_t>(options.hp_cap);
  init_cell_state(p, s);
  if (initial_state_is_bad(s)) {
    outcome.bad_initial_data = true;
    write_text(out, "BAD INITIAL DATA");
    write_line_end(out);
  }

  RowTable& rows = outcome.rows;
  try {
    find_potential(p, s);
    write_table_header(out);
    s.t = 0.0;
    rows[0] = record_row(s);
    write_table_row(out, p, s, rows[0]);
    // From here on the index of the next row is also the count of rows
    // written in full, whichever way the run ends.
    outcome.rows_printed = 1;
    run_simulation(p, s, rows, outcome.rows_printed, outcome.low_sodium, out);
  } catch (const PotentialRangeNotFound& failure) {
    write_search_failure(out, failure);
    close_checked(data, out);
    outcome.end = RunEnd{RunEndKind::kSearchFailed, 0, {}};
    return;
  }

  write_summary(out, p, s);
  outcome.osor = write_flux_tables(out, p, s);
  write_low_sodium_line(out, outcome.low_sodium.low_na_seen, outcome.low_sodium.t_low,
                        outcome.low_sodium.na_low);
  close_checked(data, out);
  outcome.finished = true;
  outcome.end = RunEnd{RunEndKind::kNormal, 0, {}};
}

}  // namespace

namespace {

template <class Open>
RunOutcome run_with(DataFile& data, ResultsFile& out, const RunOptions& options, Open open) {
  RunOutcome outcome;
  try {
    open();
    run_steps(data, out, outcome, options);
  } catch (const RunFault& fault) {
    data.close();
    out.close();
    outcome.end = RunEnd{RunEndKind::kFatalError, fault.code, fault};
  } catch (const RunInterrupted&) {
    data.close();
    out.close();
    outcome.end = RunEnd{RunEndKind::kInterrupted, 255, {}};
  }
  outcome.data_notes = data.notes();
  return outcome;
}

}  // namespace

RunOutcome run_cell(const char* data_path, const char* results_path, const RunOptions& options) {
  DataFile data;
  ResultsFile out;
  return run_with(data, out, options, [&] {
    data.open(data_path);
    data.check();
    out.create(results_path);
    out.check();
  });
}

RunOutcome run_cell_in_memory(std::string_view data_text, std::string& results_text,
                              const RunOptions& options) {
  DataFile data;
  ResultsFile out;
  RunOutcome outcome = run_with(data, out, options, [&] {
    data.open_text(data_text);
    out.create_in_memory();
  });
  results_text = out.text();
  return outcome;
}

std::string fault_report(const RunFault& fault) {
  char line[64];
  std::snprintf(line, sizeof line, "Runtime error %03d at %04X:%04X.\r\n", fault.code,
                static_cast<unsigned>(fault.site), static_cast<unsigned>(fault.operation));
  return line;
}

}  // namespace cb
