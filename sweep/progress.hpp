#pragma once
// Progress on standard error: a bar redrawn in place on a terminal, a plain
// line every few seconds otherwise.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cb::sweep {

struct ProgressMeter {
  std::FILE* out = stderr;
  bool terminal = false;
  bool quiet = false;
  std::uint64_t total = 0;  // variants to run in this pass
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_shown{};
  bool shown = false;
};

// The status text: count, percentage, rate and time left.
std::string progress_text(std::uint64_t done, std::uint64_t total, std::uint64_t ended_early,
                          double seconds);

// Shows the state if it is time to; `final` always shows and ends the line.
void show_progress(ProgressMeter& meter, std::uint64_t done, std::uint64_t ended_early, bool final);

}  // namespace cb::sweep
