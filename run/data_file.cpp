/*
 * Reads the model parameters byte by byte from a descriptor or from text in memory. The line and
 * token readers are built on peek, which refills the buffer, and advance, which consumes a byte
 * and counts lines; the parsers then turn tokens into values. The first fault is kept, later reads
 * return empty or zero values, and check raises it. read_data_file fixes the order of lines and
 * values and checks at the end of each line.
 */
#include "run/data_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "run/file_faults.hpp"

namespace cb {

namespace {

constexpr std::size_t kReadChunk = 4096;
// A token is cut at this many characters and the next read starts with the rest, so 70 digits in a
// row become tokens of 64 and 6.
constexpr std::size_t kRealTokenLength = 64;
constexpr std::size_t kIntegerTokenLength = 32;
constexpr int kExponentLimit = 63;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string_view data_value_name(int position) {
  return kFieldNames[static_cast<std::size_t>(position - 1)].name;
}

DataFile::~DataFile() {
  close();
}

void DataFile::keep_fault(int code, Operation operation) {
  if (fault_ != 0) return;
  fault_ = code;
  fault_operation_ = operation;
}

void DataFile::open(const char* path) {
  // A signal that interrupts a blocked open (a pipe with no writer) is an
  // interrupt of the run, not a file fault.
  while ((fd_ = ::open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR)
    stop_.poll();
  if (fd_ < 0) {
    notes_.error_number = errno;
    keep_fault(fault_code_for_errno(errno, FileDirection::kReading), Operation::kOpen);
    return;
  }
  // A directory opens for reading without an error, so it has to be recognised here. The
  // descriptor stays open until close, but the kept fault stops the value readers.
  struct stat info {};
  if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
    notes_.error_number = EISDIR;
    notes_.is_directory = true;
    keep_fault(fault_code_for_errno(EISDIR, FileDirection::kReading), Operation::kOpen);
  }
}

void DataFile::open_text(std::string_view text) {
  in_memory_ = true;
  buffer_.assign(text);
  at_end_ = true;
}

void DataFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_memory_ = false;
}

void DataFile::check() const {
  if (fault_ != 0) raise_fault_at(fault_, Site::kDataFile, fault_operation_);
}

// Needs a preceding peek that returned a byte: only that guarantees pos_ lies inside the buffer.
void DataFile::advance() {
  const char c = buffer_[pos_];
  // CR, LF and CR LF each end a line.
  if (c == '\r' || (c == '\n' && previous_ != '\r')) ++line_;
  // Kept outside the buffer, so a CR LF pair split by a refill still counts as one line end.
  previous_ = static_cast<unsigned char>(c);
  ++pos_;
  ++consumed_;
}

void DataFile::hand_over_consumed() {
  if (sink_ && pos_ > handed_over_)
    sink_(std::string_view(buffer_).substr(handed_over_, pos_ - handed_over_));
  handed_over_ = pos_;
}

int DataFile::peek() {
  // The unsigned cast keeps byte 0xFF at 255, apart from the -1 that means the end.
  if (pos_ < buffer_.size()) return static_cast<unsigned char>(buffer_[pos_]);
  if (at_end_ || fd_ < 0) return -1;
  // Only the bytes not yet consumed are kept, so memory stays within a chunk
  // however long a skipped line is.
  hand_over_consumed();
  buffer_.erase(0, pos_);
  pos_ = 0;
  handed_over_ = 0;
  while (pos_ >= buffer_.size() && !at_end_) {
    // An endless input (/dev/zero) never blocks, so no signal interrupts its
    // reads: a requested stop is looked for before each one.
    stop_.poll();
    // Reaching the limit looks to the readers like the end of the data: the remaining values come
    // out missing, not as a fault, and over_limit tells the two apart.
    if (read_limit_ > 0 && read_ >= read_limit_) {
      notes_.over_limit = true;
      at_end_ = true;
      break;
    }
    // A read that waits (a FIFO, a terminal) is entered only once input is
    // there, and the stop is looked for again every 100 ms meanwhile: a
    // signal that lands between the look above and the read would
    // otherwise leave the read waiting for input that may never come.
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 100);
    // A timeout goes round to the stop check; a poll failure other than EINTR falls through, and
    // the read then supplies the errno to report.
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    char chunk[kReadChunk];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        stop_.poll();
        continue;
      }
      if (fault_ == 0) notes_.error_number = errno;
      keep_fault(fault_code_for_errno(errno, FileDirection::kReading), Operation::kRead);
      at_end_ = true;
    } else if (n == 0) {
      at_end_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      read_ += static_cast<std::uint64_t>(n);
    }
  }
  return pos_ < buffer_.size() ? static_cast<unsigned char>(buffer_[pos_]) : -1;
}

