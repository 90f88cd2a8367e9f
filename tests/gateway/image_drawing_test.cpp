// Pictures of the image manager beyond their bytes: saved as GIF and as a metafile and read
// back by the picture decoder, drawn on a device context (placed, stretched, fitted, in
// part, transparent), and copied to and taken from the clipboard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "foundation/ansi.h"
#include "gateway/image_container.h"
#include "gateway/image_manager.h"
#include "gateway/picture_formats.h"
#include "gateway/png_fixture.h"
#include "platform/clipboard.h"
#include "platform/device_context.h"

namespace qel {
namespace {

using platform::DeviceContext;
using platform::PixelBuffer;

// Colours are 0xRRGGBB. White is also what a new device context shows where nothing was drawn, so
// the drawing tests use it to mean untouched.
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kBlue = 0x0000FF;
constexpr uint32_t kGreen = 0x00FF00;

// 6 x 4: the left half red, the right half blue, the bottom-left pixel green.
PixelBuffer Halves(bool alpha = false) {
  PixelBuffer pixels(6, 4, kRed);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 3; x < 6; ++x) pixels.SetColor(x, y, kBlue);
  pixels.SetColor(0, 3, kGreen);
  // The alpha variant differs in one pixel: the top right becomes black at alpha 128, about half
  // covering.
  if (alpha) {
    pixels.has_alpha = true;
    pixels.SetColor(5, 0, 0x000000, 128);
  }
  return pixels;
}

// 64 x 64 of 4096 colours.
PixelBuffer Gradient() {
  // Red follows x and green follows y, each in steps of 4 up to 252, so no two pixels share a
  // colour. That is far more than the 256 entries of a GIF colour table.
  PixelBuffer pixels(64, 64);
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x)
      pixels.SetColor(x, y, static_cast<uint32_t>(x * 4) << 16 | static_cast<uint32_t>(y * 4) << 8 | 0x80);
  return pixels;
}

// ASSERT stops at the first difference, so a wrong picture gives one message and not one for each
// pixel. It leaves only this helper; the calling test goes on.
void ExpectSameColors(const PixelBuffer& got, const PixelBuffer& want, const char* what) {
  ASSERT_EQ(got.width, want.width) << what;
  ASSERT_EQ(got.height, want.height) << what;
  for (int32_t y = 0; y < want.height; ++y)
    for (int32_t x = 0; x < want.width; ++x) ASSERT_EQ(got.Color(x, y), want.Color(x, y)) << what << " " << x << "," << y;
}

// The manager is gone when this returns, so the picture must live without it. A failed load is
// reported here and returns null, which callers have to assert before use.
std::shared_ptr<TImage> Picture(const std::string& bytes) {
  TZizorIdeager manager;
  std::shared_ptr<TImage> image = manager.LoadFromStream(bytes);
  EXPECT_TRUE(image) << manager.GetLastError();
  return image;
}

TEST(ImageFormats, GifAndMetafileReadBackAsThePicture) {
  const auto image = Picture(testing::MakePng(Halves()));
  ASSERT_TRUE(image);
  // The second argument picks the saved form; in these tests 1 is a bitmap, 2 a GIF, 3 a JPEG and
  // 4 a metafile. Four colours fit a GIF table, so the pixels must match exactly.
  const std::string gif = image->SaveToStream(false, 2, false);
  EXPECT_EQ(DetectPictureClass(gif), "TGifImage");
  ExpectSameColors(DecodePicturePixels(gif), Halves(), "gif of four colours");

  const std::string metafile = image->SaveToStream(false, 4, false);
  EXPECT_EQ(DetectPictureClass(metafile), "TMetafile");
  uint16_t checksum = 0;
  for (size_t at = 0; at < 20; at += 2)
    checksum ^= static_cast<uint16_t>(static_cast<unsigned char>(metafile[at]) | static_cast<unsigned char>(metafile[at + 1]) << 8);
  // The placeable header is 22 bytes long, and its last word, at 20, is the exclusive or of the
  // ten words before it.
  EXPECT_EQ(checksum, static_cast<uint16_t>(static_cast<unsigned char>(metafile[20]) | static_cast<unsigned char>(metafile[21]) << 8));
  // The standard header starts at 22 and holds the file size in words at its offset 6, hence byte
  // 28. Its top byte is not read, which is enough for a file this small.
  const uint32_t words = static_cast<unsigned char>(metafile[28]) | static_cast<unsigned char>(metafile[29]) << 8 |
                         static_cast<unsigned char>(metafile[30]) << 16;
  EXPECT_EQ(words * 2 + 22, metafile.size()) << "the header counts every word after the placeable header";
  ExpectSameColors(DecodePicturePixels(metafile), Halves(), "metafile");

  // A metafile is a picture of its own: its size, its bitmap, a JPEG of it.
  const auto drawn = Picture(metafile);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->ClassName(), "TMetafile");
  EXPECT_EQ(drawn->GetWidth(), 6);
  EXPECT_EQ(drawn->GetHeight(), 4);
  // Saving a picture in the form it already has returns its own bytes, with no new encoding; the
  // GIF below does the same.
  EXPECT_EQ(drawn->SaveToStream(false, 4, false), metafile);
  ExpectSameColors(DecodePicturePixels(drawn->SaveToStream(false, 1, false)), Halves(), "bitmap of the metafile");

  // A GIF goes to a JPEG through its pixels.
  const auto from_gif = Picture(gif);
  ASSERT_TRUE(from_gif);
  EXPECT_EQ(from_gif->SaveToStream(false, 2, false), gif);
  const std::string jpeg = from_gif->SaveToStream(false, 3, false);
  EXPECT_EQ(DetectPictureClass(jpeg), "TJPEGImage");
  // JPEG loses detail, so only the size is compared and not the colours.
  const PixelBuffer decoded = DecodePicturePixels(jpeg);
  EXPECT_EQ(decoded.width, 6);
  EXPECT_EQ(decoded.height, 4);
}

