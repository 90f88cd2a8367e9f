/*
 * Turns picture text from clients into stored containers, and containers back into plain, scaled
 * or converted pictures. On the way in, LoadImageValue decodes Base64 or fetches a URL, and
 * WriteImageContainer puts a header with the detected class in front. On the way out,
 * ReadContainerPicture removes the header and inflates the body, and the resizing, measuring,
 * decoding and converting functions all start from its result. The class name, from the header or
 * from the signature, decides which decoder is tried. The fetch policy is the only state shared
 * between calls and has its own lock.
 */
#include "gateway/image_container.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
// Makes stb refuse pictures wider or higher than this; it must be defined before stb_image.h is
// included, as the implementation is compiled there.
#define STBI_MAX_DIMENSIONS 16384
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/stream_decoder.h"
#include "gateway/picture_formats.h"

namespace qel {
namespace {

// Guards fetch_policy. Readers copy the policy under it and then let go, so a slow fetch never
// holds up SetImageFetchPolicy.
std::mutex policy_lock;
TImageFetchPolicy fetch_policy;

bool StartsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

// Reads a little-endian number, so the bytes 00 01 00 00 give 256. The caller must ensure that
// four bytes exist at the position. The casts to unsigned char stop bytes from 0x80 up from being
// sign-extended into the higher bits.
uint32_t ReadUInt32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// Gates the calls into stb by class name. Both spellings of the JPEG class are accepted because
// the name may come from a container's header and not only from DetectPictureClass.
bool Decodable(const std::string& class_name) {
  return class_name == "TPngImage" || class_name == "TJPEGImage" || class_name == "TJpegImage" ||
         class_name == "TGifImage" || class_name == "TBitmap";
}

// Pictures arrive broken into lines and in either alphabet (the URL-safe one has "-" and
// "_"); the text ends at the padding.
std::string DecodePictureBase64(std::string_view text) {
  // Without a "=" find gives npos and the whole text is kept; anything behind the first "=" is
  // dropped.
  text = text.substr(0, text.find('='));
  std::string standard;
  standard.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    // Maps the URL-safe alphabet to the standard one before the check, so "-_8=" is decoded as
    // "+/8". Any other foreign character refuses the whole picture.
    const char mapped = c == '-' ? '+' : c == '_' ? '/' : c;
    if (!IsBase64Character(mapped)) throw EImageError("Invalid Base64 text in a picture");
    standard.push_back(mapped);
  }
  return DecodeText(standard, TDecodeMode::kBase64);
}

// libcurl may call this many times for one body. Returning fewer bytes than were offered makes it
// abort the transfer, which FetchImageUrl reports as a failed fetch; this limits what actually
// arrives, whatever length the server announced.
size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  auto* fetch = static_cast<std::pair<std::string*, int64_t>*>(target);
  const size_t bytes = size * count;
  if (static_cast<int64_t>(fetch->first->size() + bytes) > fetch->second) return 0;
  fetch->first->append(data, bytes);
  return bytes;
}

