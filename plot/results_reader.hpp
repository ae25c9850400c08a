#pragma once
// Reads a results file back into numbers. The file is fixed-width text in
// which a value too wide for its field pushes the rest of the line right and
// an absent external ion is a bare "0", so fields are found by their known
// widths and decimals rather than by splitting on spaces.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/cell.hpp"
#include "model/names.hpp"
#include "run/results_layout.hpp"

namespace cbplot {

// The ions as the rows' arrays and the tables' rows index them.
enum Ion {
  kNa = static_cast<int>(cb::Ion::kNa),
  kK = static_cast<int>(cb::Ion::kK),
  kLi = static_cast<int>(cb::Ion::kLi),
  kCl = static_cast<int>(cb::Ion::kCl),
};
// Their symbols (literals, so `data()` ends in a null).
inline constexpr std::array<const char*, cb::kIons> kIonNames = [] {
  std::array<const char*, cb::kIons> names{};
  for (int ion = 0; ion < cb::kIons; ++ion)
    names[ion] = cb::kIonNames[ion].symbol.data();
  return names;
}();

struct TrajectoryRow {
  double t = 0;
  double U_mV = 0;
  double na = 0, k = 0, l = 0, cl = 0;
  double va1000 = 0;
  // Electrochemical potential differences; empty where the ion is absent
  // from the medium.
  std::array<std::optional<double>, cb::kIons> mu;
  std::array<double, cb::kIons> rates{};  // prna, prk, prl, prcl
};

struct ParameterEcho {
  // The echoed values of the data file; the initial cell is not echoed.
  cb::BasicModelParams<double> params{};
  long hp = 0;  // as printed: any whole number
  double z = 0, AV = 0;
  // The printed text of the medium's values, for titles.
  std::string na0_text, k0_text, cl0_text, l0_text, B0_text;
};

// The pathways of the results file's tables.
inline constexpr int kPathways = cb::kResultsFilePathways;
// Their names (literals, so `data()` ends in a null).
inline constexpr std::array<const char*, kPathways> kPathwayNames = [] {
  std::array<const char*, kPathways> names{};
  for (int c = 0; c < kPathways; ++c)
    names[c] = cb::names_of(cb::kResultsFilePathwayOrder[c]).name.data();
  return names;
}();

// One of the three pathway tables: rows the ions, columns as above.
using FluxTable = std::array<std::array<double, kPathways>, cb::kIons>;

struct RunResults {
  bool bad_initial_data = false;
  bool table_header = false;
  std::vector<TrajectoryRow> rows;

  // "diapazon not found": the run stopped after the rows above.
  bool search_failed = false;
  std::optional<double> unach, ukon;

  std::optional<ParameterEcho> echo;
  std::optional<FluxTable> net, influx, efflux;
  bool osor_line = false;
  std::optional<double> osor;  // empty when the line shows no value

  std::optional<double> low_t, low_na;

  // The file ends before the run's normal end without a search failure,
  // as a run stopped by a fault leaves it; `cut_line` is the last line read
  // and `cut_inside_line` tells whether that line was left unfinished.
  bool cut = false;
  int cut_line = 0;
  bool cut_inside_line = false;
};

class ResultsFormatError : public std::runtime_error {
 public:
  ResultsFormatError(int line, const std::string& what) : std::runtime_error(what), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

// Throws ResultsFormatError naming the first line that does not read.
RunResults read_results(std::string_view text);

// One trajectory row; throws ResultsFormatError with line 0 when it does not
// read, and reports through `complete` whether all 15 fields were there.
TrajectoryRow read_trajectory_row(std::string_view line, bool& complete);

}  // namespace cbplot
