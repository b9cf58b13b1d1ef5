/*
 * Draws the tray's envelope from distance formulas and can put a white halo around a picture.
 * on_envelope decides whether a point lies on a line of the body or the flap, and tray_icon_image
 * counts such points in each pixel to get smooth edges. add_light_outline works on a finished RGBA
 * picture and changes it in place.
 */
#include "shell/tray_icon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace pk::shell {

namespace {

struct Point {
  double x, y;
};

// The envelope in pixel coordinates (x to the right, y downwards).
constexpr double kLeft = 3.0, kRight = 33.0, kTop = 9.0, kBottom = 29.0;
constexpr double kCorner = 3.0;        // radius of the body's corners
constexpr double kStroke = 2.6;        // width of every line
constexpr Point kFlapTip{18.0, 20.5};  // where the two flap lines meet
constexpr int kSamples = 4;            // per pixel and axis

// Signed distance from the outline of the rounded body (negative inside).
double rounded_box(Point p) {
  // The box is shrunk by the corner radius, and taking the radius off the distance at the end
  // swells it back with round corners. At the centre (18, 19), qx is -12 and qy is -7, giving -7 -
  // 3 = -10, the distance to the top edge.
  const double cx = (kLeft + kRight) / 2, cy = (kTop + kBottom) / 2;
  const double hx = (kRight - kLeft) / 2 - kCorner, hy = (kBottom - kTop) / 2 - kCorner;
  const double qx = std::abs(p.x - cx) - hx, qy = std::abs(p.y - cy) - hy;
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - kCorner;
}

double segment(Point p, Point a, Point b) {
  const double vx = b.x - a.x, vy = b.y - a.y;
  // Clamping t keeps the nearest point between a and b, which gives the line round ends. The
  // points must differ, or the division is by zero.
  const double t = std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * vx), p.y - (a.y + t * vy));
}

bool on_envelope(Point p) {
  const double half = kStroke / 2;
  if (std::abs(rounded_box(p)) <= half) return true;
  // The flap starts a little inside the top corners so it joins the body's line smoothly.
  const Point left{kLeft + kCorner * 0.6, kTop + kCorner * 0.6};
  const Point right{kRight - kCorner * 0.6, kTop + kCorner * 0.6};
  return segment(p, left, kFlapTip) <= half || segment(p, right, kFlapTip) <= half;
}

}  // namespace

RgbaImage tray_icon_image() {
  RgbaImage image;
  image.width = kTrayIconSize;
  image.height = kTrayIconSize;
  // Colour bytes stay 0 throughout, so the drawing is black and its shape lives in alpha alone.
  image.pixels.assign(std::size_t{kTrayIconSize} * kTrayIconSize * 4, 0);
  for (std::uint32_t row = 0; row < kTrayIconSize; ++row) {
    for (std::uint32_t col = 0; col < kTrayIconSize; ++col) {
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
          covered += on_envelope({col + (sx + 0.5) / kSamples, row + (sy + 0.5) / kSamples}) ? 1 : 0;
      // Adding half the sample count rounds to nearest: 8 of 16 points give (2040 + 8) / 16 = 128,
      // and all 16 give 255.
      const int alpha = (covered * 255 + kSamples * kSamples / 2) / (kSamples * kSamples);
      image.pixels[(std::size_t{row} * kTrayIconSize + col) * 4 + 3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return image;
}

void add_light_outline(RgbaImage& image) {
  const std::int64_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || image.pixels.size() != static_cast<std::size_t>(w * h * 4)) return;
  // Neighbours are read from this copy; reading the changed picture would let the halo spread on
  // from pixel to pixel.
  const std::vector<std::uint8_t> source = image.pixels;
  const auto alpha_at = [&](std::int64_t col, std::int64_t row) -> int {
    if (col < 0 || row < 0 || col >= w || row >= h) return 0;
    return source[static_cast<std::size_t>((row * w + col) * 4 + 3)];
  };
  for (std::int64_t row = 0; row < h; ++row) {
    for (std::int64_t col = 0; col < w; ++col) {
      int halo = 0;
      for (std::int64_t dy = -2; dy <= 2; ++dy) {
        for (std::int64_t dx = -2; dx <= 2; ++dx) {
          const std::int64_t d2 = dx * dx + dy * dy;
          if (d2 > 5) continue;  // the corners of the 5 × 5 square are too far
          const int a = alpha_at(col + dx, row + dy);
          // Pixels up to one step away, diagonals included, count in full, and those two steps
          // away count half. A clear pixel two columns from an opaque one gets 255 / 2 = 127.
          halo = std::max(halo, d2 <= 2 ? a : a / 2);
        }
      }
      std::uint8_t* px = &image.pixels[static_cast<std::size_t>((row * w + col) * 4)];
      const double own = px[3] / 255.0, under = halo / 255.0;
      // The picture is laid over a white layer of the halo's strength, so opaque pixels keep their
      // colour. Where both are clear, out is 0 and the pixel is skipped before the division.
      const double out = own + under * (1 - own);
      if (out <= 0) continue;
      for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(std::lround((px[c] * own + 255.0 * under * (1 - own)) / out));
      px[3] = static_cast<std::uint8_t>(std::lround(out * 255));
    }
  }
}

}  // namespace pk::shell
