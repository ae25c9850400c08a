/*
 * Turns the text of a sweep's results into a drawing. draw_sweep reads the rows, finds which
 * fields take more than one value, and passes the sweep to draw_line for one such field or to
 * draw_map for two; none, or more than two, is an error. Both draw into one Svg from the top down:
 * the heading's height fixes where the plots start, the label widths fix their left edge, and the
 * finished text goes to make_drawing. Failed and unstable rows stay in the sweep up to the
 * drawing, and notes_of words them the same way for lines and map.
 */
#include "plot/sweep_figure.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "model/names.hpp"
#include "plot/lines.hpp"
#include "plot/sweep_reader.hpp"
#include "plot/text.hpp"
#include "text/quoting.hpp"

namespace cbplot {

namespace {

// How a result column is named on an axis.
std::string quantity(std::string_view column) {
  // Ion columns are looked up in the shared name table first, then the few fixed names below; a
  // column found in neither keeps its own name as its label.
  for (const cb::IonName& ion : cb::kIonNames) {
    if (column == ion.name) return "cell " + std::string(ion.symbol);
    if (column == ion.net_flux) return "net " + std::string(ion.symbol) + " flux";
  }
  // Keys and values are views, not copies, so whatever is added here must be text that lasts as
  // long as the program.
  static const std::map<std::string_view, std::string_view> kNames = {
      {cb::names::kPotentialMv, "U (mV)"},
      {cb::names::kVolume, "V/A"},
      {cb::names::kImpermeant, "A/V"},
      {cb::names::kOsor, "OSOR"},
      {cb::steady_key::kSlowestTime, "slowest relaxation time"}};
  const auto it = kNames.find(column);
  return it == kNames.end() ? std::string(column) : std::string(it->second);
}

// One field that varies over the sweep. The index serves sweep.fields as well as the fields and
// field_text of each row.
struct Swept {
  std::size_t field;
  std::vector<double> values;  // distinct, ascending
  bool log = false;
};

// Evenly spaced logarithms, as `log` ranges give, are drawn on a log axis.
bool geometric(const std::vector<double>& v) {
  // The values come in ascending order, so a positive first one makes them all positive, which the
  // divisions below and make_log_axis need. Two values fit an even ratio and an even step alike,
  // so they stay linear.
  if (v.size() < 3 || v.front() <= 0) return false;
  const double ratio = v[1] / v[0];
  const double step = v[1] - v[0];
  bool even_ratio = true;
  bool even_step = true;
  // Each later pair is held against the first pair, to one part in a million. For 1, 10, 100 the
  // ratios are 10 and 10 but the steps 9 and 90, so the axis is logarithmic; for 1, 2, 3 the
  // ratios are 2 and 1.5, so it is linear.
  for (std::size_t i = 2; i < v.size(); ++i) {
    even_ratio = even_ratio && std::fabs(v[i] / v[i - 1] - ratio) <= 1e-6 * ratio;
    even_step = even_step && std::fabs((v[i] - v[i - 1]) - step) <= 1e-6 * std::fabs(step);
  }
  // A very narrow range passes both tests, as 1, 1.0000001, 1.0000002 does, and is then drawn as
  // linear.
  return even_ratio && !even_step;
}

// Finds the varying fields by gathering each column's distinct numbers in a set, which also sorts
// them. NaN, the mark of a cell that is not a finite number, is left out because it has no place
// in an ordering; a field of plain text therefore gathers nothing and does not count as swept.
std::vector<Swept> swept_fields(const Sweep& sweep) {
  std::vector<Swept> out;
  for (std::size_t f = 0; f < sweep.fields.size(); ++f) {
    std::set<double> distinct;
    for (const Sweep::Row& row : sweep.rows)
      if (!std::isnan(row.fields[f])) distinct.insert(row.fields[f]);
    // A single distinct number means the field was held constant. The fields keep the order of the
    // file's columns, which later decides the map's axes: the first is x, the second y.
    if (distinct.size() > 1) out.push_back({f, {distinct.begin(), distinct.end()}, false});
  }
  // The spacing is judged only now because it needs the complete sorted list.
  for (Swept& s : out)
    s.log = geometric(s.values);
  return out;
}

std::vector<std::string> notes_of(const Sweep& sweep) {
  std::vector<std::string> out;
  std::size_t failed = 0;
  std::size_t unstable = 0;
  std::string first;
  for (const Sweep::Row& row : sweep.rows) {
    // A failed row is counted as failed only, whatever its stable flag says, so no variant appears
    // in both notes.
    if (!row.ok) {
      // Only the first failure is quoted, as an example for the reader; the count covers the rest.
      if (failed++ == 0) first = "line " + std::to_string(row.line) + ": " + row.outcome;
    } else if (!row.stable) {
      ++unstable;
    }
  }
  if (failed > 0) {
    out.push_back(std::to_string(failed) + " of " + std::to_string(sweep.rows.size()) +
                  (sweep.steady ? " variants have no steady state" : " variants printed no row") +
                  " and are left blank (" + first + ")");
  }
  if (unstable > 0) {
    out.push_back(std::to_string(unstable) +
                  (unstable == 1 ? " steady state is" : " steady states are") +
                  " not stable: drawn as hollow dots");
  }
  if (sweep.cut) {
    out.push_back("The file stops inside line " + std::to_string(sweep.cut_line) +
                  ", as a sweep stopped early leaves it; that line is left out.");
  }
  return out;
}

std::string label_of(const Sweep& sweep, const Swept& s) {
  return sweep.fields[s.field] + (s.log ? " (log scale)" : "");
}

// Draws every chosen result as a line in its own panel, all panels sharing one x scale. The panels
// are built first as data, because the left margin and the heights depend on all of them, and
// drawn in a last loop.
Drawing draw_line(const Sweep& sweep, const Swept& s, const std::string& source,
                  const FigureOptions& options) {
  const std::string field = sweep.fields[s.field];
  // Sorts row numbers rather than the rows, so that lines run from left to right whatever the
  // file's order. Rows with the same field value keep their order in the file.
  std::vector<std::size_t> order(sweep.rows.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return sweep.rows[a].fields[s.field] < sweep.rows[b].fields[s.field];
  });
  // The name must be one of sweep.values, since the index is used as it comes. A failed row gives
  // NaN rather than being skipped, which keeps the result as long as xs and in step with it.
  const auto column = [&](std::string_view name) {
    const int c = value_index(sweep, name);
    std::vector<double> v;
    for (std::size_t i : order)
      v.push_back(sweep.rows[i].ok ? sweep.rows[i].values[static_cast<std::size_t>(c)] : NAN);
    return v;
  };
  std::vector<double> xs;
  for (std::size_t i : order)
    xs.push_back(sweep.rows[i].fields[s.field]);
  // Builds one line in the sorted order, so that entry k of x, y, tips and tip_texts belongs to
  // the same row. The tooltip quotes the swept value as the file spells it, not as it would print
  // after parsing.
  const auto line_of = [&](std::string name, std::string legend, std::string_view colour) {
    Line line;
    line.name = name;
    line.legend = std::move(legend);
    line.colour = colour;
    line.dots = true;
    line.x = xs;
    line.y = column(name);
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Sweep::Row& row = sweep.rows[order[k]];
      line.tips.push_back(k);
      line.tip_texts.push_back("line " + std::to_string(row.line) + ": " + field + " " +
                               row.field_text[s.field] + ", " + name + " " + precise(line.y[k]));
    }
    return line;
  };
  // The test of row.ok has to come first: a failed row may hold NaN, and NaN compares as different
  // from 0.
  bool any_li = false;
  for (const Sweep::Row& row : sweep.rows)
    any_li =
        any_li || (row.ok && row.values[static_cast<std::size_t>(value_index(sweep, "l"))] != 0);

