#pragma once
// The figure renderer: librsvg onto a Cairo surface, in a plugin that the
// plot program loads only when a PNG or a PDF is asked for, so that those
// libraries and the forty under them are not loaded at every start. Its
// interface is plain C, so that no C++ object or exception crosses it.

#include <stddef.h>

extern "C" {

// Receives bytes of the file being made; false stops the rendering.
typedef bool (*cb_render_append)(void* sink, const unsigned char* data, size_t size);
// Receives why the rendering failed: `what` failed, because of `why`.
typedef void (*cb_render_fail)(void* sink, const char* what, const char* why);

struct cb_render_request {
  const char* svg;
  size_t svg_size;
  double width, height;           // points: the PDF's page
  long pixels_wide, pixels_high;  // the PNG's size
  const char* title;              // the PDF's title
  void* sink;
  cb_render_append append;
  cb_render_fail fail;
};

// Each returns true once the whole file went to `append`, else false after
// one call of `fail`.
struct cb_renderer {
  bool (*png)(const cb_render_request* request);
  bool (*pdf)(const cb_render_request* request);
};

// The plugin's one entry point: its functions, or null where it was built
// for another version of this interface.
typedef const cb_renderer* (*cb_renderer_entry)(int version);
}

namespace cbplot {

inline constexpr int kRendererVersion = 1;
inline constexpr const char* kRendererEntry = "cellbalance_renderer";

}  // namespace cbplot
