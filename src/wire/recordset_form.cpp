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

// An int32 length and its block.
void CopyBlock(TStream& source, TStream& destination) {
  uint8_t length[4];
  ReadFully(source, length, 4);
  destination.WriteBuffer(length, 4);
  CopyPieces(source, destination, LoadInt32(length));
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
  uint8_t version_and_flags[2];
  ReadFully(source, version_and_flags, 2);
  destination.WriteBuffer(version_and_flags, 2);
  const uint8_t flags = version_and_flags[1];
  if ((flags & kFileNames) && !accept_file_names) RaiseInconsistentPackage();
  CopyBlock(source, destination);
  if (flags & kWithDefinitions) CopyBlock(source, destination);
  if (flags & kFileNames) {
    CopyName(source, destination);
    CopyName(source, destination);
    return;
  }
  CopyBlock(source, destination);
  CopyBlock(source, destination);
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
