/*
 * Maps a field letter to a dataset type, and derives the size from that type rather than from the
 * letter, so the two answers agree.
 */
#include "foundation/field_type_map.h"

namespace qel {

TFieldType FieldTypeOfLetter(char letter, int32_t size, int32_t decimals) {
  switch (letter) {
    case '+':
    case 'N':
      // Negative decimals count as none, so they give an integer too.
      return decimals <= 0 ? TFieldType::kInteger : TFieldType::kFloat;
    case 'A':
      return size > 0 ? TFieldType::kString : TFieldType::kMemo;
    case 'B':
      return TFieldType::kBoolean;
    case 'D':
      return TFieldType::kDate;
    case 'H':
      return TFieldType::kDateTime;
    case 'T':
      return TFieldType::kTime;
    case 'M':
      return TFieldType::kCurrency;
    case 'I':
    case 'R':
      return TFieldType::kBlob;
    default:
      return TFieldType::kUnknown;
  }
}

int32_t FieldSizeOfLetter(char letter, int32_t size, int32_t decimals) {
  switch (FieldTypeOfLetter(letter, size, decimals)) {
    case TFieldType::kInteger:
      return 4;
    case TFieldType::kFloat:
      return 8;
    case TFieldType::kString:
      // An 'A' of size 10 takes 11; one of size 0 is a memo and falls to the default, which hands
      // the size back unchanged.
      return size + 1;
    case TFieldType::kBoolean:
      return 2;
    case TFieldType::kDate:
    case TFieldType::kDateTime:
    case TFieldType::kTime:
    case TFieldType::kCurrency:
      return 8;
    default:
      return size;
  }
  return size;
}

}  // namespace qel
