// Content encodings the HTTP server can apply to text replies and undo on request bodies.
// "deflate" writes raw deflate data (RFC 1951, as the OData writers do too) and reads raw
// or zlib-wrapped data; "gzip" reads and writes RFC 1952. Inflating stops at a limit, so a
// small body cannot grow into an unbounded one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EHttpCompressionError, Exception);
// The inflated body would pass its limit.
QEL_DECLARE_EXCEPTION(EHttpBodyTooLarge, EHttpCompressionError);

struct THttpCompressor {
  std::string name;
  std::function<void(std::string& data)> compress;
  // Raises EHttpBodyTooLarge past `limit` bytes and EHttpCompressionError on bad data.
  std::function<void(std::string& data, int64_t limit)> decompress;
};

THttpCompressor DeflateCompressor(int level = 1);
THttpCompressor GzipCompressor(int level = 1);

}  // namespace qel
