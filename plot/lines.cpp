/*
 * Lays out and draws one panel of lines as SVG. A caller first gets the y axis and the room needed
 * around the plot from the measuring functions, then hands the resulting box to draw_line_panel.
 * Measuring and drawing share the same header and margin sums, so both must be given the same
 * look, width and y axis, or titles and labels miss the space kept for them. Long lines are
 * thinned on the way out, while tooltips still refer to the full data.
 */
#include "plot/lines.hpp"

#include <algorithm>
#include <cmath>

#include "plot/text.hpp"

namespace cbplot {

namespace {

// Empty when the legend is switched off or fewer than two lines need telling apart. Both the
// measuring and the drawing of the header rely on this one answer.
std::vector<LegendEntry> legend_of(const LinePanel& panel) {
  std::vector<LegendEntry> entries;
  if (!panel.legend || panel.lines.size() < 2) return entries;
  for (const Line& line : panel.lines)
    entries.push_back({line.legend, line.colour, line.dash});
  return entries;
}

// The title on the left of the header row, the legend beside it on the
// right where both fit, else in rows of its own under the title.
struct Header {
  double height = 0, title_h = 0, title_w = 0;
  bool beside = true;
};

Header header_of(const LinePanel& panel, double width, const Look& look) {
  Header h;
  h.title_h = panel.title.empty() ? 0 : look.panel_title * 1.4;
  // One title size of blank is added to the width, which keeps a legend on the same row from
  // touching the title.
  h.title_w = panel.title.empty() ? 0
                                  : text_width(fitted(panel.title, width, look.panel_title, true),
                                               look.panel_title, true) +
                                        look.panel_title;
  const std::vector<LegendEntry> entries = legend_of(panel);
  double legend = 0;
  if (!entries.empty()) {
    // A width of 1e9 never forces a wrap, so this is the height of a single row. The legend stays
    // beside the title only if the width left over needs no more than that.
    const double one_row = legend_height(entries, 1e9, look);
    h.beside = legend_height(entries, width - h.title_w, look) <= one_row;
    legend = h.beside ? one_row : legend_height(entries, width, look);
  }
  // Side by side the taller of the two counts, stacked their sum. A title alone at size 10 with
  // ticks of 8 gives 14 + 2.4 = 16.4; with neither title nor legend the header takes no room.
  const double tallest = h.beside ? std::max(legend, h.title_h) : h.title_h + legend;
  h.height = tallest > 0 ? tallest + look.tick * 0.3 : 0;
  return h;
}

// Lines of more points than this are thinned to what can be told apart.
constexpr std::size_t kMostPoints = 4000;
constexpr double kColumn = 0.5;  // points

// The points of a line that are drawn: all of them, or for a long line at
// most four per column of half a point (the first, the lowest, the highest
// and the last in it), so that no value a reader could see is lost. A point
// without a value stays, as the gap it makes.
std::vector<std::size_t> drawn_points(const Line& line, const Scale& x, const Scale& y) {
  const std::size_t n = std::min(line.x.size(), line.y.size());
  std::vector<std::size_t> out;
  if (n <= kMostPoints) {
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(i);
    return out;
  }
  std::size_t first = 0, last = 0, low = 0, high = 0;
  bool open = false;
  double column = 0;
  // Writes out the open column. Sorting puts the indices back in the line's order and brings equal
  // ones together, so each is kept once: first 10, low 12, high 10, last 15 become 10, 12, 15.
  const auto flush = [&] {
    if (!open) return;
    std::size_t kept[] = {first, low, high, last};
    std::sort(std::begin(kept), std::end(kept));
    for (std::size_t i : kept)
      if (out.empty() || out.back() != i) out.push_back(i);
    open = false;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double px = x(line.x[i]);
    const double py = y(line.y[i]);
    if (std::isnan(px) || std::isnan(py)) {
      // The column before the gap has to be closed first, or its points would come out after the
      // gap.
      flush();
      out.push_back(i);
      continue;
    }
    // With half-point columns, 10.3 falls in column 20 and 10.6 in column 21.
    const double c = std::floor(px / kColumn);
    if (open && c != column) flush();
    if (!open) {
      open = true;
      column = c;
      first = low = high = i;
    }
    last = i;
    // Strict comparisons keep the earliest of equal values.
    if (line.y[i] < line.y[low]) low = i;
    if (line.y[i] > line.y[high]) high = i;
  }
  // No later point closes the last column, so it is written here.
  flush();
  return out;
}

}  // namespace

// A given range is used as it is, without margin and ahead of the logarithmic choice. Otherwise
// the finite values of the lines, the bands and `also` set the reach.
Axis y_axis_of(const LinePanel& panel, int ticks) {
  if (panel.y_range) return make_axis(panel.y_range->first, panel.y_range->second, ticks);
  double lo = INFINITY;
  double hi = -INFINITY;
  const auto add = [&](double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  };
  for (const Line& line : panel.lines)
    for (double v : line.y)
      add(v);
  for (double v : panel.also)
    add(v);
  for (const Band& band : panel.bands) {
    for (double v : band.low)
      add(v);
    for (double v : band.high)
      add(v);
  }
  // With no finite value lo is still infinite and passes the test for positive, hence the second
  // test. A zero or negative value sends the panel to the linear axis.
  if (panel.log_y && lo > 0 && lo <= hi) return make_log_axis(lo, hi);
  if (lo > hi || (lo == 0 && hi == 0)) {
    lo = 0;
    hi = 1;
  }
  // Points keep clear of the frame above and below.
  const double margin = (hi / 2 - lo / 2) * 0.08;
  // For values from 2 to 12 the margin is (6 - 1) * 0.08 = 0.4, so the axis is asked for 1.6 to
  // 12.4, or 0 to 12.4 from zero. Halving before subtracting keeps the span of huge values from
  // overflowing.
  const bool from_zero = panel.from_zero && lo >= 0;
  return make_axis(from_zero ? 0.0 : lo - margin, hi + margin, ticks);
}

// One tick per 2.8 tick sizes of height: 100 high with ticks of 8 gives 4. `most` must be at least
// 2, as std::clamp needs ordered bounds.
int ticks_for(double height, const Look& look, int most) {
  return std::clamp(static_cast<int>(height / (look.tick * 2.8)), 2, most);
}

double header_height(const LinePanel& panel, double width, const Look& look) {
  return header_of(panel, width, look).height;
}

double left_room(const Axis& y_axis, const Look& look) {
  return look.label * 1.5 + tick_label_width(y_axis, look);
}

double bottom_room(const Look& look, bool x_label) {
  return look.tick * 1.7 + (x_label ? look.label * 1.4 : 0);
}

// Later SVG elements cover earlier ones, so the order here is the stacking: background, tints,
// grid, marks, bands, lines, tooltip points, then the panel's own extras.
void draw_line_panel(Svg& svg, const Box& plot, const Scale& x, const Axis& y_axis,
                     const LinePanel& panel, bool x_labels, const std::string& x_label) {
  const Look& look = svg.look;
  svg.raw("<g class=\"panel\" data-panel=\"" + escape(panel.id) + "\">\n");
  const Header header = header_of(panel, plot.w, look);
  const double header_top = plot.y - header.height;
  if (!panel.title.empty()) {
    svg.text(plot.x, header_top + look.panel_title * 1.05,
             fitted(panel.title, plot.w, look.panel_title, true), look.panel_title,
             "font-weight=\"bold\" " + fill(style::kInk));
  }
  const std::vector<LegendEntry> legend = legend_of(panel);
  if (!legend.empty()) {
    if (header.beside) {
      draw_legend(svg, plot.right(), header_top, plot.w - header.title_w, legend);
    } else {
      draw_legend(svg, plot.right(), header_top + header.title_h, plot.w, legend);
    }
  }

  svg.rect(plot.x, plot.y, plot.w, plot.h, fill("#ffffff") + " stroke=\"none\"");
  // Counts back from the plot by the same room the caller reserved, which puts the rotated label
  // at the outer edge, clear of the tick labels.
  const double label_x = plot.x - left_room(y_axis, look) + look.label * 0.9;
  const double label_y = plot.y + plot.h / 2;
  svg.text(label_x, label_y, panel.y_label, look.label,
           "class=\"y-label\" transform=\"rotate(-90 " + num(label_x) + " " + num(label_y) +
               ")\" text-anchor=\"middle\" " + fill(style::kInk));
  if (x_labels && !x_label.empty()) {
    svg.text(plot.x + plot.w / 2, plot.bottom() + look.tick * 1.7 + look.label * 1.05, x_label,
             look.label, "class=\"x-label\" text-anchor=\"middle\" " + fill(style::kInk));
  }

  // SVG's y grows downwards, so the axis starts at the bottom of the box and ends at its top.
  const Scale y{y_axis, plot.bottom(), plot.y};
  // Looks at the number of values only: a line made up of NaNs does not count as empty.
  const bool empty = panel.lines.empty() || std::all_of(panel.lines.begin(), panel.lines.end(),
                                                        [](const Line& l) { return l.y.empty(); });
  for (const auto& [from, to] : panel.tints) {
    // A stretch of no or reversed width is left out, since a rect cannot have a negative width.
    if (x(to) > x(from)) {
      svg.rect(x(from), plot.y, x(to) - x(from), plot.h,
               "class=\"stage-tint\" " + fill(style::kStageTint) + " stroke=\"none\"");
    }
  }
  draw_x_ticks(svg, x, plot.y, plot.bottom(), x_labels);
  draw_y_ticks(svg, y, plot.x, plot.right(), true);
  svg.line(plot.x, plot.y, plot.x, plot.bottom(), stroke(style::kFrame, look.thin));
  svg.line(plot.x, plot.bottom(), plot.right(), plot.bottom(), stroke(style::kFrame, look.thin));
  // Returns before marks, bands and extras, so the panel's group is closed here too. Without a
  // message the drawing goes on, and a panel with no lines can still show its bands and extras.
  if (empty && !panel.empty.empty()) {
    svg.text(plot.x + plot.w / 2, plot.y + plot.h / 2, panel.empty, look.note,
             "text-anchor=\"middle\" " + fill(style::kWarning));
    svg.raw("</g>\n");
    return;
  }
  if (!panel.note.empty()) {
    svg.text(plot.x + look.note * 0.6, plot.y + look.note * 1.3, panel.note, look.note,
             fill(style::kMuted));
  }
  for (const Mark& m : panel.marks) {
    svg.raw("<line " + m.attrs + " x1=\"" + num(x(m.x)) + "\" y1=\"" + num(plot.y) + "\" x2=\"" +
            num(x(m.x)) + "\" y2=\"" + num(plot.bottom()) + "\" " +
            stroke(m.colour, look.thin * 1.4) + dashes("4 2.5", look.thin * 1.4) + ">" +
            (m.tooltip.empty() ? "" : "<title>" + escape(m.tooltip) + "</title>") + "</line>\n");
  }

  // Wider than the plot by one marker radius on each side, so that a dot on the frame is not cut
  // in half.
  const std::string clip = svg.clip(Box{plot.x - look.marker, plot.y - look.marker,
                                        plot.w + 2 * look.marker, plot.h + 2 * look.marker});
  svg.raw("<g " + clip + ">\n");
  for (const Band& band : panel.bands) {
    // A closed outline for each stretch without a gap: along the high side,
    // back along the low side.
    std::string d;
    std::size_t i = 0;
    const std::size_t n = std::min({band.x.size(), band.low.size(), band.high.size()});
    // Each turn skips a gap, then takes the run up to the next one. With low missing at index 2 of
    // 5, points 0 to 1 and 3 to 4 become two closed outlines in one path.
    while (i < n) {
      while (i < n && (std::isnan(band.low[i]) || std::isnan(band.high[i])))
        ++i;
      std::size_t end = i;
      while (end < n && !std::isnan(band.low[end]) && !std::isnan(band.high[end]))
        ++end;
      if (end > i) {
        for (std::size_t k = i; k < end; ++k)
          d += (k == i ? (d.empty() ? "M" : " M") : " L") + num(x(band.x[k])) + "," +
               num(y(band.high[k]));
        // The test comes before the decrement, so k runs from end - 1 down to i without the
        // unsigned index wrapping below 0.
        for (std::size_t k = end; k-- > i;)
          d += " L" + num(x(band.x[k])) + "," + num(y(band.low[k]));
        d += " Z";
      }
      i = end;
    }
    if (!d.empty()) {
      svg.raw("<path class=\"band\" data-series=\"" + escape(band.name) + "\" d=\"" + d + "\" " +
              fill(band.colour) + " fill-opacity=\"0.22\" stroke=\"none\"><title>95% band of " +
              escape(band.name) + "</title></path>\n");
    }
  }
  for (const Line& line : panel.lines) {
    // A gap where a value is missing: the polyline holds the points there
    // are, and a path draws them with the gaps.
    std::string points;
    std::string path;
    bool drawing = false;
    const std::vector<std::size_t> drawn = drawn_points(line, x, y);
    points.reserve(drawn.size() * 14);
    for (std::size_t i : drawn) {
      const double px = x(line.x[i]);
      const double py = y(line.y[i]);
      if (std::isnan(px) || std::isnan(py)) {
        drawing = false;
        continue;
      }
      const std::string xy = num(px) + "," + num(py);
      if (!points.empty()) points += ' ';
      points += xy;
      // Only a restart after a gap writes " M" with a space; the first point writes a bare "M".
      // Searching for " M" below therefore finds gaps inside the line, not ones at its ends.
      path += (drawing ? " L" : (path.empty() ? "M" : " M")) + xy;
      drawing = true;
    }
    const std::string look_of_line = stroke(line.colour, look.line) + dashes(line.dash, look.line);
    std::string extra = line.extra.empty() ? "" : " " + line.extra;
    // Gaps are kept by the thinning and count on both sides, so the attribute appears only when
    // points were really dropped, and gives the full count.
    const std::size_t values = std::min(line.x.size(), line.y.size());
    const std::string thinned =
        drawn.size() < values ? " data-thinned=\"" + std::to_string(values) + "\"" : "";
    if (path.find(" M") == std::string::npos) {
      svg.raw("<polyline class=\"series\" data-series=\"" + escape(line.name) + "\"" + extra +
              thinned + " points=\"" + points + "\" fill=\"none\" " + look_of_line +
              " stroke-linejoin=\"round\"/>\n");
    } else {
      svg.raw("<polyline class=\"series\" data-series=\"" + escape(line.name) + "\"" + extra +
              thinned + " points=\"" + points + "\" fill=\"none\" stroke=\"none\"/>\n");
      svg.raw("<path class=\"series-path\" d=\"" + path + "\" fill=\"none\" " + look_of_line +
              " stroke-linejoin=\"round\"/>\n");
    }
    // Without dots the circles are larger and fully transparent: they still have a fill, so the
    // pointer can hit them and bring up the tooltip.
    const std::string dot = line.dots
                                ? "r=\"" + num(look.marker) + "\" " + fill(line.colour) +
                                      " stroke=\"#ffffff\" stroke-width=\"" + num(look.grid) + "\""
                                : "r=\"" + num(look.marker * 1.6) + "\" " + fill(line.colour) +
                                      " fill-opacity=\"0\" stroke=\"none\"";
    for (std::size_t k = 0; k < line.tips.size(); ++k) {
      // Indexes the line's full data rather than the thinned points, so a tooltip keeps its place
      // even where its point was dropped from the drawing.
      const std::size_t i = line.tips[k];
      if (i >= line.y.size() || std::isnan(line.y[i])) continue;
      svg.raw("<circle class=\"point\" data-series=\"" + escape(line.name) + "\"" + extra +
              " cx=\"" + num(x(line.x[i])) + "\" cy=\"" + num(y(line.y[i])) + "\" " + dot +
              "><title>" + escape(line.tip_texts[k]) + "</title></circle>\n");
    }
  }
  // Runs inside the clipped group, so whatever it draws is cut at the same edge as the lines.
  if (panel.extra) panel.extra(svg, plot, x, y);
  svg.raw("</g>\n</g>\n");
}

}  // namespace cbplot
