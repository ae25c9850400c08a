// cellbalance: reads datap1.txt in the current directory, simulates the ion
// and water balance of the cell it describes, and writes resp1.txt.

#include <cstdio>

#include "model/interrupt.hpp"
#include "run/run.hpp"

int main() {
  cb::install_interrupt_handlers();
  const cb::RunOutcome outcome = cb::run_cell(cb::kDataFileName, cb::kResultsFileName);
  if (outcome.end.kind == cb::RunEndKind::kFatalError) {
    const std::string report = cb::fault_report(outcome.end.fault);
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
  }
  return outcome.end.status;
}
