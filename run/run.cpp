#include "run/run.hpp"

#include <cstdio>

#include "model/stop_token.hpp"
#include "run/data_file.hpp"
#include "run/reports.hpp"
#include "run/results_file.hpp"

namespace cb {

namespace {

void close_checked(DataFile& data, ResultsFile& out) {
  data.close();
  data.check();
  out.close();
  out.check();
}

// The printing intervals: hp steps each, then a row, until the steady-state
// test or row 10. The outcome's row count and last row follow the rows
// written in full, row 0 included, however the stepping ends.
void run_simulation(const ModelParams& p, CellState& s, const RunOptions& options,
                    RunOutcome& outcome, ResultsFile& out) {
  int& rows_printed = outcome.rows_printed;
  // After each interval: the row, then the stop rule. AV is refreshed before
  // the row from the concentrations after the interval, subtracting Li
  // before Cl as the rates do.
  auto end_interval = [&] {
    const RowRecord row = record_row(s);
    {
      SiteScope site(Site::kStepping);
      s.AV = impermeant_concentration(p, s, SubtractionOrder::kLiThenCl);
    }
    write_table_row(out, p, s, row);
    outcome.last_row = row;
    ++rows_printed;
    return !near_steady_state(s) && rows_printed != kRowCount;
  };
  EulerStepper stepper(p, s, outcome.low_sodium, options.search, true);
  if (options.observer) options.observer(stepper);
  if (p.hp < 1) {
    // No steps at all: row 1 repeats row 0, and the stop rule sees rates 0.
    end_interval();
    return;
  }
  step_until(stepper, options.stop, [&](EulerStepper& stepped) {
    const bool go_on = stepped.steps() % p.hp != 0 || end_interval();
    if (options.observer) options.observer(stepped);
    return go_on;
  });
}

// `given`: the values as read, where the run has them without a data file.
void run_steps(DataFile& data, ResultsFile& out, RunOutcome& outcome, const RunOptions& options,
               const ModelParams* given) {
  ModelParams& p = outcome.params;
  CellState& s = outcome.state;
  if (given != nullptr) {
    p = *given;
  } else {
    read_data_file(data, p);
  }
  if (options.hp_cap >= 0 && p.hp > options.hp_cap)
    p.hp = static_cast<std::int16_t>(options.hp_cap);
  init_cell_state(p, s);
  if (initial_state_is_bad(s)) {
    outcome.bad_initial_data = true;
    write_text(out, layout::kBadInitialData);
    write_line_end(out);
  }

  try {
    find_potential(p, s, options.search);
    write_table_header(out);
    s.t = 0.0;
    const RowRecord first = record_row(s);
    write_table_row(out, p, s, first);
    outcome.last_row = first;
    outcome.rows_printed = 1;
    run_simulation(p, s, options, outcome, out);
  } catch (const PotentialRangeNotFound& failure) {
    write_search_failure(out, failure);
    close_checked(data, out);
    outcome.end = RunEnd{RunEndKind::kSearchFailed, 0, {}};
    return;
  }

  write_summary(out, p, s);
  outcome.osor = write_flux_tables(out, p, s);
  write_low_sodium_line(out, outcome.low_sodium);
  close_checked(data, out);
  outcome.finished = true;
  outcome.end = RunEnd{RunEndKind::kNormal, 0, {}};
}

template <class Open>
RunOutcome run_with(DataFile& data, ResultsFile& out, const RunOptions& options, Open open,
                    const ModelParams* given = nullptr) {
  RunOutcome outcome;
  try {
    open();
    run_steps(data, out, outcome, options, given);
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
  DataFile data(options.stop);
  ResultsFile out(options.stop);
  return run_with(data, out, options, [&] {
    data.open(data_path);
    data.check();
    out.create(results_path);
    out.check();
  });
}

RunOutcome run_cell_in_memory(std::string_view data_text, std::string& results_text,
                              const RunOptions& options) {
  DataFile data(options.stop);
  ResultsFile out(options.stop);
  RunOutcome outcome = run_with(data, out, options, [&] {
    data.open_text(data_text);
    out.create_in_memory();
  });
  results_text = out.text();
  return outcome;
}

RunOutcome run_params_in_memory(const ModelParams& params, std::string& results_text,
                                const RunOptions& options) {
  DataFile data(options.stop);
  ResultsFile out(options.stop);
  RunOutcome outcome = run_with(
      data, out, options, [&] { out.create_in_memory(); }, &params);
  results_text = out.text();
  return outcome;
}

RunOutcome run_cell_unwritten(std::string_view data_text, const RunOptions& options) {
  DataFile data(options.stop);
  ResultsFile out(options.stop);
  return run_with(data, out, options, [&] {
    data.open_text(data_text);
    out.create_discarding();
  });
}

std::string fault_report(const RunFault& fault) {
  char line[64];
  std::snprintf(line, sizeof line, "Runtime error %03d at %04X:%04X.\r\n", fault.code,
                static_cast<unsigned>(fault.site), static_cast<unsigned>(fault.operation));
  return line;
}

}  // namespace cb
