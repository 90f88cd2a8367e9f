#include "wire/recordset_form.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "recordset/stream_functions.h"
#include "wire/little_endian.h"
#include "wire/package_errors.h"

namespace qel {
namespace {

constexpr uint8_t kWithDefinitions = 0x01;
constexpr uint8_t kFileNames = 0x08;
constexpr int64_t kPiece = 65536;

// Exactly count bytes, however the source cuts them up.
void ReadFully(TStream& source, void* bytes, int64_t count) {
  auto* at = static_cast<char*>(bytes);
  while (count > 0) {
    const int64_t got = source.Read(at, count);
    if (got <= 0 || got > count) RaiseInconsistentPackage();
    at += got;
    count -= got;
  }
}

void CopyPieces(TStream& source, TStream& destination, int64_t count) {
  if (count <= 0) return;
  const auto piece = std::make_unique_for_overwrite<char[]>(
      static_cast<std::size_t>(std::min(count, kPiece)));
  while (count > 0) {
    const int64_t n = std::min(count, kPiece);
    ReadFully(source, piece.get(), n);
    destination.WriteBuffer(piece.get(), n);
    count -= n;
  }
}

// Copies a block of count bytes together with the int32 length that follows it inside the
// form (one read where the block is small), and returns that length.
int32_t CopyBlockAndLength(TStream& source, TStream& destination, int32_t count) {
  int64_t left = std::max(count, 0);
  const auto piece = std::make_unique_for_overwrite<char[]>(
      static_cast<std::size_t>(std::min(left, kPiece) + 4));
  for (;;) {
    const int64_t n = std::min(left, kPiece);
    const int64_t with_length = n == left ? n + 4 : n;
    ReadFully(source, piece.get(), with_length);
    destination.WriteBuffer(piece.get(), with_length);
    left -= n;
    if (left == 0) return LoadInt32(reinterpret_cast<const uint8_t*>(piece.get() + n));
  }
}

// A 16-bit length and its name.
void CopyName(TStream& source, TStream& destination) {
  uint8_t length[2];
  ReadFully(source, length, 2);
  destination.WriteBuffer(length, 2);
  CopyPieces(source, destination, length[0] | length[1] << 8);
}

void WriteBlock(TStream& source, TStream& destination) {
  uint8_t length[4];
  source.ReadBuffer(length, 4);
  destination.WriteBuffer(length, 4);
  const int32_t count = LoadInt32(length);
  if (count > 0) CopyStreams(source, destination, count);
}

void WriteName(TStream& source, TStream& destination) {
  uint8_t length[2];
  source.ReadBuffer(length, 2);
  destination.WriteBuffer(length, 2);
  const int32_t count = length[0] | length[1] << 8;
  if (count > 0) CopyStreams(source, destination, count);
}

}  // namespace

void ReadRecordsetForm(TStream& source, TStream& destination, bool accept_file_names) {
  // Version, flags and the tags length.
  uint8_t head[6];
  ReadFully(source, head, 6);
  destination.WriteBuffer(head, 6);
  const uint8_t flags = head[1];
  if ((flags & kFileNames) && !accept_file_names) RaiseInconsistentPackage();
  int32_t length = LoadInt32(head + 2);
  if (flags & kFileNames) {
    if (flags & kWithDefinitions) length = CopyBlockAndLength(source, destination, length);
    CopyPieces(source, destination, length);
    CopyName(source, destination);
    CopyName(source, destination);
    return;
  }
  length = CopyBlockAndLength(source, destination, length);  // tags
  if (flags & kWithDefinitions) length = CopyBlockAndLength(source, destination, length);
  length = CopyBlockAndLength(source, destination, length);  // data
  CopyPieces(source, destination, length);                   // directory
}

void WriteRecordsetForm(TStream& source, TStream& destination) {
  uint8_t version = 0;
  uint8_t flags = 0;
  source.ReadBuffer(&version, 1);
  destination.WriteBuffer(&version, 1);
  source.ReadBuffer(&flags, 1);
  destination.WriteBuffer(&flags, 1);
  WriteBlock(source, destination);
  if (flags & kWithDefinitions) WriteBlock(source, destination);
  if (flags & kFileNames) {
    WriteName(source, destination);
    WriteName(source, destination);
    return;
  }
  WriteBlock(source, destination);
  WriteBlock(source, destination);
}

}  // namespace qel
