#include "sweep/runner.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/command_line.hpp"
#include "cli/files.hpp"
#include "model/interrupt.hpp"
#include "run/explain.hpp"
#include "run/file_faults.hpp"
#include "run/run.hpp"
#include "sweep/csv.hpp"
#include "sweep/files.hpp"
#include "sweep/progress.hpp"

namespace cb::sweep {

namespace fs = std::filesystem;

namespace {

// Fingerprints, descriptions and such stay far below this.
constexpr std::size_t kFingerprintLimit = std::size_t{1} << 30;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr std::size_t kRowsPerWake = 64;
constexpr std::size_t kClaimSize = 16;

bool write_whole_file(const fs::path& path, const std::string& text) {
  return !cli::replace_file(path.string(), text);
}

std::string case_digest(const std::string& path) {
  struct stat info {};
  // A FIFO or a device is not read ahead: that would wait on it, or take
  // its data away from the run.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "unread";
  BaseData ignored;
  return read_base_file(path, ignored).digest;
}

}  // namespace

unsigned default_jobs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

VariantSource grid_source(const BaseData& base, const Sweep& sweep, const std::string& base_digest,
                          const std::string& description_digest) {
  VariantSource source;
  source.count = sweep.size;
  for (const Axis& axis : sweep.axes)
    source.columns.push_back(field_name(axis.field));
  source.fingerprint.variants = sweep.size;
  source.fingerprint.base = base_digest;
  source.fingerprint.description = description_digest;
  for (const Axis& axis : sweep.axes)
    source.fingerprint.axes.push_back(axis_line(axis));
  const std::size_t width = std::to_string(sweep.size - 1).size();
  auto shared_base = std::make_shared<const BaseData>(base);
  auto shared_sweep = std::make_shared<const Sweep>(sweep);
  source.make = [shared_base, shared_sweep, width](std::uint64_t index, Variant& out) {
    const std::vector<double> values = variant_values(*shared_sweep, index);
    ModelParams params = shared_base->params;
    for (std::size_t i = 0; i < values.size(); ++i)
      set_field(params, shared_sweep->axes[i].field, values[i]);
    out.varied = varied_texts(*shared_sweep, values);
    out.name = std::to_string(index);
    if (out.name.size() < width) out.name.insert(0, width - out.name.size(), '0');
    out.data_text = data_file_text(*shared_base, params);
    out.data_path.clear();
  };
  return source;
}

bool cases_source(const std::string& dir, VariantSource& out, std::string& error) {
  out = VariantSource{};
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) {
    error = "cannot read the folder " + file_error(dir, errno);
    return false;
  }
  auto names = std::make_shared<std::vector<std::string>>();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      out.warnings.push_back(file_error(path, errno) + "; left out");
      continue;
    }
    if (!S_ISDIR(info.st_mode)) continue;
    const std::string data = path + "/" + kDataFileName;
    struct stat data_info {};
    if (::lstat(data.c_str(), &data_info) != 0 && errno == ENOENT) continue;
    // Anything else found there is a case: the run then ends on the fault
    // the simulator would give (a dangling link, a folder that cannot be
    // searched, a data file that is a folder).
    if (name.find_first_of("\r\n") != std::string::npos) {
      out.warnings.push_back(escape_control_bytes(path) +
                             ": left out: its name holds a line break, which a CSV row cannot "
                             "carry; rename the folder to run it");
      continue;
    }
    names->push_back(name);
  }
  const int read_error = errno;
  ::closedir(folder);
  if (read_error != 0) {
    error = "cannot read the folder " + file_error(dir, read_error);
    return false;
  }
  if (names->empty()) {
    error = "no folder in " + escape_control_bytes(dir) + " holds a " + kDataFileName;
    return false;
  }
  std::sort(names->begin(), names->end());
  out.count = names->size();
  out.columns = {"case"};
  out.fingerprint.cases = true;
  out.fingerprint.variants = out.count;
  for (const std::string& name : *names) {
    const std::string data = dir + "/" + name + "/" + kDataFileName;
    out.fingerprint.case_list.push_back(CaseEntry{name, case_digest(data)});
  }
  const std::string root = dir;
  out.make = [names, root](std::uint64_t index, Variant& v) {
    v.name = (*names)[index];
    v.varied = {csv_field(v.name)};
    v.data_text.clear();
    v.data_path = root + "/" + v.name + "/" + kDataFileName;
  };
  return true;
}