  std::vector<PanelChoice> chosen =
      options.panels ? *options.panels : parse_panels("potential,ions,li,volume");
  // Relies on li being third in the default list above, so the two must change together. Panels
  // that the user chose are all kept; an li panel among them gets a note instead.
  if (!options.panels && !any_li) chosen.erase(chosen.begin() + 2);
  std::vector<LinePanel> panels;
  for (const PanelChoice& choice : chosen) {
    LinePanel p;
    p.id = choice.name;
    const std::string& name = choice.name;
    if (name == "potential") {
      p.title = "Membrane potential";
      p.y_label = "U (mV)";
      p.lines.push_back(
          line_of(std::string(cb::names::kPotentialMv), "U", style::kPotentialColour));
    } else if (name == "ions") {
      // The panel's id differs from the word used to choose it: ions becomes concentrations, and
      // li below becomes lithium.
      p.id = "concentrations";
      p.title = "Cell Na, K and Cl";
      p.y_label = "concentration";
      p.from_zero = true;
      for (cb::Ion ion : {cb::Ion::kNa, cb::Ion::kK, cb::Ion::kCl})
        p.lines.push_back(line_of(std::string(cb::names_of(ion).name),
                                  std::string(cb::names_of(ion).symbol),
                                  style::kIonColours[static_cast<std::size_t>(ion)]));
    } else if (name == "li") {
      p.id = "lithium";
      p.title = "Cell Li, on its own scale";
      p.y_label = "Li concentration";
      p.from_zero = true;
      p.lines.push_back(line_of(std::string(cb::names_of(cb::Ion::kLi).name),
                                std::string(cb::names_of(cb::Ion::kLi).symbol),
                                style::kIonColours[static_cast<std::size_t>(cb::Ion::kLi)]));
      if (!any_li) p.note = "no Li in the cell";
    } else if (name == "volume") {
      p.title = "Relative volume";
      p.y_label = "(V/A)*1000";
      // line_of has already written the tooltips when the values are scaled, so these still show
      // the column's own name and unscaled number: a cell of 0.002 is drawn at 2 while its tooltip
      // says 0.002.
      Line line = line_of(std::string(cb::names::kVolume), "(V/A)*1000", style::kVolumeColour);
      line.name = "(V/A)*1000";
      for (double& v : line.y)
        v *= 1000;
      p.lines.push_back(std::move(line));
    } else if (choice.fluxes.empty() && value_index(sweep, name) >= 0) {
      // Any other numeric column can be a panel under its own name. The check of value_index in
      // the condition is what allows line_of to use the name.
      p.title = quantity(name);
      p.y_label = quantity(name);
      p.lines.push_back(line_of(name, name, style::kSeriesColours[2]));
    } else {
      std::string columns;
      for (const std::string& v : sweep.values)
        columns += " " + v;
      throw OptionError(
          "--panels: " + choice.text +
          " is not a panel of a sweep: potential, ions, li, volume, or a column:" + columns);
    }
    // Hollow dots where the steady state is not stable.
    std::vector<std::pair<double, double>> unstable;
    // Runs after the volume has been scaled, so the dots get the same y as the line they mark. A
    // panel of several lines gets a dot on each of them for one unstable row.
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Sweep::Row& row = sweep.rows[order[k]];
      if (row.ok && !row.stable)
        for (const Line& line : p.lines)
          unstable.push_back({xs[k], line.y[k]});
    }
    if (!unstable.empty()) {
      // The list is captured by value because it ends with this pass of the loop, while the panel
      // is drawn after the loop.
      p.extra = [unstable](Svg& svg, const Box&, const Scale& x, const Scale& y) {
        for (const auto& [vx, vy] : unstable)
          svg.raw("<circle class=\"unstable\" cx=\"" + num(x(vx)) + "\" cy=\"" + num(y(vy)) +
                  "\" r=\"" + num(svg.look.marker * 1.2) + "\" fill=\"#ffffff\" " +
                  stroke(style::kInk, svg.look.thin) + "/>\n");
      };
    }
    panels.push_back(std::move(p));
  }

  const std::string default_title =
      std::string(sweep.steady ? "Steady states" : "Runs") + " of " + source + " against " + field;
  Heading heading;
  heading.title = options.shown_title(default_title);
  heading.notes = notes_of(sweep);
  // The subtitle goes only with the default title: a title of the user's own, or an empty one,
  // leaves it out.
  if (!options.title && !heading.title.empty()) {
    heading.subtitle = std::to_string(sweep.rows.size()) + " variants" +
                       (sweep.steady ? "" : "; the state of each run's last printed row") +
                       "  |  U in mV; concentrations in the units of the data file";
  }

  const FigureSize& size = options.size;
  const Look look = style::look_for(size.width);
  Svg svg(look);
  const double m = look.margin;
  double y = draw_heading(svg, heading, m, m, size.width - 2 * m);
  // A first pass with a guess of 4 ticks, just to learn how wide the labels are. The largest room
  // needed is given to every panel, so that their plots line up over the one x scale.
  std::vector<Axis> y_axes;
  double left = 0;
  for (const LinePanel& p : panels) {
    y_axes.push_back(y_axis_of(p, 4));
    left = std::max(left, left_room(y_axes.back(), look));
  }
  const double plot_x = m + left;
  const double plot_w = size.width - m - look.tick * 1.2 - plot_x;
  // Aims at one tick for about 80 points of width, within 3 to 8: a plot 400 wide asks for 5, one
  // 200 wide would get 2 and is raised to 3.
  const Axis x_axis = s.log ? make_log_axis(s.values.front(), s.values.back())
                            : make_axis(s.values.front(), s.values.back(),
                                        std::clamp(static_cast<int>(plot_w / 80), 3, 8));
  const Scale x{x_axis, plot_x, plot_x + plot_w};
  // The height of all that does not stretch: a header for each panel, a gap after each but the
  // last, and room for the x labels under the last. Three panels take three headers, two gaps and
  // one bottom room.
  double fixed_h = 0;
  for (std::size_t i = 0; i < panels.size(); ++i)
    fixed_h += header_height(panels[i], plot_w, look) +
               (i + 1 == panels.size() ? bottom_room(look, true) : look.gap);
  // Without a fixed height the plots grow slowly with the width: a figure 500 wide gets plots 95
  // high.
  double plot_h = 55 + 0.08 * size.width;
  if (size.height) {
    // With a fixed height the plots share equally what is left. For a height of 600, a heading
    // ending at 50, 150 of fixed parts and a margin of 10, three panels get 390 / 3 = 130 each.
    // Less than four tick label sizes is refused.
    plot_h = (*size.height - y - fixed_h - m) / static_cast<double>(panels.size());
    if (plot_h < look.tick * 4) {
      throw OptionError("--size: the figure is too low for " + std::to_string(panels.size()) +
                        " panels (choose fewer with --panels, or a greater height)");
    }
  }
  // The plot height is known now, so the axes are made again with a number of ticks that suits it;
  // these are the ones drawn.
  for (std::size_t i = 0; i < panels.size(); ++i)
    y_axes[i] = y_axis_of(panels[i], ticks_for(plot_h, look, 4));
  // Moves y by the same headers, gaps and bottom room that were summed in fixed_h. A change to one
  // loop needs the same change in the other, or a figure of fixed height no longer ends at its
  // margin.
  for (std::size_t i = 0; i < panels.size(); ++i) {
    const bool last = i + 1 == panels.size();
    y += header_height(panels[i], plot_w, look);
    draw_line_panel(svg, Box{plot_x, y, plot_w, plot_h}, x, y_axes[i], panels[i], last,
                    label_of(sweep, s));
    y += plot_h + (last ? bottom_room(look, true) : look.gap);
  }
  return make_drawing(size, size.height.value_or(y + m), options.document_title(default_title),
                      svg.out);
}

