/*
 * Keeps track of running computations so that newer ones can stop older ones. `Calls` holds the
 * latest stop of each key, entered and removed by a `Scope` on the caller's stack. `Jobs` gives
 * each piece of work its own thread and keeps the reply until it is replaced or evicted. Stopping
 * is cooperative: a request sets the job's or call's `Stop`, and the work ends when it notices. A
 * job's thread takes `mutex_` to store its result, so an unfinished job must never be joined with
 * that lock held.
 */
#include "studio/calls.hpp"

#include <algorithm>
#include <vector>

#include "studio/gate.hpp"

namespace cb::studio {

Reply stopped_reply() {
  Reply reply = error_reply(409, "stopped: a newer request of the same panel replaced it");
  reply.body["stopped"] = true;
  return reply;
}

Calls::Scope::Scope(Calls& calls, std::string key)
    : calls_(calls), key_(std::move(key)), stop_(std::make_shared<Stop>()) {
  std::lock_guard lock(calls_.mutex_);
  auto& latest = calls_.latest_[key_];
  // Null when the key is new, since `operator[]` has just made the entry.
  if (latest) latest->request();
  latest = stop_;
}

Calls::Scope::~Scope() {
  std::lock_guard lock(calls_.mutex_);
  const auto it = calls_.latest_.find(key_);
  // A newer call may have taken the entry over. If B replaced A, A's destructor finds B's stop and
  // must leave it, or B could no longer be stopped.
  if (it != calls_.latest_.end() && it->second == stop_) calls_.latest_.erase(it);
}

void Calls::stop_all() {
  std::lock_guard lock(mutex_);
  for (auto& [key, stop] : latest_)
    stop->request();
}

std::size_t Calls::running() const {
  std::lock_guard lock(mutex_);
  return latest_.size();
}

void Progress::set(const std::string& what, std::int64_t done, std::int64_t total) {
  std::lock_guard lock(mutex_);
  what_ = what;
  done_ = done;
  total_ = total;
}

nlohmann::json Progress::json() const {
  std::lock_guard lock(mutex_);
  return {{"what", what_}, {"done", done_}, {"total", total_}};
}

// The jobs are moved out under the lock and joined without it, because their threads still need
// the mutex, which outlives this body.
Jobs::~Jobs() {
  stop_all();
  std::map<std::string, std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
  }
  for (auto& [id, job] : jobs)
    if (job->thread.joinable()) job->thread.join();
}

std::optional<std::string> Jobs::start(const std::string& key, Work work) {
  std::shared_ptr<Job> replaced;
  auto job = std::make_shared<Job>();
  std::string id;
  {
    std::lock_guard lock(mutex_);
    // The panel's own job is not counted, as it is about to be replaced: with four running, one of
    // them this panel's, the count is 3 and the new job starts.
    std::size_t running = 0;
    for (const auto& [other, j] : jobs_)
      running += j->finished || j->key == key ? 0 : 1;
    if (running >= kMaxRunning) return std::nullopt;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->second->key != key) continue;
      replaced = it->second;
      replaced->stop.request();
      jobs_.erase(it);
      break;
    }
    job->key = key;
    job->serial = ++serial_;
    id = new_token().substr(0, 16);
    jobs_.emplace(id, job);
    evict_locked();
    // Started under the lock, so `job->thread` is assigned before the job can be marked finished
    // and joined by an eviction.
    job->thread = std::thread([this, job, work = std::move(work)] {
      Reply reply;
      try {
        // `bad_alloc` is itself a `std::exception`, so it has to be caught first.
        reply = work(job->stop, job->progress);
      } catch (const std::bad_alloc&) {
        reply = error_reply(500, "out of memory");
      } catch (const std::exception& e) {
        reply = error_reply(500, e.what());
      }
      std::lock_guard finish(mutex_);
      // The result is stored before the flag is set: `status` reads it without the lock once it
      // sees `finished`.
      job->result = std::make_shared<const Reply>(std::move(reply));
      job->finished = true;
      // Waiters for different jobs share this condition, so all are woken and each checks its own
      // job.
      finished_.notify_all();
    });
  }
  // Waits for the replaced work to end, while the new job already runs; destroying a joinable
  // thread would end the program.
  if (replaced && replaced->thread.joinable()) replaced->thread.join();
  return id;
}

// Needs `mutex_` held. Above 8 entries it drops the finished job with the lowest serial. Joining
// under the lock is fine here, since a finished thread has already released the mutex and only has
// to exit.
void Jobs::evict_locked() {
  while (jobs_.size() > kMaxKept + kMaxRunning) {
    auto oldest = jobs_.end();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
      if (it->second->finished &&
          (oldest == jobs_.end() || it->second->serial < oldest->second->serial))
        oldest = it;
    if (oldest == jobs_.end()) return;
    if (oldest->second->thread.joinable()) oldest->second->thread.join();
    jobs_.erase(oldest);
  }
}

std::optional<Reply> Jobs::status(const std::string& id, std::chrono::milliseconds wait) const {
  std::shared_ptr<Job> job;
  {
    std::unique_lock lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    job = it->second;
    // The wait releases the lock, and the local `job` pointer keeps the job alive if it is
    // replaced meanwhile. A zero wait just tests the flag.
    finished_.wait_for(lock, wait, [&] { return job->finished.load(); });
  }
  Reply reply;
  if (!job->finished) {
    reply.body = {{"state", "running"}, {"progress", job->progress.json()}};
    return reply;
  }
  reply.body = {{"state", "done"}, {"status", job->result->status}, {"result", job->result->body}};
  return reply;
}

bool Jobs::stop(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  // The job stays listed, and counts as running, until its work returns.
  it->second->stop.request();
  return true;
}

void Jobs::stop_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, job] : jobs_)
    job->stop.request();
}

std::shared_ptr<const Reply> Jobs::result(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end() || !it->second->finished) return nullptr;
  return it->second->result;
}

std::size_t Jobs::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, job] : jobs_)
    n += job->finished ? 0 : 1;
  return n;
}

}  // namespace cb::studio