// Checks run from cheap to costly: URL syntax, scheme, allowed host, resolved addresses, and only
// then the connection. Every failure raises EImageError, so a returned body came with status 200
// and within the size limit.
std::string FetchImageUrl(const std::string& url, const TImageFetchPolicy& policy) {
  CURLU* parsed = curl_url();
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed_guard(parsed, curl_url_cleanup);
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    throw EImageError("Invalid picture URL");
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed, CURLUPART_HOST, &host, 0);
  // With CURLU_DEFAULT_PORT a URL that names no port yields the scheme's own, which is needed as
  // text for both the lookup and the pinned entry.
  curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  const std::string scheme_text = scheme ? scheme : "";
  const std::string host_text = host ? host : "";
  const std::string port_text = port ? port : "443";
  // libcurl allocated these strings; they are copied and freed before the checks below can throw.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  if (!AnsiSameText(scheme_text, "https")) throw EImageError("Pictures are fetched over https only");
  const bool allowed = std::any_of(policy.hosts.begin(), policy.hosts.end(),
                                   [&](const std::string& h) { return AnsiSameText(h, host_text); });
  if (!allowed) throw EImageError("The picture's host is not allowed");
  // Resolved once here and pinned, so the address checked is the address connected to.
  addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found) != 0 || found == nullptr)
    throw EImageError("The picture's host cannot be resolved");
  std::string pinned;
  // One address that is not public refuses the host, even if others are public. The first address
  // is the one pinned; an IPv6 address gets brackets because colons separate the fields of the
  // resolve entry.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    inet_ntop(a->ai_family, raw, text, sizeof text);
    if (!IsPublicAddress(text)) {
      freeaddrinfo(found);
      throw EImageError("The picture's host has a private address");
    }
    if (pinned.empty()) pinned = a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : text;
  }
  freeaddrinfo(found);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw EImageError("No HTTP client");
  std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
  std::string body;
  std::pair<std::string*, int64_t> target{&body, policy.max_bytes};
  // The entry has the form host:port:address and must match the URL's host and port, or curl would
  // look the name up again. curl does not copy the list, so resolve_guard keeps it alive through
  // the transfer.
  curl_slist* resolve = curl_slist_append(nullptr, (host_text + ":" + port_text + ":" + pinned).c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve_guard(resolve, curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect could lead to a host that passed none of the checks above, so it is not followed
  // and its status fails the test for 200.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(policy.timeout_ms));
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(policy.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK || status != 200) throw EImageError("The picture could not be fetched");
  return body;
}

// stb hands over its output in pieces, so each call appends to the string passed as context.
void WriteFunc(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

std::string DetectPictureClass(std::string_view b) {
  if (StartsWith(b, "\x89PNG\r\n\x1A\n")) return "TPngImage";
  if (StartsWith(b, "\xFF\xD8\xFF")) return "TJPEGImage";
  if (StartsWith(b, "GIF87a") || StartsWith(b, "GIF89a")) return "TGifImage";
  // Two letters are a weak signature, so more than 14 bytes are also required.
  if (StartsWith(b, "BM") && b.size() > 14) return "TBitmap";
  // Signatures containing zero bytes need an explicit length, since a view made from a plain
  // literal ends at the first zero. The icon's signature would then be empty and match any bytes.
  if (StartsWith(b, std::string_view("II*\0", 4)) || StartsWith(b, std::string_view("MM\0*", 4)))
    return "TTiffImage";
  if (StartsWith(b, "\xD7\xCD\xC6\x9A") || StartsWith(b, std::string_view("\x01\0\0\0", 4)))
    return "TMetafile";
  if (StartsWith(b, std::string_view("\0\0\1\0", 4))) return "TIcon";
  return {};
}

// The header holds the signature in bytes 0 to 4, the class name from 7 to 37, the compression
// flag at 38 and the picture's uncompressed size from 39 to 42. ReadContainerPicture relies on the
// same offsets, so both must change together.
std::string WriteCompressedContainer(std::string_view picture, std::string_view class_name,
                                     bool compress) {
  // The same cap applies when a compressed body is inflated, and it makes the size fit the 32-bit
  // field.
  if (picture.size() > kMaxContainedPicture) throw EImageError("Picture too large");
  std::string out(kImageContainerHeaderSize, '\0');
  std::memcpy(out.data(), kImageContainerSignature.data(), 5);
  out[5] = 0;
  out[6] = 1;
  // At most 30 of the field's 31 bytes are filled, so the name is followed by at least one zero,
  // which ends it for the reader.
  std::memcpy(out.data() + 7, class_name.data(), std::min<size_t>(class_name.size(), 30));
  out[38] = compress ? 1 : 0;
  const auto size = static_cast<uint32_t>(picture.size());
  // Lowest byte first: 70000 is 0x11170 and is stored as 70 11 01 00.
  for (int i = 0; i < 4; ++i) out[39 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  if (!compress) return out + std::string(picture);
  // compressBound gives the worst-case length, so the buffer suffices even for data that does not
  // shrink. compress2 then sets length to the bytes written, and the body is cut to that.
  uLongf length = compressBound(static_cast<uLong>(picture.size()));
  std::string body(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(body.data()), &length,
                reinterpret_cast<const Bytef*>(picture.data()), picture.size(), 1) != Z_OK)
    throw EImageError("Picture could not be compressed");
  body.resize(length);
  return out + body;
}

std::string WriteImageContainer(std::string_view picture) {
  // Such bytes match no picture signature, so without this check they would be kept as they are,
  // with a class and size chosen by the client.
  if (StartsWith(picture, kImageContainerSignature))
    throw EImageError("Image container not accepted from a client");
  const std::string class_name = DetectPictureClass(picture);
  if (class_name.empty()) return std::string(picture);
  return WriteCompressedContainer(picture, class_name, false);
}

std::string ReadContainerPicture(std::string_view bytes, std::string* class_name) {
  if (!StartsWith(bytes, kImageContainerSignature)) {
    if (class_name) *class_name = DetectPictureClass(bytes);
    return std::string(bytes);
  }
  if (bytes.size() < kImageContainerHeaderSize) throw EImageError("Damaged image container");
  const std::string_view name_field = bytes.substr(7, 31);
  // A name without a closing zero takes the whole field of 31 bytes.
  if (class_name) *class_name = std::string(name_field.substr(0, name_field.find('\0')));
  const uint32_t size = ReadUInt32(bytes, 39);
  const std::string_view body = bytes.substr(kImageContainerHeaderSize);
  // An uncompressed body is everything after the header; the size field is used only for
  // inflating.
  if (bytes[38] == 0) return std::string(body);
  // Checked before the allocation, because the field could otherwise ask for nearly 4 GiB.
  if (size > kMaxContainedPicture) throw EImageError("Damaged image container");
  std::string picture(size, '\0');
  uLongf length = size;
  // length goes in as the room available and comes out as the bytes written. A body that inflates
  // to more than the header says fails in uncompress, and one that gives less fails the
  // comparison.
  if (uncompress(reinterpret_cast<Bytef*>(picture.data()), &length,
                 reinterpret_cast<const Bytef*>(body.data()), body.size()) != Z_OK ||
      length != size)
    throw EImageError("Damaged image container");
  return picture;
}

// Once the container is unwrapped, a picture that cannot be scaled comes back as its own bytes
// instead of raising an error; only a damaged container raises. Callers therefore cannot assume
// that the result is a JPEG.
std::string ResizeImageToJPEG(std::string_view bytes, int32_t width, int32_t height) {
  std::string class_name;
  std::string picture = ReadContainerPicture(bytes, &class_name);
  width = std::clamp(width, 0, kMaxScaledSide);
  height = std::clamp(height, 0, kMaxScaledSide);
  if (!Decodable(class_name) || (width <= 0 && height <= 0) ||
      picture.size() > static_cast<size_t>(INT32_MAX))
    return picture;
  const auto* data = reinterpret_cast<const stbi_uc*>(picture.data());
  const int length = static_cast<int>(picture.size());
  int source_width = 0, source_height = 0, channels = 0;
  // Reads only the picture's header, so the pixel limit is applied before memory for the pixels is
  // taken. The product is computed in 64 bits because two int sides could overflow.
  if (!stbi_info_from_memory(data, length, &source_width, &source_height, &channels) ||
      source_width <= 0 || source_height <= 0 ||
      static_cast<int64_t>(source_width) * source_height > kMaxDecodedPixels)
    return picture;
  // Keeps the smaller side asked for, or the only one given, and derives the other from the
  // picture's proportions. A 1600x1200 picture asked for at 200x0 gets height 150; asked for at
  // 300x100 it keeps 100 and gets width 133.
  if ((width < height && width > 0) || height == 0) {
    height = static_cast<int32_t>(std::lround(static_cast<double>(source_height) / source_width * width));
  } else {
    width = static_cast<int32_t>(std::lround(static_cast<double>(source_width) / source_height * height));
  }
  // The longer side gets max(width, height) pixels, the other one follows the picture.
  const int32_t longest = std::max(width, height);
  int out_width, out_height;
  // A 1200x1600 picture asked for at width 200 has a derived height of 267, which becomes the
  // longest side, and the width comes out as 1200 * 267 / 1600, rounded to 200. The minimum of 1
  // keeps very thin pictures from vanishing: 3000x2 at 100 wide would round to height 0.
  if (source_width >= source_height) {
    out_width = longest;
    out_height = std::max(1, static_cast<int>(std::lround(static_cast<double>(source_height) * longest / source_width)));
  } else {
    out_height = longest;
    out_width = std::max(1, static_cast<int>(std::lround(static_cast<double>(source_width) * longest / source_height)));
  }
  if (out_width <= 0 || out_height <= 0) return picture;
  int w = 0, h = 0, n = 0;
  // Three channels are requested whatever the source has, since the JPEG carries no alpha; the
  // buffer and the calls below count on 3 bytes per pixel.
  std::unique_ptr<stbi_uc, void (*)(void*)> decoded(stbi_load_from_memory(data, length, &w, &h, &n, 3),
                                                    stbi_image_free);
  if (!decoded) return picture;
  std::vector<unsigned char> scaled(static_cast<size_t>(out_width) * out_height * 3);
  // A stride of 0 tells stb that the rows follow each other without padding.
  if (!stbir_resize_uint8(decoded.get(), w, h, 0, scaled.data(), out_width, out_height, 0, 3))
    return picture;
  std::string jpeg;
  if (!stbi_write_jpg_to_func(WriteFunc, &jpeg, out_width, out_height, 3, scaled.data(), 80))
    return picture;
  return jpeg;
}

// stb reads only the header here, so this costs little even for a large picture. kMaxDecodedPixels
// is not applied; a caller that goes on to decode has to check it, as DecodePicturePixels does.
bool PictureDimensions(std::string_view bytes, int32_t& width, int32_t& height) {
  width = height = 0;
  std::string class_name;
  const std::string picture = ReadContainerPicture(bytes, &class_name);
  if (class_name == "TMetafile") return MetafileDimensions(picture, width, height);
  if (!Decodable(class_name) || picture.size() > static_cast<size_t>(INT32_MAX)) return false;
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(picture.data()), static_cast<int>(picture.size()),
                             &w, &h, &channels))
    return false;
  width = w;
  height = h;
  return true;
}