// A categorical axis of a map: ticks at the cells' centres, every k-th
// labelled so that the labels do not run together.
void cell_ticks(Svg& svg, const std::vector<double>& values, const std::vector<std::string>& texts,
                double from, double cell, bool horizontal, double edge) {
  const Look& look = svg.look;
  // The widest label decides the spacing for the whole axis, so the labels stay evenly spread.
  double widest = 0;
  for (const std::string& t : texts)
    widest = std::max(widest, text_width(t, look.tick));
  // Labels side by side need their width and a gap; labels above each other need only their line
  // height. With a widest label of 30, a tick size of 8 and cells 10 wide, room is 38 and every
  // 4th cell is labelled.
  const double room = horizontal ? widest + look.tick : look.tick * 1.6;
  const std::size_t every =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(room / cell)));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Positions grow to the right but, as y runs downwards in SVG, shrink towards the top. From
    // 100 with cells of 20, the first centre is at 110 across or at 90 upwards.
    const double at = horizontal ? from + cell * (static_cast<double>(i) + 0.5)
                                 : from - cell * (static_cast<double>(i) + 0.5);
    if (horizontal) {
      svg.line(at, edge, at, edge + look.tick * 0.35, stroke(style::kFrame, look.thin));
    } else {
      svg.line(edge - look.tick * 0.35, at, edge, at, stroke(style::kFrame, look.thin));
    }
    // The mark is already drawn at this point, so each cell has one even where its label is left
    // out. The first cell is always labelled.
    if (i % every != 0) continue;
    const std::string cls = horizontal ? "cell-x" : "cell-y";
    if (horizontal) {
      svg.text(at, edge + look.tick * 1.35, texts[i], look.tick,
               "class=\"" + cls + "\" data-value=\"" + exact(values[i]) +
                   "\" text-anchor=\"middle\" " + fill("#333333"));
    } else {
      svg.text(edge - look.tick * 0.6, at + look.tick * 0.35, texts[i], look.tick,
               "class=\"" + cls + "\" data-value=\"" + exact(values[i]) +
                   "\" text-anchor=\"end\" " + fill("#333333"));
    }
  }
}

