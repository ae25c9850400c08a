#include "plot/fit_figure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "plot/svg.hpp"
#include "text/quoting.hpp"

namespace cbplot {

namespace {

// The constants and observables in the order the fit file gives them.
using json = nlohmann::ordered_json;

constexpr double kWidth = 1000;
constexpr double kMargin = 24;
constexpr double kPanelWidth = (kWidth - 3 * kMargin) / 2;
constexpr double kPanelHeight = 270;
constexpr double kLeft = 64, kRight = 14, kTop = 30, kBottom = 38;  // inside a panel
constexpr const char* kCurve = "#0072b2";
constexpr const char* kPoint = "#d55e00";

std::string text_at(double x, double y, const std::string& content, const char* anchor = "start",
                    int size = 13, const char* colour = kInk) {
  return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + std::to_string(size) +
         "\" text-anchor=\"" + anchor + "\" fill=\"" + colour + "\">" + escape(content) +
         "</text>\n";
}

std::string line(double x1, double y1, double x2, double y2, const char* colour,
                 const char* extra = "") {
  return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" +
         num(y2) + "\" stroke=\"" + colour + "\" " + extra + "/>\n";
}

struct Range {
  double low = INFINITY, high = -INFINITY;
  void add(double x) {
    if (!std::isfinite(x)) return;
    low = std::min(low, x);
    high = std::max(high, x);
  }
};

// One panel with its axes, on the figures' round ticks.
class Panel {
 public:
  Panel(double x, double y, Range xr, Range yr, bool x_ticks)
      : x_(x),
        y_(y),
        sx_{x_ticks ? make_axis(xr.low, xr.high, 6) : Axis{xr.low, xr.high, 1, 0, {}}, x + kLeft,
            x + kPanelWidth - kRight},
        sy_{make_axis(yr.low, yr.high, 5), y + kPanelHeight - kBottom, y + kTop} {}
  double px(double v) const { return sx_(v); }
  double py(double v) const { return sy_(v); }
  double left() const { return x_ + kLeft; }
  double right() const { return x_ + kPanelWidth - kRight; }
  double top() const { return y_ + kTop; }
  double bottom() const { return y_ + kPanelHeight - kBottom; }

  std::string frame(const std::string& title, const std::string& x_label) const {
    Svg svg;
    draw_y_ticks(svg, sy_, left(), right(), true);
    if (!sx_.axis.ticks.empty()) draw_x_ticks(svg, sx_, top(), bottom());
    svg.rect(left(), top(), right() - left(), bottom() - top(), "fill=\"none\" stroke=\"#999999\"");
    svg.text(left(), y_ + 18, title, "font-size=\"14\" fill=\"#222222\"");
    svg.text((left() + right()) / 2, bottom() + 36, x_label,
             "text-anchor=\"middle\" font-size=\"12\" fill=\"#555555\"");
    return svg.out;
  }

  // A measured point with its error bar, and its tooltip.
  std::string point(double x, double value, double sd, const std::string& tooltip) const {
    std::string out = "<g><title>" + escape(tooltip) + "</title>\n";
    const double lo = py(value - sd), hi = py(value + sd);
    out += line(px(x), lo, px(x), hi, kPoint, "stroke-width=\"1.5\"");
    out += line(px(x) - 4, lo, px(x) + 4, lo, kPoint, "stroke-width=\"1.5\"");
    out += line(px(x) - 4, hi, px(x) + 4, hi, kPoint, "stroke-width=\"1.5\"");
    out += "<circle cx=\"" + num(px(x)) + "\" cy=\"" + num(py(value)) + "\" r=\"3.5\" fill=\"" +
           kPoint + "\"/>\n</g>\n";
    return out;
  }

