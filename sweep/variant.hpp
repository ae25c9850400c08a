#pragma once
// The base data file of a sweep and the data files of its variants.

#include <string>
#include <string_view>

#include "model/cell.hpp"

namespace cb::sweep {

struct BaseData {
  std::string header1, header2, trailer;  // texts of the lines the reader skips
  ModelParams params;
};

// Reads a base data file as the simulator would. On a fault returns false
// with a message naming it.
bool read_base_data(std::string_view text, BaseData& out, std::string& error);

// A data file holding `params`, every real written with the shortest text
// that reads back as the same double.
std::string data_file_text(const BaseData& base, const ModelParams& params);

// Round-trip exact text of a real ("%.17g").
std::string exact_text(double value);

}  // namespace cb::sweep
