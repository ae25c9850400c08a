#pragma once
// The fit's tasks on threads, and their progress.

#include <atomic>
#include <functional>
#include <mutex>

#include "model/stop_token.hpp"

namespace cb::fit {

// Runs f(0) .. f(count - 1) on up to `jobs` threads (0: every core), none
// once the token is stopped; each result is the task's own, so the order
// they run in changes nothing. The first exception is raised once every
// thread has stopped.
void parallel_for(int count, unsigned jobs, StopToken stop, const std::function<void(int)>& f);

// The progress of one phase's tasks, reported one at a time from the
// working threads: the tasks done and the tasks there are.
class PhaseProgress {
 public:
  using Report = std::function<void(const char* what, int done, int total)>;
  PhaseProgress(const Report& report, const char* what, int total)
      : report_(report), what_(what), total_(total) {}
  void task_done() {
    const int now = ++done_;
    if (!report_) return;
    const std::lock_guard<std::mutex> guard(lock_);
    report_(what_, now, total_);
  }

 private:
  const Report& report_;
  const char* what_;
  int total_;
  std::atomic<int> done_{0};
  std::mutex lock_;
};

}  // namespace cb::fit
