/*
 * Draws one or several time courses as a single SVG figure of stacked panels over a common time
 * axis. draw_courses parses the inputs, and plans() turns the panel choices into columns whose
 * value functions are then run over the rows to fill line panels. The y axes are built first with
 * a fixed tick count to find the left margin, and again once the panel height is known. From the
 * heading on, a running y moves down the page, so each block must advance it by the height it
 * took.
 */
#include "plot/course_figure.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "model/names.hpp"
#include "plot/lines.hpp"
#include "plot/pathways.hpp"
#include "plot/text.hpp"
#include "text/numbers.hpp"

namespace cbplot {

namespace {

// Every row carries a tooltip up to kMostTooltips rows; past that, evenly
// spread rows and those at the boundaries do. Rows are dotted only while the
// dots stand apart; otherwise the tooltip targets are invisible.
constexpr std::size_t kMostTooltips = 300;
constexpr std::size_t kMostDots = 120;
// Beyond this many stages, each is neither named nor marked: the marks
// alone would outweigh the lines.
constexpr std::size_t kMostMarkedStages = 200;

// Bands, boundary lines, tints and the explaining note all go by this one test, so that they
// appear or vanish together.
bool marked(const Course& course) {
  return course.stages.size() <= kMostMarkedStages;
}

using Value = std::function<double(const Course&, const CourseRow&)>;

// One quantity drawn against time.
struct Column {
  std::string id;           // the series' name in the SVG
  // Indexes the pathway colours and meanings; columns that are not fluxes leave it 0 and it is not
  // read for them.
  std::size_t pathway = 0;  // of a flux column
  std::string legend;       // its name in a legend and a tooltip
  std::string unit;         // in tooltips
  std::string_view colour;
  // Takes the course as well as the row, because the relative volume divides by the course's first
  // row.
  Value value;
  std::string_view dash = "";  // flux columns of a second ion or direction in one panel
};

// The recipe of one panel, before any values are read: each column becomes one line per course
// that has rows.
struct Plan {
  std::string id, title, y_label;
  std::vector<Column> columns;
  bool from_zero = false;
  bool li = false;  // notes a cell without Li
};

std::string stage_count(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " stage" : " stages");
}

std::string row_span(const Course& course) {
  const auto& rows = course.rows;
  if (rows.empty()) return "no rows";
  std::string s = std::to_string(rows.size()) + (rows.size() == 1 ? " row" : " rows");
  s += ", t = " + brief(rows.front().t);
  // The end time is added only when it differs from the start, so a single row shows one time.
  if (rows.back().t != rows.front().t) s += " to " + brief(rows.back().t);
  return s;
}

std::vector<std::string> notes_of(const Course& course) {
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
    // Such a stage has one row, and the row after it has the same time: a single row at t = 50
    // followed by the next stage's first row at t = 50. The bound on first + 1 keeps the lookup
    // inside the rows when the stage is the last.
    if (stage.count == 1 && stage.first + 1 < course.rows.size() &&
        course.rows[stage.first + 1].t == course.rows[stage.first].t) {
      instant += (instant.empty() ? "\"" : "; \"") + stage.name +
                 "\" at t = " + cb::significant_text(course.rows[stage.first].t);
    }
  }
  // Takes precedence over the list of instant stages, which would refer to boundary lines that are
  // not drawn.
  if (!marked(course)) {
    out.push_back(std::to_string(course.stages.size()) +
                  " stages, too many to name or mark each; the lines show every change.");
  } else if (!instant.empty()) {
    out.push_back("Stages of no duration, at a boundary line: " + instant);
  }
  return out;
}

