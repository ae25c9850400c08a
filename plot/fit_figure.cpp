/*
 * Draws a fit's JSON as a figure of three kinds of panels: the fitted curves with the measured
 * points, the steady state as ratios, and the chi-square profile of constants that have one.
 * draw_fit reads the whole document first, sorting the residuals by data set and observable so
 * that the curves can pick up their points, and collects the panels in two lists. Only then is the
 * heading drawn and the lists laid out below it, curves before profiles. Drawing that a plain line
 * panel lacks is stored in closures that run later, so they own copies of their data.
 */
#include "plot/fit_figure.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "plot/lines.hpp"
#include "plot/text.hpp"

namespace cbplot {

namespace {

// The constants and observables in the order the fit file gives them.
using json = nlohmann::ordered_json;

// One colour for the model, its band and the profiles, the other for measurements, interval ends
// and the threshold level.
constexpr std::string_view kCurve = "#0072b2";
constexpr std::string_view kPoint = "#d55e00";
// Chi-square's rise for a 95% interval of one constant, where an older
// JSON does not give it.
constexpr double kThreshold = 3.84;

// A null or a text becomes NaN instead of an error, so the arrays keep their length; the range
// searches below skip such values with isfinite.
double number(const json& j) {
  return j.is_number() ? j.get<double>() : NAN;
}

std::string interval_text(const json& ci) {
  // Anything but a pair is shown as no interval at all. Within a pair each side stands for itself,
  // so [0.12, null] reads "[0.12, none]".
  if (!ci.is_array() || ci.size() != 2) return " [none]";
  return " [" + (ci[0].is_number() ? brief(ci[0].get<double>()) : std::string("none")) + ", " +
         (ci[1].is_number() ? brief(ci[1].get<double>()) : std::string("none")) + "]";
}

// The drawing uses t, measured, sd and tooltip; fitted serves the texts and the ratios. The
// steady-state panel stores a slot position in t and a ratio in measured.
struct Point {
  double t, measured, sd, fitted;
  std::string tooltip;
};

// Measured points with error bars, drawn over a panel's lines.
std::function<void(Svg&, const Box&, const Scale&, const Scale&)> points_drawer(
    std::vector<Point> points) {
  // The closure holds its own copy of the points, because it is called after the caller's vector
  // is gone.
  return [points](Svg& svg, const Box&, const Scale& x, const Scale& y) {
    const Look& look = svg.look;
    const std::string bar = stroke(kPoint, look.thin * 1.8);
    for (const Point& p : points) {
      const double px = x(p.t);
      // The bar spans one sd to either side: 5 with an sd of 0.5 runs from 4.5 to 5.5.
      const double lo = y(p.measured - p.sd);
      const double hi = y(p.measured + p.sd);
      const double cap = look.marker * 1.5;
      // SVG viewers show a title element as hover text for its group, bars and circle alike. The
      // text is escaped because names from the file can be part of it.
      svg.raw("<g class=\"measured\" data-t=\"" + exact(p.t) + "\" data-value=\"" +
              exact(p.measured) + "\" data-sd=\"" + exact(p.sd) + "\"><title>" + escape(p.tooltip) +
              "</title>\n");
      svg.line(px, lo, px, hi, bar);
      svg.line(px - cap, lo, px + cap, lo, bar);
      svg.line(px - cap, hi, px + cap, hi, bar);
      svg.raw("<circle cx=\"" + num(px) + "\" cy=\"" + num(y(p.measured)) + "\" r=\"" +
              num(look.marker * 1.3) + "\" " + fill(kPoint) + "/>\n</g>\n");
    }
  };
}

// Unlike the results figure, where the panels share one time range, the x axis differs from panel
// to panel here and travels with it.
struct Placed {
  LinePanel panel;
  Axis x_axis;
  std::string x_label;
};

}  // namespace

// A cheap test without parsing: the first character that is not white space opens an object, and
// the key appears somewhere in the text. Malformed JSON can pass and is reported by draw_fit.
bool looks_like_fit(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' &&
         text.find("\"residuals\"") != std::string_view::npos;
}

Drawing draw_fit(const std::vector<Input>& inputs, const FigureOptions& options) {
  const std::string& text = inputs.at(0).text;
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    const auto end = std::min<std::size_t>(e.byte, text.size());
    const int line = 1 + static_cast<int>(std::count(
                             text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    throw InputError(0, line, "not JSON: " + std::string(e.what()));
  }
  if (options.panels) throw OptionError("--panels: a fit's figure has its own panels");
  const std::string& source = inputs[0].source;
  Heading heading;
  std::string default_title = "Fit of " + source;
  std::vector<Placed> curves;  // courses and the steady state
  std::vector<Placed> profiles;
  // Reading with at() throws on a missing key, a wrong type or a data index out of range. The
  // handler at the end turns these into one InputError, so the code in between needs no checks for
  // required fields.
  try {
    if (j.contains("fit") && j.at("fit").is_string())
      default_title = "Fit of " + j.at("fit").get<std::string>();
    const json& data = j.at("data");
    // The measurements of each data set and observable, in order.
    std::map<std::pair<std::size_t, std::string>, std::vector<Point>> measured;
    // A vector and not a map, since the position in it becomes the slot on the steady-state axis.
    std::vector<std::pair<std::string, Point>> steady;
    for (const json& r : j.at("residuals")) {
      Point p{number(r.at("t")), number(r.at("measured")), number(r.at("sd")),
              number(r.at("fitted")), ""};
      const std::string observable = r.at("observable").get<std::string>();
      const std::size_t set = r.at("data").get<std::size_t>();
      p.tooltip = (r.at("t").is_null() ? std::string() : "t " + brief(p.t) + ": ") + "measured " +
                  brief(p.measured) + " \u00b1 " + brief(p.sd) + ", fitted " + brief(p.fitted);
      // A null time marks a steady-state measurement. The ": " put between the two names here is
      // what the slot labels are split at later.
      if (r.at("t").is_null()) {
        steady.emplace_back(data.at(set).at("name").get<std::string>() + ": " + observable, p);
      } else {
        measured[{set, observable}].push_back(p);
      }
    }

    const bool evaluated = j.value("evaluated", false);
    // The degrees of freedom may be null, in which case a question mark stands in; a p-value that
    // is not a number is left out altogether.
    std::string summary = std::string(evaluated ? "evaluated at the base file's constants: " : "") +
                          "chi-square " + brief(number(j.at("chi2"))) + " on " +
                          (j.at("dof").is_number() ? std::to_string(j.at("dof").get<int>()) : "?") +
                          " degrees of freedom";
    if (j.at("p_value").is_number()) summary += ", p = " + brief(j.at("p_value").get<double>());
    summary += "; points: measured \u00b1 sd, lines: the fitted model";
    bool any_band = false;
    for (const json& curve : j.at("curves"))
      any_band = any_band || curve.contains("low");
    if (any_band) summary += ", shaded: its 95% confidence band";
    heading.subtitle = summary;

    // The constants with their 95% intervals: the profile's where there is
    // one, else the covariance's, and which it is.
    std::string constants;
    std::string from_profile;
    std::string from_covariance;
    for (const auto& [name, p] : j.at("parameters").items()) {
      const bool profiled = p.contains("profile_ci95") && p.at("profile_ci95").is_array();
      // The file's own statement of the kind wins. Without one, a profile interval in the form of
      // an array means "profile", and otherwise "covariance" is assumed.
      const std::string kind = p.contains("interval") && p.at("interval").is_string()
                                   ? p.at("interval").get<std::string>()
                                   : (profiled ? "profile" : "covariance");
      // Falls back step by step: the profile's interval if that is the kind and it exists, then
      // covariance_ci95, then ci95. If the last is missing too, at() throws and the file is
      // refused.
      const json& ci = kind == "profile" && profiled   ? p.at("profile_ci95")
                       : p.contains("covariance_ci95") ? p.at("covariance_ci95")
                                                       : p.at("ci95");
      constants += (constants.empty() ? "" : ",   ") + name + " " + brief(number(p.at("value"))) +
                   interval_text(ci) + (p.value("at_bound", false) ? " (at a bound)" : "");
      // Any verdict other than "determined" is printed after the constant, so an uncertain value
      // does not stand in the list unqualified.
      if (p.contains("identifiability") && p.at("identifiability").is_string() &&
          p.at("identifiability").get<std::string>() != "determined")
        constants += " (" + p.at("identifiability").get<std::string>() + ")";
      (kind == "profile" ? from_profile : from_covariance) += name + " ";
    }
    heading.notes.clear();
    // Where the intervals come from, in the fit program's words.
    std::string where =
        from_profile.empty()
            ? "95% intervals from the covariance"
            : "95% profile-likelihood intervals, none where the data do not bound a side" +
                  (from_covariance.empty() ? std::string()
                                           : "; from the covariance for " + from_covariance);
    if (any_band) where += "; bands: the model over the profiles' confidence set";
    // The lists of names end in a blank, which has to go before the closing bracket.
    heading.subtitle +=
        "  |  " + constants + "  (" + where.substr(0, where.find_last_not_of(' ') + 1) + ")";
    if (j.contains("warnings") && j.at("warnings").is_array())
      for (const json& w : j.at("warnings"))
        if (w.is_string()) heading.notes.push_back(w.get<std::string>());

    for (const json& curve : j.at("curves")) {
      const std::size_t set = curve.at("data").get<std::size_t>();
      const json& about = data.at(set);
      std::vector<double> t;
      for (const json& x : curve.at("t"))
        t.push_back(number(x));
      // Each observable of a data set gets a panel of its own; the panels of one curve share its
      // times.
      for (const auto& [observable, column] : curve.at("values").items()) {
        Placed placed;
        LinePanel& panel = placed.panel;
        panel.id = "curve-" + std::to_string(set) + "-" + observable;
        panel.title = about.at("name").get<std::string>() + ": " + observable;
        panel.y_label = observable;
        Line line;
        line.name = observable;
        line.legend = "fitted";
        line.colour = kCurve;
        line.x = t;
        for (const json& x : column)
          line.y.push_back(number(x));
        // Brings y to the length of t: missing values become NaN, surplus ones are cut, and x and
        // y stay in step. The band's edges below are treated the same way.
        line.y.resize(t.size(), NAN);
        if (curve.contains("low") && curve.contains("high") &&
            curve.at("low").contains(observable) && curve.at("high").contains(observable)) {
          Band band{observable, kCurve, t, {}, {}};
          for (const json& x : curve.at("low").at(observable))
            band.low.push_back(number(x));
          for (const json& x : curve.at("high").at(observable))
            band.high.push_back(number(x));
          band.low.resize(t.size(), NAN);
          band.high.resize(t.size(), NAN);
          panel.bands.push_back(std::move(band));
        }
        panel.lines.push_back(std::move(line));
        // The lookup adds an empty list where nothing was measured, so such a curve is drawn
        // without points. References into a map stay valid through later insertions.
        const std::vector<Point>& points = measured[{set, observable}];
        // Starting from the inverted range lets the first finite time set both ends. If there is
        // none, lo stays above hi, and the check below puts 0 to 1 in its place.
        double t_lo = INFINITY;
        double t_hi = -INFINITY;
        for (double x : t) {
          if (!std::isfinite(x)) continue;
          t_lo = std::min(t_lo, x);
          t_hi = std::max(t_hi, x);
        }
        for (const Point& p : points) {
          // The ends of the error bars are handed to the panel beside the curve's values, as a bar
          // can reach further than the fitted line.
          panel.also.push_back(p.measured - p.sd);
          panel.also.push_back(p.measured + p.sd);
          if (std::isfinite(p.t)) {
            t_lo = std::min(t_lo, p.t);
            t_hi = std::max(t_hi, p.t);
          }
        }
        if (t_lo > t_hi) {
          t_lo = 0;
          t_hi = 1;
        }
        // The stage boundaries, dashed, each stage named where it starts.
        std::vector<std::pair<double, std::string>> names;
        if (about.contains("stages")) {
          for (const json& stage : about.at("stages")) {
            const double start = number(stage.at("start"));
            const std::string name = stage.at("name").get<std::string>();
            // A boundary line needs curve on both sides, a name just a place to start. With times
            // from 0 to 60, a stage at 0 gets its name without a line, one at 30 gets both, and
            // one at 60 neither.
            if (start > t_lo && start < t_hi)
              panel.marks.push_back({start, style::kMuted, "class=\"boundary\"", name});
            if (start >= t_lo && start < t_hi) names.emplace_back(start, name);
          }
        }
        const auto draw_points = points_drawer(points);
        panel.extra = [draw_points, names](Svg& svg, const Box& plot, const Scale& x,
                                           const Scale& y) {
          for (const auto& [start, name] : names) {
            const double at = x(start) + svg.look.tick * 0.3;
            svg.text(at, plot.y + svg.look.tick * 1.1,
                     fitted(name, plot.right() - at, svg.look.tick), svg.look.tick,
                     "class=\"stage-name\" " + fill(style::kMuted));
          }
          draw_points(svg, plot, x, y);
        };
        placed.x_axis = ending_at(make_axis(t_lo, t_hi, 5), t_hi);
        placed.x_label = options.time_label();
        curves.push_back(std::move(placed));
      }
    }

    // The steady state: each measurement over its fitted value.
    if (!steady.empty()) {
      Placed placed;
      LinePanel& panel = placed.panel;
      panel.id = "steady";
      panel.title = "steady state: measured / fitted";
      panel.y_label = "measured / fitted";
      Line one;
      one.name = "fit";
      one.colour = kCurve;
      // The line at ratio 1, a perfect match, spans the slots: measurement k takes k to k + 1 and
      // is drawn at its middle, k + 0.5.
      one.x = {0, static_cast<double>(steady.size())};
      one.y = {1, 1};
      panel.lines.push_back(one);
      std::vector<Point> points;
      for (std::size_t k = 0; k < steady.size(); ++k) {
        const auto& [name, p] = steady[k];
        // A ratio to zero does not exist, so the point is left out. Its slot and label stay, which
        // keeps the others in place.
        if (p.fitted == 0.0) continue;
        // The sd is scaled like the value, by the magnitude so that the bar keeps a positive
        // length: 12 with an sd of 1.5 over a fitted 10 becomes 1.2 with 0.15. The tooltip keeps
        // the original figures.
        points.push_back({static_cast<double>(k) + 0.5, p.measured / p.fitted,
                          p.sd / std::fabs(p.fitted), 1.0, name + ": " + p.tooltip});
        panel.also.push_back(points.back().measured - points.back().sd);
        panel.also.push_back(points.back().measured + points.back().sd);
      }
      const auto draw_points = points_drawer(points);
      std::vector<std::string> names;
      for (const auto& [name, p] : steady)
        names.push_back(name.substr(name.find(": ") + 2));
      panel.extra = [draw_points, names](Svg& svg, const Box& plot, const Scale& x,
                                         const Scale& y) {
        draw_points(svg, plot, x, y);
        for (std::size_t k = 0; k < names.size(); ++k) {
          // x(1) - x(0) is the width of one slot; the label may fill 95% of it so that neighbours
          // do not touch.
          svg.text(x(static_cast<double>(k) + 0.5), plot.bottom() - svg.look.tick * 0.5,
                   fitted(names[k], (x(1) - x(0)) * 0.95, svg.look.tick), svg.look.tick,
                   "text-anchor=\"middle\" " + fill(style::kMuted));
        }
      };
      // One unit per measurement, with the list of ticks left empty, since the slots carry names
      // instead of numbers.
      placed.x_axis = Axis{0, static_cast<double>(steady.size()), 1, 0, {}, false};
      placed.x_label = "measurement";
      curves.push_back(std::move(placed));
    }

    // Each constant's profile: chi-square with the others refitted, against
    // the constant, and the level where the 95% interval ends.
    const double chi2 = number(j.at("chi2"));
    const double threshold = j.contains("threshold") && j.at("threshold").is_number()
                                 ? j.at("threshold").get<double>()
                                 : kThreshold;
    for (const auto& [name, p] : j.at("parameters").items()) {
      // A constant without a profile still appears in the subtitle; it merely gets no panel.
      if (!p.contains("profile") || !p.at("profile").is_array() || p.at("profile").empty())
        continue;
      Placed placed;
      LinePanel& panel = placed.panel;
      panel.id = "profile-" + name;
      panel.title = "profile of " + name;
      panel.y_label = "chi-square";
      std::vector<std::pair<double, double>> points;
      for (const json& point : p.at("profile"))
        if (point.is_array() && point.size() == 2)
          points.emplace_back(number(point[0]), number(point[1]));
      // The best fit is joined to the profile, and sorting by value then puts it in its place, so
      // the line runs from left to right through its minimum.
      points.emplace_back(number(p.at("value")), chi2);
      std::sort(points.begin(), points.end());
      Line line;
      line.name = name;
      line.colour = kCurve;
      line.dots = true;
      for (const auto& [v, c] : points) {
        line.x.push_back(v);
        line.y.push_back(c);
        line.tips.push_back(line.x.size() - 1);
        line.tip_texts.push_back(name + " " + precise(v) + ": chi-square " + precise(c));
      }
      double lo = INFINITY;
      double hi = -INFINITY;
      for (double v : line.x)
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
      // The 95% interval ends where the profile crosses this height: a best chi-square of 12.5 and
      // a threshold of 3.84 give 16.34.
      const double level = chi2 + threshold;
      panel.also.push_back(level);
      // The profile where it decides the interval: up to a little past the
      // level; steeper parts run off the top.
      double top = level;
      for (double c : line.y)
        if (std::isfinite(c)) top = std::max(top, c);
      // Level less threshold is the best chi-square again. With 12.5 and 3.84 the range begins
      // near 12.12 and ends at 22.1 at most.
      panel.y_range = std::pair{std::min(chi2, level - threshold) - threshold * 0.1,
                                std::min(top, chi2 + threshold * 2.5)};
      panel.lines.push_back(std::move(line));
      const double best = number(p.at("value"));
      panel.marks.push_back({best, style::kMuted, "class=\"best\"", "best fit " + precise(best)});
      if (p.contains("profile_ci95") && p.at("profile_ci95").is_array()) {
        for (const json& end : p.at("profile_ci95"))
          if (end.is_number())
            panel.marks.push_back({end.get<double>(), kPoint, "class=\"interval-end\"",
                                   "95% interval ends at " + precise(end.get<double>())});
      }
      panel.extra = [level, threshold](Svg& svg, const Box& plot, const Scale&, const Scale& y) {
        svg.raw("<line class=\"threshold\" data-value=\"" + exact(level) + "\" x1=\"" +
                num(plot.x) + "\" y1=\"" + num(y(level)) + "\" x2=\"" + num(plot.right()) +
                "\" y2=\"" + num(y(level)) + "\" " + stroke(kPoint, svg.look.thin * 1.5) +
                dashes("4 2", svg.look.thin * 1.5) + "><title>" +
                escape("the best chi-square + " + brief(threshold) + ": the 95% interval's level") +
                "</title></line>\n");
      };
      // A logarithm needs positive values and a range that is not a point; a profile touching zero
      // or below gets a linear axis.
      placed.x_axis = lo > 0 && hi > lo ? make_log_axis(lo, hi) : make_axis(lo, hi, 4);
      placed.x_label = name + (placed.x_axis.log ? " (log scale)" : "");
      profiles.push_back(std::move(placed));
    }
  } catch (const json::exception& e) {
    throw InputError(0, 0, std::string("not a fit's JSON: ") + e.what());
  }

  heading.title = options.shown_title(default_title);
  const FigureSize& size = options.size;
  const Look look = style::look_for(size.width);
  Svg svg(look);
  const double m = look.margin;
  const double content_w = size.width - 2 * m;
  double y = draw_heading(svg, heading, m, m, content_w);

  // Curves two to a row (one in a narrow figure), then the profiles in a row
  // of smaller panels.
  const auto grid = [&](std::vector<Placed>& placed, std::size_t columns, double aspect,
                        std::optional<double> given_h) {
    // Besides saving work, this keeps the cap below from setting columns to 0, which would then be
    // divided by.
    if (placed.empty()) return;
    // Fewer panels than columns share the full width instead of leaving cells empty.
    columns = std::min(columns, placed.size());
    const double gap = look.gap * 1.5;
    const double cell_w =
        (content_w - gap * static_cast<double>(columns - 1)) / static_cast<double>(columns);
    const std::size_t rows = (placed.size() + columns - 1) / columns;
    for (std::size_t r = 0; r < rows; ++r) {
      double header = 0;
      double left = 0;
      for (std::size_t i = r * columns; i < std::min(placed.size(), (r + 1) * columns); ++i) {
        // A first pass over the row finds the tallest header and the widest left margin, so that
        // its plots get the same size and line up.
        header = std::max(header, header_height(placed[i].panel, cell_w, look));
        left = std::max(left, left_room(y_axis_of(placed[i].panel, 5), look));
      }
      const double plot_w = cell_w - left - look.tick;
      // Without a given height the width decides, within limits: 300 wide at an aspect of 0.55
      // gives 165.
      const double plot_h = given_h.value_or(std::clamp(plot_w * aspect, 50.0, 200.0));
      for (std::size_t i = r * columns; i < std::min(placed.size(), (r + 1) * columns); ++i) {
        const double cell_x = m + static_cast<double>(i % columns) * (cell_w + gap);
        const Box plot{cell_x + left, y + header, plot_w, plot_h};
        const Scale x{placed[i].x_axis, plot.x, plot.right()};
        // The steady-state panel is let through by its id, because its tick list is empty on
        // purpose.
        draw_line_panel(svg, plot, x, y_axis_of(placed[i].panel, 5), placed[i].panel,
                        !placed[i].x_axis.ticks.empty() || placed[i].panel.id == "steady",
                        placed[i].x_label);
      }
      y += header + plot_h + bottom_room(look, true) + look.gap;
    }
  };
  const std::size_t curve_columns = content_w >= 400 ? 2 : 1;
  // One column per 140 units, from 2 to 5: a width of 620 gives 4.
  const std::size_t profile_columns =
      std::clamp<std::size_t>(static_cast<std::size_t>(content_w / 140), 2, 5);
  std::optional<double> curve_h, profile_h;
  if (size.height) {
    // The asked height shared out: each row of curves twice a row of profiles.
    const auto rows_of = [](std::size_t n, std::size_t c) {
      return (n + c - 1) / std::max<std::size_t>(1, c);
    };
    const double curve_rows = static_cast<double>(rows_of(curves.size(), curve_columns));
    const double profile_rows = static_cast<double>(rows_of(
        profiles.size(), std::min(profile_columns, std::max<std::size_t>(1, profiles.size()))));
    // An estimate of what a row needs besides its plots; the header counts as 1.6 title heights
    // here, while grid measures the real one.
    const double per_row = look.panel_title * 1.6 + bottom_room(look, true) + look.gap;
    const double free = *size.height - y - m - (curve_rows + profile_rows) * per_row;
    // A curve row counts as two units and a profile row as one: 500 left for 2 curve rows and 1
    // profile row gives a unit of 100, so curves get 200 and profiles 100.
    const double unit = free / (2 * curve_rows + profile_rows);
    // The smaller panels decide, as a profile is one unit high; the negative unit of a very low
    // figure ends here too.
    if (unit < look.tick * 2)
      throw OptionError("--size: the figure is too low for the fit's panels");
    curve_h = 2 * unit;
    profile_h = unit;
  }
  grid(curves, curve_columns, 0.55, curve_h);
  grid(profiles, profile_columns, 0.7, profile_h);
  return make_drawing(size, size.height.value_or(y + m), options.document_title(default_title),
                      svg.out);
}

}  // namespace cbplot
