#pragma once
// The varied columns of a sweep's variants, and a grid variant's parameters.

#include <optional>
#include <string>
#include <vector>

#include "model/cell.hpp"

namespace cb::sweep {

struct Sweep;
// The CSV texts of the varied columns of a grid variant with these values.
std::vector<std::string> varied_texts(const Sweep& sweep, const std::vector<double>& values);
// The same texts in `out`, its strings reused.
void form_varied_texts(const Sweep& sweep, const std::vector<double>& values,
                       std::vector<std::string>& out);

// The parameters the simulator reads from the data file a grid variant with
// these values is written as (data_file_text of `base` with them set), got
// without the text: each value held to the range of the reals as the reader
// holds a decimal it reads. Nothing when a value is beyond that range (the
// reader refuses it as a bad number): such a variant goes by its text.
std::optional<ModelParams> variant_params(const ModelParams& base, const Sweep& sweep,
                                          const std::vector<double>& values);

}  // namespace cb::sweep