namespace {

struct Slice {
  std::uint64_t first, step, size;
  std::uint64_t global(std::uint64_t ordinal) const { return first + ordinal * step; }
  bool holds(std::uint64_t index) const {
    return index >= first && (index - first) % step == 0 && (index - first) / step < size;
  }
};

// Reads the rows of an earlier run of the same slice: which variants are
// finished. Every complete row must be the variant it claims to be; a last
// line without its line end was cut off and does not count.
bool read_finished(const std::string& path, const std::string& header, const Slice& slice,
                   const VariantSource& source, std::vector<bool>& done, std::uint64_t& count,
                   std::string& error) {
  LineReader in;
  if (!in.open(path)) {
    error = "cannot resume from " + in.error_text();
    return false;
  }
  std::string line;
  bool complete = false;
  count = 0;
  if (!in.next(line, complete) || !complete) {
    // Empty, or cut inside the header: nothing finished.
    if (in.error_number() == 0) return true;
    error = in.error_text();
    return false;
  }
  if (line != header) {
    error = escape_control_bytes(path) + ": its columns differ from this sweep's";
    return false;
  }
  const std::size_t fields = *field_count(header);
  std::uint64_t line_number = 1;
  std::optional<std::uint64_t> previous;
  Variant variant;
  while (in.next(line, complete) && complete) {
    ++line_number;
    const auto index = row_index(line);
    std::optional<std::string> wrong;
    if (!index || !slice.holds(*index)) {
      wrong = "it is not a row of this slice";
    } else if (previous && *index <= *previous) {
      wrong = "it is out of variant order";
    } else {
      source.make(*index, variant);
      wrong = row_mismatch(line, *index, variant.varied, fields);
    }
    if (wrong) {
      error = escape_control_bytes(path) + ":" + std::to_string(line_number) +
              ": not a row of this sweep: " + *wrong;
      return false;
    }
    done[(*index - slice.first) / slice.step] = true;
    ++count;
    previous = index;
  }
  if (in.error_number() != 0) {
    error = in.error_text();
    return false;
  }
  return true;
}

struct Finished {
  std::string row;
  bool ended_early;
};

// The steady state of one variant, read as the simulator reads its data;
// nothing when an interrupt stopped it.
std::optional<Finished> steady_row(std::uint64_t index, const Variant& variant) {
  ModelParams params{};
  try {
    DataFile file;
    if (variant.data_path.empty()) {
      file.open_text(variant.data_text);
    } else {
      file.open(variant.data_path.c_str());
      file.check();
    }
    read_data_file(file, params);
  } catch (const RunFault& fault) {
    return Finished{steady_csv_row(index, variant.varied, nullptr,
                                   "the simulator stops on the data file with fault " +
                                       std::to_string(fault.code)),
                    true};
  } catch (const RunInterrupted&) {
    // A case file that waits (a FIFO) or never ends (/dev/zero).
    return std::nullopt;
  }
  try {
    const steady::SteadyState result = steady::find_steady_state(params);
    return Finished{steady_csv_row(index, variant.varied, &result, ""),
                    result.outcome != steady::Outcome::kConverged};
  } catch (const RunInterrupted&) {
    return std::nullopt;
  }
}

extern "C" void on_wake_signal(int) {}

// Workers are woken from a blocked open or read (a FIFO) by this signal,
// while the interrupt signals go to the main thread alone.
void install_wake_handler() {
  struct sigaction action {};
  action.sa_handler = on_wake_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
}

class BlockInterruptSignals {
 public:
  BlockInterruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~BlockInterruptSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  BlockInterruptSignals(const BlockInterruptSignals&) = delete;
  BlockInterruptSignals& operator=(const BlockInterruptSignals&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

SweepReport run_sweep(const VariantSource& source, const SweepOptions& options) {
  SweepReport report;
  const std::uint64_t shards = std::max<std::uint64_t>(1, options.shards);
  Slice slice{options.shard, shards, 0};
  if (options.shard < source.count)
    slice.size = (source.count - options.shard + shards - 1) / shards;
  report.in_shard = slice.size;
  const std::string header = options.row      ? options.header
                             : options.steady ? steady_csv_header(source.columns)
                                              : csv_header(source.columns);
  const std::string& csv_path = options.csv_path;

  Fingerprint fingerprint = source.fingerprint;
  fingerprint.version = cli::version();
  fingerprint.columns = header;
  fingerprint.shard = options.shard + 1;
  fingerprint.shards = shards;
  const std::string fingerprint_file = fingerprint_path(csv_path);

  auto refuse = [&report](SweepStatus status, std::string error) {
    report.status = status;
    report.error = std::move(error);
    return report;
  };

  std::vector<bool> done;
  bool have_old = false;
  struct stat csv_info {};
  if (options.resume && ::lstat(csv_path.c_str(), &csv_info) == 0) {
    if (exists_but_not_regular(csv_path))
      return refuse(SweepStatus::kBadInput, "cannot resume from " + escape_control_bytes(csv_path) +
                                                ": not a regular file");
    done.assign(slice.size, false);
    // Rows are only taken over from the sweep that wrote them: first what
    // changed, then every row against the variant it claims to be.
    const SmallFile old_print = read_small_file(fingerprint_file, kFingerprintLimit);
    if (old_print.exists) {
      if (!old_print.error.empty())
        return refuse(SweepStatus::kBadInput, "cannot resume: " + old_print.error);
      Fingerprint old;
      if (const auto bad = parse_fingerprint(old_print.text, old))
        return refuse(SweepStatus::kBadInput,
                      "cannot resume: " + escape_control_bytes(fingerprint_file) + ": " + *bad);
      const std::vector<std::string> changes = fingerprint_changes(old, fingerprint, true);
      if (!changes.empty()) {
        std::string why;
        for (const std::string& change : changes)
          why += (why.empty() ? "" : "; ") + change;
        return refuse(SweepStatus::kBadInput, "cannot resume: " + escape_control_bytes(csv_path) +
                                                  " holds rows of another sweep: " + why +
                                                  " (run without --resume to start again)");
      }
    }
    std::string error;
    if (!read_finished(csv_path, header, slice, source, done, report.skipped, error)) {
      if (!old_print.exists)
        error += " (and there is no " + escape_control_bytes(fingerprint_file) +
                 " to tell which sweep wrote it)";
      return refuse(SweepStatus::kBadInput, error);
    }
    if (report.skipped > 0 && !old_print.exists)
      return refuse(SweepStatus::kBadInput,
                    "cannot resume from " + escape_control_bytes(csv_path) + ": there is no " +
                        escape_control_bytes(fingerprint_file) +
                        " beside it to tell which sweep wrote it; run without --resume to "
                        "start again");
    have_old = report.skipped > 0;
    if (!have_old) done.clear();
  }

  if (!options.keep_dir.empty()) {
    std::error_code ec;
    fs::create_directories(options.keep_dir, ec);
    if (ec)
      return refuse(
          SweepStatus::kFailed,
          "cannot make the folder " + escape_control_bytes(options.keep_dir) + ": " + ec.message());
  }

  // The fingerprint goes beside a CSV that is a regular file (or will be).
  if (!exists_but_not_regular(csv_path)) {
    if (const auto error = cli::replace_file(fingerprint_file, fingerprint_text(fingerprint)))
      return refuse(SweepStatus::kFailed, "cannot write the fingerprint: " + *error);
  }

  // A resumed sweep writes beside the old CSV and replaces it at the end, so
  // that the old rows are never lost.
  const std::string out_path = have_old ? csv_path + ".partial" : csv_path;
  OutputFile out;
  if (!out.create(out_path)) {
    if (interrupt_requested()) return refuse(SweepStatus::kInterrupted, "");
    return refuse(SweepStatus::kFailed, out.error_text());
  }
  LineReader old;
  if (have_old) {
    std::string skipped_header;
    bool complete = false;
    if (!old.open(csv_path) || !old.next(skipped_header, complete))
      return refuse(SweepStatus::kFailed, "cannot read " + old.error_text());
  }
  out.write(header);
  out.write("\n");

  std::mutex mutex;
  std::condition_variable writer_wake, worker_wake;
  std::map<std::uint64_t, Finished> finished;
  std::uint64_t next_claim = 0, next_write = 0;
  bool stop = false;
  std::string worker_error;
  // Workers run at most this far ahead of the CSV, so memory stays bounded
  // however many variants there are.
  const unsigned jobs = static_cast<unsigned>(
      std::clamp<std::uint64_t>(options.jobs, 1, std::max<std::uint64_t>(1, slice.size)));
  const std::uint64_t window = std::max<std::uint64_t>(4096, 256 * std::uint64_t{jobs});
  unsigned workers_left = jobs;

  auto is_done = [&](std::uint64_t ordinal) { return !done.empty() && done[ordinal]; };
  auto fail = [&](std::string error) {
    // Runs in progress end at their next step; their rows are not written.
    stop = true;
    request_interrupt();
    if (worker_error.empty()) worker_error = std::move(error);
  };

  // Short grid runs are claimed and handed in a few at a time, so that the
  // workers do not queue on the lock; a case may wait on its file, so cases
  // and steady states go one by one.
  const std::size_t claim_size =
      options.steady || options.row || source.fingerprint.cases ? 1 : kClaimSize;
  auto worker = [&] {
    Variant variant;
    std::string results;
    std::vector<std::uint64_t> claimed;
    std::size_t next_claimed = 0;
    std::vector<std::pair<std::uint64_t, Finished>> ready;
    auto hand_in = [&] {
      if (ready.empty()) return;
      std::lock_guard lock(mutex);
      for (auto& [at, row] : ready)
        finished.emplace(at, std::move(row));
      ready.clear();
      // The writer is woken for a batch (and on every tick, and when the
      // workers are done).
      if (finished.size() >= kRowsPerWake) writer_wake.notify_one();
    };
    while (true) {
      if (next_claimed == claimed.size()) {
        hand_in();
        std::unique_lock lock(mutex);
        while (true) {
          while (next_claim < slice.size && is_done(next_claim))
            ++next_claim;
          if (stop || interrupt_requested() || next_claim >= slice.size) {
            --workers_left;
            writer_wake.notify_one();
            return;
          }
          if (next_claim < next_write + window) break;
          worker_wake.wait_for(lock, kTick);
        }
        claimed.clear();
        next_claimed = 0;
        while (claimed.size() < claim_size && next_claim < slice.size &&
               next_claim < next_write + window) {
          if (!is_done(next_claim)) claimed.push_back(next_claim);
          ++next_claim;
        }
      }
      const std::uint64_t ordinal = claimed[next_claimed++];
      const std::uint64_t index = slice.global(ordinal);
      source.make(index, variant);
      const fs::path folder =
          options.keep_dir.empty() ? fs::path() : fs::path(options.keep_dir) / variant.name;
      std::error_code ec;
      if (!folder.empty()) fs::create_directories(folder, ec);
      if (ec) {
        std::lock_guard lock(mutex);
        fail("cannot make the folder " + escape_control_bytes(folder.string()) + ": " +
             ec.message());
        continue;
      }
      if (options.row) {
        std::optional<std::pair<std::string, bool>> result = options.row(index, variant);
        if (!result) continue;
        ready.emplace_back(ordinal, Finished{std::move(result->first), result->second});
        continue;
      }
      if (options.steady) {
        std::optional<Finished> result = steady_row(index, variant);
        if (!result) continue;
        ready.emplace_back(ordinal, std::move(*result));
        continue;
      }
      RunOutcome outcome;
      bool kept = true;
      if (variant.data_path.empty() && folder.empty()) {
        // Nothing keeps the results text: it is not formed.
        outcome = run_cell_unwritten(variant.data_text);
      } else if (variant.data_path.empty()) {
        outcome = run_cell_in_memory(variant.data_text, results);
        if (outcome.end.kind != RunEndKind::kInterrupted)
          kept = write_whole_file(folder / kDataFileName, variant.data_text) &&
                 write_whole_file(folder / kResultsFileName, results);
      } else {
        // A case runs from its file as it stands, reading no more of it than
        // the simulator does; what it writes goes nowhere unless kept.
        const std::string results_path =
            folder.empty() ? std::string("/dev/null") : (folder / kResultsFileName).string();
        outcome = run_cell(variant.data_path.c_str(), results_path.c_str());
        struct stat info {};
        if (!folder.empty() && outcome.end.kind != RunEndKind::kInterrupted &&
            ::stat(variant.data_path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
          kept = fs::copy_file(variant.data_path, folder / kDataFileName,
                               fs::copy_options::overwrite_existing, ec);
      }
      if (outcome.end.kind == RunEndKind::kInterrupted) continue;
      if (!kept) {
        std::lock_guard lock(mutex);
        fail("cannot write into " + escape_control_bytes(folder.string()));
        continue;
      }
      ready.emplace_back(ordinal, Finished{csv_row(index, variant.varied, outcome),
                                           outcome.end.kind != RunEndKind::kNormal});
    }
  };

  std::uint64_t old_copied = 0;  // old rows in the output, flushed
  auto copy_old_row = [&] {
    std::string line;
    bool complete = false;
    if (old.next(line, complete) && complete) {
      out.write(line);
      out.write("\n");
    }
  };
  auto write_row = [&](const Finished& row) {
    out.write(row.row);
    out.write("\n");
    ++report.ran;
    if (row.ended_early) ++report.ended_early;
  };

  ProgressMeter meter;
  meter.terminal = options.terminal;
  meter.quiet = options.quiet;
  meter.total = slice.size - report.skipped;

  install_wake_handler();
  std::vector<std::thread> threads;
  std::string start_error;
  {
    const BlockInterruptSignals blocked;  // the workers inherit the mask
    for (unsigned i = 0; i < jobs; ++i) {
      try {
        threads.emplace_back(worker);
      } catch (const std::system_error& e) {
        start_error = e.what();
        break;
      }
    }
  }
  if (threads.size() < jobs) {
    std::lock_guard lock(mutex);
    workers_left -= jobs - static_cast<unsigned>(threads.size());
    if (threads.empty()) {
      stop = true;
    } else {
      report.warnings.push_back("started only " + std::to_string(threads.size()) + " of " +
                                std::to_string(jobs) + " worker threads (" + start_error +
                                "); going on with those");
    }
  }
  auto wake_workers = [&] {
    for (std::thread& thread : threads)
      pthread_kill(thread.native_handle(), SIGUSR1);
  };

  {
    std::unique_lock lock(mutex);
    while (!threads.empty()) {
      // Old rows are marked by an empty optional.
      std::vector<std::optional<Finished>> batch;
      std::uint64_t old_in_batch = 0;
      while (next_write < slice.size && !stop) {
        if (is_done(next_write)) {
          batch.emplace_back();
          ++old_in_batch;
        } else {
          auto it = finished.find(next_write);
          if (it == finished.end()) break;
          batch.emplace_back(std::move(it->second));
          finished.erase(it);
        }
        ++next_write;
      }
      const bool workers_gone = workers_left == 0;
      if (!batch.empty()) worker_wake.notify_all();
      lock.unlock();
      for (const auto& entry : batch) {
        if (entry) {
          write_row(*entry);
        } else {
          copy_old_row();
        }
      }
      if (!batch.empty() && out.flush()) old_copied += old_in_batch;
      show_progress(meter, report.ran, report.ended_early, false);
      if (options.progress) options.progress(report.ran);
      lock.lock();
      if (out.failed() && !stop) {
        // A write given up for an interrupt is the interrupt, not a failure.
        if (out.error_number() == EINTR) {
          stop = true;
        } else {
          fail(out.error_text());
        }
      }
      if (stop || interrupt_requested()) {
        // Ends a worker's wait on a FIFO or a slow read too.
        if (workers_left == 0) break;
        lock.unlock();
        wake_workers();
        lock.lock();
        writer_wake.wait_for(lock, kTick);
        continue;
      }
      if (next_write >= slice.size || (workers_gone && batch.empty())) break;
      if (batch.empty()) writer_wake.wait_for(lock, kTick);
    }
  }
  for (std::thread& thread : threads)
    thread.join();

  // After an interrupt: every finished variant past the first unfinished one,
  // and the old rows among them, still in variant order.
  if (!out.failed() && worker_error.empty()) {
    std::uint64_t old_in_tail = 0;
    for (; next_write < slice.size; ++next_write) {
      if (is_done(next_write)) {
        copy_old_row();
        ++old_in_tail;
      } else if (auto it = finished.find(next_write); it != finished.end()) {
        write_row(it->second);
      }
    }
    if (out.flush()) old_copied += old_in_tail;
  }
  show_progress(meter, report.ran, report.ended_early, true);
  if (options.progress) options.progress(report.ran);

  const bool written = out.close();
  if (!written && worker_error.empty() && out.error_number() != EINTR)
    worker_error = out.error_text();
  if (have_old) {
    // The new file replaces the old one only if it holds every old row.
    if (old_copied == report.skipped) {
      std::error_code ec;
      fs::rename(out_path, csv_path, ec);
      if (ec && worker_error.empty())
        worker_error = "cannot replace " + escape_control_bytes(csv_path) + ": " + ec.message();
    } else {
      std::error_code ignored;
      fs::remove(out_path, ignored);
    }
  }
  if (threads.empty()) {
    report.status = SweepStatus::kFailed;
    report.error = "cannot start a worker thread: " + start_error;
  } else if (!worker_error.empty()) {
    report.status = SweepStatus::kFailed;
    report.error = worker_error;
  } else if (report.ran + report.skipped < slice.size) {
    report.status = SweepStatus::kInterrupted;
  }
  return report;
}

}  // namespace cb::sweep
