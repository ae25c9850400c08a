#pragma once
// File handling of the sweep: outputs that stop at the first failure with
// its reason (the CSV, whose rows stay as far as they got), reading a line
// at a time, and small files read whole. Files replaced whole go through
// cli::Output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/stop_token.hpp"

namespace cb::sweep {

// "PATH: reason" for the errno of a failed operation.
std::string file_error(const std::string& path, int error_number);

// An output file written through a buffer. The first failure is kept, with
// its errno, and every later write does nothing.
class OutputFile {
 public:
  OutputFile() = default;
  explicit OutputFile(StopToken stop) : stop_(stop) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates or empties `path`; a signal while it blocks (a FIFO without a
  // reader), and one while a write waits, gives up once `stop` was
  // requested.
  bool create(const std::string& path);
  // Takes over a descriptor already open for writing.
  void adopt(int fd, const std::string& path);
  void write(std::string_view text);
  bool flush();  // false once anything failed
  bool close();
  bool failed() const { return error_ != 0; }
  int error_number() const { return error_; }
  std::string error_text() const { return file_error(path_, error_); }
  const std::string& path() const { return path_; }

 private:
  StopToken stop_;
  int fd_ = -1;
  int error_ = 0;
  std::string path_;
  std::string buffer_;
};

// Reads a file a line at a time through a small buffer, from a byte offset.
class LineReader {
 public:
  LineReader() = default;
  // A reader whose read, woken by a signal, ends in RunInterrupted once
  // `stop` was requested.
  explicit LineReader(StopToken stop) : stop_(stop) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens a regular file (anything else is refused without waiting on it).
  bool open(const std::string& path, std::uint64_t offset = 0);
  void close();
  // The next line without its LF; `complete` is false for a last line that
  // has none (a line cut off). False at the end or on a read failure.
  bool next(std::string& line, bool& complete);
  std::uint64_t offset() const { return offset_; }  // of the next line
  int error_number() const { return error_; }
  std::string error_text() const { return file_error(path_, error_); }

 private:
  bool fill();
  StopToken stop_;
  int fd_ = -1;
  int error_ = 0;
  std::string path_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool at_end_ = false;
  std::uint64_t offset_ = 0;
};

// A small regular file read whole; nothing when it does not exist. Fails
// for a file that is not regular or is over `limit` bytes.
struct SmallFile {
  bool exists = false;
  std::string text;
  std::string error;  // empty when read
};
SmallFile read_small_file(const std::string& path, std::size_t limit);

// Whether `path` exists and is something other than a regular file.
bool exists_but_not_regular(const std::string& path);

}  // namespace cb::sweep
