#include "sweep/runner.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "model/interrupt.hpp"
#include "run/file_faults.hpp"
#include "run/run.hpp"
#include "sweep/csv.hpp"
#include "sweep/progress.hpp"

namespace cb::sweep {

namespace fs = std::filesystem;

unsigned default_jobs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

VariantSource grid_source(const BaseData& base, const Sweep& sweep) {
  VariantSource source;
  source.count = sweep.size;
  for (const Axis& axis : sweep.axes)
    source.columns.push_back(field_name(axis.field));
  const std::size_t width = std::to_string(sweep.size - 1).size();
  auto shared_base = std::make_shared<const BaseData>(base);
  auto shared_sweep = std::make_shared<const Sweep>(sweep);
  source.make = [shared_base, shared_sweep, width](std::uint64_t index, Variant& out) {
    const std::vector<double> values = variant_values(*shared_sweep, index);
    ModelParams params = shared_base->params;
    out.varied.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int field = shared_sweep->axes[i].field;
      set_field(params, field, values[i]);
      out.varied.push_back(field == kHpField ? std::to_string(params.hp) : exact_text(values[i]));
    }
    out.name = std::to_string(index);
    if (out.name.size() < width) out.name.insert(0, width - out.name.size(), '0');
    out.data_text = data_file_text(*shared_base, params);
    out.read_fault = 0;
  };
  return source;
}

namespace {

// The whole file, or the fault the simulator would report when opening or
// reading it fails.
int read_whole_file(const std::string& path, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return fault_code_for_errno(errno, FileDirection::kReading);
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = fault_code_for_errno(errno, FileDirection::kReading);
      ::close(fd);
      return code;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

bool write_whole_file(const fs::path& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

bool cases_source(const std::string& dir, VariantSource& out, std::string& error) {
  auto names = std::make_shared<std::vector<std::string>>();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_of("\r\n") != std::string::npos) continue;
    std::error_code ignored;
    if (it->is_directory(ignored) && fs::exists(it->path() / kDataFileName, ignored))
      names->push_back(name);
  }
  if (ec) {
    error = "cannot read the folder " + dir + ": " + ec.message();
    return false;
  }
  if (names->empty()) {
    error = "no folder in " + dir + " holds a " + kDataFileName;
    return false;
  }
  std::sort(names->begin(), names->end());
  out = VariantSource{};
  out.count = names->size();
  out.columns = {"case"};
  const fs::path root(dir);
  out.make = [names, root](std::uint64_t index, Variant& v) {
    v.name = (*names)[index];
    v.varied = {csv_field(v.name)};
    v.read_fault = read_whole_file((root / v.name / kDataFileName).string(), v.data_text);
  };
  return true;
}

namespace {

struct Slice {
  std::uint64_t first, step, size;
  std::uint64_t global(std::uint64_t ordinal) const { return first + ordinal * step; }
};

// Reads the rows of an earlier run of the same slice: which variants are
// finished. A last line without its line end was cut off and does not count.
bool read_finished(const std::string& path, const std::string& header, const Slice& slice,
                   std::vector<bool>& done, std::uint64_t& count, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || in.eof()) {
    count = 0;  // empty or cut inside the header: nothing finished
    return true;
  }
  if (line != header) {
    error = path + ": its columns differ from this sweep's; it was written by another sweep";
    return false;
  }
  std::uint64_t line_number = 1;
  std::uint64_t previous = 0;
  bool any = false;
  while (std::getline(in, line) && !in.eof()) {
    ++line_number;
    const auto index = row_index(line);
    const bool in_slice = index && *index >= slice.first &&
                          (*index - slice.first) % slice.step == 0 &&
                          (*index - slice.first) / slice.step < slice.size;
    if (!in_slice || (any && *index <= previous)) {
      error = path + ":" + std::to_string(line_number) +
              ": not a row of this sweep and slice, in variant order";
      return false;
    }
    done[(*index - slice.first) / slice.step] = true;
    ++count;
    previous = *index;
    any = true;
  }
  return true;
}

struct Finished {
  std::string row;
  bool ended_early;
};

}  // namespace

