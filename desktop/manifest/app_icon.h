// The program's 32 x 32 icon as raw RGBA pixels (rows from the top,
// non-premultiplied alpha): the default window icon and the tray image.
#pragma once

#include <cstdint>
#include <span>

namespace brolt::manifest {

inline constexpr int kIconSize = 32;
std::span<const uint8_t> app_icon_rgba();  // 4096 bytes

}  // namespace brolt::manifest
