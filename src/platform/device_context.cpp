/*
 * Draws in software on the PixelBuffer that a DeviceContext owns. Lines and outlines go through
 * Plot, which tests each point against the clip, while FillRect and StretchBlt cut their loops to
 * the clip first and then write directly. The clip starts as the whole surface and can only shrink
 * or return to a saved one, so a point inside it is inside the buffer; the buffer's own accessors
 * check no bounds. Pen, brush, position and clip form one state, which SaveDC and RestoreDC copy
 * to and from a stack.
 */
#include "platform/device_context.h"

#include <algorithm>
#include <cstdlib>

namespace qel::platform {

// Negative sizes become 0. The byte count uses the clamped members, which are declared, and so
// initialised, before rgba.
PixelBuffer::PixelBuffer(int32_t w, int32_t h, uint32_t color)
    : width(std::max(0, w)), height(std::max(0, h)), rgba(static_cast<size_t>(width) * height * 4) {
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) SetColor(x, y, color);
}

uint32_t PixelBuffer::Color(int32_t x, int32_t y) const {
  const size_t at = Offset(x, y);
  return static_cast<uint32_t>(rgba[at]) << 16 | static_cast<uint32_t>(rgba[at + 1]) << 8 | rgba[at + 2];
}

void PixelBuffer::SetColor(int32_t x, int32_t y, uint32_t color, uint8_t alpha) {
  const size_t at = Offset(x, y);
  rgba[at] = static_cast<uint8_t>(color >> 16);
  rgba[at + 1] = static_cast<uint8_t>(color >> 8);
  rgba[at + 2] = static_cast<uint8_t>(color);
  rgba[at + 3] = alpha;
}

DeviceContext::DeviceContext(int32_t width, int32_t height, uint32_t background)
    : pixels_(width, height, background) {
  state_.clip = {0, 0, pixels_.width, pixels_.height};
}

int32_t DeviceContext::SaveDC() {
  saved_.push_back(state_);
  return static_cast<int32_t>(saved_.size());
}

bool DeviceContext::RestoreDC(int32_t level) {
  // With three levels saved, -1 becomes 3 + 1 - 1 = 3, the last save, and -3 becomes 1.
  if (level < 0) level = static_cast<int32_t>(saved_.size()) + 1 + level;
  if (level <= 0 || level > static_cast<int32_t>(saved_.size())) return false;
  state_ = saved_[static_cast<size_t>(level - 1)];
  // The restored level is dropped along with those above it, so it can be restored only once.
  saved_.resize(static_cast<size_t>(level - 1));
  return true;
}

void DeviceContext::IntersectClipRect(const Rect& rect) {
  Rect& clip = state_.clip;
  clip = {std::max(clip.left, rect.left), std::max(clip.top, rect.top), std::min(clip.right, rect.right),
          std::min(clip.bottom, rect.bottom)};
  // An empty overlap becomes all zeros, which no later intersection can widen.
  if (clip.Empty()) clip = {};
}

void DeviceContext::Plot(int32_t x, int32_t y, uint32_t color) {
  const Rect& clip = state_.clip;
  if (x >= clip.left && x < clip.right && y >= clip.top && y < clip.bottom) pixels_.SetColor(x, y, color);
}

void DeviceContext::MoveTo(int32_t x, int32_t y) {
  state_.x = x;
  state_.y = y;
}

void DeviceContext::LineTo(int32_t x, int32_t y) {
  // Bresenham from the current position; the end point is not drawn.
  int32_t cx = state_.x, cy = state_.y;
  // dy is kept negative so that one error term weighs both axes. From (0,0) to (3,1): dx = 3, dy =
  // -1, error = 2, and the points drawn are (0,0), (1,0) and (2,1).
  const int32_t dx = std::abs(x - cx), dy = -std::abs(y - cy);
  const int32_t sx = cx < x ? 1 : -1, sy = cy < y ? 1 : -1;
  int32_t error = dx + dy;
  while (cx != x || cy != y) {
    Plot(cx, cy, state_.pen);
    // Both tests use the value from before either step, so x and y can move together.
    const int32_t twice = 2 * error;
    if (twice >= dy) {
      error += dy;
      cx += sx;
    }
    if (twice <= dx) {
      error += dx;
      cy += sy;
    }
  }
  MoveTo(x, y);
}

void DeviceContext::FillRect(const Rect& rect, uint32_t color) {
  const Rect& clip = state_.clip;
  for (int32_t y = std::max(rect.top, clip.top); y < std::min(rect.bottom, clip.bottom); ++y)
    for (int32_t x = std::max(rect.left, clip.left); x < std::min(rect.right, clip.right); ++x)
      pixels_.SetColor(x, y, color);
}

void DeviceContext::Rectangle(const Rect& rect) {
  if (rect.Empty()) return;
  FillRect(rect, state_.brush);
  // The right and bottom edges lie outside the rectangle, so the outline runs one pixel inside
  // them.
  const int32_t right = rect.right - 1, bottom = rect.bottom - 1;
  for (int32_t x = rect.left; x <= right; ++x) {
    Plot(x, rect.top, state_.pen);
    Plot(x, bottom, state_.pen);
  }
  for (int32_t y = rect.top; y <= bottom; ++y) {
    Plot(rect.left, y, state_.pen);
    Plot(right, y, state_.pen);
  }
}

void DeviceContext::StretchBlt(const Rect& to, const PixelBuffer& picture, const Rect& from, BlendMode mode,
                               uint32_t key) {
  if (to.Empty() || from.Empty()) return;
  const Rect& clip = state_.clip;
  const int32_t top = std::max(to.top, clip.top), bottom = std::min(to.bottom, clip.bottom);
  const int32_t left = std::max(to.left, clip.left), right = std::min(to.right, clip.right);
  for (int32_t y = top; y < bottom; ++y) {
    // Integer division picks the source row: stretching 2 rows to 4 reads rows 0, 0, 1, 1. The
    // product is taken in 64 bits because it can exceed 32.
    const int64_t sy = from.top + static_cast<int64_t>(y - to.top) * from.Height() / to.Height();
    if (sy < 0 || sy >= picture.height) continue;
    for (int32_t x = left; x < right; ++x) {
      const int64_t sx = from.left + static_cast<int64_t>(x - to.left) * from.Width() / to.Width();
      // Where the source part reaches beyond the picture, the surface keeps its pixels.
      if (sx < 0 || sx >= picture.width) continue;
      const auto px = static_cast<int32_t>(sx), py = static_cast<int32_t>(sy);
      const uint32_t color = picture.Color(px, py);
      if (mode == BlendMode::kColorKey && color == key) continue;
      if (mode != BlendMode::kAlpha || !picture.has_alpha) {
        pixels_.SetColor(x, y, color);
        continue;
      }
      const uint32_t alpha = picture.Alpha(px, py);
      const uint32_t under = pixels_.Color(x, y);
      uint32_t mixed = 0;
      for (int shift = 0; shift <= 16; shift += 8) {
        const uint32_t a = (color >> shift) & 0xFF, b = (under >> shift) & 0xFF;
        // The 127 rounds to nearest: 200 over 100 at alpha 128 gives (25600 + 12700 + 127) / 255 =
        // 150.
        mixed |= ((a * alpha + b * (255 - alpha) + 127) / 255) << shift;
      }
      pixels_.SetColor(x, y, mixed);
    }
  }
}

}  // namespace qel::platform
