#pragma once
// A data file as the companion programs and the Python package take it: read
// as the simulator reads it, with the texts of the lines it skips kept so
// that it can be written again, and one message per fault.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "model/cell.hpp"
#include "model/stop_token.hpp"

namespace cb {

// The most the companion programs read of an input file (a data file, a
// protocol, a fit file): those are a few kilobytes, and /dev/zero or a wrong
// file must not fill memory or keep them reading. The simulator itself reads
// its data file without a limit.
inline constexpr std::size_t kToolInputLimit = std::size_t{64} << 20;

struct BaseData {
  std::string header1, header2, trailer;  // texts of the lines the reader skips
  ModelParams params;
};

// What reading a data file gave beyond its values.
struct DataRead {
  bool ok = false;
  int code = 0;         // on a fault: the simulator's fault code, its exit status
  std::string error;    // then one line: the file, line and value, and the code
  std::string warning;  // values read as 0 because the data ended early
};

// Receives every byte the reader consumes, in order (a sweep's fingerprint
// hashes them).
using ConsumedBytes = std::function<void(std::string_view)>;

// Reads a data file as the simulator would, and no further than it reads, at
// most kToolInputLimit bytes. A signal during a blocked open or read ends it
// with RunInterrupted once `stop` was requested.
DataRead read_tool_data_file(const std::string& path, BaseData& out, StopToken stop = {},
                             const ConsumedBytes& consumed = {});
// The same from a text in memory, `name` standing for the file in messages.
DataRead read_tool_data_text(std::string_view text, std::string_view name, BaseData& out,
                             const ConsumedBytes& consumed = {});

// A data file holding `params` under the header lines of `base`, every real
// written with the shortest text that reads back as the same double.
std::string data_file_text(const BaseData& base, const ModelParams& params);

}  // namespace cb