// Draws one rectangle for each row, placed by the ranks of its two field values, so cells are
// equally large even where the values are unevenly spaced. The colour bar beside the map uses the
// same axis as the cells' colours.
Drawing draw_map(const Sweep& sweep, const Swept& sx, const Swept& sy, const std::string& source,
                 const FigureOptions& options) {
  const std::string value = options.value.empty() ? "na" : options.value;
  const int column = value_index(sweep, value);
  if (column < 0) {
    std::string columns;
    for (const std::string& v : sweep.values)
      columns += " " + v;
    throw OptionError("--value: " + cb::quoted_word(value) +
                      " is not a column of the sweep:" + columns);
  }
  const std::string fx = sweep.fields[sx.field];
  const std::string fy = sweep.fields[sy.field];
  // The values searched were gathered from these same rows, so a number is found exactly and its
  // index is its column or row in the map.
  const auto index_in = [](const std::vector<double>& v, double x) {
    return static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), x) - v.begin());
  };
  // Starting with the ends reversed means that lo stays above hi when no row has a value; the bar
  // then falls back to an axis from 0 to 1.
  double lo = INFINITY;
  double hi = -INFINITY;
  for (const Sweep::Row& row : sweep.rows) {
    if (!row.ok) continue;
    const double v = row.values[static_cast<std::size_t>(column)];
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const Axis bar_axis = lo <= hi ? make_axis(lo, hi, 5) : make_axis(0, 1, 5);
  const auto texts = [](const std::vector<double>& v) {
    std::vector<std::string> out;
    for (double x : v)
      out.push_back(brief(x));
    return out;
  };

  const std::string default_title = std::string(sweep.steady ? "Steady states" : "Runs") + " of " +
                                    source + ": " + quantity(value) + " over " + fx + " and " + fy;
  Heading heading;
  heading.title = options.shown_title(default_title);
  heading.notes = notes_of(sweep);
  if (!options.title && !heading.title.empty()) {
    heading.subtitle = std::to_string(sweep.rows.size()) + " variants, " +
                       std::to_string(sx.values.size()) + " x " + std::to_string(sy.values.size());
  }
  const FigureSize& size = options.size;
  const Look look = style::look_for(size.width);
  Svg svg(look);
  const double m = look.margin;
  double y = draw_heading(svg, heading, m, m, size.width - 2 * m);

  double widest_y = 0;
  for (const std::string& t : texts(sy.values))
    widest_y = std::max(widest_y, text_width(t, look.tick));
  const double left = look.label * 1.5 + widest_y + look.tick * 0.8;
  const double bar_room = look.label * 2.4 + tick_label_width(bar_axis, look) + look.label * 1.2;
  // The height is left at 0 because it depends on the width found here: three quarters of it, at
  // most 420. A width of 400 gives 300, and 600 gives 420 rather than 450. A height set by the
  // user overrides this.
  const Box plot_area{m + left, y + look.tick * 0.5, size.width - 2 * m - left - bar_room, 0};
  double plot_h = std::min(plot_area.w * 0.75, 420.0);
  if (size.height) plot_h = *size.height - m - plot_area.y - bottom_room(look, true);
  if (plot_h < look.tick * 4) throw OptionError("--size: the figure is too low for a map");
  const Box plot{plot_area.x, plot_area.y, plot_area.w, plot_h};
  const double cw = plot.w / static_cast<double>(sx.values.size());
  const double ch = plot.h / static_cast<double>(sy.values.size());

  svg.raw("<g class=\"panel\" data-panel=\"map\" data-value=\"" + escape(value) + "\">\n");
  // The no-value colour lies under the whole map, so a pair of field values without a row, as in a
  // sweep that was cut short, shows as blank.
  svg.rect(plot.x, plot.y, plot.w, plot.h, fill(style::kNoValue) + " stroke=\"none\"");
  for (const Sweep::Row& row : sweep.rows) {
    const double vx = row.fields[sx.field];
    const double vy = row.fields[sy.field];
    const std::size_t i = index_in(sx.values, vx);
    const std::size_t j = index_in(sy.values, vy);
    const double v = row.ok ? row.values[static_cast<std::size_t>(column)] : NAN;
    // The ending tells three cases apart: a number, a row that succeeded with an empty cell, and a
    // failed row, which shows its outcome.
    const std::string tip =
        "line " + std::to_string(row.line) + ": " + fx + " " + row.field_text[sx.field] + ", " +
        fy + " " + row.field_text[sy.field] + ": " +
        (std::isnan(v) ? (row.ok ? "no value" : row.outcome) : value + " " + precise(v));
    // Scaled by the ends of the bar's axis, not by the data's own lowest and highest values, so a
    // colour can be read off the bar. With an axis from 10 to 50, a value of 20 gives 0.25.
    const std::string colour = std::isnan(v)
                                   ? std::string(style::kNoValue)
                                   : heat_colour((v - bar_axis.lo) / (bar_axis.hi - bar_axis.lo));
    // Row 0 lies at the bottom, hence j + 1 cell heights up from there to reach the cell's top
    // edge. The thin stroke in the cell's own colour reaches 0.1 over each side, covering the
    // seams between neighbours.
    svg.rect(plot.x + cw * static_cast<double>(i), plot.bottom() - ch * static_cast<double>(j + 1),
             cw, ch,
             "class=\"cell\" data-x=\"" + exact(vx) + "\" data-y=\"" + exact(vy) + "\"" +
                 (std::isnan(v) ? std::string() : " data-value=\"" + exact(v) + "\"") + " " +
                 fill(colour) + " stroke=\"" + colour + "\" stroke-width=\"0.2\"",
             tip);
    if (row.ok && !row.stable) {
      // The radius follows the smaller side of the cell but stops growing at 1.2 markers, so the
      // dot fits small cells and stays modest in large ones.
      svg.raw("<circle class=\"unstable\" cx=\"" +
              num(plot.x + cw * (static_cast<double>(i) + 0.5)) + "\" cy=\"" +
              num(plot.bottom() - ch * (static_cast<double>(j) + 0.5)) + "\" r=\"" +
              num(std::min({cw, ch, look.marker * 6}) * 0.2) + "\" fill=\"#ffffff\" " +
              stroke(style::kInk, look.thin) + "/>\n");
    }
  }
  svg.rect(plot.x, plot.y, plot.w, plot.h, "fill=\"none\" " + stroke(style::kFrame, look.thin));
  cell_ticks(svg, sx.values, texts(sx.values), plot.x, cw, true, plot.bottom());
  cell_ticks(svg, sy.values, texts(sy.values), plot.bottom(), ch, false, plot.x);
  svg.text(plot.x + plot.w / 2, plot.bottom() + look.tick * 1.7 + look.label * 1.05, fx, look.label,
           "class=\"x-label\" text-anchor=\"middle\" " + fill(style::kInk));
  const double label_x = m + look.label * 0.9;
  const double label_y = plot.y + plot.h / 2;
  // The rotation turns about the text's own position, so both must be given the same coordinates
  // or the label swings away from its place.
  svg.text(label_x, label_y, fy, look.label,
           "class=\"y-label\" transform=\"rotate(-90 " + num(label_x) + " " + num(label_y) +
               ")\" text-anchor=\"middle\" " + fill(style::kInk));
  svg.raw("</g>\n");

  // The colour bar, a gradient through the map's stops, with its own ticks.
  const Box bar{plot.right() + look.label * 1.2, plot.y, look.label * 1.2, plot.h};
  svg.raw("<g class=\"colour-bar\" data-lo=\"" + exact(bar_axis.lo) + "\" data-hi=\"" +
          exact(bar_axis.hi) +
          "\">\n<linearGradient id=\"heat\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">\n");
  // The gradient runs from the bottom (y1 = 1) to the top, so the first stop is the low end,
  // matching the scale below. The stops are spread evenly: five of them would stand at 0, 0.25,
  // 0.5, 0.75 and 1.
  for (std::size_t k = 0; k < style::kHeatMap.size(); ++k) {
    svg.raw("<stop offset=\"" +
            num(static_cast<double>(k) / static_cast<double>(style::kHeatMap.size() - 1)) +
            "\" stop-color=\"" + std::string(style::kHeatMap[k]) + "\"/>\n");
  }
  svg.raw("</linearGradient>\n");
  svg.rect(bar.x, bar.y, bar.w, bar.h, "fill=\"url(#heat)\" " + stroke(style::kFrame, look.thin));
  const Scale by{bar_axis, bar.bottom(), bar.y};
  for (double v : bar_axis.ticks) {
    svg.line(bar.right(), by(v), bar.right() + look.tick * 0.35, by(v),
             stroke(style::kFrame, look.thin));
    svg.text(bar.right() + look.tick * 0.6, by(v) + look.tick * 0.35, tick_text(bar_axis, v),
             look.tick,
             "class=\"tick-bar\" data-at=\"" + num(by(v)) + "\" data-value=\"" + exact(v) + "\" " +
                 fill("#333333"));
  }
  const double bar_label_x = size.width - m - look.label * 0.3;
  svg.text(bar_label_x, label_y, quantity(value), look.label,
           "transform=\"rotate(-90 " + num(bar_label_x) + " " + num(label_y) +
               ")\" text-anchor=\"middle\" " + fill(style::kInk));
  svg.raw("</g>\n");
  const double height = size.height.value_or(plot.bottom() + bottom_room(look, true) + m);
  return make_drawing(size, height, options.document_title(default_title), svg.out);
}

}  // namespace

