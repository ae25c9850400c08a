#pragma once
// What must hold for a data text of any bytes: how the run may end, what the
// results text then looks like, that line ends of every kind read alike, and
// that the parameters written back read back the same. The fuzz target checks
// it on random input; the tests replay the seed corpus through it.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "model/cell.hpp"
#include "run/data_file.hpp"
#include "run/run.hpp"

namespace cbfuzz {

inline constexpr std::string_view kSearchFailureLines =
    "diapazon not found\r\n***************unach=   0.194 ukon=   0.207\r\n";

// A data file holding `p`: 17 significant digits give back the same double.
inline std::string write_data_text(const cb::ModelParams& p) {
  std::string text = "written back\r\n";
  char number[40];
  for (std::size_t i = 0; i < cb::kParamFields<cb::Real>.size(); ++i) {
    if (i == 15) text += "\r\nsecond header\r\n";
    std::snprintf(number, sizeof number, "%.17g ",
                  (p.*cb::kParamFields<cb::Real>[i].field).value());
    text += number;
  }
  std::snprintf(number, sizeof number, "%d\r\n", static_cast<int>(p.hp));
  return text + number + "trailer\r\n";
}

// Every line end of `text` (CR LF, a lone CR, a lone LF) replaced by `end`.
inline std::string with_line_ends(std::string_view text, std::string_view end) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += end;
    } else if (text[i] == '\n') {
      out += end;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Names the first field that differs, bit for bit; empty when none does.
inline std::string params_difference(const cb::ModelParams& a, const cb::ModelParams& b) {
  for (std::size_t i = 0; i < cb::kParamFields<cb::Real>.size(); ++i) {
    const double x = (a.*cb::kParamFields<cb::Real>[i].field).value();
    const double y = (b.*cb::kParamFields<cb::Real>[i].field).value();
    if (std::bit_cast<std::uint64_t>(x) != std::bit_cast<std::uint64_t>(y)) {
      char line[96];
      std::snprintf(line, sizeof line, "value %zu: %.17g against %.17g", i + 1, x, y);
      return line;
    }
  }
  if (a.hp != b.hp) return "hp: " + std::to_string(a.hp) + " against " + std::to_string(b.hp);
  return {};
}

inline bool is_report_line(const std::string& line, int code) {
  char expected_start[32];
  std::snprintf(expected_start, sizeof expected_start, "Runtime error %03d at ", code);
  const std::string_view start(expected_start);
  if (line.size() != start.size() + 12 || line.compare(0, start.size(), start) != 0) return false;
  for (std::size_t i = start.size(); i < start.size() + 9; ++i) {
    const char c = line[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (i == start.size() + 4 ? c != ':' : !hex) return false;
  }
  return line.compare(start.size() + 9, 3, ".\r\n") == 0;
}

// How a run on a text in memory may end, and what its results text holds then.
// A text in memory has no file to fail, so only the faults of numbers and of
// the arithmetic can end it.
inline std::string end_problem(const cb::RunOutcome& outcome, const std::string& results) {
  const cb::RunEnd& end = outcome.end;
  if (outcome.rows_printed < 0 || outcome.rows_printed > cb::kRowCount) {
    return "rows printed: " + std::to_string(outcome.rows_printed);
  }
  for (std::size_t i = 0; i < cb::kParamFields<cb::Real>.size(); ++i) {
    const double value = (outcome.params.*cb::kParamFields<cb::Real>[i].field).value();
    if (value == 0.0 && std::signbit(value)) {
      return "negative zero read into value " + std::to_string(i + 1);
    }
  }
  switch (end.kind) {
    case cb::RunEndKind::kNormal:
      if (end.status != 0) return "normal end with status " + std::to_string(end.status);
      if (!outcome.finished) return "normal end without the flux tables";
      if (results.size() < 2 || results.compare(results.size() - 2, 2, "\r\n") != 0) {
        return "complete results text without a final line end";
      }
      return {};
    case cb::RunEndKind::kSearchFailed:
      if (end.status != 0) return "failed search with status " + std::to_string(end.status);
      if (!results.ends_with(kSearchFailureLines)) return "failed search without its two lines";
      return {};
    case cb::RunEndKind::kFatalError: {
      const int code = end.status;
      if (code != cb::kBadNumber && code != cb::kDivisionByZero && code != cb::kRealOverflow &&
          code != cb::kInvalidLogarithm) {
        return "fatal error with code " + std::to_string(code);
      }
      if (end.fault.code != code) return "fault code differs from the status";
      if (!is_report_line(cb::fault_report(end.fault), code)) {
        return "malformed report: " + cb::fault_report(end.fault);
      }
      if (code == cb::kBadNumber && !results.empty()) return "bad number with results written";
      return {};
    }
    case cb::RunEndKind::kInterrupted:
      return "interrupted without an interrupt";
  }
  return "unknown end";
}

inline bool same_end(const cb::RunEnd& a, const cb::RunEnd& b) {
  return a.kind == b.kind && a.status == b.status && a.fault.code == b.fault.code &&
         a.fault.site == b.fault.site && a.fault.operation == b.fault.operation;
}

// Checks every property for one data text; empty when all hold, else what
// failed.
inline std::string check_data_text(std::string_view text, int hp_cap) {
  cb::RunOptions options;
  options.hp_cap = hp_cap;
  std::string results;
  const cb::RunOutcome outcome = cb::run_cell_in_memory(text, results, options);
  if (std::string problem = end_problem(outcome, results); !problem.empty()) return problem;

  for (const std::string_view end : {"\r\n", "\n", "\r"}) {
    const std::string variant = with_line_ends(text, end);
    if (variant == text) continue;
    std::string variant_results;
    const cb::RunOutcome other = cb::run_cell_in_memory(variant, variant_results, options);
    const std::string name = end == "\r\n" ? "CR LF" : end == "\n" ? "LF" : "CR";
    if (const std::string d = params_difference(outcome.params, other.params); !d.empty()) {
      return "with " + name + " line ends, " + d;
    }
    if (!same_end(outcome.end, other.end)) return "with " + name + " line ends, another end";
    if (variant_results != results) return "with " + name + " line ends, other results";
  }

  // Only a file read to its end holds every value.
  if (outcome.end.kind == cb::RunEndKind::kFatalError && outcome.end.status == cb::kBadNumber) {
    return {};
  }
  const std::string written = write_data_text(outcome.params);
  cb::ModelParams reread{};
  try {
    cb::DataFile file;
    file.open_text(written);
    cb::read_data_file(file, reread);
  } catch (const cb::RunFault& fault) {
    return "written-back parameters fail to read, code " + std::to_string(fault.code) + ":\n" +
           written;
  }
  if (const std::string d = params_difference(outcome.params, reread); !d.empty()) {
    return "written back, " + d + "\n" + written;
  }
  return {};
}

}  // namespace cbfuzz
