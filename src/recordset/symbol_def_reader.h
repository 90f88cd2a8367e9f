// Reads the group and definition entries of a definition set's form, in every format version
// that sets and interface library files were ever written with. F is the format version the
// form's header carries, M its mode (0 full, 1 compact), L the level the reader is given.
//
// Strings: before F = 8 every length prefix is an int32; from F = 8 "short" strings have a
// 1-byte length and "long" strings a 2-byte length.
//
// Group entry: Name short, Order uint16, Style byte, Kind byte; from F = 25 also Option byte,
// ShortText short, LongText long.
//
// Definition entry (F = 37; the reader also takes what earlier versions left out):
//   2 bytes skipped                     F < 3
//   Name short, Format byte, Size uint16
//   Flags uint16 (1 byte before F = 24)  M = 0 or F > 35
//   Decimals byte
//   Mask short                          M = 0
//   group index int16, -1 for none      M = 0, F > 2 (a group name, short, before F = 9)
//   LookupStruct long; LookupKey, LookupDisplay, LookupDisplay2, caption short   M = 0, F > 2
//   RecordTypeName short                F > 2
//   Order uint16 (byte for F 4..20)     M = 0, F > 3
//   Default short, Constraint long, Style byte         M = 0, F >= 5
//   VisibilityRule, EnablingRule long                  M = 0, F >= 12
//   ExtraText, Hint long                               M = 0, F >= 18
//   CrossTab byte                                      M = 0, F >= 19
//   CalcExpression long                 F >= 22
//   ProjectionType byte                 F >= 23
//   nested flag byte                    F >= 35 and L >= 2
//   nested set, in the set's own form   nested flag = 1
//   ExtensionOrigin long                flag 0x1000 set
//   SourceExpression long               F >= 37
// With F = 3 a mask "NOT NULL" means the required flag and an empty mask.
//
// Every length and count is checked against what the stream still holds, and nested sets
// against a depth limit, so that a damaged form fails with an error instead of asking for
// memory it cannot fill.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/byte_stream.h"

namespace qel {

class TQELCustomSymbolDefs;
class TQELGroupDef;
class TQELSymbolDef;

struct TSymbolDefLayout {
  uint16_t format_version = 37;
  uint8_t mode = 0;
  int32_t level = 2;
  // Interface library files allow string lengths of 0 to 102400 only, with their own message.
  bool library_file = false;
};

// The header of a set's form.
struct TSymbolDefHeader {
  uint8_t mode = 0;
  std::string library_name;
  std::string full_name;
  uint16_t version = 0;
  uint16_t format_version = 0;  // a stored 0 reads as 25
  uint8_t kind = 0;
};

class TSymbolDefReader {
 public:
  // Nested sets deeper than this are taken for damage.
  static constexpr int32_t kMaxNesting = 32;
  // The failure of a damaged or truncated definition stream.
  static constexpr const char* kInvalidStream = "Invalid symboldef stream";

  TSymbolDefReader(TStream& stream, const TSymbolDefLayout& layout, int32_t depth = 0);

  TSymbolDefHeader ReadHeader();
  // An entry count, checked against the bytes left (each entry takes at least 5).
  int32_t ReadCount();
  void ReadGroup(TQELGroupDef& group);
  // Reads one entry into def; answers the stored group index (-1 for none). A group name
  // stored by old versions is given to def directly. RecordTypeName with one dot is
  // qualified with library_name.
  int32_t ReadDefinition(TQELSymbolDef& def, const std::string& library_name);
  bool AtEnd();

  void SetLayout(const TSymbolDefLayout& layout) { layout_ = layout; }

 private:
  uint64_t Unsigned(int width);
  std::string Text(int width);
  std::string Short();
  std::string Long();
  void ReadPresentation(TQELSymbolDef& def);
  void ReadNested(TQELSymbolDef& def);
  int64_t Remaining();

  TStream& stream_;
  TSymbolDefLayout layout_;
  int32_t depth_;
  int64_t end_;  // the stream's size when reading began
};

}  // namespace qel
