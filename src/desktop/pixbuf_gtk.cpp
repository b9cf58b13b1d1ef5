/*
 * Turns tightly packed 8-bit RGBA rows into a GdkPixbuf by way of a reference-counted GBytes copy.
 */
#include "desktop/pixbuf_gtk.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace pk::desktop {

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                            static_cast<int>(image.height), static_cast<int>(image.width * 4));
  // The pixbuf holds its own reference, so the copied pixels outlive this one.
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace pk::desktop
