// The default window icon, drawn here rather than kept as a binary file: a blue rounded
// square with a white "P" (a stem and a ring), edges smoothed over one pixel.
#include <algorithm>
#include <cmath>

#include "desktop/gen/asset_pack.hpp"

namespace pelko::assets::gen {

namespace {

// Signed distance to a rounded box centred on (cx, cy): negative inside.
double rounded_box(double x, double y, double cx, double cy, double half_w, double half_h,
                   double radius) {
  double qx = std::abs(x - cx) - half_w + radius;
  double qy = std::abs(y - cy) - half_h + radius;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

double coverage(double distance) { return std::clamp(0.5 - distance, 0.0, 1.0); }

}  // namespace

std::vector<unsigned char> draw_icon() {
  const int n = kIconSize;
  std::vector<unsigned char> rgba(static_cast<std::size_t>(n) * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double px = x + 0.5, py = y + 0.5;
      double tile = coverage(rounded_box(px, py, 256, 256, 240, 240, 104));
      double stem = rounded_box(px, py, 196, 246, 36, 160, 36);
      // The bowl: a ring cut at the stem's middle, so that only its right part shows.
      double ring = std::max(std::abs(std::hypot(px - 262, py - 196) - 74) - 36, 196 - px);
      double glyph = coverage(std::min(stem, ring));
      double t = py / n;  // top-to-bottom gradient
      double r = 47 + (30 - 47) * t, g = 111 + (79 - 111) * t, b = 237 + (184 - 237) * t;
      auto* p = &rgba[(static_cast<std::size_t>(y) * n + x) * 4];
      p[0] = static_cast<unsigned char>(std::lround(r + (255 - r) * glyph));
      p[1] = static_cast<unsigned char>(std::lround(g + (255 - g) * glyph));
      p[2] = static_cast<unsigned char>(std::lround(b + (255 - b) * glyph));
      p[3] = static_cast<unsigned char>(std::lround(255 * tile));
    }
  }
  return rgba;
}

}  // namespace pelko::assets::gen
