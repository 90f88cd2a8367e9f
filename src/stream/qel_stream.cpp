/*
 * TqelStream lays integers, strings and whole streams onto an inner stream that it either owns or
 * borrows; without one it makes itself an empty memory stream. Strings and streams carry a 32-bit
 * length in front, written by WriteInteger and read back by ReadInteger, so reads must follow the
 * order of the writes. ReadString and ReadDataString read the same layout but differ in how they
 * report bad input.
 */
#include "stream/qel_stream.h"

#include "foundation/little_endian.h"
#include <limits>
#include <typeinfo>
#include <utility>

#include "stream/buffered_temp_stream.h"
#include "stream/stream_functions.h"
#include "stream/string_read_limits.h"

namespace qel {

namespace {

constexpr const char* kReadDataStringError =
    "Invalid string size reading string in TqelStream.ReadDataString";

void WriteLength(TqelStream& stream, std::size_t length) {
  // Checked before anything is written, so a text that is too long leaves the stream as it was.
  if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw EWriteError("Stream write error");
  }
  stream.WriteInteger(static_cast<int32_t>(length));
}

bool PassesEnd(TStream& stream, int64_t length) {
  return stream.Position() + length > stream.Size();
}

}  // namespace

TqelStream::TqelStream() : TqelStream(nullptr, true) {}

TqelStream::TqelStream(TStream& inner) : inner_(&inner) { FindBuffered(); }

// inner_ is taken from owned_, so owned_ has to be declared before inner_ in the class, whatever
// the order written here.
TqelStream::TqelStream(std::unique_ptr<TStream> inner)
    : owned_(std::move(inner)), inner_(owned_.get()) {
  if (!inner_) {
    owned_ = std::make_unique<TMemoryStream>();
    inner_ = owned_.get();
  }
  FindBuffered();
}

TqelStream::TqelStream(TStream* inner, bool owns) : inner_(inner) {
  if (!inner_) {
    owned_ = std::make_unique<TMemoryStream>();
    inner_ = owned_.get();
  } else if (owns) {
    owned_.reset(inner);
  }
  FindBuffered();
}

void TqelStream::FindBuffered() {
  // Compares the exact type, so a class derived from either of these is not picked up. The
  // constructors set inner_ first, as typeid needs a real object here.
  const std::type_info& type = typeid(*inner_);
  if (type == typeid(TqelBufferedStream) || type == typeid(TqelBufferedTempStream))
    buffered_ = static_cast<TqelBufferedStream*>(inner_);
}

void TqelStream::WriteInteger(int32_t value) {
  uint8_t bytes[4];
  StoreInt32(bytes, value);
  WriteBuffer(bytes, 4);
}

int32_t TqelStream::ReadInteger() {
  uint8_t bytes[4];
  ReadBuffer(bytes, 4);
  return LoadInt32(bytes);
}

void TqelStream::WriteString(std::string_view text) {
  WriteLength(*this, text.size());
  WriteChars(text);
}

void TqelStream::WriteDataString(std::string_view text) {
  WriteString(text);
}

void TqelStream::WriteChars(std::string_view text) {
  WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

std::string TqelStream::ReadString() {
  int32_t length = 0;
  try {
    length = ReadInteger();
  } catch (const EReadError&) {
    throw Exception(kReadStringError);
  }
  // A long length is checked against the bytes left before memory is taken for it; a damaged
  // length field could otherwise ask for up to 2 GB. Shorter strings skip the check and fail in
  // the read instead.
  if (length > kShortStringLimit && PassesEnd(*this, length)) throw Exception(kReadDataStringError);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  try {
    // The exception for a short read is caught just below as well, so it leaves with its class
    // name added.
    if (Read(text.data(), length) != length) throw Exception(kReadStringError);
  } catch (const Exception& e) {
    throw Exception(kReadStringError, e.ClassName());
  } catch (const std::exception&) {
    throw Exception(kReadStringError);
  }
  return text;
}

std::string TqelStream::ReadDataString() {
  // Unlike in ReadString, a failure to read the length or the text keeps its own exception type,
  // and a negative length is an error, not an empty string.
  const int32_t length = ReadInteger();
  // A negative length taken as unsigned is huge and cannot fit: the read fails.
  if (length < 0) throw EReadError("Stream read error");
  if (length > kShortStringLimit && PassesEnd(*this, length)) throw Exception(kReadDataStringError);
  std::string text(static_cast<std::size_t>(length), '\0');
  ReadBuffer(text.data(), length);
  return text;
}

void TqelStream::WriteStream(TStream& source) {
  const int64_t size = source.Size();
  if (size > std::numeric_limits<int32_t>::max()) throw EWriteError("Stream write error");
  WriteInteger(static_cast<int32_t>(size));
  // An empty source leaves just the length 0 in the stream.
  if (size >= 1) CopyStreams(source, *this, size);
}

}  // namespace qel
