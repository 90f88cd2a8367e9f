/*
 * Translates between type letters and interface codes through two switches. The way back is lossy:
 * an integer comes back as N of size 0, and a float with 2 decimals comes back with 8.
 */
#include "recordset/field_type_code.h"

#include "foundation/field_type_map.h"
#include "recordset/server_objects.h"

namespace qel {

int32_t FieldTypeCodeOf(char letter, int32_t size, int32_t decimals) {
  namespace code = field_type_code;
  switch (FieldTypeOfLetter(letter, size, decimals)) {
    case TFieldType::kString:
      return code::kString;
    case TFieldType::kInteger:
      return code::kInteger;
    case TFieldType::kBoolean:
      return code::kBoolean;
    case TFieldType::kFloat:
      return code::kFloat;
    case TFieldType::kCurrency:
      return code::kCurrency;
    case TFieldType::kDate:
      return code::kDate;
    case TFieldType::kTime:
      return code::kTime;
    case TFieldType::kDateTime:
      return code::kDateTime;
    case TFieldType::kBlob:
      return code::kBlob;
    case TFieldType::kMemo:
      return code::kLongText;
    default:
      break;
  }
  return code::kOther;
}

bool FieldShapeOfTypeCode(int32_t code, int32_t size, TFieldShape& shape) {
  namespace c = field_type_code;
  // Higher bits are masked off before the match, so a code with 0x80 added gives the same shape as
  // without it.
  switch (code & 0x7F) {
    case c::kString:
      shape = {'A', size, 0};
      return true;
    case c::kInteger:
      shape = {'N', 0, 0};
      return true;
    case c::kBoolean:
      shape = {'B', 0, 0};
      return true;
    case c::kFloat:
      // The decimals must stay above 0, because they are what separates a float N from an integer
      // N when the field is classified again.
      shape = {'N', 0, 8};
      return true;
    case c::kCurrency:
      shape = {'M', 0, 0};
      return true;
    case c::kDate:
      shape = {'D', 0, 0};
      return true;
    case c::kTime:
      shape = {'T', 0, 0};
      return true;
    case c::kDateTime:
      shape = {'H', 0, 0};
      return true;
    case c::kBlob:
      shape = {'I', 0, 0};
      return true;
    case c::kLongText:
      shape = {'A', 0, 0};
      return true;
    default:
      // The shape is left as the caller passed it, so read it after a true answer.
      return false;
  }
}

}  // namespace qel
