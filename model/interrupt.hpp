#pragma once
// A keyboard interrupt or termination request. The stepper polls it before
// every step and the files poll it when a blocked call is interrupted, so
// that long work stops at the next step; the batch run then closes both
// files and ends with status 255.

namespace cb {

struct RunInterrupted {};

void install_interrupt_handlers();
void request_interrupt();
// Forgets an interrupt, for callers that run again in the same process.
void clear_interrupt();
bool interrupt_requested();
// Throws RunInterrupted once an interrupt has been requested.
void poll_interrupt();

}  // namespace cb