// The rows that carry a tooltip.
std::vector<std::size_t> hover_rows(const Course& course) {
  const std::size_t n = course.rows.size();
  std::vector<bool> keep(n, n <= kMostTooltips);
  if (n > kMostTooltips) {
    // Rounded up, so that the even spread never exceeds kMostTooltips: 1000 rows give (1000 + 299)
    // / 300 = 4, hence 250 rows.
    const std::size_t step = (n + kMostTooltips - 1) / kMostTooltips;
    for (std::size_t i = 0; i < n; i += step)
      keep[i] = true;
    // The stride can miss the last row, so it is kept explicitly.
    keep[n - 1] = true;
    for (const CourseStage& s : course.stages) {
      // Each stage can add two rows, so above 150 stages the boundaries would add more than 300
      // tooltips; then the even spread stands alone.
      if (course.stages.size() > kMostTooltips / 2) break;
      keep[s.first] = true;
      // The row before a stage's first is the last of the stage before it, so both sides of a
      // boundary can be read.
      if (s.first > 0) keep[s.first - 1] = true;
    }
  }
  // Collected from the flags rather than while choosing, which leaves the indices ascending and
  // free of duplicates.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i)
    if (keep[i]) out.push_back(i);
  return out;
}

// The index runs Na, K, Li, Cl, and the field table here must keep the same order as the name and
// colour tables it is used with.
Column ion_column(std::size_t ion) {
  static constexpr std::array<double CourseRow::*, cb::kIons> kFields = {
      &CourseRow::na, &CourseRow::k, &CourseRow::l, &CourseRow::cl};
  const auto field = kFields[ion];
  return {std::string(cb::kIonNames[ion].name),
          0,
          std::string(kCourseIons[ion]),
          "",
          style::kIonColours[ion],
          [field](const Course&, const CourseRow& r) { return r.*field; }};
}

// The pathway sets the colour. The legend is the pathway's name alone unless named_by_ion is set,
// as it is when a panel mixes several flux choices and the same pathway could occur twice.
Column flux_column(std::size_t ion, std::size_t pathway, std::size_t direction, bool named_by_ion) {
  const std::string id = std::string(kCourseIons[ion]) + "." +
                         std::string(kCoursePathways[pathway]) + "." +
                         std::string(kCourseDirections[direction]);
  return {id,
          pathway,
          named_by_ion ? id : std::string(kCoursePathways[pathway]),
          "",
          style::kPathwayColours[pathway],
          [ion, pathway, direction](const Course&, const CourseRow& r) {
            return pathway_value(r, ion, pathway, direction);
          }};
}

// Index 0 is inward and 1 outward; any other index is read as net.
std::string direction_words(std::size_t direction) {
  return direction == 0 ? "influx" : direction == 1 ? "efflux" : "net flux";
}

// One nonzero value in any row of any course is enough, so overlaid courses keep their Li panel
// even if only one of them has Li.
bool any_li(const std::vector<Course>& courses) {
  for (const Course& c : courses)
    for (const CourseRow& r : c.rows)
      if (r.l != 0) return true;
  return false;
}

