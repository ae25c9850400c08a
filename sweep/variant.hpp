#pragma once
// The base data file of a sweep and the data files of its variants.

#include <string>
#include <string_view>
#include <vector>

#include "model/cell.hpp"
#include "run/data_file.hpp"

namespace cb::sweep {

struct BaseData {
  std::string header1, header2, trailer;  // texts of the lines the reader skips
  ModelParams params;
};

// What reading a data file the simulator's way gave, beyond the values.
struct BaseRead {
  std::string digest;   // SHA-256 of the bytes the reader consumed
  std::string error;    // on a fault: the file, line and value, and the fault code
  std::string warning;  // values read as 0 because the data ended early
  bool ok = false;
  int code = 0;  // on a fault: the simulator's fault code
};

// Reads a base data file as the simulator would, and no further than it
// reads, so memory does not grow with the file. A signal during a blocked
// open or read ends it with RunInterrupted once `stop` was requested.
BaseRead read_base_file(const std::string& path, BaseData& out, StopToken stop = {});
// The same from a text in memory, `name` standing for the file in messages.
BaseRead read_base_text(std::string_view text, std::string_view name, BaseData& out);

// A data file holding `params`, every real written with the shortest text
// that reads back as the same double.
std::string data_file_text(const BaseData& base, const ModelParams& params);

struct Sweep;
// The CSV texts of the varied columns of a grid variant with these values.
std::vector<std::string> varied_texts(const Sweep& sweep, const std::vector<double>& values);

// The shortest text that reads back as exactly this double.
std::string exact_text(double value);

}  // namespace cb::sweep
