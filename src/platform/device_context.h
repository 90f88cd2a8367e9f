// A drawing surface where the system draws on a window's or a printer's device context:
// a 32-bit pixel buffer with the context's state (pen and brush colours, current position,
// clipping rectangle) saved and restored by level, lines and rectangles drawn with the pen
// and the brush, and pictures copied onto it, stretched or not, opaque, blended by their
// alpha or with one colour left out.
//
// Rectangles are left, top, right, bottom with right and bottom outside, as the system's
// rectangles are. Colours are 0x00RRGGBB.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::platform {

// Pixels in rows from the top, four bytes each: red, green, blue, alpha.
struct PixelBuffer {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
  // Whether the alpha bytes mean anything (a picture without them is opaque).
  bool has_alpha = false;

  PixelBuffer() = default;
  PixelBuffer(int32_t w, int32_t h, uint32_t color = 0xFFFFFF);
  uint32_t Color(int32_t x, int32_t y) const;
  uint8_t Alpha(int32_t x, int32_t y) const { return rgba[Offset(x, y) + 3]; }
  void SetColor(int32_t x, int32_t y, uint32_t color, uint8_t alpha = 255);
  size_t Offset(int32_t x, int32_t y) const { return (static_cast<size_t>(y) * width + x) * 4; }
};

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
};

// How a picture's pixels meet the surface.
enum class BlendMode {
  kCopy,       // every pixel replaces the surface's
  kAlpha,      // mixed by the picture's alpha
  kColorKey,   // pixels of the key colour are left out
};

class DeviceContext {
 public:
  DeviceContext(int32_t width, int32_t height, uint32_t background = 0xFFFFFF);

  const PixelBuffer& Pixels() const { return pixels_; }
  uint32_t Pixel(int32_t x, int32_t y) const { return pixels_.Color(x, y); }

  // Saves the state and answers its level (1 for the first); RestoreDC goes back to a
  // level (a negative one counts back from the last save) and answers whether it existed.
  int32_t SaveDC();
  bool RestoreDC(int32_t level);

  void SetPenColor(uint32_t color) { state_.pen = color; }
  uint32_t PenColor() const { return state_.pen; }
  void SetBrushColor(uint32_t color) { state_.brush = color; }
  uint32_t BrushColor() const { return state_.brush; }
  // Drawing is kept inside the rectangle (and the surface).
  void IntersectClipRect(const Rect& rect);
  Rect ClipRect() const { return state_.clip; }

  void MoveTo(int32_t x, int32_t y);
  // A line with the pen from the current position up to the point, the point left out;
  // the point becomes the current position.
  void LineTo(int32_t x, int32_t y);
  // Filled with the brush, outlined with the pen.
  void Rectangle(const Rect& rect);
  void FillRect(const Rect& rect, uint32_t color);

  // The part `from` of the picture into the rectangle `to`, stretched by nearest pixel.
  void StretchBlt(const Rect& to, const PixelBuffer& picture, const Rect& from,
                  BlendMode mode = BlendMode::kCopy, uint32_t key = 0);

 private:
  struct State {
    uint32_t pen = 0x000000;
    uint32_t brush = 0xFFFFFF;
    int32_t x = 0, y = 0;
    Rect clip;
  };
  void Plot(int32_t x, int32_t y, uint32_t color);

  PixelBuffer pixels_;
  State state_;
  std::vector<State> saved_;
};

}  // namespace qel::platform
