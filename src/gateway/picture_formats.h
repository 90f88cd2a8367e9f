// The picture formats that stb does not write: GIF (through giflib; a picture of up to 256
// colours keeps them exactly, others are reduced by median cut) and the metafile a picture
// is saved as, a placeable Windows metafile (96 units an inch, so one unit a pixel) that
// draws the picture as one device-independent bitmap. Metafiles are read back as far as
// they are such bitmaps: any other drawing record, and enhanced metafiles, are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/device_context.h"

namespace qel {

std::string EncodeGif(const platform::PixelBuffer& pixels);

// Raises EImageError for a side beyond 32767 pixels (a metafile's coordinates are 16 bits).
std::string EncodeBitmapMetafile(const platform::PixelBuffer& pixels);

// The picture of a placeable metafile that draws one bitmap; raises EImageError for any
// other metafile.
platform::PixelBuffer DecodeBitmapMetafile(std::string_view bytes);

// The size of a placeable metafile (its bounds in pixels) or of an enhanced metafile (its
// bounds); false when neither header is there.
bool MetafileDimensions(std::string_view bytes, int32_t& width, int32_t& height);

}  // namespace qel
