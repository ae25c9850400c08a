#include "plot/course_figure.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "plot/svg.hpp"
#include "text/numbers.hpp"

namespace cbplot {

namespace {

constexpr double kWidth = 1280;
constexpr double kMargin = 30;
constexpr double kBandHeight = 28;
constexpr double kPanelHeight = 236;
constexpr double kPanelGap = 14;
constexpr double kTimeLabelRoom = 24;
constexpr const char* kBoundaryColour = "#6a5d8c";
constexpr const char* kStageTint = "#f2f1f7";
constexpr std::array<const char*, 2> kBandFills = {"#e9e7f2", "#f6f5fa"};

// Every row carries a tooltip up to kMostTooltips rows; past that, evenly
// spread rows and those at the boundaries do. Rows are dotted only while the
// dots stand apart; otherwise the tooltip targets are invisible.
constexpr std::size_t kMostTooltips = 300;
constexpr std::size_t kMostDots = 120;

struct Series {
  std::string name;  // the column, or (V/A)*1000
  std::string legend;
  std::string unit;  // in tooltips
  const char* colour;
  std::function<double(const CourseRow&)> value;
};

struct Panel {
  std::string id;
  std::string title;
  std::string y_label;
  std::vector<Series> series;
  bool from_zero = false;  // concentrations: from 0 unless a value is below it
  std::string note;
  Axis y_axis;
};

struct Boundary {
  double t;
  std::string from, to;
};

std::vector<Boundary> boundaries(const Course& course) {
  std::vector<Boundary> out;
  for (std::size_t s = 1; s < course.stages.size(); ++s) {
    out.push_back(
        {course.rows[course.stages[s].first].t, course.stages[s - 1].name, course.stages[s].name});
  }
  return out;
}

std::string stage_count(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " stage" : " stages");
}

// At most `room` characters of `name` (UTF-8 characters counted as one),
// with an ellipsis where it is shortened; empty when not even that fits.
std::string fitted(const std::string& name, double room) {
  const auto fits = static_cast<std::size_t>(std::max(0.0, room / 7.0));
  std::size_t characters = 0;
  for (unsigned char c : name)
    characters += (c & 0xC0) != 0x80;
  if (characters <= fits) return name;
  if (fits < 3) return "";
  std::size_t kept = 0;
  std::size_t end = 0;
  while (end < name.size()) {
    if ((static_cast<unsigned char>(name[end]) & 0xC0) != 0x80 && kept++ == fits - 1) break;
    ++end;
  }
  return name.substr(0, end) + "\u2026";
}

Axis y_axis_of(const Panel& panel, const Course& course) {
  double lo = INFINITY;
  double hi = -INFINITY;
  for (const Series& s : panel.series) {
    for (const CourseRow& row : course.rows) {
      lo = std::min(lo, s.value(row));
      hi = std::max(hi, s.value(row));
    }
  }
  if (lo > hi || (lo == 0 && hi == 0)) {
    lo = 0;
    hi = 1;
  }
  const double margin = (hi - lo) * 0.04;
  const bool from_zero = panel.from_zero && lo >= 0;
  return make_axis(from_zero ? 0.0 : lo - margin, hi + margin, 4);
}

// The rows that carry a tooltip.
std::vector<std::size_t> hover_rows(const Course& course) {
  const std::size_t n = course.rows.size();
  std::vector<bool> keep(n, n <= kMostTooltips);
  if (n > kMostTooltips) {
    const std::size_t step = (n + kMostTooltips - 1) / kMostTooltips;
    for (std::size_t i = 0; i < n; i += step)
      keep[i] = true;
    keep[n - 1] = true;
    for (const CourseStage& s : course.stages) {
      keep[s.first] = true;
      if (s.first > 0) keep[s.first - 1] = true;
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i)
    if (keep[i]) out.push_back(i);
  return out;
}

void boundary_line(Svg& svg, double x, double top, double bottom, const Boundary& b) {
  svg.raw("<line class=\"boundary\" data-t=\"" + cb::significant_text(b.t) + "\" x1=\"" + num(x) +
          "\" y1=\"" + num(top) + "\" x2=\"" + num(x) + "\" y2=\"" + num(bottom) + "\" stroke=\"" +
          kBoundaryColour + "\" stroke-width=\"1.3\" stroke-dasharray=\"5 3\"><title>" +
          escape("t = " + cb::significant_text(b.t) + ": " + b.from + " \u2192 " + b.to) +
          "</title></line>\n");
}

void draw_panel(Svg& svg, const Box& box, const Box& plot, const Scale& x, const Panel& panel,
                const Course& course, const std::vector<Boundary>& marks,
                const std::vector<std::size_t>& hover, bool time_label) {
  svg.raw("<g class=\"panel\" data-panel=\"" + panel.id + "\">\n");
  svg.text(box.x, box.y + 16, panel.title,
           "font-size=\"16\" font-weight=\"bold\" fill=\"#222222\"");
  if (panel.series.size() >= 2) {
    std::vector<LegendEntry> legend;
    for (const Series& s : panel.series)
      legend.push_back({s.legend, s.colour});
    draw_legend(svg, plot.right(), box.y, legend);
  }
  svg.rect(plot.x, plot.y, plot.w, plot.h, "fill=\"#ffffff\" stroke=\"#bbbbbb\"");
  const double label_x = box.x + 14;
  const double label_y = plot.y + plot.h / 2;
  svg.text(label_x, label_y, panel.y_label,
           "transform=\"rotate(-90 " + num(label_x) + " " + num(label_y) +
               ")\" text-anchor=\"middle\" font-size=\"14\" fill=\"#222222\"");
  if (time_label) {
    svg.text(plot.x + plot.w / 2, plot.bottom() + 42, "time t",
             "text-anchor=\"middle\" font-size=\"14\" fill=\"#222222\"");
  }
  if (course.rows.empty()) {
    svg.text(plot.x + plot.w / 2, plot.y + plot.h / 2, "no complete rows",
             "text-anchor=\"middle\" font-size=\"14\" fill=\"" + std::string(kWarning) + "\"");
    svg.raw("</g>\n");
    return;
  }

  // Every other stage tinted, so that its stretch shows in each panel.
  for (std::size_t s = 1; s < course.stages.size(); s += 2) {
    const CourseStage& stage = course.stages[s];
    const double from = x(course.rows[stage.first].t);
    const double to = x(course.rows[stage.first + stage.count - 1].t);
    if (to > from) {
      svg.rect(from, plot.y, to - from, plot.h,
               std::string("class=\"stage-tint\" fill=\"") + kStageTint + "\" stroke=\"none\"");
    }
  }
  const Scale y{panel.y_axis, plot.bottom(), plot.y};
  draw_x_ticks(svg, x, plot.y, plot.bottom());
  draw_y_ticks(svg, y, plot.x, plot.right(), true);
  svg.line(plot.x, plot.y, plot.x, plot.bottom(), "stroke=\"#666666\" stroke-width=\"1\"");
  svg.line(plot.x, plot.bottom(), plot.right(), plot.bottom(),
           "stroke=\"#666666\" stroke-width=\"1\"");
  if (!panel.note.empty()) {
    svg.text(plot.x + 8, plot.y + 18, panel.note, "font-size=\"13\" fill=\"#555555\"");
  }
  for (const Boundary& b : marks)
    boundary_line(svg, x(b.t), plot.y, plot.bottom(), b);

  // Both rows at a boundary share their time, so the curve jumps straight
  // up or down there.
  const bool dots = course.rows.size() <= kMostDots;
  for (const Series& s : panel.series) {
    std::string points;
    points.reserve(course.rows.size() * 14);
    for (const CourseRow& row : course.rows) {
      if (!points.empty()) points += ' ';
      points += num(x(row.t)) + "," + num(y(s.value(row)));
    }
    svg.raw("<polyline class=\"series\" data-series=\"" + escape(s.name) + "\" points=\"" + points +
            "\" fill=\"none\" stroke=\"" + s.colour +
            "\" stroke-width=\"2\" stroke-linejoin=\"round\"/>\n");
    const std::string look =
        dots ? std::string("r=\"2.6\" fill=\"") + s.colour +
                   "\" stroke=\"#ffffff\" stroke-width=\"0.6\""
             : std::string("r=\"4\" fill=\"") + s.colour + "\" fill-opacity=\"0\" stroke=\"none\"";
    for (std::size_t i : hover) {
      const CourseRow& row = course.rows[i];
      const double v = s.value(row);
      svg.raw("<circle class=\"point\" data-series=\"" + escape(s.name) + "\" cx=\"" +
              num(x(row.t)) + "\" cy=\"" + num(y(v)) + "\" " + look + "><title>" +
              escape("line " + std::to_string(row.line) + ", " + course.stages[row.stage].name +
                     ": t = " + cb::significant_text(row.t) + ", " + s.legend + " = " +
                     cb::significant_text(v) + s.unit) +
              "</title></circle>\n");
    }
  }
  svg.raw("</g>\n");
}

// The stage names, each in the stretch its stage covers.
void draw_stage_band(Svg& svg, const Box& band, const Scale& x, const Course& course,
                     const std::vector<Boundary>& marks) {
  svg.raw("<g class=\"stages\">\n");
  for (std::size_t s = 0; s < course.stages.size(); ++s) {
    const CourseStage& stage = course.stages[s];
    const double t_from = course.rows[stage.first].t;
    const double t_to = course.rows[stage.first + stage.count - 1].t;
    const double from = x(t_from);
    const double to = x(t_to);
    svg.raw("<g class=\"stage\" data-stage=\"" + escape(stage.name) + "\" data-from=\"" +
            cb::significant_text(t_from) + "\" data-to=\"" + cb::significant_text(t_to) +
            "\">\n<title>" +
            escape("stage " + std::to_string(s + 1) + ", " + stage.name +
                   ": t = " + cb::significant_text(t_from) + " to " + cb::significant_text(t_to) +
                   ", " + std::to_string(stage.count) + (stage.count == 1 ? " row" : " rows")) +
            "</title>\n");
    if (to > from) {
      svg.rect(from, band.y, to - from, band.h,
               std::string("fill=\"") + kBandFills[s % 2] + "\" stroke=\"none\"");
    }
    const std::string shown = fitted(stage.name, to - from - 8);
    if (!shown.empty()) {
      svg.text((from + to) / 2, band.y + band.h / 2 + 4.5, shown,
               "class=\"stage-name\" text-anchor=\"middle\" font-size=\"13\" fill=\"#222222\"");
    }
    svg.raw("</g>\n");
  }
  for (const Boundary& b : marks)
    boundary_line(svg, x(b.t), band.y, band.bottom(), b);
  svg.raw("</g>\n");
}

std::vector<std::string> notes(const Course& course) {
  std::vector<std::string> out;
  if (course.cut && course.cut_line == 1) {
    out.push_back("The file stops inside its header: it holds no rows to plot.");
  } else if (course.cut) {
    out.push_back("The file stops inside line " + std::to_string(course.cut_line) +
                  ", as a run ended early may leave it; that line is left out" +
                  (course.rows.empty() ? ", and there is no complete row."
                                       : " and the rows before it are plotted."));
  } else if (course.rows.empty()) {
    out.push_back("The file holds its header alone: no rows to plot.");
  }
  // A stage of no duration has no stretch to be named in.
  std::string instant;
  for (const CourseStage& stage : course.stages) {
    if (stage.count == 1 && stage.first + 1 < course.rows.size() &&
        course.rows[stage.first + 1].t == course.rows[stage.first].t) {
      instant += (instant.empty() ? "\"" : "; \"") + stage.name +
                 "\" at t = " + cb::significant_text(course.rows[stage.first].t);
    }
  }
  if (!instant.empty()) out.push_back("Stages of no duration, at a boundary line: " + instant);
  return out;
}

std::string row_span(const Course& course) {
  const auto& rows = course.rows;
  if (rows.empty()) return "no rows";
  std::string s = std::to_string(rows.size()) + (rows.size() == 1 ? " row" : " rows");
  s += ", t = " + brief(rows.front().t);
  if (rows.back().t != rows.front().t) s += " to " + brief(rows.back().t);
  return s;
}

}  // namespace

std::string render_course_figure(const Course& course, std::string_view source) {
  const std::vector<std::string> header_notes = notes(course);
  const std::vector<Boundary> marks = boundaries(course);
  const std::string title = "Time course: " + std::string(source) + ", " +
                            (course.rows.empty() ? "no rows" : stage_count(course.stages.size()));
  std::string subtitle = row_span(course) +
                         "  |  U in mV; concentrations in the units of the data file; volume as "
                         "(V/A)*1000";
  if (course.pathways) subtitle += "  |  pathway columns not drawn";

  std::vector<Panel> panels;
  panels.push_back({"potential", "Membrane potential", "U (mV)", {}, false, "", {}});
  panels.back().series.push_back(
      {"U_mV", "U", " mV", kPotentialColour, [](const CourseRow& r) { return r.U_mV; }});
  panels.push_back({"concentrations", "Cell Na, K and Cl", "concentration", {}, true, "", {}});
  panels.back().series.push_back(
      {"na", "Na", "", kIonColours[0], [](const CourseRow& r) { return r.na; }});
  panels.back().series.push_back(
      {"k", "K", "", kIonColours[1], [](const CourseRow& r) { return r.k; }});
  panels.back().series.push_back(
      {"cl", "Cl", "", kIonColours[3], [](const CourseRow& r) { return r.cl; }});
  panels.push_back({"lithium", "Cell Li, on its own scale", "Li concentration", {}, true, "", {}});
  panels.back().series.push_back(
      {"l", "Li", "", kIonColours[2], [](const CourseRow& r) { return r.l; }});
  if (!course.rows.empty() && std::all_of(course.rows.begin(), course.rows.end(),
                                          [](const CourseRow& r) { return r.l == 0; })) {
    panels.back().note = "no Li in the cell";
  }
  panels.push_back({"volume", "Relative volume", "(V/A)*1000", {}, false, "", {}});
  panels.back().series.push_back({"(V/A)*1000", "(V/A)*1000", "", kVolumeColour,
                                  [](const CourseRow& r) { return r.VA * 1000; }});

  // One time axis for all panels, so that a boundary lines up through them.
  double left = 0;
  for (Panel& p : panels) {
    p.y_axis = y_axis_of(p, course);
    left = std::max(left, 34 + tick_label_width(p.y_axis));
  }
  double t_lo = course.rows.empty() ? 0 : std::min(0.0, course.rows.front().t);
  double t_hi = course.rows.empty() ? 1 : course.rows.back().t;
  if (t_hi <= t_lo) t_hi = t_lo + 1;
  const double plot_x = kMargin + left;
  const double plot_w = kWidth - kMargin - 14 - plot_x;
  // The axis ends with the course, not at the next round tick.
  Axis t_axis = make_axis(t_lo, t_hi, 10);
  while (t_axis.ticks.size() > 2 && t_axis.ticks.back() > t_hi)
    t_axis.ticks.pop_back();
  t_axis.hi = t_hi;
  const Scale x{t_axis, plot_x, plot_x + plot_w};

  const double notes_top = 84;
  const double band_top = notes_top + 19 * static_cast<double>(header_notes.size()) + 8;
  const double panels_top = band_top + kBandHeight + kPanelGap;
  const double height = panels_top + static_cast<double>(panels.size()) * kPanelHeight +
                        static_cast<double>(panels.size() - 1) * kPanelGap + kTimeLabelRoom + 12;

  Svg svg;
  svg.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  svg.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
          num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
          "\" font-family=\"" + kFont + "\">\n");
  svg.raw("<title>" + escape(title) + "</title>\n");
  svg.rect(0, 0, kWidth, height, "fill=\"#fafafa\"");
  svg.text(
      kMargin, 38, title,
      std::string("class=\"title\" font-size=\"22\" font-weight=\"bold\" fill=\"") + kInk + "\"");
  svg.text(kMargin, 64, subtitle, std::string("font-size=\"14\" fill=\"") + kMuted + "\"");
  for (std::size_t i = 0; i < header_notes.size(); ++i) {
    svg.text(kMargin, notes_top + 4 + 19 * static_cast<double>(i), header_notes[i],
             std::string("class=\"note\" font-size=\"14\" fill=\"") + kWarning + "\"");
  }

  const Box band{plot_x, band_top, plot_w, kBandHeight};
  if (!course.rows.empty()) draw_stage_band(svg, band, x, course, marks);

  const std::vector<std::size_t> hover = hover_rows(course);
  for (std::size_t i = 0; i < panels.size(); ++i) {
    const bool last = i + 1 == panels.size();
    const Box box{kMargin, panels_top + static_cast<double>(i) * (kPanelHeight + kPanelGap),
                  kWidth - 2 * kMargin, kPanelHeight};
    const Box plot{plot_x, box.y + 30, plot_w, box.h - 30 - 30};
    draw_panel(svg, box, plot, x, panels[i], course, marks, hover, last);
  }
  svg.raw("</svg>\n");
  return svg.out;
}

}  // namespace cbplot
