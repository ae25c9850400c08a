#pragma once
// How wide a line of text is drawn, so that labels, legends and notes can be
// placed and wrapped before any renderer sees them: the advance widths of
// the figures' font (DejaVu Sans) for ASCII, and a typical width otherwise.

#include <string>
#include <string_view>
#include <vector>

namespace cbplot {

// The width of `text` set at `size` points, in points.
double text_width(std::string_view text, double size, bool bold = false);

// The text broken at spaces into lines no wider than `width`; a word wider
// than a line stands on a line of its own.
std::vector<std::string> wrap(std::string_view text, double width, double size);

// The text cut to fit `width`, with an ellipsis where it was cut; empty when
// not even the first character and the ellipsis fit. UTF-8 characters are
// never split.
std::string fitted(std::string_view text, double width, double size, bool bold = false);

}  // namespace cbplot
