#include "plot/svg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text/numbers.hpp"

namespace cbplot {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` that
// XML allows as a character, or 0.
std::size_t xml_character_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  std::size_t length;
  char32_t code;
  if (first < 0x80) {
    // Control characters other than tab are not allowed in XML text.
    return first >= 0x20 || first == '\t' ? 1 : 0;
  } else if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    code = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    code = first & 0x0F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    code = first & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF) return 0;  // overlong or beyond Unicode
  if ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) return 0;
  return length;
}

}  // namespace

std::string num(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  std::string s = buffer;
  if (s == "-0.00") s = "0.00";
  return s;
}

std::string fixed(double v, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  std::string s = buffer;
  // No "-0" or "-0.00" on an axis.
  if (s.starts_with("-") && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

std::string brief(double v) {
  return cb::significant_text(v, 4);
}

std::string escape(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default: {
        const std::size_t length = xml_character_length(text.substr(i));
        if (length == 0) {
          char shown[8];
          std::snprintf(shown, sizeof shown, "\\x%02X", static_cast<unsigned char>(c));
          out += shown;
          ++i;
        } else {
          out.append(text.substr(i, length));
          i += length;
        }
        continue;
      }
    }
    ++i;
  }
  return out;
}

Axis make_axis(double lo, double hi, int target_ticks) {
  if (!(lo <= hi)) {
    lo = 0;
    hi = 1;
  }
  lo = std::clamp(lo, -kAxisLimit, kAxisLimit);
  hi = std::clamp(hi, -kAxisLimit, kAxisLimit);
  if (hi - lo <= 1e-12 * std::max(1.0, std::fabs(hi))) {
    const double half = hi != 0 ? std::fabs(hi) * 0.01 : 1;
    lo -= half;
    hi += half;
  }
  const double raw = (hi - lo) / target_ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double fraction = raw / power;
  const double nice = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
  Axis a;
  a.step = nice * power;
  a.lo = std::floor(lo / a.step + 1e-9) * a.step;
  a.hi = std::ceil(hi / a.step - 1e-9) * a.step;
  const long count = std::lround((a.hi - a.lo) / a.step);
  for (long i = 0; i <= count; ++i)
    a.ticks.push_back(a.lo + static_cast<double>(i) * a.step);
  a.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(a.step) + 1e-9)));
  return a;
}

double Scale::operator()(double v) const {
  const double lo = std::clamp(axis.lo, -kAxisLimit, kAxisLimit);
  const double hi = std::clamp(axis.hi, -kAxisLimit, kAxisLimit);
  if (std::isnan(v)) v = lo;
  v = std::clamp(v, std::min(lo, hi), std::max(lo, hi));
  return from + (v - lo) / (hi - lo) * (to - from);
}

double tick_label_width(const Axis& axis) {
  std::size_t longest = 0;
  for (double v : axis.ticks)
    longest = std::max(longest, fixed(v, axis.decimals).size());
  return 7.6 * static_cast<double>(longest) + 12;
}

void draw_y_ticks(Svg& svg, const Scale& y, double left, double right, bool grid) {
  for (double v : y.axis.ticks) {
    const double py = y(v);
    if (grid) svg.line(left, py, right, py, "stroke=\"#e4e4e4\" stroke-width=\"1\"");
    svg.line(left - 5, py, left, py, "stroke=\"#666666\" stroke-width=\"1\"");
    svg.text(left - 8, py + 4.5, fixed(v, y.axis.decimals),
             "class=\"tick-y\" data-at=\"" + num(py) +
                 "\" text-anchor=\"end\" font-size=\"13\" fill=\"#333333\"");
  }
}

void draw_x_ticks(Svg& svg, const Scale& x, double top, double bottom) {
  for (double v : x.axis.ticks) {
    const double px = x(v);
    svg.line(px, top, px, bottom, "stroke=\"#eeeeee\" stroke-width=\"1\"");
    svg.line(px, bottom, px, bottom + 5, "stroke=\"#666666\" stroke-width=\"1\"");
    svg.text(px, bottom + 20, fixed(v, x.axis.decimals),
             "class=\"tick-x\" data-at=\"" + num(px) +
                 "\" text-anchor=\"middle\" font-size=\"13\" fill=\"#333333\"");
  }
}

void draw_legend(Svg& svg, double right, double top, const std::vector<LegendEntry>& entries) {
  double x = right;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const double width = 12 + 8.5 * static_cast<double>(it->label.size()) + 16;
    x -= width;
    svg.line(x, top + 11, x + 14, top + 11,
             "stroke=\"" + std::string(it->colour) + "\" stroke-width=\"3\"");
    svg.text(x + 18, top + 16, it->label, "font-size=\"14\" fill=\"#222222\"");
  }
}

}  // namespace cbplot
