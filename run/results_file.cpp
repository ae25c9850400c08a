/*
 * Buffers the results text for a POSIX descriptor, or keeps it in memory, or drops it. A failed
 * system call is not raised where it happens: the first one is stored, stops further output to the
 * descriptor and surfaces in check(). Because close() does the last flush, only a check after it
 * sees every fault.
 */
#include "run/results_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "run/file_faults.hpp"

namespace cb {

namespace {
constexpr std::size_t kFlushSize = 1 << 16;
}

ResultsFile::~ResultsFile() {
  close();
}

void ResultsFile::keep_fault(int error_number, Operation operation) {
  // The first fault wins: a failed write followed by a failed close reports the write.
  if (fault_ != 0) return;
  fault_ = fault_code_for_errno(error_number, FileDirection::kWriting);
  fault_operation_ = operation;
}

void ResultsFile::create(const char* path) {
  while ((fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0 &&
         errno == EINTR) {
    stop_.poll();
  }
  if (fd_ < 0) keep_fault(errno, Operation::kCreate);
}

void ResultsFile::create_in_memory() {
  in_memory_ = true;
  memory_.clear();
}

void ResultsFile::create_discarding() {
  discarding_ = true;
}

void ResultsFile::write(std::string_view text) {
  if (discarding_) return;
  if (in_memory_) {
    memory_.append(text);
    return;
  }
  if (fd_ < 0 || fault_ != 0) return;
  buffer_.append(text);
  if (buffer_.size() >= kFlushSize) flush();
}

void ResultsFile::flush() {
  std::size_t done = 0;
  while (done < buffer_.size() && fault_ == 0) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        stop_.poll();
        continue;
      }
      keep_fault(errno, Operation::kWrite);
    } else {
      // A short write is no error: if 40000 of 65536 bytes went out, the next pass sends the other
      // 25536.
      done += static_cast<std::size_t>(n);
    }
  }
  // After a fault the unsent rest is dropped too, so close() does not retry it.
  buffer_.clear();
}

void ResultsFile::check() const {
  if (fault_ != 0) raise_fault_at(fault_, Site::kResultsFile, fault_operation_);
}

void ResultsFile::close() {
  in_memory_ = false;
  if (fd_ < 0) return;
  flush();
  if (::close(fd_) != 0) keep_fault(errno, Operation::kClose);
  fd_ = -1;
}

}  // namespace cb