// The panels chosen, each split into one per quantity where several courses
// share it (their lines then differ by course, not by quantity).
std::vector<Plan> plans(const std::vector<Course>& courses, const std::vector<std::string>& sources,
                        const FigureOptions& options) {
  const bool several = courses.size() > 1;
  const bool relative = options.volume == FigureOptions::Volume::kRelative;
  std::vector<PanelChoice> chosen;
  if (options.panels) {
    chosen = *options.panels;
  } else {
    // The defaults are used only when no panels were asked for; an explicit choice is taken as it
    // stands, Li or not.
    chosen = parse_panels("potential,ions,li,volume");
    // Position 2 is li in the list just parsed, so a change to that list must change this index
    // too.
    if (!any_li(courses)) chosen.erase(chosen.begin() + 2);
    // Fluxes are added by default only for a single course, and only if it has pathway columns.
    if (!several && courses[0].pathways) chosen.push_back(parse_panels("fluxes:K.*.in")[0]);
  }
  std::vector<Plan> out;
  for (const PanelChoice& choice : chosen) {
    const std::string& name = choice.name;
    if (name == "potential") {
      out.push_back({"potential", "Membrane potential", "U (mV)", {}, false, false});
      out.back().columns.push_back({std::string(cb::names::kPotentialMv), 0, "U", " mV",
                                    style::kPotentialColour,
                                    [](const Course&, const CourseRow& r) { return r.U_mV; }});
    } else if (name == "ions" && !several) {
      // A lone course can show the three ions in one panel, since colour is free to tell them
      // apart. Li, index 2, is left out because it has a panel with its own scale.
      out.push_back({"concentrations", "Cell Na, K and Cl", "concentration", {}, true, false});
      for (std::size_t ion : {0, 1, 3})
        out.back().columns.push_back(ion_column(ion));
    } else if (name == "ions" || name == cb::names_of(cb::Ion::kNa).name ||
               name == cb::names_of(cb::Ion::kK).name || name == cb::names_of(cb::Ion::kCl).name) {
      // Reached by "ions" with several courses, giving three panels, or by one ion's name, giving
      // one panel whatever the number of courses.
      std::vector<std::size_t> ions = {0, 1, 3};
      if (name != "ions")
        ions = {name == cb::names_of(cb::Ion::kNa).name  ? 0u
                : name == cb::names_of(cb::Ion::kK).name ? 1u
                                                         : 3u};
      for (std::size_t ion : ions) {
        const std::string ion_name(kCourseIons[ion]);
        out.push_back(
            {ion_column(ion).id, "Cell " + ion_name, ion_name + " concentration", {}, true, false});
        out.back().columns.push_back(ion_column(ion));
      }
    } else if (name == "li") {
      out.push_back({"lithium", "Cell Li, on its own scale", "Li concentration", {}, true, true});
      out.back().columns.push_back(ion_column(2));
    } else if (name == "volume") {
      if (relative) {
        out.push_back({"volume", "Volume relative to the start", "V/V0", {}, false, false});
        // The first row can be read without a check because the function is called only for a row
        // of that same course.
        out.back().columns.push_back(
            {"V/V0", 0, "V/V0", "", style::kVolumeColour,
             [](const Course& c, const CourseRow& r) { return r.VA / c.rows.front().VA; }});
      } else {
        out.push_back({"volume", "Relative volume", "(V/A)*1000", {}, false, false});
        out.back().columns.push_back(
            {"(V/A)*1000", 0, "(V/A)*1000", "", style::kVolumeColour,
             [](const Course&, const CourseRow& r) { return r.VA * 1000; }});
      }
    } else if (name == "fluxes" && !choice.fluxes.empty()) {
      // Every course is checked before any flux is read, so a missing column ends in a message
      // that names the source rather than in a partial figure.
      for (std::size_t c = 0; c < courses.size(); ++c) {
        if (!courses[c].pathways) {
          throw OptionError("--panels " + choice.text + ": " + sources[c] +
                            " has no pathway columns (write it with cellbalance-experiment "
                            "--pathways)");
        }
      }
      // A * stands for the pathways that carry anything in some course.
      std::vector<Column> columns;
      // A set, so that K.NKCC.in and K.KC.in together put "K influx" in the title once; the parts
      // come out in sorted order.
      std::set<std::string> ions;
      for (std::size_t k = 0; k < choice.fluxes.size(); ++k) {
        const FluxColumn& f = choice.fluxes[k];
        ions.insert(std::string(kCourseIons[f.ion]) + " " + direction_words(f.direction));
        for (std::size_t p = 0; p < kCoursePathways.size(); ++p) {
          if (f.pathway && *f.pathway != p) continue;
          // A pathway asked for by name is kept even if it is zero throughout; one matched by *
          // must be nonzero in at least one row of some course.
          bool carries = f.pathway.has_value();
          for (const Course& course : courses)
            for (const CourseRow& r : course.rows)
              carries = carries || pathway_value(r, f.ion, p, f.direction) != 0;
          if (!carries) continue;
          columns.push_back(flux_column(f.ion, p, f.direction, choice.fluxes.size() > 1));
          // The dash follows the choice and the colour follows the pathway, so one pathway in two
          // directions keeps its colour but changes its dash. The dashes repeat when the choices
          // outnumber them.
          columns.back().dash = style::kSeriesDashes[k % style::kSeriesDashes.size()];
        }
      }
      std::string what;
      for (const std::string& s : ions)
        what += (what.empty() ? "" : ", ") + s;
      // With several courses the line's colour and dash mark the course, so two quantities in one
      // panel could not be told apart.
      const bool split = several && columns.size() > 1;
      // A single pathway asked for by name also takes this branch, for the sake of a title that
      // spells out its meaning.
      if (split || (columns.size() == 1 && choice.fluxes.size() == 1 && choice.fluxes[0].pathway)) {
        for (Column& column : columns) {
          const std::string full(kPathwayMeanings[column.pathway]);
          out.push_back(
              {"fluxes-" + column.id, column.id + " (" + full + ")", "flux", {}, false, false});
          // Replaces the short pathway name, so that tooltips give the ion and direction as well.
          column.legend = column.id;
          out.back().columns.push_back(std::move(column));
        }
      } else {
        // Also reached with no columns at all, when * matched nothing that carries a flux; the
        // empty panel is kept and draw_courses puts a note in it. If the text has no colon, npos +
        // 1 wraps to 0 and the whole text is used.
        out.push_back({"fluxes:" + choice.text.substr(choice.text.find(':') + 1),
                       what + " by pathway", "flux", std::move(columns), false, false});
      }
    } else {
      throw OptionError("--panels: " + choice.text +
                        " is not a panel of a time course: potential, ions, na, k, cl, li, volume, "
                        "fluxes:ION.PATHWAY.DIRECTION (such as fluxes:K.NKCC.in or fluxes:K.*.in)");
    }
  }
  return out;
}

