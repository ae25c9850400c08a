/*
 * Turns the text of the figure options into checked values and settles which title and time label
 * a figure gets. output_format, parse_size and parse_panels work independently and share no state;
 * each throws OptionError at the first thing it cannot accept, so a caller never gets a partly
 * read value. The messages quote the refused text through `shown` or escape its control bytes. The
 * FigureOptions methods only combine fields that are already set.
 */
#include "plot/options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "plot/course_reader.hpp"
#include "text/quoting.hpp"

namespace cbplot {

namespace {

// The cast to unsigned char is needed: std::tolower is undefined for a negative value, which a
// byte above 127 can be as a plain char.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<Format> format_named(std::string_view name) {
  const std::string n = lower(name);
  if (n == "svg") return Format::kSvg;
  if (n == "png") return Format::kPng;
  if (n == "pdf") return Format::kPdf;
  return std::nullopt;
}

std::string shown(std::string_view text) {
  return cb::quoted_word(std::string(text));
}

// A positive number in the whole of `text`.
std::optional<double> positive(std::string_view text) {
  double v = 0;
  // from_chars takes no leading space or plus sign, ignores the locale and stops at the first
  // character it cannot use. Comparing `end` with the end of the text therefore refuses "85 " and
  // "85cm". It does read "inf" and "nan", which isfinite turns away.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(v) || v <= 0)
    return std::nullopt;
  return v;
}

}  // namespace

std::string_view format_name(Format format) {
  switch (format) {
    case Format::kSvg:
      return "svg";
    case Format::kPng:
      return "png";
    case Format::kPdf:
      break;
  }
  return "pdf";
}

// --format is checked first, so an unknown one is refused even when the extension is good.
Format output_format(const std::string& output, const std::optional<std::string>& format) {
  std::optional<Format> chosen;
  if (format) {
    chosen = format_named(*format);
    if (!chosen) {
      throw OptionError("--format: " + shown(*format) + " is not a format: svg, png or pdf");
    }
  }
  // Only the last path component is searched, so the dot in "runs.d/figure" is not taken for an
  // extension.
  const std::size_t slash = output.find_last_of('/');
  const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  // A leading dot marks a hidden file, not an extension: ".png" without --format is written as
  // SVG. An empty output also ends here, before run has given it a name.
  if (dot == std::string::npos || dot == 0) return chosen.value_or(Format::kSvg);
  // "a.b.PNG" gives "PNG", which is matched in any case. "figure." gives an empty extension, which
  // is refused.
  const std::string extension = name.substr(dot + 1);
  const std::optional<Format> named = format_named(extension);
  if (!named) {
    throw OptionError(cb::escape_control_bytes(output) + ": the extension " +
                      shown("." + extension) +
                      " is not a format cellbalance-plot writes (.svg, .png, .pdf)");
  }
  if (chosen && *chosen != *named) {
    throw OptionError(cb::escape_control_bytes(output) + " names a ." + extension +
                      " file, but --format says " + std::string(format_name(*chosen)));
  }
  return *named;
}

FigureSize parse_size(std::string_view text) {
  // Named sizes match in lower case only; "Screen" goes on to the units and is refused there.
  for (const style::NamedSize& s : style::kSizes)
    if (text == s.name) return named_size(s.name);
  // Always throws. The return type is there so that "return refuse(...)" fits a function returning
  // FigureSize.
  const auto refuse = [&](const std::string& why) -> FigureSize {
    throw OptionError("--size: " + shown(text) + " " + why +
                      "; give single, double, screen, or a width (and height) in mm or in, "
                      "such as 85mm, 120x80mm or 3.5in");
  };
  FigureSize size;
  // Two scales for one number: per_unit gives the points that are stored, millimetres serves the
  // range test. 85mm becomes 85 * 72 / 25.4 = 240.9 points.
  double per_unit = 0;  // points
  double millimetres = 0;
  std::string_view numbers = text;
  if (text.ends_with("mm")) {
    size.unit = FigureSize::Unit::kMillimetre;
    per_unit = style::kPointsPerInch / style::kMillimetresPerInch;
    millimetres = 1;
  } else if (text.ends_with("in")) {
    size.unit = FigureSize::Unit::kInch;
    per_unit = style::kPointsPerInch;
    millimetres = style::kMillimetresPerInch;
  } else {
    return refuse("is not a size");
  }
  // The unit is written once, after both numbers: "120x80mm" leaves "120x80".
  numbers.remove_suffix(2);
  const std::size_t x = numbers.find('x');
  // Without an x, the npos makes substr take the whole text as the width. A bare "mm" leaves
  // nothing to read and is refused for its width.
  const std::optional<double> width = positive(numbers.substr(0, x));
  std::optional<double> height;
  if (x != std::string_view::npos) {
    height = positive(numbers.substr(x + 1));
    if (!height) return refuse("has no height that reads as a positive number");
  }
  if (!width) return refuse("has no width that reads as a positive number");
  // From a stamp to a poster.
  for (double v : {*width, height.value_or(*width)})
    if (v * millimetres < 30 || v * millimetres > 1200)
      return refuse("is not between 30 mm and 1200 mm");
  size.width = *width * per_unit;
  if (height) size.height = *height * per_unit;
  return size;
}

