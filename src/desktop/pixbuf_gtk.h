// RGBA images as the toolkit's pixel buffers (window icons).
#pragma once

#include "core/image.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace pk::desktop {

// A new pixel buffer with a copy of the image's pixels; the caller unrefs it.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);

}  // namespace pk::desktop
