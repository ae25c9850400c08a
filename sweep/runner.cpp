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
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/files.hpp"
#include "model/stop_token.hpp"
#include "run/file_faults.hpp"
#include "run/run.hpp"
#include "sweep/csv.hpp"
#include "sweep/files.hpp"
#include "sweep/progress.hpp"
#include "text/quoting.hpp"
#include "version.hpp"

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
  Sha256 hash;
  read_tool_data_file(path, ignored, {}, [&hash](std::string_view bytes) { hash.update(bytes); });
  return hash.hex_digest();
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
    source.columns.emplace_back(kFieldNames[axis.field].name);
  source.fingerprint.variants = sweep.size;
  source.fingerprint.base = base_digest;
  source.fingerprint.description = description_digest;
  for (const Axis& axis : sweep.axes)
    source.fingerprint.axes.push_back(axis_line(axis));
  const std::size_t width = std::to_string(sweep.size - 1).size();
  auto shared_base = std::make_shared<const BaseData>(base);
  auto shared_sweep = std::make_shared<const Sweep>(sweep);
  source.make = [shared_base, shared_sweep, width](std::uint64_t index, Variant& out,
                                                   VariantForm form) {
    std::vector<double>& values = out.values;
    variant_values(*shared_sweep, index, values);
    form_varied_texts(*shared_sweep, values, out.varied);
    out.name = std::to_string(index);
    if (out.name.size() < width) out.name.insert(0, width - out.name.size(), '0');
    out.data_path.clear();
    out.params.reset();
    out.data_text.clear();
    if (form == VariantForm::kNumbers)
      out.params = variant_params(shared_base->params, *shared_sweep, values);
    if (!out.params) {
      ModelParams params = shared_base->params;
      for (std::size_t i = 0; i < values.size(); ++i)
        set_field_value(params, shared_sweep->axes[i].field, values[i]);
      out.data_text = data_file_text(*shared_base, params);
    }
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
  out.make = [names, root](std::uint64_t index, Variant& v, VariantForm) {
    v.name = (*names)[index];
    v.varied = {csv_field(v.name)};
    v.data_text.clear();
    v.params.reset();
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
// line without its line end was cut off and does not count, nor do the
// last variant's rows where they come in blocks (block_rows) and its block
// is cut short. `lines` gets each finished variant's count of rows, in
// order.
bool read_finished(const std::string& path, const std::string& header, const Slice& slice,
                   const VariantSource& source, std::vector<bool>& done, std::uint64_t& count,
                   std::vector<std::uint64_t>& lines, std::string& error) {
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
  const bool blocks = block_rows(header);
  std::uint64_t line_number = 1;
  std::optional<std::uint64_t> previous;
  std::optional<BlockPlace> open;  // the place of the last row of a block not yet whole
  Variant variant;
  while (in.next(line, complete) && complete) {
    ++line_number;
    const auto index = row_index(line);
    std::optional<std::string> wrong;
    std::optional<BlockPlace> place;
    const bool goes_on = open && index && previous && *index == *previous;
    if (!index || !slice.holds(*index)) {
      wrong = "it is not a row of this slice";
    } else if (!goes_on && previous && *index <= *previous) {
      wrong = "it is out of variant order";
    } else if (!goes_on && open) {
      wrong = "the rows of variant " + std::to_string(*previous) + " before it are cut short";
    } else {
      if (!goes_on) source.make(*index, variant, VariantForm::kNumbers);
      wrong = row_mismatch(line, *index, variant.varied, fields);
      if (!wrong && blocks) {
        place = block_place(line, *index, variant.varied);
        const BlockPlace expected = goes_on ? BlockPlace{open->row + 1, open->rows}
                                            : BlockPlace{1, place ? place->rows : 0};
        if (!place || place->row != expected.row || place->rows != expected.rows)
          wrong = "its row and rows are not the next of its variant's";
      }
    }
    if (wrong) {
      error = escape_control_bytes(path) + ":" + std::to_string(line_number) +
              ": not a row of this sweep: " + *wrong;
      return false;
    }
    previous = index;
    if (blocks) {
      open = place;
      if (place->row < place->rows) continue;
      open.reset();
      lines.push_back(place->rows);
    }
    done[(*index - slice.first) / slice.step] = true;
    ++count;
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

// What a worker keeps from variant to variant, so that forming a row
// allocates nothing once the buffers have grown: a row's cells, a results
// text, and the texts of rows already written, which the writer hands back
// to be formed again (a row freed by the writer's thread would go back to
// the worker's heap under its lock).
struct WorkerBuffers {
  std::vector<Cell> cells;
  std::string results;
  std::vector<std::string> spare;

  std::string take_row() {
    if (spare.empty()) return {};
    std::string row = std::move(spare.back());
    spare.pop_back();
    return row;
  }
};

// The steady state of one variant, its data as the simulator reads it;
// nothing when a stop ended it.
std::optional<Finished> steady_row(std::uint64_t index, const Variant& variant, StopToken stop,
                                   WorkerBuffers& buffers) {
  Finished out{buffers.take_row(), true};
  ModelParams params{};
  try {
    if (variant.params) {
      params = *variant.params;
    } else {
      DataFile file(stop);
      if (variant.data_path.empty()) {
        file.open_text(variant.data_text);
      } else {
        file.open(variant.data_path.c_str());
        file.check();
      }
      read_data_file(file, params);
    }
  } catch (const RunFault& fault) {
    form_steady_csv_row(
        out.row, buffers.cells, index, variant.varied, nullptr,
        "the simulator stops on the data file with fault " + std::to_string(fault.code));
    return out;
  } catch (const RunInterrupted&) {
    // A case file that waits (a FIFO) or never ends (/dev/zero).
    return std::nullopt;
  }
  try {
    steady::SteadyOptions options;
    options.stop = stop;
    const steady::SteadyState result = steady::find_steady_state(params, options);
    form_steady_csv_row(out.row, buffers.cells, index, variant.varied, &result, "");
    out.ended_early = result.outcome != steady::Outcome::kConverged;
    return out;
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

namespace {

// Why a sweep will not start, or stopped before its rows.
struct Refusal {
  SweepStatus status;
  std::string error;
};

// ------------------------------------------------------------ resume

// What an earlier run of this slice left in the CSV: which variants are
// finished, and how many.
struct Resumed {
  std::vector<bool> done;  // per ordinal of the slice; empty when none is
  std::uint64_t skipped = 0;
  std::vector<std::uint64_t> lines;  // per finished variant in order, its rows
  bool have_old = false;             // the old CSV holds finished rows
};

// Takes over the rows of an earlier run of the same sweep: only from the
// sweep that wrote them, first by what changed, then every row against the
// variant it claims to be.
std::optional<Refusal> resume_from(const std::string& csv_path, const std::string& header,
                                   const Fingerprint& fingerprint, const Slice& slice,
                                   const VariantSource& source, Resumed& out) {
  const std::string fingerprint_file = fingerprint_path(csv_path);
  if (exists_but_not_regular(csv_path))
    return Refusal{SweepStatus::kBadInput,
                   "cannot resume from " + escape_control_bytes(csv_path) + ": not a regular file"};
  out.done.assign(slice.size, false);
  const SmallFile old_print = read_small_file(fingerprint_file, kFingerprintLimit);
  if (old_print.exists) {
    if (!old_print.error.empty())
      return Refusal{SweepStatus::kBadInput, "cannot resume: " + old_print.error};
    Fingerprint old;
    if (const auto bad = parse_fingerprint(old_print.text, old))
      return Refusal{SweepStatus::kBadInput,
                     "cannot resume: " + escape_control_bytes(fingerprint_file) + ": " + *bad};
    const std::vector<std::string> changes = fingerprint_changes(old, fingerprint, true);
    if (!changes.empty()) {
      std::string why;
      for (const std::string& change : changes)
        why += (why.empty() ? "" : "; ") + change;
      return Refusal{SweepStatus::kBadInput, "cannot resume: " + escape_control_bytes(csv_path) +
                                                 " holds rows of another sweep: " + why +
                                                 " (run without --resume to start again)"};
    }
  }
  std::string error;
  if (!read_finished(csv_path, header, slice, source, out.done, out.skipped, out.lines, error)) {
    if (!old_print.exists)
      error += " (and there is no " + escape_control_bytes(fingerprint_file) +
               " to tell which sweep wrote it)";
    return Refusal{SweepStatus::kBadInput, error};
  }
  if (out.skipped > 0 && !old_print.exists)
    return Refusal{SweepStatus::kBadInput,
                   "cannot resume from " + escape_control_bytes(csv_path) + ": there is no " +
                       escape_control_bytes(fingerprint_file) +
                       " beside it to tell which sweep wrote it; run without --resume to "
                       "start again"};
  out.have_old = out.skipped > 0;
  if (!out.have_old) out.done.clear();
  return std::nullopt;
}

// ------------------------------------------------------------ one variant

// How running one variant ended: its row, a stop before its row, or a
// failure that ends the sweep.
struct VariantRun {
  std::optional<Finished> row;
  std::string failure;
};

// Runs variant `index` (made into `variant`), keeping its files under
// --keep, its row formed in the worker's buffers.
VariantRun run_variant(std::uint64_t index, const Variant& variant, const SweepOptions& options,
                       StopToken stop, WorkerBuffers& buffers) {
  std::string& results = buffers.results;
  VariantRun out;
  const fs::path folder =
      options.keep_dir.empty() ? fs::path() : fs::path(options.keep_dir) / variant.name;
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) {
    out.failure =
        "cannot make the folder " + escape_control_bytes(folder.string()) + ": " + ec.message();
    return out;
  }
  if (options.row) {
    std::optional<std::pair<std::string, bool>> row = options.row(index, variant, stop);
    if (row) out.row = Finished{std::move(row->first), row->second};
    return out;
  }
  RunOptions run_options;
  run_options.stop = stop;
  if (options.steady) {
    out.row = steady_row(index, variant, run_options.stop, buffers);
    return out;
  }
  RunOutcome outcome;
  bool kept = true;
  if (variant.data_path.empty() && folder.empty()) {
    // Nothing keeps the results text: it is not formed.
    outcome = run_cell_unwritten(variant.data_text, run_options);
  } else if (variant.data_path.empty()) {
    outcome = run_cell_in_memory(variant.data_text, results, run_options);
    if (outcome.end.kind != RunEndKind::kInterrupted)
      kept = write_whole_file(folder / kDataFileName, variant.data_text) &&
             write_whole_file(folder / kResultsFileName, results);
  } else {
    // A case runs from its file as it stands, reading no more of it than
    // the simulator does; what it writes goes nowhere unless kept.
    const std::string results_path =
        folder.empty() ? std::string("/dev/null") : (folder / kResultsFileName).string();
    outcome = run_cell(variant.data_path.c_str(), results_path.c_str(), run_options);
    struct stat info {};
    if (!folder.empty() && outcome.end.kind != RunEndKind::kInterrupted &&
        ::stat(variant.data_path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      kept = fs::copy_file(variant.data_path, folder / kDataFileName,
                           fs::copy_options::overwrite_existing, ec);
  }
  if (outcome.end.kind == RunEndKind::kInterrupted) return out;
  if (!kept) {
    out.failure = "cannot write into " + escape_control_bytes(folder.string());
    return out;
  }
  out.row = Finished{buffers.take_row(), outcome.end.kind != RunEndKind::kNormal};
  form_csv_row(out.row->row, buffers.cells, index, variant.varied, outcome);
  return out;
}

// ------------------------------------------------------------ the queue

// The variants of a slice between the workers and the writer: workers claim
// them in order, at most a window ahead of the CSV so that memory stays
// bounded however many there are, and hand in their rows; the writer takes
// the rows out in variant order. A failure stops the workers' runs at their
// next step; the first failure is kept.
class VariantQueue {
 public:
  VariantQueue(const Slice& slice, const std::vector<bool>& done, unsigned jobs,
               std::size_t claim_size, StopToken caller)
      : slice_(slice),
        done_(done),
        window_(std::max<std::uint64_t>(4096, 256 * std::uint64_t{jobs})),
        claim_size_(claim_size),
        finished_(window_),
        workers_left_(jobs),
        stop_runs_(caller) {}

  StopToken runs() const { return stop_runs_.token(); }
  bool is_done(std::uint64_t ordinal) const { return !done_.empty() && done_[ordinal]; }

  // Hands in the rows of the worker's last claim and fills `claimed` with
  // the next ordinals, and `spare` with texts of written rows to form theirs
  // in, under one lock; false when the worker is to leave (nothing left, or
  // a stop), which it then has.
  bool hand_in_and_claim(std::vector<std::pair<std::uint64_t, Finished>>& ready,
                         std::vector<std::uint64_t>& claimed, std::vector<std::string>& spare) {
    std::unique_lock lock(mutex_);
    bool wake_writer = false;
    if (!ready.empty()) {
      for (auto& [at, row] : ready)
        finished_[at % window_] = std::move(row);
      pending_ += ready.size();
      ready.clear();
      // The writer is woken for a batch it can write (and on every tick,
      // and when the workers are done).
      wake_writer = pending_ >= kRowsPerWake && next_write_ < slice_.size &&
                    (is_done(next_write_) || finished_[next_write_ % window_].has_value());
    }
    while (true) {
      while (next_claim_ < slice_.size && is_done(next_claim_))
        ++next_claim_;
      if (stop_ || stop_runs_.requested() || next_claim_ >= slice_.size) {
        --workers_left_;
        lock.unlock();
        writer_wake_.notify_one();
        return false;
      }
      if (next_claim_ < next_write_ + window_) break;
      if (wake_writer) {
        writer_wake_.notify_one();
        wake_writer = false;
      }
      worker_wake_.wait_for(lock, kTick);
    }
    // Smaller claims near the end, so that no worker is left running a
    // long claim alone.
    const std::uint64_t share = (slice_.size - next_claim_) / (2 * std::uint64_t{workers_left_});
    const std::size_t size =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 1, std::uint64_t{claim_size_}));
    claimed.clear();
    while (claimed.size() < size && next_claim_ < slice_.size &&
           next_claim_ < next_write_ + window_) {
      if (!is_done(next_claim_)) claimed.push_back(next_claim_);
      ++next_claim_;
    }
    while (spare.size() < claimed.size() && !written_.empty()) {
      spare.push_back(std::move(written_.back()));
      written_.pop_back();
    }
    lock.unlock();
    if (wake_writer) writer_wake_.notify_one();
    return true;
  }

  void fail(std::string error) {
    std::lock_guard lock(mutex_);
    fail_locked(std::move(error));
  }

  // Workers that never started.
  void not_started(unsigned count, bool none) {
    std::lock_guard lock(mutex_);
    workers_left_ -= count;
    if (none) stop_ = true;
  }

  // The rows ready in variant order from the next one to write, old rows
  // marked by an empty entry, in place of the last batch, whose texts go
  // back to the workers; whether the workers are all gone.
  bool take_batch(std::vector<std::optional<Finished>>& batch, std::uint64_t& old_rows) {
    std::lock_guard lock(mutex_);
    for (std::optional<Finished>& written : batch)
      if (written) written_.push_back(std::move(written->row));
    batch.clear();
    old_rows = 0;
    while (next_write_ < slice_.size && !stop_) {
      if (is_done(next_write_)) {
        batch.emplace_back();
        ++old_rows;
      } else {
        std::optional<Finished>& slot = finished_[next_write_ % window_];
        if (!slot) break;
        batch.emplace_back(std::move(slot));
        slot.reset();
        --pending_;
      }
      ++next_write_;
    }
    if (!batch.empty()) worker_wake_.notify_all();
    return workers_left_ == 0;
  }

  // After a batch is written: what the writer does next. `write_error` is
  // the CSV's failure (EINTR for a write given up for a stop, which is the
  // stop, not a failure).
  enum class Next { kGoOn, kWakeWorkers, kDone };
  Next after_batch(bool batch_empty, bool workers_gone, std::optional<int> write_error,
                   const std::string& write_text) {
    std::unique_lock lock(mutex_);
    if (write_error && !stop_) {
      if (*write_error == EINTR) {
        stop_ = true;
      } else {
        fail_locked(write_text);
      }
    }
    if (stop_ || stop_runs_.requested()) {
      if (workers_left_ == 0) return Next::kDone;
      return Next::kWakeWorkers;
    }
    if (next_write_ >= slice_.size || (workers_gone && batch_empty)) return Next::kDone;
    if (batch_empty) writer_wake_.wait_for(lock, kTick);
    return Next::kGoOn;
  }

  // Waits a tick for the workers, after waking them.
  void wait_for_workers() {
    std::unique_lock lock(mutex_);
    writer_wake_.wait_for(lock, kTick);
  }

  // With every worker gone: the finished rows past the first unfinished
  // variant, in variant order, old rows marked by an empty entry.
  std::vector<std::optional<Finished>> tail() {
    std::vector<std::optional<Finished>> rows;
    for (; next_write_ < slice_.size; ++next_write_) {
      if (is_done(next_write_)) {
        rows.emplace_back();
      } else if (next_write_ < next_claim_) {
        // Every claimed ordinal lies within a window of the first unwritten
        // one, so each has a slot of its own.
        if (std::optional<Finished>& slot = finished_[next_write_ % window_]) {
          rows.emplace_back(std::move(slot));
          slot.reset();
        }
      }
    }
    return rows;
  }

  const std::string& failure() const { return failure_; }

 private:
  void fail_locked(std::string error) {
    // Runs in progress end at their next step; their rows are not written.
    stop_ = true;
    stop_runs_.request();
    if (failure_.empty()) failure_ = std::move(error);
  }

  const Slice& slice_;
  const std::vector<bool>& done_;
  const std::uint64_t window_;
  const std::size_t claim_size_;
  std::mutex mutex_;
  std::condition_variable writer_wake_, worker_wake_;
  // Rows handed in and not yet written, at their ordinal modulo the window.
  std::vector<std::optional<Finished>> finished_;
  std::vector<std::string> written_;  // texts of written rows, for the workers to reuse
  std::size_t pending_ = 0;
  std::uint64_t next_claim_ = 0, next_write_ = 0;
  unsigned workers_left_;
  bool stop_ = false;
  std::string failure_;
  // A failure stops this sweep's runs alone; the caller's stop reaches them
  // too.
  StopSource stop_runs_;
};

// One worker: claims variants, runs them and hands in their rows until the
// queue sends it away.
void work(VariantQueue& queue, const VariantSource& source, const Slice& slice,
          const SweepOptions& options) {
  Variant variant;
  // A steady state needs no data text: a grid's variant comes as numbers.
  const VariantForm form =
      options.steady && !options.row ? VariantForm::kNumbers : VariantForm::kText;
  WorkerBuffers buffers;
  std::vector<std::uint64_t> claimed;
  std::vector<std::pair<std::uint64_t, Finished>> ready;
  while (true) {
    if (!queue.hand_in_and_claim(ready, claimed, buffers.spare)) return;
    for (const std::uint64_t ordinal : claimed) {
      if (queue.runs().requested()) break;
      const std::uint64_t index = slice.global(ordinal);
      source.make(index, variant, form);
      VariantRun run = run_variant(index, variant, options, queue.runs(), buffers);
      if (!run.failure.empty()) {
        queue.fail(std::move(run.failure));
      } else if (run.row) {
        ready.emplace_back(ordinal, std::move(*run.row));
      }
    }
  }
}

// ------------------------------------------------------------ the CSV

// The CSV as it is written: the new rows, and the old rows copied over in
// their place from the CSV a resumed sweep replaces.
class OrderedWriter {
 public:
  // `old_lines`: each old variant's rows, in order (empty: one each).
  OrderedWriter(OutputFile& out, LineReader& old, const std::vector<std::uint64_t>& old_lines,
                SweepReport& report)
      : out_(out), old_(old), old_lines_(old_lines), report_(report) {}

  // Writes the rows of a batch and flushes; old rows count once flushed.
  void write(const std::vector<std::optional<Finished>>& rows) {
    if (rows.empty()) return;
    std::uint64_t old_rows = 0;
    for (const auto& entry : rows) {
      if (entry) {
        out_.write(entry->row);
        out_.write("\n");
        ++report_.ran;
        if (entry->ended_early) ++report_.ended_early;
      } else {
        copy_old_row();
        ++old_rows;
      }
    }
    if (out_.flush()) old_copied_ += old_rows;
  }

  std::uint64_t old_copied() const { return old_copied_; }

 private:
  void copy_old_row() {
    const std::uint64_t rows = old_lines_.empty() ? 1 : old_lines_[next_old_++];
    std::string line;
    bool complete = false;
    for (std::uint64_t r = 0; r < rows && old_.next(line, complete) && complete; ++r) {
      out_.write(line);
      out_.write("\n");
    }
  }

  OutputFile& out_;
  LineReader& old_;
  const std::vector<std::uint64_t>& old_lines_;
  std::size_t next_old_ = 0;
  SweepReport& report_;
  std::uint64_t old_copied_ = 0;  // old rows in the output, flushed
};

// Starts the workers with the interrupt signals blocked, so that those go to
// the calling thread alone.
std::vector<std::thread> start_workers(unsigned jobs, VariantQueue& queue,
                                       const VariantSource& source, const Slice& slice,
                                       const SweepOptions& options, SweepReport& report,
                                       std::string& start_error) {
  install_wake_handler();
  std::vector<std::thread> threads;
  {
    const BlockInterruptSignals blocked;  // the workers inherit the mask
    for (unsigned i = 0; i < jobs; ++i) {
      try {
        threads.emplace_back(work, std::ref(queue), std::cref(source), std::cref(slice),
                             std::cref(options));
      } catch (const std::system_error& e) {
        start_error = e.what();
        break;
      }
    }
  }
  if (threads.size() < jobs) {
    queue.not_started(jobs - static_cast<unsigned>(threads.size()), threads.empty());
    if (!threads.empty())
      report.warnings.push_back("started only " + std::to_string(threads.size()) + " of " +
                                std::to_string(jobs) + " worker threads (" + start_error +
                                "); going on with those");
  }
  return threads;
}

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
  fingerprint.version = kVersion;
  fingerprint.columns = header;
  fingerprint.shard = options.shard + 1;
  fingerprint.shards = shards;

  auto refuse = [&report](Refusal refusal) {
    report.status = refusal.status;
    report.error = std::move(refusal.error);
    return report;
  };

  Resumed resumed;
  struct stat csv_info {};
  if (options.resume && ::lstat(csv_path.c_str(), &csv_info) == 0) {
    auto refusal = resume_from(csv_path, header, fingerprint, slice, source, resumed);
    report.skipped = resumed.skipped;
    if (refusal) return refuse(std::move(*refusal));
  }

  if (!options.keep_dir.empty()) {
    std::error_code ec;
    fs::create_directories(options.keep_dir, ec);
    if (ec)
      return refuse({SweepStatus::kFailed, "cannot make the folder " +
                                               escape_control_bytes(options.keep_dir) + ": " +
                                               ec.message()});
  }

  // The fingerprint goes beside a CSV that is a regular file (or will be).
  if (!exists_but_not_regular(csv_path)) {
    if (const auto error =
            cli::replace_file(fingerprint_path(csv_path), fingerprint_text(fingerprint)))
      return refuse({SweepStatus::kFailed, "cannot write the fingerprint: " + *error});
  }

  const unsigned jobs = static_cast<unsigned>(
      std::clamp<std::uint64_t>(options.jobs, 1, std::max<std::uint64_t>(1, slice.size)));
  // A grid's variants, batch runs and steady states alike, are claimed and
  // handed in a few at a time, so that the workers do not queue on the lock;
  // a case may wait on its file and a protocol sweep's variant is a whole
  // course, so those go one by one.
  const std::size_t claim_size = options.row || source.fingerprint.cases ? 1 : kClaimSize;
  VariantQueue queue(slice, resumed.done, jobs, claim_size, options.stop);

  // A resumed sweep writes beside the old CSV and replaces it at the end, so
  // that the old rows are never lost.
  const std::string out_path = resumed.have_old ? csv_path + ".partial" : csv_path;
  OutputFile out(queue.runs());
  if (!out.create(out_path)) {
    if (queue.runs().requested()) return refuse({SweepStatus::kInterrupted, ""});
    return refuse({SweepStatus::kFailed, out.error_text()});
  }
  LineReader old;
  if (resumed.have_old) {
    std::string skipped_header;
    bool complete = false;
    if (!old.open(csv_path) || !old.next(skipped_header, complete))
      return refuse({SweepStatus::kFailed, "cannot read " + old.error_text()});
  }
  out.write(header);
  out.write("\n");
  OrderedWriter writer(out, old, resumed.lines, report);

  ProgressMeter meter;
  meter.terminal = options.terminal;
  meter.quiet = options.quiet;
  meter.total = slice.size - report.skipped;

  std::string start_error;
  std::vector<std::thread> threads =
      start_workers(jobs, queue, source, slice, options, report, start_error);
  std::vector<std::optional<Finished>> batch;
  while (!threads.empty()) {
    std::uint64_t old_rows = 0;
    const bool workers_gone = queue.take_batch(batch, old_rows);
    writer.write(batch);
    show_progress(meter, report.ran, report.ended_early, false);
    if (options.progress) options.progress(report.ran);
    const auto next = queue.after_batch(
        batch.empty(), workers_gone,
        out.failed() ? std::optional<int>(out.error_number()) : std::nullopt, out.error_text());
    if (next == VariantQueue::Next::kDone) break;
    if (next == VariantQueue::Next::kWakeWorkers) {
      // Ends a worker's wait on a FIFO or a slow read too.
      for (std::thread& thread : threads)
        pthread_kill(thread.native_handle(), SIGUSR1);
      queue.wait_for_workers();
    }
  }
  for (std::thread& thread : threads)
    thread.join();

  // After a stop: every finished variant past the first unfinished one, and
  // the old rows among them, still in variant order.
  std::string failure = queue.failure();
  if (!out.failed() && failure.empty()) writer.write(queue.tail());
  show_progress(meter, report.ran, report.ended_early, true);
  if (options.progress) options.progress(report.ran);

  const bool written = out.close();
  if (!written && failure.empty() && out.error_number() != EINTR) failure = out.error_text();
  if (resumed.have_old) {
    // The new file replaces the old one only if it holds every old row.
    if (writer.old_copied() == report.skipped) {
      std::error_code ec;
      fs::rename(out_path, csv_path, ec);
      if (ec && failure.empty())
        failure = "cannot replace " + escape_control_bytes(csv_path) + ": " + ec.message();
    } else {
      std::error_code ignored;
      fs::remove(out_path, ignored);
    }
  }
  if (threads.empty()) {
    report.status = SweepStatus::kFailed;
    report.error = "cannot start a worker thread: " + start_error;
  } else if (!failure.empty()) {
    report.status = SweepStatus::kFailed;
    report.error = failure;
  } else if (report.ran + report.skipped < slice.size) {
    report.status = SweepStatus::kInterrupted;
  }
  return report;
}

}  // namespace cb::sweep