// Stops before a line end or Ctrl-Z and leaves it unread, as it does the part beyond max_length;
// skip_line must follow to reach the next line. Of a 300-character header with a limit of 255, the
// last 45 are skipped.
std::string DataFile::read_text_line(std::size_t max_length) {
  std::string text;
  if (fault_ != 0) return text;
  while (text.size() < max_length) {
    const int c = peek();
    if (c < 0 || c == '\r' || c == '\n' || c == kCtrlZ) break;
    text += static_cast<char>(c);
    advance();
  }
  return text;
}

void DataFile::skip_line() {
  if (fault_ != 0) return;
  for (;;) {
    const int c = peek();
    // Ctrl-Z is not consumed, so every later read meets it again and finds the data ended.
    if (c < 0 || c == kCtrlZ) return;
    advance();
    if (c == '\n') return;
    if (c == '\r') {
      if (peek() == '\n') advance();
      return;
    }
  }
}

std::string DataFile::read_token(std::size_t max_length) {
  std::string token;
  int c = peek();
  // Every byte up to the space counts as a blank, line ends and tabs included, so values may
  // spread over several lines. An empty token therefore means the end of the data or a Ctrl-Z.
  while (c >= 0 && c <= ' ' && c != kCtrlZ) {
    advance();
    c = peek();
  }
  token_line_ = line_;
  while (c > ' ' && token.size() < max_length) {
    token += static_cast<char>(c);
    advance();
    c = peek();
  }
  return token;
}

Real DataFile::read_real() {
  last_missing_ = false;
  if (fault_ != 0) return 0.0;
  const std::string token = read_token(kRealTokenLength);
  // Missing data is not a bad number: the value becomes 0 and last_missing_ lets note_value record
  // it.
  if (token.empty()) {
    last_missing_ = true;
    notes_.ctrl_z = peek() == kCtrlZ;
    return 0.0;
  }
  const auto value = parse_real_token(token);
  if (!value) {
    notes_.bad_token = token;
    notes_.bad_line = token_line_;
    keep_fault(kBadNumber, Operation::kNumberSyntax);
    return 0.0;
  }
  return *value;
}

std::int32_t DataFile::read_integer() {
  last_missing_ = false;
  if (fault_ != 0) return 0;
  const std::string token = read_token(kIntegerTokenLength);
  if (token.empty()) {
    last_missing_ = true;
    notes_.ctrl_z = peek() == kCtrlZ;
    return 0;
  }
  const auto value = parse_integer_token(token);
  if (!value) {
    notes_.bad_token = token;
    notes_.bad_line = token_line_;
    keep_fault(kBadNumber, Operation::kNumberSyntax);
    return 0;
  }
  return *value;
}

