// The default window icon: the application icon at 32 x 32 pixels, 4 bytes per
// pixel (red, green, blue, alpha), rows top to bottom. Constant; thread safe.
#pragma once

#include <cstdint>
#include <span>

namespace vesk::app::config {

inline constexpr int kIconSize = 32;

// 4,096 bytes.
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace vesk::app::config
