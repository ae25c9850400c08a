#pragma once
// What a user chooses about a figure: its size, title, time unit, volume,
// panels and labels, and the output format.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "plot/page.hpp"

namespace cbplot {

// A choice that does not read or does not fit the file drawn: a usage
// error (status 2), the message naming the option.
class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Format { kSvg, kPng, kPdf };
std::string_view format_name(Format format);  // "svg", "png", "pdf"

// The format of `output` from its extension (any case), and --format when
// given; they must agree, and an extension other than the three is refused.
// A name without an extension takes --format, else SVG.
Format output_format(const std::string& output, const std::optional<std::string>& format);

// single, double, screen, or a width (and height) in mm or in: "85mm",
// "120x80mm", "3.5in", "7x5in".
FigureSize parse_size(std::string_view text);

// One flux column of a course with pathway columns: ION.PATHWAY.DIRECTION,
// the pathway * for every pathway; indices into the course's column lists.
struct FluxColumn {
  std::size_t ion = 0;
  std::optional<std::size_t> pathway;  // empty: every pathway
  std::size_t direction = 0;
};

struct PanelChoice {
  std::string name;                // potential, ions, na, ..., fluxes; or a column's name
  std::vector<FluxColumn> fluxes;  // fluxes:A+B
  std::string text;                // as written
};

// A comma-separated list of panels; fluxes:K.NKCC.in+K.*.out names flux
// columns.
std::vector<PanelChoice> parse_panels(std::string_view text);

struct FigureOptions {
  FigureSize size = named_size("screen");
  std::optional<std::string> title;  // empty: no title
  std::string time_unit;             // empty: none given
  enum class Volume { kRelative, kVA } volume = Volume::kRelative;
  std::optional<std::vector<PanelChoice>> panels;
  std::vector<std::string> labels;  // one per input
  std::string value;                // a heat map's column; empty: its default

  // The figure's visible title: the user's, else the default on a screen and
  // none in print, where the caption says it.
  std::string shown_title(const std::string& default_title) const;
  // The document's title: the user's, else the default.
  std::string document_title(const std::string& default_title) const;
  // "time (min)", or "time" when no unit is given.
  std::string time_label() const;
};

}  // namespace cbplot
