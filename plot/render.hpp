#pragma once
// PNG and PDF from a figure's SVG, rendered by librsvg onto a Cairo
// surface: the same drawing in every format.

#include <stdexcept>
#include <string>

#include "plot/page.hpp"

namespace cbplot {

class RenderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A PNG's size in pixels at `dpi` dots per inch.
struct Pixels {
  long width = 0, height = 0;
};
Pixels png_pixels(const Drawing& drawing, double dpi);
// Images beyond this many pixels are refused rather than allocated.
inline constexpr double kMostPixels = 200e6;

// The PNG file's bytes. Throws RenderError.
std::string render_png(const Drawing& drawing, double dpi);
// The PDF file's bytes, a page of the figure's size with its text as text.
std::string render_pdf(const Drawing& drawing);

}  // namespace cbplot