// Splits at commas, then splits the part after "fluxes:" at plus signs, keeping the order written.
// "na,fluxes:K.NKCC.in+K.*.out" gives two panels, the second with two flux columns. Names without
// a colon are not checked here.
std::vector<PanelChoice> parse_panels(std::string_view text) {
  std::vector<PanelChoice> panels;
  std::size_t i = 0;
  // With <= a trailing comma yields one last, empty item, so "na," is refused, and so is an empty
  // text. After the last item, i is size + 1 and the loop ends.
  while (i <= text.size()) {
    const std::size_t end = std::min(text.find(',', i), text.size());
    const std::string_view item = text.substr(i, end - i);
    if (item.empty()) throw OptionError("--panels: " + shown(text) + " has an empty panel name");
    PanelChoice panel;
    panel.text = std::string(item);
    const std::size_t colon = item.find(':');
    panel.name = std::string(item.substr(0, colon));
    if (colon != std::string_view::npos) {
      if (panel.name != "fluxes") {
        throw OptionError("--panels: " + shown(item) +
                          ": only fluxes takes columns (fluxes:K.NKCC.in)");
      }
      std::string_view columns = item.substr(colon + 1);
      std::size_t j = 0;
      // The same scheme as the outer loop: "fluxes:" and "fluxes:K.NKCC.in+" each end in an empty
      // column, which has no dots and is refused.
      while (j <= columns.size()) {
        const std::size_t stop = std::min(columns.find('+', j), columns.size());
        const std::string_view column = columns.substr(j, stop - j);
        const std::size_t dot1 = column.find('.');
        // Without a first dot, dot2 is npos as well, so the one test below covers a missing first
        // or second dot.
        const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : column.find('.', dot1 + 1);
        const auto index_of = [](const auto& names,
                                 std::string_view name) -> std::optional<std::size_t> {
          const auto it = std::find(names.begin(), names.end(), name);
          if (it == names.end()) return std::nullopt;
          return static_cast<std::size_t>(it - names.begin());
        };
        if (dot2 == std::string_view::npos) {
          throw OptionError("--panels: " + shown(column) +
                            " is not a flux column ION.PATHWAY.DIRECTION, such as K.NKCC.in");
        }
        const auto ion = index_of(kCourseIons, column.substr(0, dot1));
        const std::string_view pathway_name = column.substr(dot1 + 1, dot2 - dot1 - 1);
        const auto pathway = index_of(kCoursePathways, pathway_name);
        const auto direction = index_of(kCourseDirections, column.substr(dot2 + 1));
        // A * leaves the pathway index empty, which stands for every pathway; any other unknown
        // name is refused. A third dot stays in the direction, so "K.NKCC.in.x" fails there.
        if (!ion || (!pathway && pathway_name != "*") || !direction) {
          auto listed = [](const auto& names) {
            std::string list;
            for (std::string_view name : names)
              list += (list.empty() ? "" : " ") + std::string(name);
            return list;
          };
          throw OptionError("--panels: " + shown(column) + " is not a flux column: ions " +
                            listed(kCourseIons) + ", pathways " + listed(kCoursePathways) +
                            " (or * for all), directions " + listed(kCourseDirections));
        }
        panel.fluxes.push_back({*ion, pathway, *direction});
        j = stop + 1;
      }
    }
    panels.push_back(std::move(panel));
    i = end + 1;
  }
  return panels;
}

std::string FigureOptions::shown_title(const std::string& default_title) const {
  if (title) return *title;
  return size.screen() ? default_title : std::string();
}

// Unlike shown_title, an empty --title falls back to the default here: the figure then shows no
// title while the document keeps one.
std::string FigureOptions::document_title(const std::string& default_title) const {
  return title && !title->empty() ? *title : default_title;
}

std::string FigureOptions::time_label() const {
  return time_unit.empty() ? std::string("time") : "time (" + time_unit + ")";
}

}  // namespace cbplot
