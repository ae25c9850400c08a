#pragma once
// The SVG figure of a fit, from cellbalance-fit's JSON: each time-course
// observable's measured points with error bars over the fitted course, the
// stage boundaries marked, and the steady-state measurements against their
// fitted values.

#include <stdexcept>
#include <string>
#include <string_view>

namespace cbplot {

// Whether the text is a fit's JSON rather than a results file or a course.
bool looks_like_fit(std::string_view text);

class FitFormatError : public std::runtime_error {
 public:
  FitFormatError(int line, const std::string& what) : std::runtime_error(what), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

// A complete SVG document; `source` names the JSON in the figure. Throws
// FitFormatError where the JSON is not a fit's.
std::string render_fit_figure(std::string_view json_text, std::string_view source);

}  // namespace cbplot
