#include "gateway/picture_formats.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "foundation/little_endian.h"
#include "gateway/image_container.h"

namespace qel {
namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr size_t kPlaceableSize = 22;
constexpr size_t kMetaHeaderSize = 18;
constexpr uint16_t kSetWindowOrg = 0x020B;
constexpr uint16_t kSetWindowExt = 0x020C;
constexpr uint16_t kSetMapMode = 0x0103;
constexpr uint16_t kSetStretchBltMode = 0x0107;
constexpr uint16_t kStretchDib = 0x0F43;
constexpr uint16_t kDibStretchBlt = 0x0B41;
constexpr uint32_t kSourceCopy = 0x00CC0020;
constexpr int32_t kUnitsPerInch = 96;

void Put16(std::string& out, uint32_t value) { AppendUInt16(out, static_cast<uint16_t>(value)); }
void Put32(std::string& out, uint32_t value) { AppendInt32(out, static_cast<int32_t>(value)); }
uint32_t Get16(std::string_view bytes, size_t at) { return LoadUInt16(bytes.data() + at); }
uint32_t Get32(std::string_view bytes, size_t at) { return static_cast<uint32_t>(LoadInt32(bytes.data() + at)); }
int32_t GetS16(std::string_view bytes, size_t at) { return static_cast<int16_t>(Get16(bytes, at)); }

int WriteGifBytes(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  return length;
}

struct TMapFree {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using TColorMap = std::unique_ptr<ColorMapObject, TMapFree>;

// A palette of the picture's own colours when it has 256 or fewer, else a reduced one;
// fills the index of every pixel.
TColorMap GifPalette(const platform::PixelBuffer& pixels, std::vector<GifByteType>& indexes) {
  const size_t count = static_cast<size_t>(pixels.width) * pixels.height;
  indexes.assign(count, 0);
  std::map<uint32_t, GifByteType> colors;
  for (size_t i = 0; i < count && colors.size() <= 256; ++i) {
    const uint32_t color = pixels.Color(static_cast<int32_t>(i % pixels.width), static_cast<int32_t>(i / pixels.width));
    const auto found = colors.emplace(color, static_cast<GifByteType>(colors.size())).first;
    if (colors.size() <= 256) indexes[i] = found->second;
  }
  if (colors.size() <= 256) {
    int size = 2;
    while (size < static_cast<int>(colors.size())) size *= 2;
    std::vector<GifColorType> palette(static_cast<size_t>(size), GifColorType{0, 0, 0});
    for (const auto& [color, index] : colors)
      palette[index] = {static_cast<GifByteType>(color >> 16), static_cast<GifByteType>(color >> 8),
                        static_cast<GifByteType>(color)};
    return TColorMap(GifMakeMapObject(size, palette.data()));
  }
  std::vector<GifByteType> red(count), green(count), blue(count);
  for (size_t i = 0; i < count; ++i) {
    red[i] = pixels.rgba[i * 4];
    green[i] = pixels.rgba[i * 4 + 1];
    blue[i] = pixels.rgba[i * 4 + 2];
  }
  int size = 256;
  std::vector<GifColorType> palette(256);
  if (GifQuantizeBuffer(static_cast<unsigned>(pixels.width), static_cast<unsigned>(pixels.height), &size, red.data(),
                        green.data(), blue.data(), indexes.data(), palette.data()) != GIF_OK)
    throw EImageError("Picture could not be written as TGifImage");
  return TColorMap(GifMakeMapObject(256, palette.data()));
}

std::string DeviceIndependentBitmap(const platform::PixelBuffer& pixels) {
  const uint32_t row = (static_cast<uint32_t>(pixels.width) * 3 + 3) & ~3u;
  std::string dib;
  Put32(dib, 40);
  Put32(dib, static_cast<uint32_t>(pixels.width));
  Put32(dib, static_cast<uint32_t>(pixels.height));  // positive: rows from the bottom
  Put16(dib, 1);
  Put16(dib, 24);
  Put32(dib, 0);
  Put32(dib, row * static_cast<uint32_t>(pixels.height));
  Put32(dib, 3780);  // 96 dots an inch
  Put32(dib, 3780);
  Put32(dib, 0);
  Put32(dib, 0);
  for (int32_t y = pixels.height - 1; y >= 0; --y) {
    const size_t start = dib.size();
    for (int32_t x = 0; x < pixels.width; ++x) {
      const size_t at = pixels.Offset(x, y);
      dib += static_cast<char>(pixels.rgba[at + 2]);
      dib += static_cast<char>(pixels.rgba[at + 1]);
      dib += static_cast<char>(pixels.rgba[at]);
    }
    dib.append(row - (dib.size() - start), '\0');
  }
  return dib;
}

std::string Record(uint16_t function, const std::string& parameters) {
  std::string record;
  Put32(record, static_cast<uint32_t>((6 + parameters.size()) / 2));
  Put16(record, function);
  return record + parameters;
}

// The DIB of a bitmap record as a bitmap file, decoded by the picture reader.
platform::PixelBuffer DecodeDib(std::string_view dib) {
  if (dib.size() < 40) throw EImageError("Damaged metafile");
  const uint32_t header = Get32(dib, 0);
  const uint32_t bits = Get16(dib, 14);
  uint32_t colors = Get32(dib, 32);
  if (colors == 0 && bits <= 8) colors = 1u << bits;
  if (header < 40 || header > dib.size()) throw EImageError("Damaged metafile");
  std::string file = "BM";
  Put32(file, static_cast<uint32_t>(14 + dib.size()));
  Put32(file, 0);
  Put32(file, 14 + header + colors * 4);
  file.append(dib);
  return DecodePicturePixels(file);
}

}  // namespace

std::string EncodeGif(const platform::PixelBuffer& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0 || pixels.width > 65535 || pixels.height > 65535)
    throw EImageError("Picture could not be written as TGifImage");
  std::vector<GifByteType> indexes;
  TColorMap map = GifPalette(pixels, indexes);
  if (!map) throw EImageError("Picture could not be written as TGifImage");
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, WriteGifBytes, &error);
  if (gif == nullptr) throw EImageError("Picture could not be written as TGifImage");
  bool written = EGifPutScreenDesc(gif, pixels.width, pixels.height, map->BitsPerPixel, 0, map.get()) == GIF_OK &&
                 EGifPutImageDesc(gif, 0, 0, pixels.width, pixels.height, false, nullptr) == GIF_OK;
  for (int32_t y = 0; written && y < pixels.height; ++y)
    written = EGifPutLine(gif, indexes.data() + static_cast<size_t>(y) * pixels.width, pixels.width) == GIF_OK;
  if (EGifCloseFile(gif, &error) != GIF_OK) written = false;
  if (!written) throw EImageError("Picture could not be written as TGifImage");
  return out;
}

