/*
 * Opens, buffers, reads and closes the sweep's files with POSIX calls; the two classes keep the
 * errno of a failure so that file_error can word it later. Output text collects in memory until
 * flush, so a failed write may show only there or in close. Input runs the other way: next cuts
 * lines out of a buffer that fill tops up, and offset_ follows the lines handed out, not the bytes
 * read. Interrupted reads and writes are retried, by the two classes only until a stop is
 * requested.
 */
#include "sweep/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "text/quoting.hpp"

namespace cb::sweep {

namespace {
constexpr std::size_t kBufferSize = 1 << 16;
}

std::string file_error(const std::string& path, int error_number) {
  // LineReader::open stores ENOTSUP for a file that is neither regular nor a directory, so that
  // code gets a plain reason here instead of strerror's text.
  if (error_number == ENOTSUP) return escape_control_bytes(path) + ": not a regular file";
  return escape_control_bytes(path) + ": " + std::strerror(error_number);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::create(const std::string& path) {
  path_ = path;
  while ((fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0) {
    if (errno != EINTR || stop_.requested()) break;
  }
  if (fd_ < 0) error_ = errno;
  return fd_ >= 0;
}

void OutputFile::adopt(int fd, const std::string& path) {
  fd_ = fd;
  path_ = path;
}

void OutputFile::write(std::string_view text) {
  // After the first failure text is dropped, so the buffer stops growing and the first errno is
  // the one reported.
  if (error_ != 0) return;
  buffer_.append(text);
  if (buffer_.size() >= kBufferSize) flush();
}

bool OutputFile::flush() {
  // A write may take only part of the buffer, so done counts what was accepted: of 70000 bytes
  // with 4096 taken, the next call starts at byte 4096.
  std::size_t done = 0;
  while (error_ == 0 && done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR || stop_.requested()) {
      // A reader that stopped reading must not hold up a stop.
      error_ = errno;
    }
  }
  buffer_.erase(0, done);
  return error_ == 0;
}

bool OutputFile::close() {
  flush();
  // Closing can report a delayed write failure, so its errno counts, but not over an earlier one.
  if (fd_ >= 0 && ::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  return error_ == 0;
}

LineReader::~LineReader() {
  close();
}

bool LineReader::open(const std::string& path, std::uint64_t offset) {
  close();
  path_ = path;
  buffer_.clear();
  pos_ = 0;
  at_end_ = false;
  error_ = 0;
  // Non-blocking, so that a FIFO is refused instead of waited on.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    error_ = S_ISDIR(info.st_mode) ? EISDIR : ENOTSUP;
    close();
    return false;
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  if (offset > 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    error_ = errno;
    close();
    return false;
  }
  offset_ = offset;
  return true;
}

void LineReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LineReader::fill() {
  if (at_end_ || fd_ < 0) return false;
  // Only bytes already handed out are dropped; the start of an unfinished line stays, and the new
  // chunk is joined to it.
  buffer_.erase(0, pos_);
  pos_ = 0;
  char chunk[kBufferSize];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      at_end_ = true;
      return false;
    }
    if (errno == EINTR) {
      stop_.poll();
      continue;
    }
    error_ = errno;
    at_end_ = true;
    return false;
  }
}

bool LineReader::next(std::string& line, bool& complete) {
  for (;;) {
    const std::size_t end = buffer_.find('\n', pos_);
    if (end != std::string::npos) {
      line.assign(buffer_, pos_, end - pos_);
      // The LF counts towards the offset though it is not in the line: reading "ab" and its LF
      // from offset 10 moves offset_ to 13.
      offset_ += end - pos_ + 1;
      pos_ = end + 1;
      complete = true;
      return true;
    }
    if (!fill()) break;
  }
  if (pos_ < buffer_.size()) {
    line.assign(buffer_, pos_);
    offset_ += buffer_.size() - pos_;
    pos_ = buffer_.size();
    complete = false;
    return true;
  }
  return false;
}

SmallFile read_small_file(const std::string& path, std::size_t limit) {
  SmallFile file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) file.error = file_error(path, errno);
    file.exists = errno != ENOENT;
    return file;
  }
  file.exists = true;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    file.error = escape_control_bytes(path) + ": not a regular file";
    ::close(fd);
    return file;
  }
  char chunk[kBufferSize];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      file.error = file_error(path, errno);
      break;
    }
    file.text.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so a file that grows while it is read is still stopped, at most
    // one chunk past the limit.
    if (file.text.size() > limit) {
      file.error = escape_control_bytes(path) + ": larger than expected (over " +
                   std::to_string(limit) + " bytes)";
      break;
    }
  }
  ::close(fd);
  return file;
}

bool exists_but_not_regular(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

}  // namespace cb::sweep
