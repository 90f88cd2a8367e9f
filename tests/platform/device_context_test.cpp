// The drawing surface: lines and rectangles with the pen and the brush, clipping, the
// state saved and restored by level, and pictures copied, stretched, blended by alpha and
// with a key colour left out.
#include "platform/device_context.h"

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

// Colours are written 0xRRGGBB, and a new surface starts out white.
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kBlue = 0x0000FF;

TEST(DeviceContext, LinesLeaveOutTheirEndPointAndMoveThePosition) {
  DeviceContext dc(8, 8);
  dc.SetPenColor(kRed);
  dc.MoveTo(1, 1);
  // Each line stops one pixel short of its target and the next starts there. The first paints x 1
  // to 4, and the corner (5, 1) is filled by the second.
  dc.LineTo(5, 1);
  dc.LineTo(5, 5);
  dc.LineTo(1, 1);
  for (int32_t x = 1; x < 5; ++x) EXPECT_EQ(dc.Pixel(x, 1), kRed) << x;
  for (int32_t y = 1; y < 5; ++y) EXPECT_EQ(dc.Pixel(5, y), kRed) << y;
  for (int32_t i = 2; i < 5; ++i) EXPECT_EQ(dc.Pixel(i, i), kRed) << i;
  EXPECT_EQ(dc.Pixel(5, 6), kWhite);
  EXPECT_EQ(dc.Pixel(0, 1), kWhite);
}

TEST(DeviceContext, RectanglesAreFilledWithTheBrushAndOutlinedWithThePen) {
  DeviceContext dc(8, 8);
  dc.SetPenColor(kRed);
  dc.SetBrushColor(kBlue);
  // The edges are left, top, right, bottom, with the last two exclusive: the outline runs along x
  // 1 and 5 and along y 2 and 6.
  dc.Rectangle({1, 2, 6, 7});
  EXPECT_EQ(dc.Pixel(1, 2), kRed);
  EXPECT_EQ(dc.Pixel(5, 6), kRed);
  EXPECT_EQ(dc.Pixel(3, 4), kBlue);
  EXPECT_EQ(dc.Pixel(6, 4), kWhite) << "right and bottom lie outside";
  EXPECT_EQ(dc.Pixel(3, 7), kWhite);
  // Only x and y 0 to 1 fall on the surface, so the outline pixel at (2, 2) keeps the pen colour.
  dc.FillRect({-3, -3, 2, 2}, 0x00FF00);  // partly off the surface
  EXPECT_EQ(dc.Pixel(0, 0), 0x00FF00u);
  EXPECT_EQ(dc.Pixel(2, 2), kRed);
}

TEST(DeviceContext, ClippingAndStateComeBackWithTheirLevel) {
  DeviceContext dc(8, 8);
  dc.SetPenColor(kRed);
  const int32_t first = dc.SaveDC();
  EXPECT_EQ(first, 1);
  dc.IntersectClipRect({2, 2, 4, 4});
  dc.SetPenColor(kBlue);
  EXPECT_EQ(dc.SaveDC(), 2);
  // The fill asks for the whole surface, but the clip lets through only x and y 2 to 3.
  dc.FillRect({0, 0, 8, 8}, 0x123456);
  EXPECT_EQ(dc.Pixel(2, 2), 0x123456u);
  EXPECT_EQ(dc.Pixel(1, 1), kWhite);
  EXPECT_EQ(dc.Pixel(4, 4), kWhite);
  // Going back to level 1 also discards level 2, and restores the pen and the full clip together.
  EXPECT_TRUE(dc.RestoreDC(first));
  EXPECT_EQ(dc.PenColor(), kRed);
  EXPECT_EQ(dc.ClipRect().Width(), 8);
  EXPECT_FALSE(dc.RestoreDC(1)) << "both levels were taken back";
  dc.SaveDC();
  dc.SetBrushColor(kRed);
  // A negative level counts back from the latest save, so -1 undoes the most recent one.
  EXPECT_TRUE(dc.RestoreDC(-1));
  EXPECT_EQ(dc.BrushColor(), kWhite);
  dc.IntersectClipRect({5, 5, 2, 2});
  dc.FillRect({0, 0, 8, 8}, kBlue);
  EXPECT_EQ(dc.Pixel(6, 6), kWhite) << "an empty clip draws nothing";
}

PixelBuffer TwoByTwo() {
  PixelBuffer picture(2, 2, kRed);
  picture.SetColor(1, 0, kBlue);
  picture.SetColor(0, 1, 0x00FF00);
  // Alpha 128 makes this black pixel about half opaque.
  picture.SetColor(1, 1, 0x000000, 128);
  picture.has_alpha = true;
  return picture;
}

TEST(DeviceContext, PicturesAreStretchedBlendedOrKeyed) {
  const PixelBuffer picture = TwoByTwo();
  // Plain copy ignores alpha. Blending the black pixel over white leaves 255 * (255 - 128) / 255 =
  // 127, or 0x7F, in each channel. With red as key, the red pixel is skipped and the white surface
  // shows.
  const struct {
    const char* name;
    BlendMode mode;
    uint32_t key;
    uint32_t bottom_right;  // the pixel of the picture's half-transparent black
    uint32_t top_left;
  } cases[] = {
      {"copy", BlendMode::kCopy, 0, 0x000000, kRed},
      {"alpha", BlendMode::kAlpha, 0, 0x7F7F7F, kRed},
      {"key", BlendMode::kColorKey, kRed, 0x000000, kWhite},
  };
  for (const auto& c : cases) {
    DeviceContext dc(6, 6);
    // Doubling 2x2 to 4x4 turns each source pixel into a 2x2 block: the top left one covers (1, 1)
    // to (2, 2), the bottom right one (3, 3) to (4, 4).
    dc.StretchBlt({1, 1, 5, 5}, picture, {0, 0, 2, 2}, c.mode, c.key);
    EXPECT_EQ(dc.Pixel(1, 1), c.top_left) << c.name;
    EXPECT_EQ(dc.Pixel(2, 2), c.top_left) << c.name;
    EXPECT_EQ(dc.Pixel(4, 1), kBlue) << c.name;
    EXPECT_EQ(dc.Pixel(1, 4), 0x00FF00u) << c.name;
    EXPECT_EQ(dc.Pixel(4, 4), c.bottom_right) << c.name;
    EXPECT_EQ(dc.Pixel(5, 5), kWhite) << c.name;
    EXPECT_EQ(dc.Pixel(0, 0), kWhite) << c.name;
  }
}

}  // namespace
}  // namespace qel::platform