TEST(ImageFormats, AGifOfManyColoursStaysCloseToThePicture) {
  const PixelBuffer picture = Gradient();
  const PixelBuffer decoded = DecodePicturePixels(EncodeGif(picture));
  ASSERT_EQ(decoded.width, 64);
  ASSERT_EQ(decoded.height, 64);
  int64_t difference = 0;
  int32_t largest = 0;
  for (size_t i = 0; i < picture.rgba.size(); ++i) {
    // Every fourth byte is alpha and takes no part in the colour error.
    if (i % 4 == 3) continue;
    const int32_t d = std::abs(static_cast<int32_t>(picture.rgba[i]) - decoded.rgba[i]);
    difference += d;
    largest = std::max(largest, d);
  }
  // The mean runs over 64 * 64 * 3 = 12288 samples; with integer division the sum must stay below
  // 147456. The second check bounds the worst single sample, which a good mean could hide.
  EXPECT_LT(difference / (64 * 64 * 3), 12);
  EXPECT_LT(largest, 64);
}

TEST(ImageFormats, MetafilesThatAreNoBitmapAreRefused) {
  // The smallest header of an enhanced metafile: record type 1, then the bounds at 8 to 23 as
  // left, top, right and bottom. The bounds include their last pixel, so 9 and 4 mean 10 x 5.
  std::string emf(88, '\0');
  emf[0] = 1;
  emf[16] = 9;  // bounds 0,0 to 9,4
  emf[20] = 4;
  int32_t width = 0, height = 0;
  ASSERT_TRUE(MetafileDimensions(emf, width, height));
  EXPECT_EQ(width, 10);
  EXPECT_EQ(height, 5);
  // A placeable metafile that draws a line after its bitmap.
  std::string lines = EncodeBitmapMetafile(Halves());
  // The last 6 bytes are the end record, so the new one goes before them. It is five words long:
  // its size as a 32-bit count, the LineTo function 0x0213, then y and x.
  lines.insert(lines.size() - 6, std::string("\x05\0\0\0\x13\x02\x02\0\x02\0", 10));
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"enhanced", emf, "Enhanced metafiles are not drawn here"},
      {"line", lines, "Metafiles are drawn only when they hold one bitmap"},
      {"cut", EncodeBitmapMetafile(Halves()).substr(0, 80), "Damaged metafile"},
  };
  for (const auto& c : cases) {
    try {
      DecodePicturePixels(c.bytes);
      ADD_FAILURE() << c.name;
    } catch (const EImageError& e) {
      EXPECT_EQ(e.Message(), c.error) << c.name;
    }
    // Loading accepts what decoding refuses, because a picture is made without its pixels. The
    // error comes only when a JPEG has to be drawn from them.
    const auto image = Picture(c.bytes);
    ASSERT_TRUE(image) << c.name;
    EXPECT_THROW(image->SaveToStream(false, 3, false), EImageError) << c.name;
  }
  // Metafile coordinates are signed 16-bit numbers, so a width of 40000 is past the 32767 they can
  // hold.
  EXPECT_THROW(EncodeBitmapMetafile(PixelBuffer(40000, 1)), EImageError);
}

// One way of drawing and the pixels that prove it: some inside the drawn area and some just
// outside it, which must stay white.
struct DrawCase {
  const char* name;
  std::function<void(const TImage&, DeviceContext&)> draw;
  std::vector<std::pair<std::pair<int32_t, int32_t>, uint32_t>> pixels;  // (x, y) and its colour
};

