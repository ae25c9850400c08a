#pragma once
// The data file: two header lines and 25 values in a fixed order. Values are
// found by skipping blanks and line ends; header lines are skipped whole.
// Faults are sticky: after one, every operation does nothing until the next
// check ends the run.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/cell.hpp"
#include "model/stop_token.hpp"

namespace cb {

inline constexpr char kCtrlZ = 26;

// The name of value `position` (1 to 25) in file order.
std::string_view data_value_name(int position);

// What a read of the data file came across, for messages that name the
// place: the bad number that ended it, and values read as 0 because the
// data ended early.
struct DataFileNotes {
  int error_number = 0;  // errno of a failed open or read
  bool is_directory = false;
  int bad_value = 0;  // position (1 to 25) of the bad number, 0 when none
  std::string bad_token;
  long bad_line = 0;  // its line in the file, from 1
  int first_missing =
      0;                // position of the first value read as 0 at the end of the data, 0 when none
  int missing = 0;      // how many values were read that way
  bool ctrl_z = false;  // the data ended at a Ctrl-Z, not at the end of the file
  bool over_limit = false;  // the read limit was reached before the values ended
};

// The texts of the lines the reader skips: the two headers and the trailer.
struct DataFileTexts {
  std::string header1, header2, trailer;
};

class DataFile {
 public:
  DataFile() = default;
  // A file whose blocked open or read, once woken, ends the run when `stop`
  // was requested (RunInterrupted).
  explicit DataFile(StopToken stop) : stop_(stop) {}
  ~DataFile();
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // Opens for reading. A failure (or a directory) is kept as a fault.
  void open(const char* path);
  // Reads from a text in memory instead of a file.
  void open_text(std::string_view text);
  // Reads no more than `bytes` of the file: past them the data ends, and the
  // notes say so. Without a limit the whole file can be read.
  void set_read_limit(std::uint64_t bytes) { read_limit_ = bytes; }
  void close();

  std::string read_text_line(std::size_t max_length);
  void skip_line();
  Real read_real();
  std::int32_t read_integer();

  // Raises the pending fault, if any.
  void check() const;
  int pending_fault() const { return fault_; }

  const DataFileNotes& notes() const { return notes_; }
  // Whether the last read_real or read_integer found no token because the
  // data had ended.
  bool last_value_missing() const { return last_missing_; }
  // Receives every byte the reader consumes, in order, in chunks; the bytes
  // up to the current position are handed over at the latest by
  // `hand_over_consumed`.
  void set_consumed_sink(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }
  void hand_over_consumed();
  std::uint64_t consumed() const { return consumed_; }

 private:
  int peek();  // the next byte, or -1 at the end of the file
  void advance();
  std::string read_token(std::size_t max_length);
  friend void read_data_file(DataFile&, ModelParams&, DataFileTexts*);
  void note_value(int position);  // records what the read of value `position` came across
  void keep_fault(int code, Operation operation);

  StopToken stop_;
  int fd_ = -1;
  bool in_memory_ = false;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool at_end_ = false;
  int fault_ = 0;
  Operation fault_operation_ = Operation::kRead;
  DataFileNotes notes_;
  bool last_missing_ = false;
  long line_ = 1;
  long token_line_ = 1;
  int previous_ = -1;
  std::uint64_t consumed_ = 0;
  std::uint64_t read_ = 0;
  std::uint64_t read_limit_ = 0;  // 0: none
  std::size_t handed_over_ = 0;   // bytes of buffer_ already given to the sink
  std::function<void(std::string_view)> sink_;
};

// The value of a real token, or nothing when it is a bad number.
std::optional<Real> parse_real_token(std::string_view token);
// The 32-bit value of an integer token, or nothing when it is a bad number.
std::optional<std::int32_t> parse_integer_token(std::string_view token);

// Fills every field of `params` from the file, checking after each line skip.
// `texts`, when given, receives the header and trailer lines.
void read_data_file(DataFile& file, ModelParams& params, DataFileTexts* texts = nullptr);

}  // namespace cb
