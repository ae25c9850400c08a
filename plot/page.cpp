/*
 * Provides the page around a figure: its size, the SVG document that encloses the drawn body, and
 * the heading above the panels. Everything is laid out in points; only the document's width and
 * height attributes are stated in the user's unit, and the viewBox ties the two together.
 * draw_heading hands back the y reached, from which the caller goes on.
 */
#include "plot/page.hpp"

#include <stdexcept>

#include "plot/text.hpp"

namespace cbplot {

FigureSize named_size(std::string_view name) {
  for (const style::NamedSize& s : style::kSizes) {
    if (s.name != name) continue;
    FigureSize size;
    size.name = std::string(name);
    // A width of 85 mm becomes 85 / 25.4 * 72 = 240.9 points. The height stays empty.
    size.width = s.width_mm / style::kMillimetresPerInch * style::kPointsPerInch;
    size.unit = name == "screen" ? FigureSize::Unit::kPixel : FigureSize::Unit::kMillimetre;
    return size;
  }
  // A logic_error, since an unknown name is a mistake in the program: parse_size passes only names
  // found in the same table.
  throw std::logic_error("no size named " + std::string(name));
}

namespace {

std::string length(double points, FigureSize::Unit unit) {
  switch (unit) {
    case FigureSize::Unit::kMillimetre:
      return num(points / style::kPointsPerInch * style::kMillimetresPerInch) + "mm";
    case FigureSize::Unit::kInch:
      return num(points / style::kPointsPerInch) + "in";
    case FigureSize::Unit::kPixel:
      break;
  }
  // A bare number, which SVG reads as pixels.
  return num(points / style::kPointsPerInch * style::kPixelsPerInch);
}

}  // namespace

// The body goes in as it is and must already be valid SVG; only the title is escaped. The height
// is a separate argument because size.height may be empty.
Drawing make_drawing(const FigureSize& size, double height, const std::string& title,
                     const std::string& body) {
  Drawing d;
  d.title = title;
  d.width = size.width;
  d.height = height;
  d.screen = size.screen();
  d.svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  d.svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + length(size.width, size.unit) +
           "\" height=\"" + length(height, size.unit) + "\" viewBox=\"0 0 " + num(size.width) +
           " " + num(height) + "\" font-family=\"" + std::string(style::kFont) + "\">\n";
  d.svg += "<title>" + escape(title) + "</title>\n";
  // Comes before the body, as SVG paints in document order and the background would otherwise
  // cover the figure.
  d.svg += "<rect x=\"0\" y=\"0\" width=\"" + num(size.width) + "\" height=\"" + num(height) +
           "\" " + fill(style::kBackground) + "/>\n";
  d.svg += body;
  d.svg += "</svg>\n";
  return d;
}

// y is the bottom of the last line set, and each baseline lies a little above it. With a title
// size of 10 and top 0, one line ends at 12.5 with its baseline at 10, and the gap brings y to
// 15.5. An empty heading returns `top` unchanged.
double draw_heading(Svg& svg, const Heading& heading, double x, double top, double width) {
  const Look& look = svg.look;
  double y = top;
  if (!heading.title.empty()) {
    for (const std::string& line : wrap(heading.title, width, look.title)) {
      y += look.title * 1.25;
      svg.text(x, y - look.title * 0.25, line, look.title,
               "class=\"title\" font-weight=\"bold\" " + fill(style::kInk));
    }
    y += look.title * 0.3;
  }
  if (!heading.subtitle.empty()) {
    for (const std::string& line : wrap(heading.subtitle, width, look.note)) {
      y += look.note * 1.35;
      svg.text(x, y - look.note * 0.3, line, look.note, fill(style::kMuted));
    }
    y += look.note * 0.4;
  }
  for (const std::string& note : heading.notes) {
    for (const std::string& line : wrap(note, width, look.note)) {
      y += look.note * 1.35;
      svg.text(x, y - look.note * 0.3, line, look.note, "class=\"note\" " + fill(style::kWarning));
    }
  }
  if (!heading.notes.empty()) y += look.note * 0.4;
  return y;
}

}  // namespace cbplot
