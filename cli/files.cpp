/*
 * Reads inputs whole within a limit, detects outputs that would overwrite another named file, and
 * writes results so that a regular file changes only at the final rename. An Output goes through
 * open(), any number of write() calls and commit(); the destructor discards whatever was not
 * committed. The first error is kept in error_, which stops further writing and is what commit()
 * reports. Waits interrupted by a signal are retried until the StopToken says to stop.
 */
#include "cli/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/command_line.hpp"
#include "text/quoting.hpp"

namespace cb::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 16;
constexpr std::size_t kWriteBuffer = std::size_t{1} << 16;
constexpr int kTemporaryAttempts = 100;

// Inode numbers repeat across devices, so both fields are needed.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A suffix no other writer in the folder picks (a clash is retried anyway).
std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  unsigned char bytes[6] = {};
  // GRND_NONBLOCK fails instead of waiting while the system's random source is not ready; the
  // process id and a counter then keep names apart.
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    const unsigned mix = static_cast<unsigned>(getpid()) * 2654435761u + counter++;
    // The shifts run from 0 to 25, within the 32 bits of mix, so neighbouring bytes share bits.
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(mix >> (i * 5));
  }
  static constexpr char kDigits[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string suffix;
  for (const unsigned char b : bytes)
    suffix += kDigits[b % 62];
  return suffix;
}

// Resolves the part of the path that exists and normalises the rest, so that x and ./x compare
// equal before either file is made.
fs::path comparable_name(const std::string& path) {
  std::error_code ec;
  const fs::path name = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path(path).lexically_normal() : name;
}

}  // namespace

// Only exact multiples become MB: 67108864 gives "64 MB", while 1048577 stays "1048577 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMegabyte = std::size_t{1} << 20;
  if (bytes >= kMegabyte && bytes % kMegabyte == 0)
    return std::to_string(bytes / kMegabyte) + " MB";
  return std::to_string(bytes) + " bytes";
}

std::optional<std::string> read_input_file(const std::string& path, std::size_t limit,
                                           std::string_view what, std::string& text,
                                           StopToken stop) {
  text.clear();
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR)
    stop.poll();
  if (fd < 0) return "cannot be read: " + std::string(std::strerror(errno));
  // Closes the descriptor on every way out, including the exception poll() may throw.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // A folder can be opened for reading and would fail only at read(), with a less plain message.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) return std::string("is a directory");
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) {
        stop.poll();
        continue;
      }
      return "cannot be read: " + std::string(std::strerror(errno));
    }
    const auto got = static_cast<std::size_t>(n);
    // text never exceeds limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, 2 more are accepted and 3 refused.
    if (got > limit - text.size())
      return "is over " + size_text(limit) + ", too large for " + std::string(what);
    text.append(chunk.data(), got);
  }
}

std::optional<std::string> output_clash(const NamedFile& output,
                                        const std::vector<NamedFile>& others) {
  if (output.path.empty()) return std::nullopt;
  struct stat out {};
  const bool out_exists = ::stat(output.path.c_str(), &out) == 0;
  if (out_exists && !S_ISREG(out.st_mode)) return std::nullopt;
  for (const NamedFile& other : others) {
    if (other.path.empty()) continue;
    struct stat in {};
    const bool in_exists = ::stat(other.path.c_str(), &in) == 0;
    bool same = false;
    // stat() follows symlinks, so a link and its target match here. When just one of the two
    // exists they cannot be the same file, and same stays false.
    if (out_exists && in_exists) {
      same = same_file(out, in);
    } else if (!out_exists && !in_exists) {
      // Two outputs still to be made.
      same = comparable_name(output.path) == comparable_name(other.path);
    }
    if (same)
      return output.role + " " + escape_control_bytes(output.path) + " is also " + other.role +
             " " + escape_control_bytes(other.path) + "; name another file";
  }
  return std::nullopt;
}

Output::~Output() {
  discard();
}

std::string Output::shown() const {
  return standard_output_ ? std::string("standard output") : escape_control_bytes(path_);
}

// A direct output gets no assurance about the earlier content, since part of the result may
// already have gone out.
std::optional<std::string> Output::failure() {
  std::string message = shown() + ": " + std::strerror(error_);
  if (!direct_) message += existed_ ? "; the earlier file is unchanged" : "; nothing was written";
  return message;
}

