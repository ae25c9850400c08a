#pragma once
// A keyboard interrupt or termination request, noticed at the next step or
// file check, ends the run with status 255 after closing both files.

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
