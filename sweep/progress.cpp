/*
 * Formats how far a sweep has come and prints it at limited intervals. The caller owns the meter
 * and calls show_progress as often as it likes; the times kept in the meter decide whether a call
 * prints. Rate and remaining time are averages since the meter's start.
 */
#include "sweep/progress.hpp"

#include <cmath>

namespace cb::sweep {

namespace {

// Hours appear only from 3600 seconds on: 65 gives 1:05 and 3725 gives 1:02:05.
std::string duration_text(double seconds) {
  const auto whole = static_cast<long long>(std::llround(seconds));
  char buffer[32];
  if (whole >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", whole / 60, whole % 60);
  }
  return buffer;
}

}  // namespace

std::string progress_text(std::uint64_t done, std::uint64_t total, std::uint64_t ended_early,
                          double seconds) {
  const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / total;
  const double rate = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
  std::string text = std::to_string(done) + "/" + std::to_string(total);
  char buffer[96];
  // Rounded down, so 999 of 1000 shows 99% and not 100% while work remains.
  std::snprintf(buffer, sizeof buffer, " (%.0f%%), %.1f variants/s", std::floor(percent), rate);
  text += buffer;
  if (done < total) {
    text += ", ";
    // Without a rate there is nothing to divide by.
    text += rate > 0.0 ? duration_text(static_cast<double>(total - done) / rate) : "?";
    text += " left";
  } else {
    text += ", " + duration_text(seconds) + " in all";
  }
  if (ended_early > 0) text += ", " + std::to_string(ended_early) + " ended early";
  return text;
}

void show_progress(ProgressMeter& meter, std::uint64_t done, std::uint64_t ended_early,
                   bool final) {
  if (meter.quiet) return;
  const auto now = std::chrono::steady_clock::now();
  const auto interval = meter.terminal ? std::chrono::milliseconds(200) : std::chrono::seconds(10);
  if (!final && meter.shown && now - meter.last_shown < interval) return;
  // Off a terminal even the first line waits ten seconds, so a short run prints only its final
  // line.
  if (!final && !meter.terminal && !meter.shown && now - meter.start < interval) return;
  meter.last_shown = now;
  meter.shown = true;
  const double seconds = std::chrono::duration<double>(now - meter.start).count();
  const std::string text = progress_text(done, meter.total, ended_early, seconds);
  if (meter.terminal) {
    constexpr int kWidth = 30;
    // Expects `done` to be at most `total`; otherwise the rest of the bar would be negative.
    const int filled = meter.total == 0
                           ? kWidth
                           : static_cast<int>(kWidth * static_cast<double>(done) / meter.total);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    // Returns to the line's start and erases what a longer text left behind.
    std::fprintf(meter.out, "\r[%s] %s\033[K%s", bar.c_str(), text.c_str(), final ? "\n" : "");
  } else {
    std::fprintf(meter.out, "sweep: %s\n", text.c_str());
  }
  std::fflush(meter.out);
}

}  // namespace cb::sweep