// Checks that the sweep can be drawn before any drawing starts, then picks the kind of figure by
// the number of swept fields.
Drawing draw_sweep(const std::vector<Input>& inputs, const FigureOptions& options) {
  Sweep sweep;
  try {
    // at throws on an empty list of inputs, so inputs[0] further down does exist. A format error
    // is passed on as an InputError that keeps the line where reading failed.
    sweep = read_sweep(inputs.at(0).text);
  } catch (const TableFormatError& error) {
    throw InputError(0, error.line(), error.what());
  }
  if (sweep.rows.empty()) throw InputError(0, 0, "the sweep holds no rows to draw");
  if (sweep.fields.size() == 1 && sweep.fields[0] == "case") {
    throw InputError(0, 0,
                     "a sweep of case folders has no swept field to draw against (draw a grid "
                     "sweep, or one case's results file)");
  }
  const std::vector<Swept> swept = swept_fields(sweep);
  const std::string& source = inputs[0].source;
  if (swept.empty())
    throw InputError(0, 0, "the sweep varies no field: one variant, nothing to draw against");
  if (swept.size() > 2) {
    std::string names;
    for (const Swept& s : swept)
      names += (names.empty() ? "" : ", ") + sweep.fields[s.field];
    throw InputError(0, 0,
                     "the sweep varies " + std::to_string(swept.size()) + " fields (" + names +
                         "): cellbalance-plot draws one as lines or two as a map");
  }
  if (swept.size() == 1) {
    if (!options.value.empty()) {
      // With one swept field, a column given as value becomes the list of panels, in place of any
      // list in the options. The caller's options are const, so a copy is changed.
      FigureOptions one = options;
      one.panels = parse_panels(options.value);
      one.value.clear();
      return draw_line(sweep, swept[0], source, one);
    }
    return draw_line(sweep, swept[0], source, options);
  }
  if (options.panels)
    throw OptionError(
        "--panels: a map of two swept fields has one panel; choose its column with --value");
  return draw_map(sweep, swept[0], swept[1], source, options);
}

}  // namespace cbplot
