/*
 * Advances the cell by Euler steps and writes a table row after every hp of them. Each step solves
 * the potential, then computes the rates, then moves the concentrations with them.
 */
#include "run/stepping.hpp"

#include "model/potential.hpp"
#include "model/rates.hpp"
#include "run/interrupt.hpp"
#include "run/reports.hpp"

namespace cb {

RowRecord record_row(const CellState& s) {
  return RowRecord{s.t, s.U, s.na, s.k, s.cl, s.VA, s.l, s.z};
}

void advance_one_step(const ModelParams& p, CellState& s, LowSodiumRecord& low) {
  find_potential(p, s);
  compute_rates(p, s);
  SiteScope site(Site::kStepping);
  s.na = dt * s.prna + s.na;
  if (s.na <= kLowSodiumThreshold && !low.low_na_seen) {
    low.low_na_seen = true;
    // t has not advanced yet, so this is the step's start time, while na is already its end value.
    low.t_low = s.t;
    low.na_low = s.na;
  }
  s.k = s.prk * dt + s.k;
  s.l = dt * s.prl + s.l;
  s.cl = dt * s.prcl + s.cl;
  s.AV = p.k0 + p.na0 + p.cl0 + p.l0 + p.B0 - s.k - s.na - s.cl - s.l;
  s.VA = A / s.AV;
  s.t = s.t + dt;
}

void run_simulation(const ModelParams& p, CellState& s, RowTable& rows, int& row_index,
                    LowSodiumRecord& low, ResultsFile& out) {
  for (;;) {
    for (int step = 1; step <= p.hp; ++step) {
      poll_interrupt();
      advance_one_step(p, s, low);
    }
    rows[row_index] = record_row(s);
    {
      SiteScope site(Site::kStepping);
      // Li is subtracted before Cl here, unlike in the step; the order can change the
      // floating-point rounding.
      s.AV = p.k0 + p.na0 + p.cl0 + p.l0 + p.B0 - s.k - s.na - s.l - s.cl;
    }
    write_table_row(out, p, s, rows[row_index]);
    ++row_index;
    SiteScope site(Site::kStepping);
    const Real motion = (abs(s.prna) + abs(s.prk)) + abs(s.prcl);
    // Tested after writing, so the steady row is in the table; starting at 1, row_index reaches 11
    // after ten rows.
    if (motion < kSteadyStateThreshold || row_index == kRowCount) return;
  }
}

}  // namespace cb
