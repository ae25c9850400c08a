#pragma once
// The data file: two header lines and 25 values in a fixed order. Values are
// found by skipping blanks and line ends; header lines are skipped whole.
// Faults are sticky: after one, every operation does nothing until the next
// check ends the run.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/cell.hpp"

namespace cb {

inline constexpr char kCtrlZ = 26;

class DataFile {
 public:
  DataFile() = default;
  ~DataFile();
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // Opens for reading. A failure (or a directory) is kept as a fault.
  void open(const char* path);
  // Reads from a text in memory instead of a file.
  void open_text(std::string_view text);
  void close();

  std::string read_text_line(std::size_t max_length);
  void skip_line();
  Real read_real();
  std::int32_t read_integer();

  // Raises the pending fault, if any.
  void check() const;
  int pending_fault() const { return fault_; }

 private:
  int peek();  // the next byte, or -1 at the end of the file
  void advance() { ++pos_; }
  std::string read_token(std::size_t max_length);
  void keep_fault(int code, Operation operation);

  int fd_ = -1;
  bool in_memory_ = false;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool at_end_ = false;
  int fault_ = 0;
  Operation fault_operation_ = Operation::kRead;
};

// The value of a real token, or nothing when it is a bad number.
std::optional<Real> parse_real_token(std::string_view token);
// The 32-bit value of an integer token, or nothing when it is a bad number.
std::optional<std::int32_t> parse_integer_token(std::string_view token);

// Fills every field of `params` from the file, checking after each line skip.
void read_data_file(DataFile& file, ModelParams& params);

}  // namespace cb
