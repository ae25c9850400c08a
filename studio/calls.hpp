#pragma once
// The computations the studio runs for the page. Each request gets its own
// stop; a newer request from the same panel of the same page stops the one
// it makes stale, so that a dragged slider never queues work. Long work
// (fits, sweeps) runs as a job that reports its progress and can be stopped
// from the page.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "model/stop_token.hpp"
#include "studio/reply.hpp"

namespace cb::studio {

// The stop of one call: its token goes into the options of the library call
// it makes, which ends at its next step once the stop is requested.
using Stop = StopSource;

// The answer to a call that a newer one replaced, or that was stopped.
Reply stopped_reply();

// The latest call of each panel: `begin` stops the call it replaces.
class Calls {
 public:
  class Scope {
   public:
    Scope(Calls& calls, std::string key);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    const Stop& stop() const { return *stop_; }

   private:
    Calls& calls_;
    std::string key_;
    std::shared_ptr<Stop> stop_;
  };

  void stop_all();
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Stop>> latest_;
};

// Progress of a job, set from its threads.
class Progress {
 public:
  void set(const std::string& what, std::int64_t done, std::int64_t total);
  nlohmann::json json() const;

 private:
  mutable std::mutex mutex_;
  std::string what_;
  std::int64_t done_ = 0, total_ = 0;
};

class Jobs {
 public:
  using Work = std::function<Reply(const Stop& stop, Progress& progress)>;

  // At most this many jobs run at once, and at most this many finished ones
  // wait for the page to fetch them.
  static constexpr std::size_t kMaxRunning = 4;
  static constexpr std::size_t kMaxKept = 4;

  ~Jobs();

  // Starts `work` for panel `key`, stopping that panel's earlier job. Its id,
  // or nothing when kMaxRunning jobs run already.
  std::optional<std::string> start(const std::string& key, Work work);
  // {"state": "running", "progress": ...} or {"state": "done", "status",
  // "result"}; nothing for an unknown id. A finished job's result stays
  // until a newer job of its panel replaces it or kMaxKept are kept.
  // With `wait`, not before the job has finished (or `wait` has passed):
  // a caller that waits for the result asks once.
  std::optional<Reply> status(const std::string& id,
                              std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;
  // Stops a job; false for an unknown id.
  bool stop(const std::string& id);
  void stop_all();
  // The result of a finished job, for downloads made from it.
  std::shared_ptr<const Reply> result(const std::string& id) const;
  std::size_t running() const;

 private:
  struct Job {
    std::string key;
    Stop stop;
    Progress progress;
    std::atomic<bool> finished{false};
    std::shared_ptr<const Reply> result;
    std::thread thread;
    std::uint64_t serial = 0;
  };
  void evict_locked();

  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::uint64_t serial_ = 0;
};

}  // namespace cb::studio
