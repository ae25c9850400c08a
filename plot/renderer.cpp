// The renderer plugin (plot/renderer.hpp). It uses no part of the C++
// runtime, so that it runs beside any program's, linked in or shared.

#include "plot/renderer.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

namespace {

constexpr const char* kRenderFailed = "the figure could not be rendered: ";

// Owns the reference that parse() returns. Null is allowed and means parsing failed;
// g_object_unref() must not be given null, hence the test in the destructor. A copy would drop the
// same reference twice.
class Handle {
 public:
  explicit Handle(RsvgHandle* handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) g_object_unref(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  RsvgHandle* get() const { return handle_; }

 private:
  RsvgHandle* handle_;
};

// Owns a Cairo surface. Cairo's create functions return a surface in an error state instead of
// null, so callers ask cairo_surface_status() after creating one.
class Surface {
 public:
  explicit Surface(cairo_surface_t* surface) : surface_(surface) {}
  ~Surface() { cairo_surface_destroy(surface_); }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  cairo_surface_t* get() const { return surface_; }

 private:
  cairo_surface_t* surface_;
};

class Context {
 public:
  explicit Context(cairo_surface_t* surface) : context_(cairo_create(surface)) {}
  ~Context() { cairo_destroy(context_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  cairo_t* get() const { return context_; }

 private:
  cairo_t* context_;
};

// Fails the request with a GError's message, and frees it.
bool fail_with(const cb_render_request* request, const char* what, GError* error) {
  request->fail(request->sink, what, error != nullptr ? error->message : "unknown");
  if (error != nullptr) g_error_free(error);
  return false;
}

// Returns a handle for the caller to own, or null once fail has been called. A caller that gets
// null returns false without reporting again, which keeps to one fail for a request.
RsvgHandle* parse(const cb_render_request* request) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(request->svg),
                                                 request->svg_size, &error);
  if (handle == nullptr) fail_with(request, kRenderFailed, error);
  return handle;
}

bool render(const cb_render_request* request, RsvgHandle* handle, cairo_t* cr, double width,
            double height) {
  // The document is fitted into this rectangle, whose unit is the surface's: pixels for the PNG,
  // points for the PDF.
  const RsvgRectangle viewport{0, 0, width, height};
  GError* error = nullptr;
  if (!rsvg_handle_render_document(handle, cr, &viewport, &error))
    return fail_with(request, kRenderFailed, error);
  // Cairo keeps a drawing error in the context, so it is asked for even when librsvg reports
  // success.
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    request->fail(request->sink, kRenderFailed, cairo_status_to_string(cairo_status(cr)));
    return false;
  }
  return true;
}

// Cairo's write callback for both formats, with the request as its closure. A false from the
// request's own append becomes a write error, which then shows in the status that the callers
// test.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  const auto* request = static_cast<const cb_render_request*>(closure);
  return request->append(request->sink, data, length) ? CAIRO_STATUS_SUCCESS
                                                      : CAIRO_STATUS_WRITE_ERROR;
}

// The picture is complete in memory before its first byte is appended, so a failed drawing sends
// nothing to the sink.
bool render_png(const cb_render_request* request) {
  const Handle handle(parse(request));
  if (handle.get() == nullptr) return false;
  const Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
                                                   static_cast<int>(request->pixels_wide),
                                                   static_cast<int>(request->pixels_high)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    request->fail(request->sink, "no room for the PNG: ",
                  cairo_status_to_string(cairo_surface_status(surface.get())));
    return false;
  }
  {
    const Context cr(surface.get());
    if (!render(request, handle.get(), cr.get(), static_cast<double>(request->pixels_wide),
                static_cast<double>(request->pixels_high)))
      return false;
  }
  const cairo_status_t status = cairo_surface_write_to_png_stream(
      surface.get(), append, const_cast<cb_render_request*>(request));
  if (status != CAIRO_STATUS_SUCCESS) {
    request->fail(request->sink, "the PNG could not be made: ", cairo_status_to_string(status));
    return false;
  }
  return true;
}

bool render_pdf(const cb_render_request* request) {
  const Handle handle(parse(request));
  if (handle.get() == nullptr) return false;
  // The PDF is streamed through append, so the sink may already hold bytes when a later step
  // fails.
  const Surface surface(cairo_pdf_surface_create_for_stream(
      append, const_cast<cb_render_request*>(request), request->width, request->height));
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, request->title);
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "cellbalance-plot");
  {
    const Context cr(surface.get());
    if (!render(request, handle.get(), cr.get(), request->width, request->height)) return false;
  }
  // Finishing writes what is left of the file, so the status has to be read after it to catch a
  // late write error. The context is already gone, because the block above ended.
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    request->fail(request->sink, "the PDF could not be made: ",
                  cairo_status_to_string(cairo_surface_status(surface.get())));
    return false;
  }
  return true;
}

constexpr cb_renderer kRenderer{render_png, render_pdf};

}  // namespace

// A caller built for another version would misread the request or the table, so it gets null
// instead.
extern "C" [[gnu::visibility("default")]] const cb_renderer* cellbalance_renderer(int version) {
  return version == cbplot::kRendererVersion ? &kRenderer : nullptr;
}