std::optional<Real> parse_real_token(std::string_view token) {
  std::size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';

  std::string whole, fraction;
  bool point = false;
  while (i < token.size() && (is_digit(token[i]) || (token[i] == '.' && !point))) {
    if (token[i] == '.') {
      point = true;
    } else {
      (point ? fraction : whole) += token[i];
    }
    ++i;
  }
  // A point alone passes and later yields 0, while a lone sign or a token starting with e is
  // refused.
  if (whole.empty() && fraction.empty() && !point) return std::nullopt;

  long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
      exponent_negative = token[i++] == '-';
    }
    if (i >= token.size() || !is_digit(token[i])) return std::nullopt;
    while (i < token.size() && is_digit(token[i])) {
      exponent = exponent * 10 + (token[i] - '0');
      // Testing after each digit keeps the sum small however many digits follow; 1e063 passes and
      // 1e64 is refused.
      if (exponent > kExponentLimit) return std::nullopt;
      ++i;
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != token.size()) return std::nullopt;
  if (whole.empty() && fraction.empty()) return Real(0.0);  // a point alone

  // At most 64 digits and |exponent| <= 63 keep the value well inside the
  // range of a double, so the conversion itself never overflows.
  std::string text = whole.empty() ? std::string("0") : whole;
  if (!fraction.empty()) {
    text.push_back('.');
    text.append(fraction);
  }
  text.push_back('e');
  text.append(std::to_string(exponent));
  double nearest = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), nearest);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The sign is put back last: -.5e2 becomes the text 0.5e2, converts to 50 and ends as -50.
  if (negative) nearest = -nearest;
  Real value;
  if (!real_from_decimal(nearest, value)) return std::nullopt;
  return value;
}

std::optional<std::int32_t> parse_integer_token(std::string_view token) {
  std::size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  if (i >= token.size()) return std::nullopt;

  std::uint32_t pattern = 0;
  // A dollar sign introduces hexadecimal, which may fill all 32 bits: $FFFFFFFF is -1, and -$1
  // gives the same pattern.
  if (token[i] == '$') {
    ++i;
    if (i >= token.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < token.size(); ++i) {
      const int digit = hex_value(token[i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint64_t>(digit);
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    pattern = static_cast<std::uint32_t>(value);
    if (negative) pattern = 0u - pattern;
  } else {
    std::uint64_t value = 0;
    for (; i < token.size(); ++i) {
      if (!is_digit(token[i])) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(token[i] - '0');
      // 2147483648 is let through here because it is valid behind a minus sign; the test after the
      // loop refuses it without one.
      if (value > 0x80000000u) return std::nullopt;
    }
    if (!negative && value > 0x7FFFFFFFu) return std::nullopt;
    pattern = static_cast<std::uint32_t>(value);
    if (negative) pattern = 0u - pattern;
  }
  return static_cast<std::int32_t>(pattern);
}

void DataFile::note_value(int position) {
  // A kept fault is seen again after each later read on the line, so only the first position is
  // stored: if value 3 is bad, bad_value stays 3 while value 4 is read as 0.
  if (fault_ == kBadNumber && notes_.bad_value == 0 && !notes_.bad_token.empty())
    notes_.bad_value = position;
  if (last_missing_) {
    if (notes_.first_missing == 0) notes_.first_missing = position;
    ++notes_.missing;
  }
}

void read_data_file(DataFile& file, ModelParams& params, DataFileTexts* texts) {
  std::string header = file.read_text_line(255);
  if (texts != nullptr) texts->header1 = std::move(header);
  file.skip_line();
  file.check();

  for (int i = 0; i < kFirstLineValues; ++i) {
    params.*kParamFields<Real>[i].field = file.read_real();
    file.note_value(i + 1);
  }
  file.skip_line();
  file.check();

  header = file.read_text_line(255);
  if (texts != nullptr) texts->header2 = std::move(header);
  file.skip_line();
  file.check();

  for (int i = kFirstLineValues; i < kHpField; ++i) {
    params.*kParamFields<Real>[i].field = file.read_real();
    file.note_value(i + 1);
  }
  const auto hp = static_cast<std::uint32_t>(file.read_integer());
  file.note_value(kHpField + 1);
  // Only the low 16 bits count, taken as signed: 32767 stays as it is, 40000 becomes -25536 and
  // 65543 becomes 7.
  params.hp = static_cast<std::int16_t>(static_cast<std::uint16_t>(hp & 0xFFFFu));
  file.skip_line();
  file.check();

  // Reading the trailer's text before skipping it consumes the same bytes.
  if (texts != nullptr) texts->trailer = file.read_text_line(255);
  file.skip_line();
  file.check();
  // peek hands bytes over only when it refills, so those still in the buffer have to be passed to
  // the sink here.
  file.hand_over_consumed();
}

}  // namespace cb
