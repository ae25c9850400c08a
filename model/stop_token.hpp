#pragma once
// Cancellation of one call. The caller owns a StopSource and hands its token
// to a long call (a run, a course, a steady state, a sweep, a fit) through
// the call's options; the call polls the token before every step and when a
// blocked read or write is woken, and ends as interrupted. A stop can be
// requested from any thread and from a signal handler.
//
// A source may have a parent: a stop of the parent stops it too. So a sweep
// stops its own workers on a failure without touching its caller, while a
// stop of the caller (Ctrl-C) still reaches every worker.

#include <atomic>

namespace cb {

struct RunInterrupted {};

class StopSource;

// A view of a source; the default token never stops. Copy it freely, while
// its source lives.
class StopToken {
 public:
  StopToken() = default;
  bool requested() const noexcept;
  // Throws RunInterrupted once a stop was requested.
  void poll() const {
    if (requested()) throw RunInterrupted{};
  }

 private:
  friend class StopSource;
  explicit StopToken(const StopSource* source) : source_(source) {}
  const StopSource* source_ = nullptr;
};

class StopSource {
 public:
  StopSource() = default;
  explicit StopSource(StopToken parent) : parent_(parent) {}
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  // Async-signal-safe.
  void request() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept {
    return flag_.load(std::memory_order_relaxed) || parent_.requested();
  }
  StopToken token() const noexcept { return StopToken(this); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool> flag_{false};
  StopToken parent_;
};

inline bool StopToken::requested() const noexcept {
  return source_ != nullptr && source_->requested();
}

// Makes SIGINT and SIGTERM request a stop of `source`: a program's, living
// until the program ends.
void stop_on_signals(StopSource& source);

}  // namespace cb