platform::PixelBuffer DecodePicturePixels(std::string_view bytes) {
  std::string class_name;
  const std::string picture = ReadContainerPicture(bytes, &class_name);
  if (class_name == "TMetafile") return DecodeBitmapMetafile(picture);
  int32_t width = 0, height = 0;
  // Passes the unwrapped bytes, so the class is now detected from their signature and no longer
  // taken from the container's header.
  if (!PictureDimensions(picture, width, height) || static_cast<int64_t>(width) * height > kMaxDecodedPixels)
    throw EImageError(Ansi("Tipo de imagem não suportada"));
  int w = 0, h = 0, n = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> decoded(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(picture.data()), static_cast<int>(picture.size()), &w,
                            &h, &n, 4),
      stbi_image_free);
  if (!decoded) throw EImageError(Ansi("Tipo de imagem não suportada"));
  platform::PixelBuffer pixels;
  pixels.width = w;
  pixels.height = h;
  // n is the number of channels in the source, not the 4 requested: 2 is grey with alpha and 4 is
  // colour with alpha. Testing the result instead would report alpha for every picture.
  pixels.has_alpha = n == 2 || n == 4;
  pixels.rgba.assign(decoded.get(), decoded.get() + static_cast<size_t>(w) * h * 4);
  return pixels;
}