// The stage names of one course, each in the stretch its stage covers.
void draw_stage_band(Svg& svg, const Box& band, const Scale& x, const Course& course,
                     std::size_t index, bool several, std::string_view colour) {
  const Look& look = svg.look;
  svg.raw("<g class=\"stages\" data-course=\"" + std::to_string(index) + "\">\n");
  for (std::size_t s = 0; s < course.stages.size(); ++s) {
    const CourseStage& stage = course.stages[s];
    const double t_from = course.rows[stage.first].t;
    // The last row of the stage itself, not the first of the next, so a gap in time between two
    // stages stays blank in the band. A stage must hold at least one row.
    const double t_to = course.rows[stage.first + stage.count - 1].t;
    const double from = x(t_from);
    const double to = x(t_to);
    svg.raw("<g class=\"stage\" data-stage=\"" + escape(stage.name) + "\" data-from=\"" +
            precise(t_from) + "\" data-to=\"" + precise(t_to) + "\">\n<title>" +
            escape("stage " + std::to_string(s + 1) + ", " + stage.name +
                   ": t = " + precise(t_from) + " to " + precise(t_to) + ", " +
                   std::to_string(stage.count) + (stage.count == 1 ? " row" : " rows")) +
            "</title>\n");
    // A stage of no duration gets no rectangle, but its group and title are still written.
    if (to > from) {
      svg.rect(from, band.y, to - from, band.h,
               fill(style::kBandFills[s % 2]) + " stroke=\"none\"");
    }
    // The width allowed is a little less than the stretch, so that a name does not touch its
    // neighbours; nothing is written when no text is left after fitting.
    const std::string shown = fitted(stage.name, to - from - look.tick * 0.6, look.tick);
    if (!shown.empty()) {
      svg.text((from + to) / 2, band.y + band.h / 2 + look.tick * 0.35, shown, look.tick,
               "class=\"stage-name\" text-anchor=\"middle\" " + fill(style::kInk));
    }
    svg.raw("</g>\n");
  }
  // Drawn after all the stages, because SVG paints in document order and a later rectangle would
  // cover the line. The first stage has no boundary before it, hence the start at 1.
  for (std::size_t s = 1; s < course.stages.size(); ++s) {
    const double t = course.rows[course.stages[s].first].t;
    svg.raw("<line class=\"boundary\" data-t=\"" + precise(t) + "\" x1=\"" + num(x(t)) +
            "\" y1=\"" + num(band.y) + "\" x2=\"" + num(x(t)) + "\" y2=\"" + num(band.bottom()) +
            "\" " + stroke(several ? colour : style::kBoundary, look.thin * 1.4) + "/>\n");
  }
  svg.raw("</g>\n");
}

}  // namespace

