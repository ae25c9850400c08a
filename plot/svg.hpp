#pragma once
// The pieces every figure is drawn with: number text, XML escaping, axes
// with round ticks (linear or by decades), and a small SVG writer whose
// user unit is the point, so that type sizes are sizes in print.

#include <string>
#include <string_view>
#include <vector>

#include "plot/style.hpp"

namespace cbplot {

using style::Look;

// Two decimals, for positions; never "-0.00", and never a number a reader
// cannot take: what is not finite or beyond a million points is clipped.
std::string num(double v);
// `decimals` decimals, for tick labels; never "-0" or "-0.00".
std::string fixed(double v, int decimals);
// Up to four significant digits, for tooltips.
std::string brief(double v);
// Six significant digits, for tooltips that are read closely.
std::string precise(double v);
// The shortest text that reads back as the same double, for data attributes.
std::string exact(double v);

// Text for XML: markup characters as entities, and every byte that is not
// part of an allowed UTF-8 character (a file name in another encoding, a
// control character) shown as \xNN, so that the document stays well-formed.
std::string escape(std::string_view text);
// The same without the entities, for text outside XML (a PDF's title).
std::string printable(std::string_view text);

struct Box {
  double x, y, w, h;
  double right() const { return x + w; }
  double bottom() const { return y + h; }
};

// An axis whose ends are ticks at a step of 1, 2 or 5 times a power of ten,
// or, on a log axis, at powers of ten (and 2 and 5 times them when the axis
// spans few decades).
struct Axis {
  double lo = 0, hi = 1, step = 1;
  int decimals = 0;
  std::vector<double> ticks;
  bool log = false;
};

// Any finite ends; a range too wide for a double (1e308 to -1e308) or empty
// still gives a usable axis.
Axis make_axis(double lo, double hi, int target_ticks);
// Positive ends only.
Axis make_log_axis(double lo, double hi);
// A time axis that ends with the data rather than at the next round tick.
Axis ending_at(Axis axis, double hi);
// A tick's label: fixed decimals where they are few, else a power of ten.
std::string tick_text(const Axis& axis, double v);

// Maps data values onto a range of positions.
struct Scale {
  Axis axis;
  double from, to;  // the positions of axis.lo and axis.hi
  double operator()(double v) const;
};

class Svg {
 public:
  explicit Svg(const Look& look) : look(look) {}

  Look look;
  std::string out;

  void raw(std::string_view s) { out += s; }
  void text(double x, double y, std::string_view content, double size, std::string_view attrs = "");
  void line(double x1, double y1, double x2, double y2, std::string_view attrs);
  void rect(double x, double y, double w, double h, std::string_view attrs,
            std::string_view tooltip = "");
  // A clip path of the box; returns the attribute that applies it.
  std::string clip(const Box& box);

 private:
  int clips_ = 0;
};

// Attribute text: a fill or stroke colour, a stroke of a width.
std::string fill(std::string_view colour);
std::string stroke(std::string_view colour, double width);
// A dash pattern given in line widths, as the stroke-dasharray attribute.
std::string dashes(std::string_view pattern, double width);

// Room for the widest tick label of an axis.
double tick_label_width(const Axis& axis, const Look& look);

// Tick marks and labels (classes tick-y and tick-x, with their position in
// data-at and their value in data-value), and grid lines across the plot.
// Without labels the ticks of x are marks only.
void draw_y_ticks(Svg& svg, const Scale& y, double left, double right, bool grid = true);
void draw_x_ticks(Svg& svg, const Scale& x, double top, double bottom, bool labels = true);

struct LegendEntry {
  std::string label;
  std::string_view colour;
  std::string_view dash = "";
  bool swatch = false;  // a filled square rather than a line
};
// The legend's entries in rows no wider than `width`; the height it takes.
double legend_height(const std::vector<LegendEntry>& entries, double width, const Look& look);
// Draws them right-aligned to end at `right`, the first row's top at `top`.
void draw_legend(Svg& svg, double right, double top, double width,
                 const std::vector<LegendEntry>& entries);

}  // namespace cbplot

namespace cbplot {

// The heat map's colour at `f` from 0 (low) to 1 (high), between its stops.
std::string heat_colour(double f);

}  // namespace cbplot