SweepReport run_sweep(const VariantSource& source, const SweepOptions& options) {
  SweepReport report;
  const std::uint64_t shards = std::max<std::uint64_t>(1, options.shards);
  Slice slice{options.shard, shards, 0};
  if (options.shard < source.count)
    slice.size = (source.count - options.shard + shards - 1) / shards;
  report.in_shard = slice.size;
  const std::string header = csv_header(source.columns);

  std::vector<bool> done;
  bool have_old = false;
  if (options.resume && fs::exists(options.csv_path)) {
    done.assign(slice.size, false);
    if (!read_finished(options.csv_path, header, slice, done, report.skipped, report.error)) {
      report.status = SweepStatus::kBadInput;
      return report;
    }
    have_old = report.skipped > 0;
    if (!have_old) done.clear();
  }

  if (!options.keep_dir.empty()) {
    std::error_code ec;
    fs::create_directories(options.keep_dir, ec);
    if (ec) {
      report.status = SweepStatus::kFailed;
      report.error = "cannot make the folder " + options.keep_dir + ": " + ec.message();
      return report;
    }
  }

  // A resumed sweep writes beside the old CSV and replaces it at the end, so
  // that the old rows are never lost.
  const std::string out_path = have_old ? options.csv_path + ".partial" : options.csv_path;
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (out == nullptr) {
    report.status = SweepStatus::kFailed;
    report.error = "cannot write " + out_path + ": " + std::strerror(errno);
    return report;
  }
  std::ifstream old;
  if (have_old) {
    old.open(options.csv_path, std::ios::binary);
    std::string skipped_header;
    std::getline(old, skipped_header);
  }
  std::fputs(header.c_str(), out);
  std::fputc('\n', out);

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

  auto worker = [&] {
    Variant variant;
    std::string results;
    while (true) {
      std::uint64_t ordinal;
      {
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
          worker_wake.wait_for(lock, std::chrono::milliseconds(100));
        }
        ordinal = next_claim++;
      }
      const std::uint64_t index = slice.global(ordinal);
      source.make(index, variant);
      RunOutcome outcome;
      if (variant.read_fault != 0) {
        outcome.end = RunEnd{RunEndKind::kFatalError, variant.read_fault, {}};
      } else {
        outcome = run_cell_in_memory(variant.data_text, results);
      }
      if (outcome.end.kind == RunEndKind::kInterrupted) continue;
      if (!options.keep_dir.empty() && variant.read_fault == 0) {
        const fs::path folder = fs::path(options.keep_dir) / variant.name;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !write_whole_file(folder / kDataFileName, variant.data_text) ||
            !write_whole_file(folder / kResultsFileName, results)) {
          std::lock_guard lock(mutex);
          stop = true;
          if (worker_error.empty()) worker_error = "cannot write into " + folder.string();
          continue;
        }
      }
      Finished result{csv_row(index, variant.varied, outcome),
                      outcome.end.kind != RunEndKind::kNormal};
      std::lock_guard lock(mutex);
      finished.emplace(ordinal, std::move(result));
      writer_wake.notify_one();
    }
  };

  auto copy_old_row = [&] {
    std::string line;
    std::getline(old, line);
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
  };
  auto write_row = [&](const Finished& row) {
    std::fputs(row.row.c_str(), out);
    std::fputc('\n', out);
    ++report.ran;
    if (row.ended_early) ++report.ended_early;
  };

  ProgressMeter meter;
  meter.terminal = options.terminal;
  meter.quiet = options.quiet;
  meter.total = slice.size - report.skipped;

  std::vector<std::thread> threads;
  for (unsigned i = 0; i < jobs; ++i)
    threads.emplace_back(worker);

  {
    std::unique_lock lock(mutex);
    while (true) {
      // Old rows are marked by an empty optional.
      std::vector<std::optional<Finished>> batch;
      while (next_write < slice.size) {
        if (is_done(next_write)) {
          batch.emplace_back();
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
      if (!batch.empty()) std::fflush(out);
      show_progress(meter, report.ran, report.ended_early, false);
      lock.lock();
      if (next_write >= slice.size || (workers_gone && batch.empty())) break;
      if (batch.empty()) writer_wake.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  for (std::thread& thread : threads)
    thread.join();

  // After an interrupt: every finished variant past the first unfinished one,
  // and the old rows among them, still in variant order.
  for (; next_write < slice.size; ++next_write) {
    if (is_done(next_write)) {
      copy_old_row();
    } else if (auto it = finished.find(next_write); it != finished.end()) {
      write_row(it->second);
    }
  }
  show_progress(meter, report.ran, report.ended_early, true);

  const bool write_failed = std::ferror(out) != 0;
  if (std::fclose(out) != 0 || write_failed) {
    report.status = SweepStatus::kFailed;
    report.error = "cannot write " + out_path;
    return report;
  }
  if (have_old) {
    std::error_code ec;
    fs::rename(out_path, options.csv_path, ec);
    if (ec) {
      report.status = SweepStatus::kFailed;
      report.error = "cannot replace " + options.csv_path + ": " + ec.message();
      return report;
    }
  }
  if (!worker_error.empty()) {
    report.status = SweepStatus::kFailed;
    report.error = worker_error;
  } else if (report.ran + report.skipped < slice.size) {
    report.status = SweepStatus::kInterrupted;
  }
  return report;
}

bool merge_csv(const std::vector<std::string>& inputs, const std::string& output,
               std::string& error) {
  struct Input {
    std::string path;
    std::ifstream in;
    std::string line;
    std::uint64_t index = 0;
    std::uint64_t line_number = 1;
    bool live = false;
  };
  std::vector<std::unique_ptr<Input>> files;
  std::string header;
  auto advance = [&](Input& input) {
    std::uint64_t previous = input.index;
    const bool had_row = input.line_number > 1;
    input.live = static_cast<bool>(std::getline(input.in, input.line));
    if (!input.live) return true;
    ++input.line_number;
    const auto index = input.in.eof() ? std::nullopt : row_index(input.line);
    if (!index || (had_row && *index <= previous)) {
      error = input.path + ":" + std::to_string(input.line_number) +
              ": not a complete row in variant order";
      return false;
    }
    input.index = *index;
    return true;
  };
  for (const std::string& path : inputs) {
    auto input = std::make_unique<Input>();
    input->path = path;
    input->in.open(path, std::ios::binary);
    std::string first;
    if (!input->in || !std::getline(input->in, first)) {
      error = "cannot read " + path;
      return false;
    }
    if (files.empty()) {
      header = first;
    } else if (first != header) {
      error = path + ": its columns differ from those of " + inputs.front();
      return false;
    }
    if (!advance(*input)) return false;
    files.push_back(std::move(input));
  }
  if (files.empty()) {
    error = "nothing to merge";
    return false;
  }

  std::FILE* out = std::fopen(output.c_str(), "wb");
  if (out == nullptr) {
    error = "cannot write " + output + ": " + std::strerror(errno);
    return false;
  }
  std::fputs(header.c_str(), out);
  std::fputc('\n', out);
  bool ok = true;
  std::uint64_t last = 0;
  bool any = false;
  while (ok) {
    Input* next = nullptr;
    for (auto& input : files)
      if (input->live && (next == nullptr || input->index < next->index)) next = input.get();
    if (next == nullptr) break;
    if (any && next->index == last) {
      error = next->path + ": variant " + std::to_string(last) + " is in more than one file";
      ok = false;
      break;
    }
    std::fputs(next->line.c_str(), out);
    std::fputc('\n', out);
    last = next->index;
    any = true;
    ok = advance(*next);
  }
  const bool write_failed = std::ferror(out) != 0;
  if (std::fclose(out) != 0 || write_failed) {
    if (ok) error = "cannot write " + output;
    ok = false;
  }
  return ok;
}

}  // namespace cb::sweep
