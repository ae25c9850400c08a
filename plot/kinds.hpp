#pragma once
// The kinds of file cellbalance-plot draws, each known by its first bytes:
// adding a kind is one entry here and the file that draws it.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "plot/options.hpp"
#include "plot/page.hpp"

namespace cbplot {

struct Input {
  std::string text;
  std::string source;  // the file's name as the figure shows it
};

// An input that does not read: `input` indexes the inputs, `line` is 0
// where no line is to blame.
class InputError : public std::runtime_error {
 public:
  InputError(std::size_t input, int line, const std::string& what)
      : std::runtime_error(what), input_(input), line_(line) {}
  std::size_t input() const { return input_; }
  int line() const { return line_; }

 private:
  std::size_t input_;
  int line_;
};

struct Kind {
  std::string_view name;
  std::string_view what;  // for --help and the refusal of other files
  bool (*recognises)(std::string_view text);
  bool overlays;  // several files make one figure
  // Throws InputError, or OptionError where a choice does not fit the file.
  Drawing (*draw)(const std::vector<Input>& inputs, const FigureOptions& options);
};

const std::vector<Kind>& kinds();
// The kind of a file's text, or null.
const Kind* kind_of(std::string_view text);
// "a, b and c", the kinds' descriptions.
std::string kinds_list();

// Whether a file that starts so may be long (a time course, a sweep, JSON):
// the rest are a few kilobytes.
bool may_be_long(std::string_view head);

}  // namespace cbplot
