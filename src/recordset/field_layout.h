// How each field of a recordset sits in a stored row, worked out once per structure from
// the field's type letter, size and decimals, so that reading and writing rows never
// looks at the letters again.
//
// Bytes of a field in a row (little-endian):
//   kInteger    N or + without decimals   4: signed 32-bit
//   kFloat      N or + with decimals      8: IEEE double
//   kBoolean    B                         2: 0 false, anything else true
//   kDate       D                         8: signed 32-bit day number, then 32-bit 0
//   kTime       T                         8: 32-bit 0, then signed 32-bit ms since midnight
//   kDateTime   H                         8: double, day number x 86400000 + ms of the day
//   kMoney      M                         8: double of the amount
//   kShortText  A, I, R with a size       4-byte length n, then n bytes
//   kBlob       A, I, R of size 0         4-byte length n, then n bytes
//   kOther      any other letter          as many bytes as the field's data size
#pragma once

#include <cstdint>
#include <string>

namespace qel {

class TQELSymbolDef;

enum class TFieldKind : uint8_t {
  kInteger,
  kFloat,
  kBoolean,
  kDate,
  kTime,
  kDateTime,
  kMoney,
  kShortText,
  kBlob,
  kOther,
};

TFieldKind FieldKindOf(char letter, int32_t size, int32_t decimals);

struct TFieldInfo {
  std::string name;
  char letter = 0;
  int32_t size = 0;
  int32_t decimals = 0;
  TFieldKind kind = TFieldKind::kOther;
  // The size of the field's buffer in a fresh row (size + 1 for short text ...).
  int32_t data_size = 0;
  // The definition the field was made from, or none.
  TQELSymbolDef* def = nullptr;

  bool IsVariable() const { return kind == TFieldKind::kShortText || kind == TFieldKind::kBlob; }
  // Bytes the field takes in a row when its length is fixed; 0 for texts and blobs.
  int32_t FixedWidth() const;
};

TFieldInfo MakeFieldInfo(std::string name, char letter, int32_t size, int32_t decimals);

}  // namespace qel
