#pragma once
// Reads CSV the way the programs write it: fields separated by commas,
// quoted where they hold a comma, a quote or a line end, lines ending in LF
// or CR LF. A file cut inside its last line, as a run ended early leaves it,
// shows as a record that no line end closed.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cbplot {

class TableFormatError : public std::runtime_error {
 public:
  TableFormatError(int line, const std::string& what) : std::runtime_error(what), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

struct Field {
  std::string text;
  int line = 0;
};

// One CSV record: its fields, and whether a line end closed it (a file cut
// inside its last line leaves that line without one).
struct Record {
  std::vector<Field> fields;
  std::size_t size = 0;  // fields in use; the vector keeps its strings between records
  int line = 0;
  bool complete = false;
};

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }

  void next(Record& record) {
    record.size = 0;
    record.line = line_;
    record.complete = false;
    for (;;) {
      if (record.size == record.fields.size()) record.fields.emplace_back();
      Field& field = record.fields[record.size++];
      field.line = line_;
      field.text.clear();
      if (!read_field(field, record.size)) return;
      if (pos_ >= text_.size()) return;
      const char c = text_[pos_++];
      if (c == ',') continue;
      if (c == '\r') ++pos_;  // read_field let it through only before '\n'
      ++line_;
      record.complete = true;
      return;
    }
  }

 private:
  // False when the text ends inside a quoted field.
  bool read_field(Field& field, std::size_t number) {
    const std::size_t size = text_.size();
    if (pos_ < size && text_[pos_] == '"') {
      ++pos_;
      for (;;) {
        if (pos_ >= size) return false;
        const char c = text_[pos_++];
        if (c == '"') {
          if (pos_ < size && text_[pos_] == '"') {
            field.text += '"';
            ++pos_;
            continue;
          }
          break;
        }
        if (c == '\n') ++line_;
        field.text += c;
      }
      if (pos_ < size && text_[pos_] != ',' && text_[pos_] != '\n' && !at_crlf()) {
        throw TableFormatError(
            line_, "field " + std::to_string(number) + " has text after its closing quote");
      }
      return true;
    }
    std::size_t end = text_.find_first_of(",\n\"", pos_);
    if (end != std::string_view::npos && text_[end] == '"') {
      throw TableFormatError(
          line_, "field " + std::to_string(number) + " has a quote but does not start with one");
    }
    if (end == std::string_view::npos) end = size;
    field.text.assign(text_.substr(pos_, end - pos_));
    pos_ = end;
    // CR LF line ends read as LF.
    if (pos_ < size && text_[pos_] == '\n' && !field.text.empty() && field.text.back() == '\r') {
      field.text.pop_back();
      --pos_;
    }
    return true;
  }

  bool at_crlf() const {
    return pos_ + 1 < text_.size() && text_[pos_] == '\r' && text_[pos_ + 1] == '\n';
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace cbplot