std::optional<std::string> Output::open(const std::string& path) {
  // Drops an unfinished earlier output, so one object can be opened again.
  discard();
  path_ = path;
  error_ = 0;
  standard_output_ = direct_ = existed_ = false;
  if (path.empty()) {
    standard_output_ = direct_ = true;
    if (standard_output_was_closed()) {
      error_ = EBADF;
      return shown() + " is closed: the result has nowhere to go";
    }
    fd_ = STDOUT_FILENO;
    return std::nullopt;
  }
  // Keeping the error makes later write() calls return false and commit() report the same cause.
  auto open_failed = [this](int error_number) {
    error_ = error_number;
    return shown() + ": " + std::strerror(error_number);
  };
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) return open_failed(EISDIR);
  auto open_in_place = [&](int flags) -> std::optional<std::string> {
    direct_ = true;
    // A FIFO waits for its reader; a stop gives up the wait.
    while ((fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags)) < 0) {
      if (errno != EINTR || stop_.requested()) return open_failed(errno);
    }
    return std::nullopt;
  };
  // Renaming over a FIFO or device would put a regular file in its place.
  if (exists && !S_ISREG(info.st_mode)) return open_in_place(0);

  existed_ = exists;
  target_ = path;
  // A symlink stays one: its target is replaced, in the target's folder.
  if (exists) {
    // Without the resolved path, rename() would replace the link itself. If realpath() fails, the
    // path as given is used.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
  }
  // Only a name already taken is worth another suffix; any other error ends the loop at once.
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    temp_ = target_ + ".tmp-" + random_suffix();
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    // Saved at once, because the calls below may change errno.
    const int error_number = errno;
    temp_.clear();
    // A writable file in a folder that is not: written in place, as before.
    if (exists && (error_number == EACCES || error_number == EPERM) &&
        ::access(path.c_str(), W_OK) == 0)
      return open_in_place(O_TRUNC);
    return open_failed(error_number);
  }
  // The new file gets the old one's permissions; a new one gets the umask's.
  if (exists) ::fchmod(fd_, info.st_mode & 07777);
  return std::nullopt;
}

// write() may take only part of the buffer, so the loop goes on from done. The buffer is emptied
// even after an error, as error_ already marks the result as lost.
bool Output::flush() {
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
  buffer_.clear();
  return error_ == 0;
}

bool Output::write(std::string_view text) {
  if (error_ != 0 || fd_ < 0) return false;
  buffer_.append(text);
  // A reader of a pipe or a terminal sees each piece as it is written.
  if (direct_ || buffer_.size() >= kWriteBuffer) return flush();
  return true;
}

std::optional<std::string> Output::commit() {
  // Nothing is open and nothing failed: never opened, discarded, or already committed. After a
  // failed open() error_ is set, so the failure is still reported.
  if (fd_ < 0 && error_ == 0) return std::nullopt;
  if (fd_ >= 0) flush();
  // Standard output belongs to the process, so it is let go without being closed.
  if (standard_output_) {
    fd_ = -1;
    return error_ != 0 ? failure() : std::nullopt;
  }
  // close() can report a write error that was delayed until now, so it has to come before the
  // rename. An earlier error takes precedence.
  if (fd_ >= 0 && ::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  // temp_ is empty for an output written in place, which needs no rename.
  if (error_ == 0 && !temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0)
    error_ = errno;
  if (error_ != 0) {
    // discard() leaves error_, path_ and existed_ alone, and failure() builds its message from
    // them.
    discard();
    return failure();
  }
  // The temporary name is gone after the rename; clearing it keeps a later discard() from
  // unlinking it.
  temp_.clear();
  return std::nullopt;
}

// Safe to repeat, since each step resets what it released. What was already written in place stays
// written.
void Output::discard() {
  if (fd_ >= 0 && !standard_output_) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  buffer_.clear();
}

std::optional<std::string> replace_file(const std::string& path, std::string_view text,
                                        StopToken stop) {
  Output out(stop);
  if (auto error = out.open(path)) return error;
  // The result can be ignored: commit() returns any error that write() met.
  out.write(text);
  return out.commit();
}

void ignore_file_size_signal() {
  // Applies to the whole process, and an ignored signal stays ignored in programs it executes.
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace cb::cli
