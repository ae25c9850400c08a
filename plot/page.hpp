#pragma once
// A figure's page: its size as the user asked for it, and the finished
// drawing that every output format is made from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plot/svg.hpp"

namespace cbplot {

struct FigureSize {
  enum class Unit { kMillimetre, kInch, kPixel };
  std::string name;               // single, double, screen; empty for a size in numbers
  double width = 0;               // points
  std::optional<double> height;   // points; empty: the figure's own height
  Unit unit = Unit::kMillimetre;  // how the SVG states its size
  bool screen() const { return unit == Unit::kPixel; }
};

// One of style::kSizes by name.
FigureSize named_size(std::string_view name);

struct Drawing {
  std::string svg;
  std::string title;             // the document's title (a PDF's too)
  double width = 0, height = 0;  // points
  bool screen = false;
};

// The SVG document of a body drawn in points on a page `height` high.
Drawing make_drawing(const FigureSize& size, double height, const std::string& title,
                     const std::string& body);

// What stands above a figure's panels: the title, a line about the data (on
// a screen), and notes about the data, which are never left out.
struct Heading {
  std::string title;     // empty: none
  std::string subtitle;  // empty: none
  std::vector<std::string> notes;
};
// Draws it from `top` across `width`; returns where the panels start.
double draw_heading(Svg& svg, const Heading& heading, double x, double top, double width);

}  // namespace cbplot
