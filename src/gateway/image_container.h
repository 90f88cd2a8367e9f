// Pictures that web clients post and fetch: the image container the broker stores them in
// (a 43-byte header naming the picture's class and whether the bytes are compressed, then
// the picture), and the scaled JPEG copies that single-value replies answer.
//
// Decoding, scaling and JPEG encoding are stb's; it reads PNG, JPEG, GIF and BMP. TIFF,
// WMF/EMF and ICO pictures are recognised by their signatures and passed through unscaled.
// GIF writing and metafiles are picture_formats.h's.
// Every size is bounded before anything is decoded or inflated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exception.h"
#include "platform/device_context.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EImageError, Exception);

inline constexpr std::string_view kImageContainerSignature = "KXIMG";
inline constexpr size_t kImageContainerHeaderSize = 43;
// The largest picture a container may hold once inflated.
inline constexpr uint32_t kMaxContainedPicture = 32 * 1024 * 1024;
// Scaled replies are at most this wide and high; pictures above this many pixels are not
// decoded.
inline constexpr int32_t kMaxScaledSide = 4096;
inline constexpr int64_t kMaxDecodedPixels = 40'000'000;

// The class name of the picture in the bytes, by their signature ("TPngImage",
// "TJPEGImage", "TGifImage", "TBitmap", "TTiffImage", "TMetafile", "TIcon"); empty when
// none is recognised.
std::string DetectPictureClass(std::string_view bytes);

// The container of a posted picture: the header with its class, not compressed, then the
// bytes. Bytes that are no recognised picture are kept as they are, without a header.
// Raises "Image container not accepted from a client" for bytes that already begin with
// the container's signature.
std::string WriteImageContainer(std::string_view picture);

// The container of the picture, its body zlib-compressed at level 1 when asked.
std::string WriteCompressedContainer(std::string_view picture, std::string_view class_name,
                                     bool compress);

// The picture bytes of a container (inflated when compressed; the size is checked against
// the header and the cap) and its class; plain bytes come back as they are with their
// detected class. Raises EImageError on a damaged container.
std::string ReadContainerPicture(std::string_view bytes, std::string* class_name = nullptr);

// The picture as a JPEG (quality 80) whose longer side is max(width, height), the other
// side kept in proportion. Without a size, or for a picture stb cannot decode, the
// unwrapped bytes come back unchanged. Width and height are cut to kMaxScaledSide.
std::string ResizeImageToJPEG(std::string_view bytes, int32_t width, int32_t height);

// The width and height of a picture (a container's unwrapped); false, with both 0, when its
// header cannot be read.
bool PictureDimensions(std::string_view bytes, int32_t& width, int32_t& height);

// The picture in the format of the class: its own bytes when it has it already, else
// decoded and written again as a bitmap ("TBitmap"), a JPEG ("TJPEGImage", quality 80), a
// GIF ("TGifImage") or a metafile that draws it ("TMetafile"; picture_formats.h). Raises
// EImageError ("Tipo de imagem não suportada" for bytes that cannot be decoded) and for
// any other class.
std::string ConvertPicture(std::string_view bytes, std::string_view class_name);

// The pixels of a picture (a container's unwrapped): PNG, JPEG, GIF, BMP and the metafiles
// picture_formats.h reads. Raises EImageError ("Tipo de imagem não suportada" for bytes
// that cannot be decoded, or a picture above kMaxDecodedPixels).
platform::PixelBuffer DecodePicturePixels(std::string_view bytes);

// Where pictures named by URL may come from. Without hosts nothing is fetched; with them
// only https URLs of those hosts (compared without case), whose every address is public
// (no loopback, private, link-local or other reserved range), no redirects followed, at
// most `max_bytes` within `timeout_ms`.
struct TImageFetchPolicy {
  std::vector<std::string> hosts;
  int64_t max_bytes = 5 * 1024 * 1024;
  int32_t timeout_ms = 10000;
};
void SetImageFetchPolicy(TImageFetchPolicy policy);

// Whether the address (IPv4 or IPv6, as text) is one a fetch may reach.
bool IsPublicAddress(const std::string& address);

// The value a picture parameter gets from the JSON text a client sent: Base64 bytes (a
// "data:...;base64," prefix is dropped) made into a container, or, for a text beginning
// with "http", the picture fetched under the policy. Raises "Pictures by URL are not
// enabled" without allowed hosts.
std::string LoadImageValue(std::string_view text);

}  // namespace qel