TEST(ImageDrawing, PicturesDrawWhereAndHowTheyAreAsked) {
  const auto image = Picture(testing::MakePng(Halves()));
  ASSERT_TRUE(image);
  // Stretching to 12 x 8 doubles each pixel, so the green one covers (0, 6) to (1, 7). Fitting
  // keeps the proportions and centres: in 12 x 12 the picture becomes 12 x 8 with two empty rows
  // above and below; in 12 x 2 it becomes 3 x 2 starting at column (12 - 3) / 2 = 4. The part
  // asked for at (4, 2) has only 2 x 2 pixels left before the edge.
  const DrawCase cases[] = {
      {"at a point", [](const TImage& i, DeviceContext& dc) { i.Draw(dc, 2, 1); },
       {{{2, 1}, kRed}, {{1, 1}, kWhite}, {{7, 1}, kBlue}, {{2, 4}, kGreen}, {{8, 1}, kWhite}, {{2, 5}, kWhite}}},
      {"stretched", [](const TImage& i, DeviceContext& dc) { i.StretchDraw(dc, 0, 0, 12, 8); },
       {{{0, 0}, kRed}, {{5, 5}, kRed}, {{6, 0}, kBlue}, {{11, 7}, kBlue}, {{1, 7}, kGreen}, {{2, 7}, kRed}, {{12, 0}, kWhite}}},
      {"fitted into a tall box", [](const TImage& i, DeviceContext& dc) { i.DrawFitted(dc, 0, 0, 12, 12); },
       {{{0, 1}, kWhite}, {{0, 2}, kRed}, {{11, 2}, kBlue}, {{0, 9}, kGreen}, {{0, 10}, kWhite}}},
      {"fitted into a wide box", [](const TImage& i, DeviceContext& dc) { i.DrawFitted(dc, 0, 0, 12, 2); },
       {{{4, 0}, kRed}, {{5, 1}, kRed}, {{3, 0}, kWhite}, {{6, 1}, kBlue}, {{7, 0}, kWhite}}},
      {"a part cut at the picture's edge", [](const TImage& i, DeviceContext& dc) { i.DrawPart(dc, 4, 2, 10, 10, 1, 1); },
       {{{1, 1}, kBlue}, {{2, 2}, kBlue}, {{3, 1}, kWhite}, {{1, 3}, kWhite}, {{0, 0}, kWhite}}},
      {"a part outside the picture", [](const TImage& i, DeviceContext& dc) { i.DrawPart(dc, 6, 0, 3, 3, 0, 0); },
       {{{0, 0}, kWhite}}},
  };
  for (const DrawCase& c : cases) {
    DeviceContext dc(14, 12);
    // An unusual pen colour shows whether drawing changes the caller's settings.
    dc.SetPenColor(0x123456);
    c.draw(*image, dc);
    for (const auto& [point, color] : c.pixels)
      EXPECT_EQ(dc.Pixel(point.first, point.second), color) << c.name << " at " << point.first << "," << point.second;
    EXPECT_EQ(dc.PenColor(), 0x123456u) << c.name;
    // SaveDC returns the depth of the saved states, so 1 means that none was left on the stack by
    // the drawing.
    EXPECT_EQ(dc.SaveDC(), 1) << c.name << ": no saved state is left behind";
  }
}

TEST(ImageDrawing, TransparencyBlendsAlphaOrLeavesOutTheBottomLeftColour) {
  const auto keyed = Picture(testing::MakePng(Halves()));
  const auto blended = Picture(testing::MakePng(Halves(true)));
  ASSERT_TRUE(keyed && blended);
  DeviceContext opaque(6, 4, 0x000000);
  keyed->Draw(opaque, 0, 0);
  EXPECT_EQ(opaque.Pixel(0, 3), kGreen);
  // From here the colour of the bottom-left pixel counts as see-through. In this picture only that
  // pixel is green, so its red neighbour must still be drawn.
  keyed->SetTransparent(true);
  DeviceContext dc(6, 4, 0x000000);
  keyed->Draw(dc, 0, 0);
  EXPECT_EQ(dc.Pixel(0, 3), 0x000000u) << "the key colour is left out";
  EXPECT_EQ(dc.Pixel(1, 3), kRed);

  blended->SetTransparent(true);
  DeviceContext white(6, 4);
  blended->Draw(white, 0, 0);
  // Black at alpha 128 over white leaves 255 * (255 - 128) / 255 = 127, which is 0x7F in each
  // channel.
  EXPECT_EQ(white.Pixel(5, 0), 0x7F7F7Fu);
  EXPECT_EQ(white.Pixel(0, 3), kGreen) << "a picture with alpha keeps every colour";
  blended->SetTransparent(false);
  blended->Draw(white, 0, 0);
  // With transparency off the alpha is ignored, and the pixel's plain black replaces the grey from
  // the draw before.
  EXPECT_EQ(white.Pixel(5, 0), 0x000000u);
}

