#pragma once
// What the companion programs' files share: inputs read whole within a size
// limit, outputs that are never one of the program's inputs, and outputs
// written through a temporary file beside them and renamed into place, so
// that a failed write (a full disk, a size limit) leaves the earlier file as
// it was. The simulator's results file keeps its own rules (run/).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/stop_token.hpp"

namespace cb::cli {

// "64 MB", "1 MB", "4096 bytes".
std::string size_text(std::size_t bytes);

// Reads the whole file at `path` into `text`. On failure the reason, as a
// message's tail after the file name: "cannot be read: <cause>", "is a
// directory", or "is over 64 MB, too large for <what>" (checked while
// reading, so a FIFO or a device is bounded too). A signal while the open or
// a read waits (a FIFO) throws RunInterrupted once `stop` was requested.
std::optional<std::string> read_input_file(const std::string& path, std::size_t limit,
                                           std::string_view what, std::string& text,
                                           StopToken stop = {});

// A file a program reads or writes, by what it is to the user ("the
// protocol", "--write-data").
struct NamedFile {
  std::string role;
  std::string path;
};

// Why `output` must not be written: it is one of `others` (inputs, or the
// program's other outputs) under any name (a hard link, a symlink, ./x). The
// message names both files. Only regular files clash: writing to a device
// or a FIFO destroys nothing.
std::optional<std::string> output_clash(const NamedFile& output,
                                        const std::vector<NamedFile>& others);

// A program's result, to a named file or standard output. A regular file (or
// one to be made) is written into a temporary file in the same folder and
// renamed over the old one by commit(); a FIFO, a terminal or a device is
// written directly, as is standard output. Until commit() nothing a reader
// of the old file sees changes; without it the temporary file is removed.
class Output {
 public:
  Output() = default;
  // An output whose wait on a FIFO's reader, or on a reader that stopped
  // reading, gives up once `stop` was requested.
  explicit Output(StopToken stop) : stop_(stop) {}
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Standard output when `path` is empty. The error names the file: a
  // closed standard output, a folder that is not there or not writable.
  std::optional<std::string> open(const std::string& path);
  // False once anything failed; what failed is kept for commit().
  bool write(std::string_view text);
  bool failed() const { return error_ != 0; }
  // Writes what is buffered, closes and renames into place; the error, if
  // any, names the file and says that an earlier one is unchanged.
  std::optional<std::string> commit();
  // Removes the temporary file; the old file stays as it was.
  void discard();

  // The file name for messages ("standard output" for it), control bytes
  // escaped.
  std::string shown() const;

 private:
  bool flush();
  std::optional<std::string> failure();

  StopToken stop_;
  int fd_ = -1;
  bool standard_output_ = false;
  bool direct_ = false;   // written in place (standard output, a FIFO, a device)
  bool existed_ = false;  // a regular file was there before
  int error_ = 0;
  std::string path_;    // as given
  std::string target_;  // the file renamed over (a symlink's target)
  std::string temp_;
  std::string buffer_;
};

// `text` as the whole new content of `path`, through Output.
std::optional<std::string> replace_file(const std::string& path, std::string_view text,
                                        StopToken stop = {});

// Past a file-size limit (ulimit -f) a write then fails with EFBIG, which the
// program reports, instead of SIGXFSZ ending it unexplained.
void ignore_file_size_signal();

}  // namespace cb::cli
