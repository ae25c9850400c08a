#include "plot/render.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>
#include <system_error>

#include "plot/renderer.hpp"
#include "plot/style.hpp"
#include "plot/svg.hpp"

namespace cbplot {

namespace {

// The renderer lies where the build put it beside this program, and where
// the install puts it: at a fixed place relative to the program's own file
// as the kernel names it. No search path, working directory or environment
// variable can choose another.
std::filesystem::path renderer_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    throw RenderError(
        "PNG and PDF need the renderer beside this program, and the program's "
        "own file cannot be found (/proc/self/exe: " +
        error.message() + ")");
  return (self.parent_path() / CELLBALANCE_RENDERER).lexically_normal();
}

// Loaded once, when the first PNG or PDF is made, and kept.
const cb_renderer& renderer() {
  static const cb_renderer* const loaded = [] {
    const std::filesystem::path path = renderer_path();
    void* plugin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr)
      throw RenderError(std::string("PNG and PDF need the renderer, which could not be loaded: ") +
                        ::dlerror() + " (SVG needs nothing more)");
    const auto entry = reinterpret_cast<cb_renderer_entry>(::dlsym(plugin, kRendererEntry));
    const cb_renderer* functions = entry != nullptr ? entry(kRendererVersion) : nullptr;
    if (functions == nullptr)
      throw RenderError("the renderer " + path.string() +
                        " is not the one of this program (install them together)");
    return functions;
  }();
  return *loaded;
}

struct Sink {
  std::string bytes;
  std::string failure;
};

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
    static_cast<Sink*>(sink)->failure.clear();
  }
}

std::string made(bool (*render)(const cb_render_request*), cb_render_request request) {
  Sink sink;
  request.sink = &sink;
  request.append = append;
  request.fail = fail;
  if (!render(&request))
    throw RenderError(sink.failure.empty() ? std::string("the figure could not be rendered")
                                           : sink.failure);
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
  return {std::max(1L, std::lround(drawing.width * scale)),
          std::max(1L, std::lround(drawing.height * scale))};
}

std::string render_png(const Drawing& drawing, double dpi) {
  const Pixels px = png_pixels(drawing, dpi);
  if (static_cast<double>(px.width) * static_cast<double>(px.height) > kMostPixels)
    throw RenderError("a PNG of " + std::to_string(px.width) + " x " + std::to_string(px.height) +
                      " pixels is too large (choose a lower --dpi)");
  cb_render_request request{};
  request.svg = drawing.svg.data();
  request.svg_size = drawing.svg.size();
  request.pixels_wide = px.width;
  request.pixels_high = px.height;
  return made(renderer().png, request);
}

std::string render_pdf(const Drawing& drawing) {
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
