/*
 * Writes the pieces of an SVG figure as text: numbers, escaped strings, axes with round ticks,
 * shapes, tick marks, legends and heat map colours. An Axis holds the range and ticks, a Scale
 * maps its values to positions, and the drawing functions append elements to the out string of an
 * Svg in call order, so later ones lie on top. Numbers pass through num on their way into
 * coordinates, which keeps NaN and infinity out of the markup. Legend measuring and drawing share
 * one row-breaking function so that they agree.
 */
#include "plot/svg.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "plot/text.hpp"
#include "text/numbers.hpp"

namespace cbplot {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` that
// XML allows as a character, or 0.
std::size_t xml_character_length(std::string_view text) {
  // The text must not be empty, as its first byte is read at once. The cast keeps bytes from 0x80
  // up from turning negative where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  std::size_t length;
  char32_t code;
  if (first < 0x80) {
    // Control characters other than tab are not allowed in XML text.
    return first >= 0x20 || first == '\t' ? 1 : 0;
  } else if (first >= 0xC2 && first <= 0xDF) {
    // The lead bytes C0 and C1 are excluded above because they could only start overlong forms.
    // The mask keeps the payload bits of the lead byte.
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
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length: the smallest code that needs that many bytes. E0 80 80 decodes to 0, below
  // 0x800, and is refused.
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF) return 0;  // overlong or beyond Unicode
  // Surrogates and these two codes are not XML characters, even when their bytes are well formed.
  if ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) return 0;
  return length;
}

// Positions beyond this are off any page; data beyond kLargest is drawn at
// it, so that no difference of two values overflows.
constexpr double kFarthest = 1e6;
// Two values at opposite ends differ by 2e300, still within the range of a double.
constexpr double kLargest = 1e300;

double clamped(double v) {
  return std::clamp(v, -kLargest, kLargest);
}

// The format must take its precision through an asterisk, as digits is passed ahead of the value.
std::string printf_text(const char* format, int digits, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, digits, v);
  return buffer;
}

// "2e-08" as "2e-8", "1e+05" as "1e5".
std::string plain_exponent(std::string s) {
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  const bool negative = exponent.starts_with('-');
  if (exponent.starts_with('-') || exponent.starts_with('+')) exponent.erase(0, 1);
  // Strips leading zeros but keeps the last digit, so that "00" becomes "0" and not an empty
  // exponent.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace

// For coordinates and sizes: two decimals, NaN as 0, and infinities held at the farthest position,
// so that the attribute is a plain number.
std::string num(double v) {
  if (std::isnan(v)) v = 0;
  v = std::clamp(v, -kFarthest, kFarthest);
  std::string s = printf_text("%.*f", 2, v);
  if (s == "-0.00") s = "0.00";
  return s;
}

std::string fixed(double v, int decimals) {
  std::string s = printf_text("%.*f", decimals, v);
  // No "-0" or "-0.00" on an axis.
  if (s.starts_with("-") && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

std::string brief(double v) {
  return cb::significant_text(v, 4);
}

std::string precise(double v) {
  return cb::significant_text(v);
}

std::string exact(double v) {
  return cb::shortest_text(cb::unsigned_zero(v));
}

namespace {

// Does the work for escape and printable. Bytes that cannot stand in XML are shown as \x and two
// hex digits, so odd input stays visible and the document well formed.
std::string shown_text(std::string_view text, bool entities) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Without entities the switch gets a zero character, which sends each character to the default
    // branch and leaves markup characters as they are.
    switch (entities ? c : '\0') {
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
        // Only one byte is consumed here, so the scan picks up again at the next byte and a valid
        // character right after a broken one survives.
        if (length == 0) {
          char shown[8];
          std::snprintf(shown, sizeof shown, "\\x%02X", static_cast<unsigned char>(c));
          out += shown;
          ++i;
        } else {
          out.append(text.substr(i, length));
          i += length;
        }
        // Continues the while loop, skipping the increment below that serves the one-character
        // entity cases.
        continue;
      }
    }
    ++i;
  }
  return out;
}

}  // namespace

// Apostrophes stay as they are, so the result belongs in element content or in attributes with
// double quotes.
std::string escape(std::string_view text) {
  return shown_text(text, true);
}

std::string printable(std::string_view text) {
  return shown_text(text, false);
}

// Rounds the range outwards to whole steps of 1, 2 or 5 times a power of ten. For 0 to 7 with 5
// ticks the raw step is 1.4, the step becomes 2, and the axis runs from 0 to 8 with ticks at 0, 2,
// 4, 6 and 8.
Axis make_axis(double lo, double hi, int target_ticks) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    lo = 0;
    hi = 1;
  }
  lo = clamped(lo);
  hi = clamped(hi);
  if (lo > hi) std::swap(lo, hi);
  const double size = std::max({1.0, std::fabs(lo), std::fabs(hi)});
  // A range of no width would give a step of 0, so it is widened: 5 to 5 becomes 4.95 to 5.05, and
  // 0 to 0 becomes -1 to 1.
  if (hi - lo <= 1e-12 * size) {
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
  // The small tolerance absorbs rounding: 0.3 / 0.1 comes out just below 3, and a bare floor would
  // start the axis a whole step too low.
  a.lo = std::floor(lo / a.step + 1e-9) * a.step;
  a.hi = std::ceil(hi / a.step - 1e-9) * a.step;
  const long count = std::lround(a.hi / a.step - a.lo / a.step);
  // Ticks are computed from their index, not by repeated addition, so rounding errors do not pile
  // up.
  for (long i = 0; i <= count; ++i)
    a.ticks.push_back(a.lo + static_cast<double>(i) * a.step);
  // As many decimals as the step needs: one for 0.5, two for 0.05, none for 20.
  a.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(a.step) + 1e-9)));
  return a;
}

// A log axis needs positive, finite ends. The negated comparisons also catch NaN, and such ranges
// fall back to a linear axis.
Axis make_log_axis(double lo, double hi) {
  if (!(lo > 0) || !(hi > 0) || !std::isfinite(lo) || !std::isfinite(hi))
    return make_axis(lo, hi, 5);
  if (lo > hi) std::swap(lo, hi);
  if (hi / lo < 1.5) {
    lo /= 1.25;
    hi *= 1.25;
  }
  // The ends a little beyond the data, so that no point sits on the frame.
  const double room = std::pow(hi / lo, 0.03);
  // The room is 3% of the range's length in logarithms at each end: 1 to 100 becomes about 0.87 to
  // 115.
  Axis a;
  a.log = true;
  a.lo = lo / room;
  a.hi = hi * room;
  // Ticks at 1, 2 and 5 times the powers of ten inside, or at the powers
  // alone where those are enough.
  const int first = static_cast<int>(std::floor(std::log10(a.lo)));
  const int last = static_cast<int>(std::ceil(std::log10(a.hi)));
  std::vector<double> decades;
  std::vector<double> all;
  for (int e = first; e <= last; ++e) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double v = m * std::pow(10.0, e);
      if (v < a.lo * (1 - 1e-9) || v > a.hi * (1 + 1e-9)) continue;
      all.push_back(v);
      if (m == 1.0) decades.push_back(v);
    }
  }
  // From 1 to 100 the powers 1, 10 and 100 suffice; from 2 to 50 only 10 lies inside, so 2, 5, 10,
  // 20 and 50 are all used.
  a.ticks = decades.size() >= 3 || all.size() > 8 ? decades : all;
  if (a.ticks.size() < 2) a.ticks = all;
  // Less than a factor of five: round steps as on a linear axis.
  if (a.ticks.size() < 2) {
    // The axis stays logarithmic and only its ticks come from linear steps. For 6 to 9 they are 6,
    // 7, 8 and 9; the linear axis's outer ticks 5 and 10 lie beyond the ends and are dropped.
    a.ticks.clear();
    for (double v : make_axis(a.lo, a.hi, 6).ticks)
      if (v >= a.lo && v <= a.hi) a.ticks.push_back(v);
  }
  a.decimals = std::max(0, -first);
  return a;
}

// Cuts an axis off at hi instead of at a round step: 0 to 8 cut at 7 keeps the ticks 0, 2, 4 and
// 6. An hi that is NaN or not inside the axis leaves it unchanged.
Axis ending_at(Axis axis, double hi) {
  if (!(hi > axis.lo) || hi >= axis.hi) return axis;
  while (axis.ticks.size() > 2 && axis.ticks.back() > hi * (1 + 1e-12))
    axis.ticks.pop_back();
  axis.hi = hi;
  return axis;
}

std::string tick_text(const Axis& axis, double v) {
  if (axis.log) return plain_exponent(cb::significant_text(v));
  const double largest = std::max(std::fabs(axis.lo), std::fabs(axis.hi));
  if (axis.decimals <= 4 && largest < 1e6) return fixed(v, axis.decimals);
  if (v == 0) return "0";
  // Enough digits to tell neighbouring ticks apart.
  const int digits = std::max(1, static_cast<int>(std::floor(std::log10(largest)) -
                                                  std::floor(std::log10(axis.step) + 1e-9)) +
                                     1);
  // With a largest end of 3e6 and a step of 5e5 this gives two digits, so a tick reads "2.5e6".
  return plain_exponent(printf_text("%.*e", digits - 1, v));
}

// NaN comes back for NaN and, on a log axis, for values of 0 or less, so callers can tell that
// there is no position. The range may run backwards, from greater than to, as a y axis does.
double Scale::operator()(double v) const {
  if (std::isnan(v)) return v;
  double f;
  if (axis.log) {
    if (v <= 0) return NAN;
    f = (std::log10(v) - std::log10(axis.lo)) / (std::log10(axis.hi) - std::log10(axis.lo));
  } else {
    f = (clamped(v) - axis.lo) / (axis.hi - axis.lo);
  }
  return std::clamp(from + f * (to - from), -kFarthest, kFarthest);
}

// The content is escaped but attrs goes in as given, so callers must escape what they put there.
// The same holds for line and rect.
void Svg::text(double x, double y, std::string_view content, double size, std::string_view attrs) {
  out += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + num(size) + "\"";
  if (!attrs.empty()) out += " " + std::string(attrs);
  out += ">" + escape(content) + "</text>\n";
}

void Svg::line(double x1, double y1, double x2, double y2, std::string_view attrs) {
  out += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" +
         num(y2) + "\" " + std::string(attrs) + "/>\n";
}

void Svg::rect(double x, double y, double w, double h, std::string_view attrs,
               std::string_view tooltip) {
  // SVG does not allow negative sizes, so they are drawn as 0.
  out += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(std::max(0.0, w)) +
         "\" height=\"" + num(std::max(0.0, h)) + "\" " + std::string(attrs);
  if (tooltip.empty()) {
    out += "/>\n";
  } else {
    out += "><title>" + escape(tooltip) + "</title></rect>\n";
  }
}

// Writes the clip path at once and returns the attribute that applies it. The counter keeps ids
// distinct within one Svg.
std::string Svg::clip(const Box& box) {
  const std::string id = "clip" + std::to_string(++clips_);
  out += "<clipPath id=\"" + id + "\"><rect x=\"" + num(box.x) + "\" y=\"" + num(box.y) +
         "\" width=\"" + num(box.w) + "\" height=\"" + num(box.h) + "\"/></clipPath>\n";
  return "clip-path=\"url(#" + id + ")\"";
}

std::string fill(std::string_view colour) {
  return "fill=\"" + std::string(colour) + "\"";
}

std::string stroke(std::string_view colour, double width) {
  return "stroke=\"" + std::string(colour) + "\" stroke-width=\"" + num(width) + "\"";
}

// The result begins with a space so that it can follow stroke() directly. The pattern is in line
// widths: "4 2" at width 1.2 becomes "4.80 2.40".
std::string dashes(std::string_view pattern, double width) {
  if (pattern.empty()) return "";
  std::string out = " stroke-dasharray=\"";
  std::size_t i = 0;
  bool first = true;
  while (i < pattern.size()) {
    const std::size_t end = std::min(pattern.find(' ', i), pattern.size());
    double v = 0;
    std::from_chars(pattern.data() + i, pattern.data() + end, v);
    out += (first ? "" : " ") + num(v * width);
    first = false;
    i = end + 1;
  }
  return out + "\"";
}

double tick_label_width(const Axis& axis, const Look& look) {
  double widest = 0;
  for (double v : axis.ticks)
    widest = std::max(widest, text_width(tick_text(axis, v), look.tick));
  // draw_y_ticks ends its labels 0.6 of the tick size left of the axis, which leaves 0.2 to spare.
  return widest + look.tick * 0.8;
}

void draw_y_ticks(Svg& svg, const Scale& y, double left, double right, bool grid) {
  const Look& look = svg.look;
  for (double v : y.axis.ticks) {
    const double py = y(v);
    if (grid) svg.line(left, py, right, py, stroke(style::kGrid, look.grid));
    svg.line(left - look.tick * 0.35, py, left, py, stroke(style::kFrame, look.thin));
    svg.text(left - look.tick * 0.6, py + look.tick * 0.35, tick_text(y.axis, v), look.tick,
             "class=\"tick-y\" data-at=\"" + num(py) + "\" data-value=\"" + exact(v) +
                 "\" text-anchor=\"end\" " + fill("#333333"));
  }
}

void draw_x_ticks(Svg& svg, const Scale& x, double top, double bottom, bool labels) {
  const Look& look = svg.look;
  // Labels that would run into one already placed are left out, the powers
  // of ten of a log axis placed first.
  std::vector<std::pair<double, double>> placed;  // extents of the labels kept
  std::vector<bool> labelled(x.axis.ticks.size(), false);
  // Tells whether a tick is placed in the first pass. On a linear axis all are; on a log axis only
  // powers of ten, as 100 leaves a factor of 1 and 20 a factor of 2.
  const auto first = [&](double v) {
    if (!x.axis.log) return true;
    const double m = v / std::pow(10.0, std::floor(std::log10(v) + 1e-9));
    return std::fabs(m - 1) < 1e-6;
  };
  for (int pass = 0; pass < 2 && labels; ++pass) {
    for (std::size_t i = 0; i < x.axis.ticks.size(); ++i) {
      const double v = x.axis.ticks[i];
      if (labelled[i] || first(v) != (pass == 0)) continue;
      // Half the label's width plus padding, which keeps neighbouring labels at least 0.6 of the
      // tick size apart.
      const double half = text_width(tick_text(x.axis, v), look.tick) / 2 + look.tick * 0.3;
      const double at = x(v);
      const bool clear = std::none_of(placed.begin(), placed.end(), [&](const auto& e) {
        return at + half > e.first && at - half < e.second;
      });
      if (!clear) continue;
      placed.emplace_back(at - half, at + half);
      labelled[i] = true;
    }
  }
  // Ticks whose label was left out still get their grid line and mark.
  for (std::size_t i = 0; i < x.axis.ticks.size(); ++i) {
    const double v = x.axis.ticks[i];
    const double px = x(v);
    svg.line(px, top, px, bottom, stroke("#eeeeee", look.grid));
    svg.line(px, bottom, px, bottom + look.tick * 0.35, stroke(style::kFrame, look.thin));
    if (labelled[i]) {
      svg.text(px, bottom + look.tick * 1.35, tick_text(x.axis, v), look.tick,
               "class=\"tick-x\" data-at=\"" + num(px) + "\" data-value=\"" + exact(v) +
                   "\" text-anchor=\"middle\" " + fill("#333333"));
    }
  }
}

namespace {

double entry_width(const LegendEntry& e, const Look& look) {
  return look.legend * 2.0 + text_width(e.label, look.legend) + look.legend;
}

// The entries' rows, each a run of indices.
std::vector<std::vector<std::size_t>> legend_rows(const std::vector<LegendEntry>& entries,
                                                  double width, const Look& look) {
  std::vector<std::vector<std::size_t>> rows;
  double used = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const double w = entry_width(entries[i], look);
    // An entry wider than the whole width still gets a row, alone.
    if (rows.empty() || (used + w > width && !rows.back().empty())) {
      rows.emplace_back();
      used = 0;
    }
    rows.back().push_back(i);
    used += w;
  }
  return rows;
}

}  // namespace

double legend_height(const std::vector<LegendEntry>& entries, double width, const Look& look) {
  return static_cast<double>(legend_rows(entries, width, look).size()) * look.legend * 1.4;
}

void draw_legend(Svg& svg, double right, double top, double width,
                 const std::vector<LegendEntry>& entries) {
  const Look& look = svg.look;
  const auto rows = legend_rows(entries, width, look);
  svg.raw("<g class=\"legend\">\n");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    double row_width = 0;
    for (std::size_t i : rows[r])
      row_width += entry_width(entries[i], look);
    // Rows are aligned to the right. The added legend size makes up for the gap that entry_width
    // puts after the last entry.
    double x = right - row_width + look.legend;
    const double mid = top + look.legend * (1.4 * static_cast<double>(r) + 0.7);
    for (std::size_t i : rows[r]) {
      const LegendEntry& e = entries[i];
      if (e.swatch) {
        svg.rect(x + look.legend * 0.3, mid - look.legend * 0.4, look.legend * 0.8,
                 look.legend * 0.8, fill(e.colour) + " " + stroke("#444444", look.grid));
      } else {
        svg.line(x, mid, x + look.legend * 1.4, mid,
                 stroke(e.colour, look.line * 1.2) + dashes(e.dash, look.line * 1.2));
      }
      svg.text(x + look.legend * 1.8, mid + look.legend * 0.35, e.label, look.legend,
               "class=\"legend-entry\" " + fill(style::kInk));
      x += entry_width(e, look);
    }
  }
  svg.raw("</g>\n");
}

}  // namespace cbplot

namespace cbplot {

// Blends the two nearest stops: 0.5 scales to 4.5, halfway between #26828e and #1f9e89, which
// gives #23908c. NaN gets the lowest colour, so a caller that wants to mark missing values must
// test for them first.
std::string heat_colour(double f) {
  const auto& stops = style::kHeatMap;
  f = std::clamp(std::isnan(f) ? 0.0 : f, 0.0, 1.0) * static_cast<double>(stops.size() - 1);
  // Capped at the last pair of stops: f = 1 scales to 9, uses stops 8 and 9 with weight 1, and so
  // never reads past the end.
  const std::size_t i = std::min(static_cast<std::size_t>(f), stops.size() - 2);
  const double w = f - static_cast<double>(i);
  const auto channel = [](std::string_view hex, int k) {
    int v = 0;
    std::from_chars(hex.data() + 1 + 2 * k, hex.data() + 3 + 2 * k, v, 16);
    return v;
  };
  char out[8];
  int rgb[3];
  for (int k = 0; k < 3; ++k)
    rgb[k] = static_cast<int>(
        std::lround(channel(stops[i], k) * (1 - w) + channel(stops[i + 1], k) * w));
  std::snprintf(out, sizeof out, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return out;
}

}  // namespace cbplot
