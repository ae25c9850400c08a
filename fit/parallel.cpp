#include "fit/parallel.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace cb::fit {

void parallel_for(int count, unsigned jobs, StopToken stop, const std::function<void(int)>& f) {
  unsigned threads = jobs > 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max(count, 1)));
  std::atomic<int> next{0};
  // An exception must not end a thread: the first is raised once all have
  // stopped.
  std::mutex lock;
  std::exception_ptr first;
  auto work = [&] {
    for (int i = next++; i < count; i = next++) {
      if (stop.requested()) continue;
      try {
        f(i);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(lock);
        if (!first) first = std::current_exception();
        next = count;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads that started share the work
    }
  }
  work();
  for (std::thread& thread : pool)
    thread.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace cb::fit
