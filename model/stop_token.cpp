/*
 * Lets SIGINT and SIGTERM request a stop of one registered StopSource, through an atomic pointer
 * the handler can read without locks.
 */
#include "model/stop_token.hpp"

#include <csignal>

namespace cb {

namespace {
std::atomic<StopSource*> signalled{nullptr};
static_assert(std::atomic<StopSource*>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
  if (StopSource* source = signalled.load(std::memory_order_relaxed)) source->request();
}
}  // namespace

void stop_on_signals(StopSource& source) {
  // Stored before the handlers are installed, so that the first signal already finds its source.
  signalled.store(&source, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace cb
