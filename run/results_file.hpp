#pragma once
// The results file: written in order, buffered, with every fault of the
// platform kept on the file until the next check.

#include <string>
#include <string_view>

#include "model/fault.hpp"
#include "model/stop_token.hpp"

namespace cb {

class ResultsFile {
 public:
  ResultsFile() = default;
  // A file whose blocked open or write, once woken, ends the run when `stop`
  // was requested (RunInterrupted).
  explicit ResultsFile(StopToken stop) : stop_(stop) {}
  ~ResultsFile();
  ResultsFile(const ResultsFile&) = delete;
  ResultsFile& operator=(const ResultsFile&) = delete;

  // Creates the file, emptying an existing one. A failure is kept as a fault.
  void create(const char* path);
  // Collects the text in memory instead; `text()` gives it.
  void create_in_memory();
  // Keeps no text at all: the writers still form every value they would
  // write, with its faults, but no text of it.
  void create_discarding();
  bool discarding() const { return discarding_; }
  const std::string& text() const { return memory_; }

  void write(std::string_view text);
  void write_line(std::string_view text) {
    write(text);
    end_line();
  }
  void end_line() { write("\r\n"); }

  // Raises the pending fault, if any.
  void check() const;

  // Writes out what is buffered and closes. Safe to call twice.
  void close();

  int pending_fault() const { return fault_; }

 private:
  void flush();
  void keep_fault(int error_number, Operation operation);

  StopToken stop_;
  int fd_ = -1;
  bool in_memory_ = false;
  bool discarding_ = false;
  std::string memory_;
  std::string buffer_;
  int fault_ = 0;
  Operation fault_operation_ = Operation::kWrite;
};

}  // namespace cb
