#pragma once
// The pieces both figures are drawn with: number text, XML escaping, axes
// with round ticks, and a small SVG writer.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace cbplot {

inline constexpr const char* kFont = "DejaVu Sans, Verdana, Arial, Helvetica, sans-serif";
inline constexpr const char* kWarning = "#b3261e";
inline constexpr const char* kInk = "#222222";
inline constexpr const char* kMuted = "#555555";

// Na, K, Li, Cl.
inline constexpr std::array<const char*, 4> kIonColours = {"#d55e00", "#0072b2", "#009e73",
                                                           "#cc79a7"};
inline constexpr const char* kPotentialColour = "#222222";
inline constexpr const char* kVolumeColour = "#5b4b8a";

// Two decimals, for pixel positions; never "-0.00".
std::string num(double v);
// `decimals` decimals, for tick labels; never "-0" or "-0.00".
std::string fixed(double v, int decimals);
// Up to four significant digits, for tooltips.
std::string brief(double v);

// Text for XML: markup characters as entities, and every byte that is not
// part of an allowed UTF-8 character (a file name in another encoding, a
// control character) shown as \xNN, so that the document stays well-formed.
std::string escape(std::string_view text);

struct Box {
  double x, y, w, h;
  double right() const { return x + w; }
  double bottom() const { return y + h; }
};

// An axis whose ends are ticks at a step of 1, 2 or 5 times a power of ten.
struct Axis {
  double lo = 0, hi = 1, step = 1;
  int decimals = 0;
  std::vector<double> ticks;
};

// Values beyond this (near the largest doubles, or (V/A)*1000 that overflows)
// are drawn at it, so that the axis's span and every position stay finite.
inline constexpr double kAxisLimit = 1e300;

// The axis spans at most -kAxisLimit to kAxisLimit.
Axis make_axis(double lo, double hi, int target_ticks);

// Maps data values onto a pixel range; values off the axis (an infinity
// among them) are drawn at its end.
struct Scale {
  Axis axis;
  double from, to;  // pixel positions of axis.lo and axis.hi
  double operator()(double v) const;
};

class Svg {
 public:
  std::string out;

  void raw(std::string_view s) { out += s; }

  void text(double x, double y, std::string_view content, std::string_view attrs = "") {
    out += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"";
    if (!attrs.empty()) out += " " + std::string(attrs);
    out += ">" + escape(content) + "</text>\n";
  }

  void line(double x1, double y1, double x2, double y2, std::string_view attrs) {
    out += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" +
           num(y2) + "\" " + std::string(attrs) + "/>\n";
  }

  void rect(double x, double y, double w, double h, std::string_view attrs,
            std::string_view tooltip = "") {
    out += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" +
           num(h) + "\" " + std::string(attrs);
    if (tooltip.empty()) {
      out += "/>\n";
    } else {
      out += "><title>" + escape(tooltip) + "</title></rect>\n";
    }
  }
};

// Room for the widest tick label of an axis, at the tick font size.
double tick_label_width(const Axis& axis);

// Tick marks and labels (classes tick-y and tick-x, with their pixel
// position in data-at), and grid lines across the plot.
void draw_y_ticks(Svg& svg, const Scale& y, double left, double right, bool grid);
void draw_x_ticks(Svg& svg, const Scale& x, double top, double bottom);

struct LegendEntry {
  std::string label;
  const char* colour;
};
// A line sample and a label for each entry, right-aligned to end at `right`
// in the title row of a panel whose box starts at `top`.
void draw_legend(Svg& svg, double right, double top, const std::vector<LegendEntry>& entries);

}  // namespace cbplot