TEST(ImageDrawing, APictureThatCannotBeDecodedIsRefused) {
  // Only the 8-byte TIFF header, whose first directory would start at 8, just past the end. The
  // signature is enough to load it, but drawing has to throw and leave the context white.
  const auto tiff = Picture(std::string("II*\0\x08\0\0\0", 8));
  ASSERT_TRUE(tiff);
  DeviceContext dc(4, 4);
  try {
    tiff->Draw(dc, 0, 0);
    ADD_FAILURE();
  } catch (const EImageError& e) {
    EXPECT_EQ(e.Message(), Ansi("Tipo de imagem não suportada"));
  }
  EXPECT_EQ(dc.Pixel(0, 0), kWhite);
}

// The clipboard object closes the clipboard when it goes out of scope. It must be closed before a
// picture is copied, as an open one makes the copy fail.
void EmptyClipboard() {
  std::optional<platform::Clipboard> clipboard = platform::Clipboard::Open();
  ASSERT_TRUE(clipboard);
  clipboard->Empty();
}

TEST(ImageClipboard, PicturesGoAsBitmapsOrMetafilesAndComeBack) {
  const std::string png = testing::MakePng(Halves());
  const std::string bitmap = ConvertPicture(png, "TBitmap");
  const std::string metafile = ConvertPicture(png, "TMetafile");
  const struct {
    const char* name;
    std::string bytes;
    const char* class_name;
    bool same_bytes;
  } cases[] = {
      {"png", png, "TBitmap", false},
      {"jpeg", ConvertPicture(png, "TJPEGImage"), "TBitmap", false},
      {"gif", ConvertPicture(png, "TGifImage"), "TBitmap", false},
      {"bitmap", bitmap, "TBitmap", true},
      {"metafile", metafile, "TMetafile", true},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that a copy that did nothing can't pass with the picture of the
    // case before.
    EmptyClipboard();
    const auto image = Picture(c.bytes);
    ASSERT_TRUE(image) << c.name;
    image->CopyToClipboard();
    TZizorIdeager manager;
    const auto pasted = manager.FromClipboard();
    ASSERT_TRUE(pasted) << c.name << ": " << manager.GetLastError();
    EXPECT_EQ(manager.GetLastError(), "") << c.name;
    EXPECT_EQ(pasted->ClassName(), c.class_name) << c.name;
    EXPECT_EQ(pasted->GetWidth(), 6) << c.name;
    EXPECT_EQ(pasted->GetHeight(), 4) << c.name;
    if (c.same_bytes) {
      // Asking for the picture's own form, 1 for a bitmap or 4 for a metafile, gives the bytes as
      // they were pasted. The conversion to std::string makes this compare text and not pointers.
      EXPECT_EQ(pasted->SaveToStream(false, c.class_name == std::string("TBitmap") ? 1 : 4, false), c.bytes) << c.name;
    }
    // The JPEG had already lost exact colours before it was copied, so only its class and size are
    // checked.
    if (std::string(c.name) != "jpeg") {
      ExpectSameColors(DecodePicturePixels(pasted->SaveToStream(false, 1, false)), Halves(), c.name);
    }
  }
}

TEST(ImageClipboard, NothingComesFromAnEmptyHeldOrOversizedClipboard) {
  EmptyClipboard();
  TZizorIdeager manager;
  // An empty clipboard is no error: the result is null and the message stays empty.
  EXPECT_EQ(manager.FromClipboard(), nullptr);
  EXPECT_EQ(manager.GetLastError(), "");

  const auto image = Picture(testing::MakePng(Halves()));
  ASSERT_TRUE(image);
  image->CopyToClipboard();
  manager.SetMaxSize(20);
  EXPECT_EQ(manager.FromClipboard(), nullptr);
  EXPECT_EQ(manager.GetLastError(), ImageTooLargeMessage(20));
  // A maximum of 0 means no limit, so the last paste in this test can succeed.
  manager.SetMaxSize(0);
  {
    // While this block holds the clipboard, both directions fail, each in its own way: pasting
    // returns null and sets the last error, copying throws. It must be let go before the paste
    // below, which also clears the error.
    std::optional<platform::Clipboard> held = platform::Clipboard::Open();
    ASSERT_TRUE(held);
    EXPECT_EQ(manager.FromClipboard(), nullptr);
    EXPECT_EQ(manager.GetLastError(), "Could not open clipboard");
    try {
      image->CopyToClipboard();
      ADD_FAILURE();
    } catch (const EImageError& e) {
      EXPECT_EQ(e.Message(), "Could not open clipboard");
    }
  }
  EXPECT_NE(manager.FromClipboard(), nullptr) << "the picture stayed on the clipboard";
  EXPECT_EQ(manager.GetLastError(), "");
}

}  // namespace
}  // namespace qel