std::string ConvertPicture(std::string_view bytes, std::string_view class_name) {
  std::string source_class;
  const std::string picture = ReadContainerPicture(bytes, &source_class);
  // Comes before the list of writable classes, so a PNG asked for as "TPngImage" is returned
  // although PNG is never written here.
  if (source_class == class_name) return picture;
  // An unsupported target is refused before any decoding is done.
  if (class_name != "TBitmap" && class_name != "TJPEGImage" && class_name != "TGifImage" &&
      class_name != "TMetafile")
    throw EImageError("Pictures are not written as " + std::string(class_name));
  const platform::PixelBuffer pixels = DecodePicturePixels(picture);
  if (class_name == "TGifImage") return EncodeGif(pixels);
  if (class_name == "TMetafile") return EncodeBitmapMetafile(pixels);
  std::vector<unsigned char> rgb(static_cast<size_t>(pixels.width) * pixels.height * 3);
  // Copies three of every four bytes: pixel 5 moves from offset 20 to offset 15. Alpha is dropped
  // without blending, so a transparent pixel shows its stored colour.
  for (size_t i = 0, count = rgb.size() / 3; i < count; ++i) std::memcpy(&rgb[i * 3], &pixels.rgba[i * 4], 3);
  std::string out;
  const bool written =
      class_name == "TBitmap"
          ? stbi_write_bmp_to_func(WriteFunc, &out, pixels.width, pixels.height, 3, rgb.data()) != 0
          : stbi_write_jpg_to_func(WriteFunc, &out, pixels.width, pixels.height, 3, rgb.data(), 80) != 0;
  if (!written) throw EImageError("Picture could not be written");
  return out;
}

