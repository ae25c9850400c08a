#include "plot/render.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <memory>

namespace cbplot {

namespace {

struct HandleFree {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Handle = std::unique_ptr<RsvgHandle, HandleFree>;
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;

Handle parse(const Drawing& drawing) {
  GError* error = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(drawing.svg.data()),
                                            drawing.svg.size(), &error);
  if (h == nullptr) {
    const std::string why = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    throw RenderError("the figure could not be rendered: " + why);
  }
  return Handle(h);
}

void render(RsvgHandle* handle, cairo_t* cr, double width, double height) {
  const RsvgRectangle viewport{0, 0, width, height};
  GError* error = nullptr;
  if (!rsvg_handle_render_document(handle, cr, &viewport, &error)) {
    const std::string why = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    throw RenderError("the figure could not be rendered: " + why);
  }
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
    throw RenderError(std::string("the figure could not be rendered: ") +
                      cairo_status_to_string(cairo_status(cr)));
}

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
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
  const Handle handle = parse(drawing);
  const Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(px.width),
                                                   static_cast<int>(px.height)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw RenderError(std::string("no room for the PNG: ") +
                      cairo_status_to_string(cairo_surface_status(surface.get())));
  {
    const Context cr(cairo_create(surface.get()));
    render(handle.get(), cr.get(), static_cast<double>(px.width), static_cast<double>(px.height));
  }
  std::string out;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), append, &out);
  if (status != CAIRO_STATUS_SUCCESS)
    throw RenderError(std::string("the PNG could not be made: ") + cairo_status_to_string(status));
  return out;
}

std::string render_pdf(const Drawing& drawing) {
  const Handle handle = parse(drawing);
  std::string out;
  {
    const Surface surface(
        cairo_pdf_surface_create_for_stream(append, &out, drawing.width, drawing.height));
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE,
                                   printable(drawing.title).c_str());
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "cellbalance-plot");
    {
      const Context cr(cairo_create(surface.get()));
      render(handle.get(), cr.get(), drawing.width, drawing.height);
    }
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
      throw RenderError(std::string("the PDF could not be made: ") +
                        cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  return out;
}

}  // namespace cbplot
