/*
 * Walks the framing of a request package, keeping little more than a position. ScanPackage steps
 * from marker to marker, and Cursor checks each step against the bytes at hand before it moves.
 * Running out means incomplete, while a negative block length sets the cursor's bad flag and makes
 * the result unknown. Every call starts again at the first byte, so no state is held between
 * calls.
 */
#include "wire/package_scan.h"

#include <cstdint>

#include "foundation/little_endian.h"
#include "recordset/recordset.h"
#include "wire/command_header.h"
#include "wire/package.h"

namespace qel {
namespace {


// A cursor over the bytes that says "incomplete" by running out.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  bool Skip(std::size_t count) {
    // Subtracting keeps a huge count from overflowing; at_ never passes the size, so the
    // difference cannot wrap.
    if (bytes_.size() - at_ < count) return false;
    at_ += count;
    return true;
  }
  bool Int32(int32_t& value) {
    if (bytes_.size() - at_ < 4) return false;
    value = LoadInt32(reinterpret_cast<const uint8_t*>(bytes_.data() + at_));
    at_ += 4;
    return true;
  }
  bool Byte(uint8_t& value) {
    if (at_ >= bytes_.size()) return false;
    value = static_cast<uint8_t>(bytes_[at_++]);
    return true;
  }
  bool Block() {
    int32_t count = 0;
    if (!Int32(count)) return false;
    if (count < 0) {
      bad_ = true;
      return false;
    }
    return Skip(static_cast<std::size_t>(count));
  }
  // A length no writer sends: the reader refuses it.
  bool Bad() const { return bad_; }
  bool Name() {
    uint8_t low = 0;
    uint8_t high = 0;
    // Low byte first: 0x05 then 0x01 is 0x0105, a name of 261 bytes.
    return Byte(low) && Byte(high) && Skip(static_cast<std::size_t>(low | high << 8));
  }
  std::size_t At() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool bad_ = false;
};

// A plain recordset form after its marker: false when its bytes are not all there.
bool SkipForm(Cursor& cursor) {
  uint8_t version = 0;
  uint8_t flags = 0;
  if (!cursor.Byte(version) || !cursor.Byte(flags) || !cursor.Block()) return false;
  if ((flags & recordset_flags::kDefinitions) && !cursor.Block()) return false;
  if (flags & recordset_flags::kFileNames) return cursor.Name() && cursor.Name();
  return cursor.Block() && cursor.Block();
}

}  // namespace

TPackageScan ScanPackage(std::string_view bytes, std::size_t& length) {
  if (bytes.size() < 4) return TPackageScan::kIncomplete;
  if (bytes.substr(0, 4) != "QEL1") {
    // The length is set here although the result is not complete; the other unknown results leave
    // it alone.
    length = 4;
    return TPackageScan::kUnknown;
  }
  Cursor cursor(bytes);
  cursor.Skip(4);
  const auto short_of = [&cursor] {
    return cursor.Bad() ? TPackageScan::kUnknown : TPackageScan::kIncomplete;
  };
  int32_t marker = 0;
  if (!cursor.Int32(marker)) return TPackageScan::kIncomplete;
  for (;;) {
    if (marker == kMarkerEnd || marker == kMarkerEndAlt) {
      // The shortest package with a command, its context empty, ends at 4 + 4 + 4 + 132 + 4 + 4 +
      // 4 = 156 bytes.
      length = cursor.At();
      return TPackageScan::kComplete;
    }
    if (marker != kMarkerCommand) return TPackageScan::kUnknown;
    int32_t size = 0;
    if (!cursor.Int32(size)) return TPackageScan::kIncomplete;
    if (size != TqelCommandHeader::kSize) return TPackageScan::kUnknown;
    if (!cursor.Skip(TqelCommandHeader::kSize)) return TPackageScan::kIncomplete;
    if (!cursor.Int32(marker)) return TPackageScan::kIncomplete;
    if (marker != kMarkerContext) return TPackageScan::kUnknown;
    if (!cursor.Block()) return short_of();
    // The next marker is judged at the top of the loop, unless it opens a recordset form.
    if (!cursor.Int32(marker)) return TPackageScan::kIncomplete;
    if (marker == kMarkerRecordset) {
      if (!SkipForm(cursor) || !cursor.Int32(marker)) return short_of();
    } else if (marker == kMarkerCompressedRecordset) {
      return TPackageScan::kUnknown;
    }
  }
}

}  // namespace qel
