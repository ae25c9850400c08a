// The look of cellbalance-plot's figures for the package's matplotlib
// figures: the very tables the program draws with.

#include <pybind11/pybind11.h>

#include <string>

#include "model/names.hpp"
#include "plot/pathways.hpp"
#include "plot/style.hpp"

namespace py = pybind11;
namespace style = cbplot::style;

namespace {

// Copies a table of string views into a new Python list of str, in order; N is deduced, so tables
// of different lengths can share it.
template <std::size_t N>
py::list strings(const std::array<std::string_view, N>& values) {
  py::list out;
  for (std::string_view v : values)
    out.append(std::string(v));
  return out;
}

// Makes a new dict at each call, keyed by the names of Look's members, so a caller may change what
// it gets.
py::dict look_dict(const style::Look& look) {
  py::dict d;
  d["width"] = look.width;
  d["tick"] = look.tick;
  d["label"] = look.label;
  d["legend"] = look.legend;
  d["panel_title"] = look.panel_title;
  d["title"] = look.title;
  d["note"] = look.note;
  d["line"] = look.line;
  d["thin"] = look.thin;
  d["grid"] = look.grid;
  d["marker"] = look.marker;
  d["margin"] = look.margin;
  d["gap"] = look.gap;
  return d;
}

}  // namespace

void add_plot_style(py::module_& m) {
  // Built once, when the module is set up, since these tables are constant. The look depends on
  // the figure's width and is computed per call by plot_look.
  py::dict s;
  py::dict ions;
  // The tables are matched by position: colour i belongs to ion i. The names must stand in the
  // same order and be at least as many as the colours.
  for (std::size_t i = 0; i < style::kIonColours.size(); ++i)
    ions[std::string(cb::kIonNames[i].symbol).c_str()] = std::string(style::kIonColours[i]);
  s["ion_colours"] = ions;
  py::dict pathways;
  py::dict meanings;
  // Three tables are matched by position here: name, colour and meaning.
  for (std::size_t w = 0; w < style::kPathwayColours.size(); ++w) {
    const std::string name(cb::kPathwayNames[w].name);
    pathways[name.c_str()] = std::string(style::kPathwayColours[w]);
    meanings[name.c_str()] = std::string(cbplot::kPathwayMeanings[w]);
  }
  s["pathway_colours"] = pathways;
  s["pathway_meanings"] = meanings;
  s["potential_colour"] = std::string(style::kPotentialColour);
  s["volume_colour"] = std::string(style::kVolumeColour);
  s["series_colours"] = strings(style::kSeriesColours);
  s["series_dashes"] = strings(style::kSeriesDashes);
  s["heat_map"] = strings(style::kHeatMap);
  s["no_value"] = std::string(style::kNoValue);
  s["ink"] = std::string(style::kInk);
  s["muted"] = std::string(style::kMuted);
  s["warning"] = std::string(style::kWarning);
  s["grid"] = std::string(style::kGrid);
  s["frame"] = std::string(style::kFrame);
  s["boundary"] = std::string(style::kBoundary);
  s["stage_tint"] = std::string(style::kStageTint);
  s["band_fills"] = strings(style::kBandFills);
  s["font"] = std::string(style::kFont);
  py::dict sizes;
  for (const style::NamedSize& size : style::kSizes) {
    // A new dict for each size. A py::dict is a reference, so one shared between the turns would
    // leave every size showing the last one's numbers.
    py::dict entry;
    entry["width_mm"] = size.width_mm;
    entry["what"] = std::string(size.what);
    sizes[std::string(size.name).c_str()] = entry;
  }
  s["sizes"] = sizes;
  s["print_dpi"] = style::kPrintDpi;
  s["screen_dpi"] = style::kScreenDpi;
  m.attr("PLOT_STYLE") = s;
  m.def(
      "plot_look", [](double width) { return look_dict(style::look_for(width)); }, py::arg("width"),
      "Type and line sizes in points of cellbalance-plot's figures for a width in points.");
}
