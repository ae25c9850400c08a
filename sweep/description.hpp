#pragma once
// A sweep description: one line per field of the data file that it sets,
// each either one value, a list, or an evenly spaced range, expanded as the
// full grid (the first line varies slowest, the last fastest).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/cell.hpp"
#include "run/data_file.hpp"

namespace cb::sweep {

inline constexpr std::uint64_t kMaxVariants = 100'000'000;

// The fields in the order of the data file: its 24 reals, then the integer hp.
inline constexpr int kHpField = static_cast<int>(kParamFields<Real>.size());
inline constexpr int kFieldCount = kHpField + 1;
const char* field_name(int field);
// The field of a name as the data file's order names it, or the short names
// na, k, l, cl for the initial cell concentrations; -1 when unknown.
int field_index(std::string_view name);
// Every name field_index takes, for messages.
std::string field_names_list();
// Sets a field; a value for hp must be a whole number in the 16-bit range.
void set_field(ModelParams& p, int field, double value);
double get_field(const ModelParams& p, int field);

enum class AxisKind { kList, kLinear, kLogarithmic };

struct Axis {
  int field = 0;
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

}  // namespace cb::sweep