// Names each course by its last stage, provided that this tells them all apart.
std::vector<std::string> course_labels(const std::vector<Course>& courses,
                                       const std::vector<std::string>& sources) {
  std::vector<std::string> labels;
  for (const Course& c : courses)
    labels.push_back(c.stages.empty() ? std::string() : c.stages.back().name);
  const std::set<std::string> distinct(labels.begin(), labels.end());
  // One repeated or empty name sends every course back to its source: two courses ending in "wash"
  // and a third in "rest" are all labelled by source, so the two kinds of label are not mixed.
  if (distinct.size() == labels.size() && !distinct.contains("")) return labels;
  return sources;
}

// Expects at least one input, as a lone course is read by its index 0. Format errors and
// unsuitable options are thrown as exceptions before a drawing is returned.
Drawing draw_courses(const std::vector<Input>& inputs, const FigureOptions& options) {
  std::vector<Course> courses;
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    try {
      courses.push_back(read_course(inputs[i].text));
    } catch (const CourseFormatError& error) {
      // Adds the index of the input, which the parser does not know, to the line and message it
      // reported.
      throw InputError(i, error.line(), error.what());
    }
    sources.push_back(inputs[i].source);
  }
  const bool several = courses.size() > 1;
  // Labels are matched to courses by position, so their number must agree exactly.
  if (!options.labels.empty() && options.labels.size() != courses.size()) {
    throw OptionError("--label: " + std::to_string(options.labels.size()) + " labels for " +
                      std::to_string(courses.size()) + " courses");
  }
  const std::vector<std::string> labels =
      options.labels.empty() ? (several ? course_labels(courses, sources) : sources)
                             : options.labels;
  const std::vector<Plan> panels = plans(courses, sources, options);

  // The heading.
  Heading heading;
  std::string default_title;
  if (several) {
    default_title = "Time courses: ";
    for (std::size_t c = 0; c < courses.size(); ++c)
      default_title += (c > 0 ? ", " : "") + labels[c];
    for (std::size_t c = 0; c < courses.size(); ++c) {
      heading.subtitle += (c > 0 ? "  |  " : "") + sources[c] + ": " + row_span(courses[c]) + ", " +
                          stage_count(courses[c].stages.size());
    }
  } else {
    default_title = "Time course: " + sources[0] + ", " +
                    (courses[0].rows.empty() ? "no rows" : stage_count(courses[0].stages.size()));
    heading.subtitle = row_span(courses[0]);
  }
  heading.subtitle += std::string("  |  U in mV; concentrations in the units of the data file; ") +
                      (options.volume == FigureOptions::Volume::kRelative
                           ? "volume relative to each course's first row"
                           : "volume as (V/A)*1000");
  for (std::size_t c = 0; c < courses.size(); ++c)
    for (const std::string& note : notes_of(courses[c]))
      heading.notes.push_back(several ? sources[c] + ": " + note : note);
  heading.title = options.shown_title(default_title);
  // The subtitle goes with the default title only; the notes stay in either case, since they tell
  // of rows left out or stages not marked.
  if (heading.title.empty() || options.title) heading.subtitle.clear();

  const FigureSize& size = options.size;
  const Look look = style::look_for(size.width);
  Svg svg(look);
  const double m = look.margin;
  // From here y is the top of the free space below what has been drawn.
  double y = draw_heading(svg, heading, m, m, size.width - 2 * m);

  // One time axis for every panel, so that a boundary lines up through them.
  std::vector<Axis> y_axes;
  double left = 0;
  std::vector<LinePanel> drawn;
  // Chosen once per course, so every panel has its tooltips at the same rows.
  const auto tip_rows = [&] {
    std::vector<std::vector<std::size_t>> out;
    for (const Course& c : courses)
      out.push_back(hover_rows(c));
    return out;
  }();
  for (const Plan& plan : panels) {
    LinePanel panel;
    panel.id = plan.id;
    panel.title = plan.title;
    panel.y_label = plan.y_label;
    panel.from_zero = plan.from_zero;
    // Several courses share one legend above the panels instead of one in each.
    panel.legend = !several;
    panel.empty = "no complete rows";
    for (std::size_t c = 0; c < courses.size(); ++c) {
      const Course& course = courses[c];
      // A course without rows adds no line, but keeps its index, so the colours of the others do
      // not shift.
      if (course.rows.empty()) continue;
      for (const Column& column : plan.columns) {
        Line line;
        line.name = column.id;
        line.legend = several ? labels[c] : column.legend;
        // Colour and dash are picked by course index when courses are overlaid, in the same way as
        // in the shared legend and the bands, which must stay in step with this.
        line.colour =
            several ? style::kSeriesColours[c % style::kSeriesColours.size()] : column.colour;
        line.dash = several ? style::kSeriesDashes[c % style::kSeriesDashes.size()] : column.dash;
        if (several) line.extra = "data-course=\"" + std::to_string(c) + "\"";
        line.dots = course.rows.size() <= kMostDots;
        for (const CourseRow& row : course.rows) {
          line.x.push_back(row.t);
          line.y.push_back(column.value(course, row));
        }
        // The same index serves the rows and line.y, because the loop above pushed one value for
        // every row.
        for (std::size_t i : tip_rows[c]) {
          const CourseRow& row = course.rows[i];
          line.tips.push_back(i);
          line.tip_texts.push_back((several ? labels[c] + ", line " : std::string("line ")) +
                                   std::to_string(row.line) + ", " + course.stages[row.stage].name +
                                   ": t = " + precise(row.t) + ", " + column.legend + " = " +
                                   precise(line.y[i]) + column.unit);
        }
        panel.lines.push_back(std::move(line));
      }
      for (std::size_t s = 1; s < course.stages.size() && marked(course); ++s) {
        const CourseStage& stage = course.stages[s];
        const double t = course.rows[stage.first].t;
        // The mark stands at the first row of the new stage, and its text names the stage that
        // ends and the one that begins.
        panel.marks.push_back(
            {t,
             several ? style::kSeriesColours[c % style::kSeriesColours.size()] : style::kBoundary,
             "class=\"boundary\" data-t=\"" + precise(t) + "\"" +
                 (several ? " data-course=\"" + std::to_string(c) + "\"" : ""),
             (several ? labels[c] + ", " : std::string()) + "t = " + precise(t) + ": " +
                 course.stages[s - 1].name + " \u2192 " + stage.name});
      }
      // Every other stage tinted, so that its stretch shows in each panel.
      if (!several && marked(course)) {
        // Starts at the second stage: of five stages, the second and fourth are tinted.
        for (std::size_t s = 1; s < course.stages.size(); s += 2) {
          const CourseStage& stage = course.stages[s];
          panel.tints.push_back(
              {course.rows[stage.first].t, course.rows[stage.first + stage.count - 1].t});
        }
      }
    }
    if (plan.li && !any_li(courses) && !courses[0].rows.empty()) panel.note = "no Li in the cell";
    // Columns can be empty only for a flux panel whose * found nothing; without rows the panel's
    // "no complete rows" text serves instead.
    if (plan.columns.empty() && !courses[0].rows.empty())
      panel.note = "no flux through any pathway";
    // A provisional axis of about 4 ticks, needed now because the width of its labels decides
    // where the plots begin, while their height is not known yet.
    y_axes.push_back(y_axis_of(panel, 4));
    // The widest need among the panels sets one left edge for all, so that their time axes line
    // up.
    left = std::max(left, left_room(y_axes.back(), look));
    drawn.push_back(std::move(panel));
  }

  double t_lo = INFINITY;
  double t_hi = -INFINITY;
  for (const Course& c : courses) {
    if (c.rows.empty()) continue;
    // Zero is always included, so courses that start at t = 20 still show the stretch from 0.
    t_lo = std::min({t_lo, 0.0, c.rows.front().t});
    t_hi = std::max(t_hi, c.rows.back().t);
  }
  // True only when no course has rows, which leaves the two infinities in place; the empty panels
  // then get an axis from 0 to 1.
  if (t_lo > t_hi) {
    t_lo = 0;
    t_hi = 1;
  }
  // Rows that all lie at t = 0 would give an axis of no length, so it is widened by 1.
  if (t_hi <= t_lo) t_hi = t_lo + 1;
  const double plot_x = m + left;
  const double plot_w = size.width - m - look.tick * 1.2 - plot_x;
  // The axis ends with the courses, not at the next round tick.
  const Axis t_axis =
      ending_at(make_axis(t_lo, t_hi, std::clamp(static_cast<int>(plot_w / 80), 3, 10)), t_hi);
  const Scale x{t_axis, plot_x, plot_x + plot_w};

  // The legend of the courses, then a band of stage names for each.
  if (several) {
    std::vector<LegendEntry> entries;
    for (std::size_t c = 0; c < courses.size(); ++c)
      entries.push_back({labels[c], style::kSeriesColours[c % style::kSeriesColours.size()],
                         style::kSeriesDashes[c % style::kSeriesDashes.size()]});
    // Measured with the same entries and width as the drawing, so that y moves past exactly the
    // room reserved.
    const double h = legend_height(entries, plot_w, look);
    draw_legend(svg, plot_x + plot_w, y, plot_w, entries);
    y += h + look.tick * 0.4;
  }
  const double band_h = look.tick * 1.9;
  for (std::size_t c = 0; c < courses.size(); ++c) {
    // Overlaid courses of one stage each have nothing a band would add to the legend.
    if (courses[c].rows.empty() || (several && courses[c].stages.size() < 2) || !marked(courses[c]))
      continue;
    const Box band{plot_x, y, plot_w, band_h};
    draw_stage_band(svg, band, x, courses[c], c, several,
                    style::kSeriesColours[c % style::kSeriesColours.size()]);
    if (several) {
      // The label sits in the left margin beside its band, so it is cut to that room.
      const std::string shown = fitted(labels[c], left - look.tick * 0.6, look.tick);
      svg.text(
          plot_x - look.tick * 0.4, y + band_h / 2 + look.tick * 0.35, shown, look.tick,
          "text-anchor=\"end\" " + fill(style::kSeriesColours[c % style::kSeriesColours.size()]));
    }
    y += band_h + look.tick * 0.25;
  }
  y += look.gap * 0.5;

  // The panels' heights: their own, or what the asked height leaves.
  double fixed = 0;
  // Sums what the panels take besides their plots: a header for each, the time axis below the
  // last, and a gap after each of the others.
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const bool last = i + 1 == drawn.size();
    fixed += header_height(drawn[i], plot_w, look) + (last ? bottom_room(look, true) : look.gap);
  }
  // Grows with the width: a figure 800 wide gets plots 55 + 64 = 119 high.
  double plot_h = 55 + 0.08 * size.width;
  if (size.height) {
    // An asked height of 600 with y = 100, fixed = 120 and a margin of 20 leaves 360, or 120 each
    // for three panels. The lower bound of 1 avoids a division by zero when there are no panels.
    plot_h = (*size.height - y - fixed - m) /
             static_cast<double>(std::max<std::size_t>(1, drawn.size()));
    // Below four tick-label heights an axis would be unreadable, and a negative height, from a
    // figure smaller than its fixed parts, is caught here as well.
    if (plot_h < look.tick * 4) {
      throw OptionError("--size: the figure is too low for " + std::to_string(drawn.size()) +
                        (drawn.size() == 1 ? " panel" : " panels") +
                        " (choose fewer with --panels, or a greater height)");
    }
  }
  // Rebuilt now that the height is known, with as many ticks as it has room for. The axis's offset
  // in the vector gives the index of its panel, so y_axes and drawn must stay parallel.
  for (Axis& axis : y_axes)
    axis = y_axis_of(drawn[static_cast<std::size_t>(&axis - y_axes.data())],
                     ticks_for(plot_h, look, 4));
  // Advances y by the same amounts that were summed into fixed; a change to one loop needs the
  // same change in the other, or an asked height is no longer met.
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const bool last = i + 1 == drawn.size();
    y += header_height(drawn[i], plot_w, look);
    const Box plot{plot_x, y, plot_w, plot_h};
    draw_line_panel(svg, plot, x, y_axes[i], drawn[i], last, options.time_label());
    y += plot_h + (last ? bottom_room(look, true) : look.gap);
  }
  // Without an asked height the figure ends one margin below the last panel.
  const double height = size.height.value_or(y + m);
  return make_drawing(size, height, options.document_title(default_title), svg.out);
}

}  // namespace cbplot