 private:
  double x_, y_;
  Scale sx_, sy_;
};

double number(const json& j) {
  return j.is_number() ? j.get<double>() : NAN;
}

std::string interval(const json& ci) {
  if (!ci.is_array() || ci.size() != 2) return "";
  return " [" + (ci[0].is_number() ? brief(ci[0].get<double>()) : std::string("none")) + ", " +
         (ci[1].is_number() ? brief(ci[1].get<double>()) : std::string("none")) + "]";
}

struct Point {
  double t, measured, sd, fitted;
};

}  // namespace

bool looks_like_fit(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' &&
         text.find("\"residuals\"") != std::string_view::npos;
}

std::string render_fit_figure(std::string_view json_text, std::string_view source) {
  json j;
  try {
    j = json::parse(json_text);
  } catch (const json::parse_error& e) {
    const auto end = std::min<std::size_t>(e.byte, json_text.size());
    const int line =
        1 + static_cast<int>(std::count(
                json_text.begin(), json_text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    throw FitFormatError(line, "not JSON: " + std::string(e.what()));
  }
  try {
    const json& data = j.at("data");
    const json& curves = j.at("curves");
    // The measurements of each data set and observable, in order.
    std::map<std::pair<std::size_t, std::string>, std::vector<Point>> measured;
    std::vector<std::pair<std::string, Point>> steady;
    for (const json& r : j.at("residuals")) {
      const Point p{number(r.at("t")), number(r.at("measured")), number(r.at("sd")),
                    number(r.at("fitted"))};
      const std::string observable = r.at("observable").get<std::string>();
      if (r.at("t").is_null()) {
        steady.emplace_back(data.at(r.at("data").get<std::size_t>()).at("name").get<std::string>() +
                                ": " + observable,
                            p);
      } else {
        measured[{r.at("data").get<std::size_t>(), observable}].push_back(p);
      }
    }

    std::string header;
    std::string title = "Fit of " + std::string(source);
    if (j.contains("fit") && j.at("fit").is_string())
      title = "Fit of " + j.at("fit").get<std::string>();
    header += text_at(kMargin, 28, title, "start", 16);
    std::string summary = "chi-square " + brief(number(j.at("chi2"))) + " on " +
                          (j.at("dof").is_number() ? std::to_string(j.at("dof").get<int>()) : "?") +
                          " degrees of freedom";
    if (j.at("p_value").is_number()) summary += ", p = " + brief(j.at("p_value").get<double>());
    summary += "; points: measured ± sd, lines: the fitted model";
    header += text_at(kMargin, 50, summary, "start", 12, kMuted);
    // The constants three to a line, each with its 95% interval.
    std::vector<std::string> lines(1);
    int on_line = 0;
    for (const auto& [name, p] : j.at("parameters").items()) {
      if (on_line == 3) lines.emplace_back(), on_line = 0;
      lines.back() += (on_line++ > 0 ? ",   " : "") + name + " " + brief(number(p.at("value"))) +
                      interval(p.at("ci95")) + (p.value("at_bound", false) ? " (at a bound)" : "");
    }
    double at = 72;
    for (const std::string& text : lines) {
      header += text_at(kMargin, at, text, "start", 12);
      at += 17;
    }
    header += text_at(kMargin, at, "(95% intervals from the covariance)", "start", 11, kMuted);
    const double top = at + 20;

    std::string body;
    int panel = 0;
    auto place = [&](int k) {
      return std::pair{kMargin + (k % 2) * (kPanelWidth + kMargin),
                       top + (k / 2) * (kPanelHeight + kMargin)};
    };
    for (const json& curve : curves) {
      const std::size_t set = curve.at("data").get<std::size_t>();
      const json& about = data.at(set);
      std::vector<double> t;
      for (const json& x : curve.at("t"))
        t.push_back(number(x));
      for (const auto& [observable, column] : curve.at("values").items()) {
        std::vector<double> values;
        for (const json& x : column)
          values.push_back(number(x));
        const std::vector<Point>& points = measured[{set, observable}];
        Range xr, yr;
        for (std::size_t i = 0; i < t.size() && i < values.size(); ++i) {
          xr.add(t[i]);
          yr.add(values[i]);
        }
        for (const Point& p : points) {
          xr.add(p.t);
          yr.add(p.measured - p.sd);
          yr.add(p.measured + p.sd);
        }
        const auto [x, y] = place(panel++);
        const Panel pane(x, y, xr.low <= xr.high ? xr : Range{0.0, 1.0}, yr, true);
        body += pane.frame(about.at("name").get<std::string>() + ": " + observable, "t");
        // The stage boundaries, dashed, each stage named where it starts.
        if (about.contains("stages"))
          for (const json& stage : about.at("stages")) {
            const double start = number(stage.at("start"));
            if (start > xr.low && start < xr.high)
              body += line(pane.px(start), pane.top(), pane.px(start), pane.bottom(), kMuted,
                           "stroke-dasharray=\"4 3\"");
            if (start >= xr.low && start < xr.high)
              body += text_at(pane.px(start) + 3, pane.top() + 12,
                              stage.at("name").get<std::string>(), "start", 11, kMuted);
          }
        // A gap where the model has no value.
        std::string path;
        bool drawing = false;
        for (std::size_t i = 0; i < t.size() && i < values.size(); ++i) {
          if (!std::isfinite(values[i])) {
            drawing = false;
            continue;
          }
          path += (drawing ? "L" : "M") + num(pane.px(t[i])) + "," + num(pane.py(values[i])) + " ";
          drawing = true;
        }
        body += "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + kCurve +
                "\" stroke-width=\"1.8\"><title>fitted " + escape(observable) + "</title></path>\n";
        for (const Point& p : points)
          body += pane.point(p.t, p.measured, p.sd,
                             "t " + brief(p.t) + ": measured " + brief(p.measured) + " ± " +
                                 brief(p.sd) + ", fitted " + brief(p.fitted));
      }
    }
    // The steady state: each measurement over its fitted value.
    if (!steady.empty()) {
      if (panel % 2 == 1) ++panel;
      const auto [x, y] = place(panel++);
      Range yr;
      yr.add(1.0);
      for (const auto& [name, p] : steady)
        if (p.fitted != 0.0) {
          yr.add((p.measured - p.sd) / p.fitted);
          yr.add((p.measured + p.sd) / p.fitted);
        }
      // The observables side by side.
      const double count = static_cast<double>(steady.size());
      const Panel pane(x, y, Range{0.0, count}, yr, false);
      body += pane.frame("steady state: measured / fitted (the line: the fit)", "measurement");
      body += line(pane.left(), pane.py(1.0), pane.right(), pane.py(1.0), kCurve,
                   "stroke-width=\"1.8\"");
      for (std::size_t k = 0; k < steady.size(); ++k) {
        const auto& [name, p] = steady[k];
        const double at = static_cast<double>(k) + 0.5;
        body += text_at(pane.px(at), pane.bottom() + 14, name.substr(name.find(": ") + 2), "middle",
                        10, kMuted);
        const std::string tooltip = name + ": measured " + brief(p.measured) + " ± " + brief(p.sd) +
                                    ", fitted " + brief(p.fitted);
        if (p.fitted == 0.0) continue;
        body += pane.point(at, p.measured / p.fitted, p.sd / std::fabs(p.fitted), tooltip);
      }
    }

    const double height = top + ((panel + 1) / 2) * (kPanelHeight + kMargin);
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
           num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
           "\" font-family=\"" + kFont + "\">\n";
    svg += "<title>" + escape(title) + "</title>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += header + body + "</svg>\n";
    return svg;
  } catch (const json::exception& e) {
    throw FitFormatError(0, std::string("not a fit's JSON: ") + e.what());
  }
}

}  // namespace cbplot
