/*
 * Sorts fields into storage kinds and derives row widths from them. MakeFieldInfo classifies once
 * and keeps the kind and buffer size in the TFieldInfo, so FixedWidth can answer later from those
 * two without the letter.
 */
#include "recordset/field_layout.h"

#include "foundation/field_type_map.h"

namespace qel {

TFieldKind FieldKindOf(char letter, int32_t size, int32_t decimals) {
  switch (letter) {
    case 'N':
    case '+':
      // The decimals alone choose here, whatever the size: N with 2 decimals becomes kFloat and
      // takes 8 bytes, N with 0 becomes kInteger and takes 4.
      return decimals > 0 ? TFieldKind::kFloat : TFieldKind::kInteger;
    case 'A':
    case 'I':
    case 'R':
      return size > 0 ? TFieldKind::kShortText : TFieldKind::kBlob;
    case 'B':
      return TFieldKind::kBoolean;
    case 'D':
      return TFieldKind::kDate;
    case 'T':
      return TFieldKind::kTime;
    case 'H':
      return TFieldKind::kDateTime;
    case 'M':
      return TFieldKind::kMoney;
    default:
      return TFieldKind::kOther;
  }
}

int32_t TFieldInfo::FixedWidth() const {
  switch (kind) {
    case TFieldKind::kInteger:
      return 4;
    case TFieldKind::kBoolean:
      return 2;
    case TFieldKind::kFloat:
    case TFieldKind::kDate:
    case TFieldKind::kTime:
    case TFieldKind::kDateTime:
    case TFieldKind::kMoney:
      return 8;
    case TFieldKind::kOther:
      // The kind implies no width here, so the size that MakeFieldInfo took from the type map
      // serves.
      return data_size;
    default:
      return 0;
  }
}

TFieldInfo MakeFieldInfo(std::string name, char letter, int32_t size, int32_t decimals) {
  TFieldInfo info;
  info.name = std::move(name);
  info.letter = letter;
  info.size = size;
  info.decimals = decimals;
  info.kind = FieldKindOf(letter, size, decimals);
  info.data_size = FieldSizeOfLetter(letter, size, decimals);
  return info;
}

}  // namespace qel
