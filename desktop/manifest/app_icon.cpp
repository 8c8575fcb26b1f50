/*
 * Computes the icon pixel by pixel from distances to the centre, then hands out a view of that one
 * image.
 */
#include "desktop/manifest/app_icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace brolt::manifest {

namespace {

// A violet disc (#7C3AED) with a white signal arc, drawn once with soft edges.
std::array<uint8_t, kIconSize * kIconSize * 4> draw() {
  std::array<uint8_t, kIconSize * kIconSize * 4> px{};
  const double c = (kIconSize - 1) / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double dx = x - c, dy = y - c, d = std::sqrt(dx * dx + dy * dy);
      // The centre is at 15.5, so alpha is full up to a distance of 14.5 and zero from 15.5 on.
      const double disc = std::clamp(15.5 - d, 0.0, 1.0);
      // Rows grow downwards, so dy is negated to make positive angles point up; the arc then spans
      // the upper half.
      const double angle = std::atan2(-dy, dx);
      const bool in_arc_angle = angle > 0.35 && angle < 2.8;
      const double arc = in_arc_angle ? std::clamp(1.6 - std::abs(d - 9.0), 0.0, 1.0) : 0.0;
      const double dot = std::clamp(3.2 - std::sqrt(dx * dx + (dy - 4) * (dy - 4)), 0.0, 1.0);
      const double white = std::max(arc, dot);
      uint8_t* p = &px[(y * kIconSize + x) * 4];
      p[0] = static_cast<uint8_t>(std::lround(124 + (255 - 124) * white));
      p[1] = static_cast<uint8_t>(std::lround(58 + (255 - 58) * white));
      p[2] = static_cast<uint8_t>(std::lround(237 + (255 - 237) * white));
      p[3] = static_cast<uint8_t>(std::lround(255 * disc));
    }
  }
  return px;
}

}  // namespace

// The static array is drawn once and lives until program exit, so the span stays valid.
std::span<const uint8_t> app_icon_rgba() {
  static const auto pixels = draw();
  return pixels;
}

}  // namespace brolt::manifest