std::string EncodeBitmapMetafile(const platform::PixelBuffer& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0 || pixels.width > 32767 || pixels.height > 32767)
    throw EImageError("A metafile holds pictures of 1 to 32767 pixels a side");
  std::string origin, extent, stretch;
  Put16(origin, 0);
  Put16(origin, 0);
  Put16(extent, static_cast<uint32_t>(pixels.height));
  Put16(extent, static_cast<uint32_t>(pixels.width));
  Put32(stretch, kSourceCopy);
  Put16(stretch, 0);  // the DIB holds colours, no palette indexes
  for (const int32_t value : {pixels.height, pixels.width, 0, 0, pixels.height, pixels.width, 0, 0})
    Put16(stretch, static_cast<uint32_t>(value));
  const std::string bitmap = Record(kStretchDib, stretch + DeviceIndependentBitmap(pixels));
  const std::string records = Record(kSetWindowOrg, origin) + Record(kSetWindowExt, extent) + bitmap + Record(0, {});
  const size_t largest = bitmap.size() / 2;
  std::string out;
  Put32(out, kPlaceableKey);
  Put16(out, 0);
  for (const int32_t value : {0, 0, pixels.width, pixels.height}) Put16(out, static_cast<uint32_t>(value));
  Put16(out, kUnitsPerInch);
  Put32(out, 0);
  uint32_t checksum = 0;
  for (size_t at = 0; at < 20; at += 2) checksum ^= Get16(out, at);
  Put16(out, checksum);
  Put16(out, 1);  // in memory
  Put16(out, kMetaHeaderSize / 2);
  Put16(out, 0x0300);
  Put32(out, static_cast<uint32_t>((kMetaHeaderSize + records.size()) / 2));
  Put16(out, 0);
  Put32(out, static_cast<uint32_t>(largest));
  Put16(out, 0);
  return out + records;
}

platform::PixelBuffer DecodeBitmapMetafile(std::string_view bytes) {
  if (bytes.size() >= 4 && Get32(bytes, 0) == 1) throw EImageError("Enhanced metafiles are not drawn here");
  if (bytes.size() < kPlaceableSize + kMetaHeaderSize || Get32(bytes, 0) != kPlaceableKey)
    throw EImageError("Only placeable metafiles are drawn here");
  std::string_view dib;
  for (size_t at = kPlaceableSize + kMetaHeaderSize; at + 6 <= bytes.size();) {
    const uint64_t size = static_cast<uint64_t>(Get32(bytes, at)) * 2;
    const uint16_t function = static_cast<uint16_t>(Get16(bytes, at + 4));
    if (size < 6 || at + size > bytes.size()) throw EImageError("Damaged metafile");
    if (function == 0) break;
    if (function == kStretchDib || function == kDibStretchBlt) {
      // After the raster operation: for STRETCHDIB a colour use word, then eight words of
      // source and destination; DIBSTRETCHBLT has no colour use word.
      const size_t skip = 6 + 4 + (function == kStretchDib ? 2 : 0) + 16;
      if (!dib.empty() || size <= skip) throw EImageError("Metafiles are drawn only when they hold one bitmap");
      dib = bytes.substr(at + skip, size - skip);
    } else if (function != kSetWindowOrg && function != kSetWindowExt && function != kSetMapMode &&
               function != kSetStretchBltMode) {
      throw EImageError("Metafiles are drawn only when they hold one bitmap");
    }
    at += size;
  }
  if (dib.empty()) throw EImageError("Metafiles are drawn only when they hold one bitmap");
  return DecodeDib(dib);
}

bool MetafileDimensions(std::string_view bytes, int32_t& width, int32_t& height) {
  width = height = 0;
  if (bytes.size() >= kPlaceableSize && Get32(bytes, 0) == kPlaceableKey) {
    const int32_t inch = static_cast<int32_t>(Get16(bytes, 14));
    if (inch <= 0) return false;
    width = std::abs(GetS16(bytes, 10) - GetS16(bytes, 6)) * kUnitsPerInch / inch;
    height = std::abs(GetS16(bytes, 12) - GetS16(bytes, 8)) * kUnitsPerInch / inch;
    return true;
  }
  // An enhanced metafile's header: its bounds, inclusive, from offset 8.
  if (bytes.size() >= 24 && Get32(bytes, 0) == 1) {
    width = static_cast<int32_t>(Get32(bytes, 16)) - static_cast<int32_t>(Get32(bytes, 8)) + 1;
    height = static_cast<int32_t>(Get32(bytes, 20)) - static_cast<int32_t>(Get32(bytes, 12)) + 1;
    if (width < 0 || height < 0) width = height = 0;
    return width > 0 && height > 0;
  }
  return false;
}

}  // namespace qel
