/*
 * Makes PNG and PDF bytes from a drawing's SVG through a renderer loaded as a plugin. render_png
 * and render_pdf each fill a request; `made` adds a sink and two callbacks and calls the plugin,
 * which hands back bytes through `append` and a reason through `fail`. Faults in loading or
 * rendering reach the caller as RenderError.
 */
#include "plot/render.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "cli/plugin.hpp"
#include "plot/renderer.hpp"
#include "plot/style.hpp"
#include "plot/svg.hpp"

namespace cbplot {

namespace {

// Loaded once, when the first PNG or PDF is made, and kept; found beside
// this program's own file and nowhere else (cli/plugin.hpp).
const cb_renderer& renderer() {
  // If the lambda throws, the static stays uninitialised and the next call tries to load again;
  // only a success is kept.
  static const cb_renderer* const loaded = [] {
    cb::cli::PluginLoad load;
    const cb_renderer* functions = cb::cli::load_plugin<cb_renderer>(
        CELLBALANCE_RENDERER, kRendererEntry, kRendererVersion, cb::cli::PluginBinding::kNow, load);
    switch (load.fault) {
      case cb::cli::PluginFault::kNone:
        break;
      case cb::cli::PluginFault::kNoProgramFile:
        throw RenderError(
            "PNG and PDF need the renderer beside this program, and the program's "
            "own file cannot be found (" +
            load.why + ")");
      case cb::cli::PluginFault::kNotLoaded:
        throw RenderError("PNG and PDF need the renderer, which could not be loaded: " + load.why +
                          " (SVG needs nothing more)");
      case cb::cli::PluginFault::kOtherPlugin:
        throw RenderError("the renderer " + load.path +
                          " is not the one of this program (install them together)");
    }
    return functions;
  }();
  return *loaded;
}

// Lives in `made` for one rendering; the plugin sees it only as a void pointer that it passes back
// to the callbacks.
struct Sink {
  std::string bytes;
  std::string failure;
};

// Running out of memory is reported as false, so that bad_alloc is not thrown through the
// renderer's code.
bool append(void* sink, const unsigned char* data, size_t size) {
  try {
    static_cast<Sink*>(sink)->bytes.append(reinterpret_cast<const char*>(data), size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void fail(void* sink, const char* what, const char* why) {
  try {
    static_cast<Sink*>(sink)->failure = std::string(what) + why;
  } catch (const std::bad_alloc&) {
    // An empty reason makes `made` fall back to its general message.
    static_cast<Sink*>(sink)->failure.clear();
  }
}

// The request is a copy, but the SVG and title it points to belong to the caller and must outlive
// the call. On failure, bytes already collected are dropped with the sink.
std::string made(bool (*render)(const cb_render_request*), cb_render_request request) {
  Sink sink;
  request.sink = &sink;
  request.append = append;
  request.fail = fail;
  if (!render(&request))
    throw RenderError(sink.failure.empty() ? std::string("the figure could not be rendered")
                                           : sink.failure);
  // The move must be written out: a member of a local is not moved from on its own.
  return std::move(sink.bytes);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its configuration and font sets for the life of the
// process once Pango has laid out text; LeakSanitizer would report them at
// exit. Only stacks inside these libraries are left out.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n";
}
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif

Pixels png_pixels(const Drawing& drawing, double dpi) {
  const double scale = dpi / style::kPointsPerInch;
  // Rounded to the nearest pixel and never below 1. A width of 85 mm at 300 dpi is 1003.9, so 1004
  // pixels.
  return {std::max(1L, std::lround(drawing.width * scale)),
          std::max(1L, std::lround(drawing.height * scale))};
}

std::string render_png(const Drawing& drawing, double dpi) {
  const Pixels px = png_pixels(drawing, dpi);
  // Repeats the limit for callers that have not tested the size themselves, before the renderer is
  // even loaded.
  if (static_cast<double>(px.width) * static_cast<double>(px.height) > kMostPixels)
    throw RenderError("a PNG of " + std::to_string(px.width) + " x " + std::to_string(px.height) +
                      " pixels is too large (choose a lower --dpi)");
  // The braces zero the fields that are not set here, such as the title and the size in points.
  cb_render_request request{};
  request.svg = drawing.svg.data();
  request.svg_size = drawing.svg.size();
  request.pixels_wide = px.width;
  request.pixels_high = px.height;
  return made(renderer().png, request);
}

std::string render_pdf(const Drawing& drawing) {
  // Kept in a local because the request holds only its c_str(), which must stay valid until `made`
  // returns.
  const std::string title = printable(drawing.title);
  cb_render_request request{};
  request.svg = drawing.svg.data();
  request.svg_size = drawing.svg.size();
  request.width = drawing.width;
  request.height = drawing.height;
  request.title = title.c_str();
  return made(renderer().pdf, request);
}

}  // namespace cbplot
