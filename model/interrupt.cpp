/*
 * Turns SIGINT, SIGTERM or a call to request_interrupt into one process-wide flag, which running
 * code polls and which stays set until clear_interrupt.
 */
#include "model/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace cb {

namespace {
std::atomic<bool> interrupted{false};
// A signal handler may use an atomic only if it is lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt_signal(int) {
  interrupted.store(true, std::memory_order_relaxed);
}
}  // namespace

void install_interrupt_handlers() {
  // The zeroed flags leave out SA_RESTART, so a blocked call can return with EINTR.
  struct sigaction action {};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void request_interrupt() {
  interrupted.store(true, std::memory_order_relaxed);
}

void clear_interrupt() {
  interrupted.store(false, std::memory_order_relaxed);
}

bool interrupt_requested() {
  return interrupted.load(std::memory_order_relaxed);
}

void poll_interrupt() {
  if (interrupted.load(std::memory_order_relaxed)) throw RunInterrupted{};
}

}  // namespace cb
