#include "config/window_icon.h"

#include <array>

namespace vesk::app::config {
namespace {

using Pixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

constexpr int square(int v) { return v * v; }

// Distance test of pixel centre (x, y) to the segment a-b, in quarter pixels
// to stay in integers.
constexpr bool near_segment(int x, int y, int ax, int ay, int bx, int by, int width) {
  const int px = 4 * x + 2, py = 4 * y + 2;
  const int qax = 4 * ax, qay = 4 * ay, qbx = 4 * bx, qby = 4 * by;
  const int dx = qbx - qax, dy = qby - qay;
  const int len2 = dx * dx + dy * dy;
  int t_num = (px - qax) * dx + (py - qay) * dy;
  if (t_num < 0) t_num = 0;
  if (t_num > len2) t_num = len2;
  // Closest point scaled by len2.
  const long cx = static_cast<long>(qax) * len2 + static_cast<long>(t_num) * dx;
  const long cy = static_cast<long>(qay) * len2 + static_cast<long>(t_num) * dy;
  const long ex = static_cast<long>(px) * len2 - cx, ey = static_cast<long>(py) * len2 - cy;
  const long limit = static_cast<long>(2 * width) * len2;
  return ex * ex + ey * ey <= limit * limit;
}

// A rounded square in the accent blue holding a white check mark.
constexpr Pixels draw_icon() {
  Pixels p{};
  constexpr int kRadius = 7;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const int cx = x < kRadius ? kRadius : (x > kIconSize - 1 - kRadius ? kIconSize - 1 - kRadius : x);
      const int cy = y < kRadius ? kRadius : (y > kIconSize - 1 - kRadius ? kIconSize - 1 - kRadius : y);
      const bool inside = square(x - cx) + square(y - cy) <= square(kRadius);
      std::uint8_t* px = &p[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      if (!inside) continue;
      const bool check = near_segment(x, y, 8, 16, 13, 22, 2) || near_segment(x, y, 13, 22, 24, 9, 2);
      px[0] = check ? 0xff : 0x2a;
      px[1] = check ? 0xff : 0x5f;
      px[2] = check ? 0xff : 0xd0;
      px[3] = 0xff;
    }
  }
  return p;
}

constexpr Pixels kIcon = draw_icon();

}  // namespace

std::span<const std::uint8_t> window_icon_rgba() { return kIcon; }

}  // namespace vesk::app::config