// Replaces the whole policy; a fetch already under way goes on with the copy it took.
void SetImageFetchPolicy(TImageFetchPolicy policy) {
  std::lock_guard guard(policy_lock);
  fetch_policy = std::move(policy);
}

// Text that parses as neither IPv4 nor IPv6 counts as not public, so doubtful input is refused.
bool IsPublicAddress(const std::string& address) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, address.c_str(), v4) == 1) {
    const auto a = v4[0], b = v4[1];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    // The mask keeps the top two bits, so second bytes from 64 to 127 match.
    if (a == 100 && (b & 0xC0) == 64) return false;   // carrier-grade NAT
    if (a == 169 && b == 254) return false;           // link-local
    // The mask keeps the top four bits, so second bytes from 16 to 31 match.
    if (a == 172 && (b & 0xF0) == 16) return false;
    if (a == 192 && b == 168) return false;
    if (a == 192 && b == 0 && (v4[2] == 0 || v4[2] == 2)) return false;
    if (a == 198 && (b == 18 || b == 19 || (b == 51 && v4[2] == 100))) return false;
    if (a == 203 && b == 0 && v4[2] == 113) return false;
    return true;
  }
  unsigned char v6[16];
  if (inet_pton(AF_INET6, address.c_str(), v6) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4 address mapped into IPv6 is judged by its last four bytes under the IPv4 rules.
  // Without this branch the test for global unicast would refuse them all, since their first byte
  // is 0. The call recurses only once, as the new text is IPv4.
  if (std::memcmp(v6, kMapped, 12) == 0) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, v6 + 12, text, sizeof text);
    return IsPublicAddress(text);
  }
  // The top three bits must be 001, so the first byte lies between 0x20 and 0x3F.
  if ((v6[0] & 0xE0) != 0x20) return false;  // only global unicast (2000::/3)
  if (v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0x0D && v6[3] == 0xB8) return false;  // documentation
  if (v6[0] == 0x20 && v6[1] == 0x02) return false;  // 6to4 may wrap private IPv4
  return true;
}

std::string LoadImageValue(std::string_view text) {
  // Only the first four letters are tested, so "https" passes too and the scheme is checked in
  // FetchImageUrl. Base64 text could begin the same way, but its first byte would then be 0x85,
  // 0x86, 0x1D or 0x1E, which starts none of the signatures known here.
  if (text.size() >= 4 && AnsiSameText(text.substr(0, 4), "http")) {
    TImageFetchPolicy policy;
    {
      std::lock_guard guard(policy_lock);
      policy = fetch_policy;
    }
    // The host list is empty by default, so URLs are refused until SetImageFetchPolicy supplies
    // hosts.
    if (policy.hosts.empty()) throw EImageError("Pictures by URL are not enabled");
    const std::string fetched = FetchImageUrl(std::string(text), policy);
    // Posted bytes of no known class are kept without a header, but a fetched body must be a
    // recognised picture; otherwise a web page could become the value.
    if (DetectPictureClass(fetched).empty()) throw EImageError("The URL names no picture");
    return WriteImageContainer(fetched);
  }
  if (text.starts_with("data:")) {
    const size_t comma = text.find(',');
    // The marker must stand before the first comma, as that comma ends the prefix; data URLs in
    // any other encoding are refused.
    if (comma == std::string_view::npos || text.substr(0, comma).find(";base64") == std::string_view::npos)
      throw EImageError("Invalid picture data URL");
    text.remove_prefix(comma + 1);
  }
  return WriteImageContainer(DecodePictureBase64(text));
}

}  // namespace qel
