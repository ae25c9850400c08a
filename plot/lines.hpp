#pragma once
// A panel of lines against one x axis, as the time courses, the runs and
// the sweeps draw them: a header row with the title and the legend, the
// plot with its grid and ticks, the lines clipped to it, the axis labels.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plot/svg.hpp"

namespace cbplot {

struct Line {
  std::string name;  // its data-series attribute
  std::string legend;
  std::string_view colour;
  std::string_view dash = "";
  std::string extra;         // further attributes of the polyline and its points
  std::vector<double> x, y;  // a NaN in y is a gap
  // The points that carry a tooltip, and the tooltips.
  std::vector<std::size_t> tips;
  std::vector<std::string> tip_texts;
  bool dots = false;  // the tooltip points shown as dots
};

// A band between two curves, such as a confidence band around a line.
struct Band {
  std::string name;  // its data-series attribute
  std::string_view colour;
  std::vector<double> x, low, high;  // a NaN is a gap
};

// A vertical line across the plot, such as a stage boundary.
struct Mark {
  double x;
  std::string_view colour;
  std::string attrs;  // its class and data
  std::string tooltip;
};

struct LinePanel {
  std::string id;     // the data-panel attribute
  std::string title;  // empty: none
  std::string y_label;
  std::vector<Line> lines;
  std::vector<Band> bands;                       // under the lines
  bool from_zero = false;                        // the axis starts at 0 unless a value is below it
  bool legend = true;                            // a legend of the lines when there are two or more
  std::string note;                              // inside the plot, at the top left
  std::string empty;                             // shown instead of lines when there are none
  std::vector<std::pair<double, double>> tints;  // stretches of x shaded
  std::vector<Mark> marks;
  // Drawn over the lines, on the panel's scales.
  std::function<void(Svg&, const Box& plot, const Scale& x, const Scale& y)> extra;
  // Values the axis must reach besides the lines' (a marker).
  std::vector<double> also;
  bool log_y = false;  // the y axis by decades (its values positive)
  // The y axis's reach where it is not the values' own; lines beyond it run
  // off the plot.
  std::optional<std::pair<double, double>> y_range;
};

// The y axis the panel's values need.
Axis y_axis_of(const LinePanel& panel, int ticks);
// How many ticks a plot `height` high has room for, at most `most`.
int ticks_for(double height, const Look& look, int most);
// Room above the plot for the title and the legend, for a plot `width` wide.
double header_height(const LinePanel& panel, double width, const Look& look);
// Room left of the plot for the y label and the ticks.
double left_room(const Axis& y_axis, const Look& look);
// Room below the plot for the x tick labels and the x label.
double bottom_room(const Look& look, bool x_label);

// Draws the panel: its header above `plot`, the plot, and the x tick labels
// and `x_label` below it when `x_labels`.
void draw_line_panel(Svg& svg, const Box& plot, const Scale& x, const Axis& y_axis,
                     const LinePanel& panel, bool x_labels, const std::string& x_label);

}  // namespace cbplot
