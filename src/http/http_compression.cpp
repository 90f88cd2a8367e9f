/*
 * Packs and unpacks whole bodies in memory with zlib. Each direction builds its result in a
 * separate string and swaps it in only on success, so a body keeps its content when an exception
 * is raised. The two factories pair an encoding name with these helpers, and the window bits they
 * pass select the raw, gzip or zlib format.
 */
#include "http/http_compression.h"

#include <zlib.h>

#include <algorithm>

namespace qel {

namespace {

constexpr int kRawDeflateBits = -MAX_WBITS;
// Adding 16 to the window bits asks zlib for the gzip wrapper.
constexpr int kGzipBits = MAX_WBITS + 16;
constexpr int kZlibBits = MAX_WBITS;

void Compress(std::string& data, int level, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EHttpCompressionError("deflateInit2 failed");
  // The worst-case size for these settings, so that a single Z_FINISH call can complete the
  // stream; the excess is cut off afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END) throw EHttpCompressionError("deflate failed");
  data.swap(out);
}

void Decompress(std::string& data, int64_t limit, int window_bits) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) throw EHttpCompressionError("inflateInit2 failed");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  char block[65536];
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(block);
    z.avail_out = sizeof block;
    result = inflate(&z, Z_NO_FLUSH);
    // Bad data ends the loop here, as does an empty body, on which inflate can make no progress;
    // both raise below, after zlib's state is freed.
    if (result != Z_OK && result != Z_STREAM_END) break;
    out.append(block, sizeof block - z.avail_out);
    // Checked after every block, so the output passes the limit by at most 65536 bytes before this
    // raises.
    if (static_cast<int64_t>(out.size()) > limit) {
      inflateEnd(&z);
      throw EHttpBodyTooLarge("Request body too large");
    }
    if (result == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated input
  }
  inflateEnd(&z);
  if (result != Z_STREAM_END) throw EHttpCompressionError("Invalid compressed request body");
  data.swap(out);
}

// A zlib stream starts with a header whose check bits make it a multiple of 31.
bool HasZlibHeader(const std::string& data) {
  if (data.size() < 2) return false;
  const unsigned cmf = static_cast<unsigned char>(data[0]);
  const unsigned flg = static_cast<unsigned char>(data[1]);
  // The common header 0x78 0x9C passes: method 8, window code 7, and 0x789C = 30876 = 31 * 996.
  return (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

}  // namespace

THttpCompressor DeflateCompressor(int level) {
  return {"deflate", [level](std::string& data) { Compress(data, level, kRawDeflateBits); },
          [](std::string& data, int64_t limit) {
            Decompress(data, limit, HasZlibHeader(data) ? kZlibBits : kRawDeflateBits);
          }};
}

THttpCompressor GzipCompressor(int level) {
  return {"gzip", [level](std::string& data) { Compress(data, level, kGzipBits); },
          [](std::string& data, int64_t limit) { Decompress(data, limit, kGzipBits); }};
}

}  // namespace qel
