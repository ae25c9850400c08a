#pragma once
// A sweep description: one line per field of the data file that it sets
// (named as field_named takes them), each either one value, a list, or an
// evenly spaced range, expanded as the full grid (the first line varies
// slowest, the last fastest).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/cell.hpp"
#include "run/data_file.hpp"

namespace cb::sweep {

inline constexpr std::uint64_t kMaxVariants = 100'000'000;

enum class AxisKind { kList, kLinear, kLogarithmic };

struct Axis {
  int field = 0;  // of the data file, kFieldNames
  int line = 0;
  AxisKind kind = AxisKind::kList;
  std::vector<double> list;  // kList
  double from = 0.0, to = 0.0;
  std::uint64_t count = 0;
};

struct Sweep {
  std::vector<Axis> axes;
  std::uint64_t size = 1;  // variants in the grid
};

// Why a description was refused: the line (from 1) and a one-line message.
struct SweepError {
  int line = 0;
  std::string message;
};

// Parses a description. Lines end at LF, CR LF or a lone CR, as in a data
// file; `#` starts a comment.
std::optional<SweepError> parse_sweep(std::string_view text, Sweep& out);

// An axis as one line of a description that parses back to the same axis
// (values in their shortest exact form).
std::string axis_line(const Axis& axis);

double axis_value(const Axis& axis, std::uint64_t position);

// The value of every axis for one variant, in the order of the axes.
std::vector<double> variant_values(const Sweep& sweep, std::uint64_t index);
// The same in `out`.
void variant_values(const Sweep& sweep, std::uint64_t index, std::vector<double>& out);

}  // namespace cb::sweep
