// Field type codes (field_type_code in server_objects.h), the numbers in which the
// server-object interfaces speak of a field's type, against the recordset's type letters.
// Letter to code goes through the field type map; code to letter is how fields are added
// through an interface and how a join chooses the types of its output fields.
#pragma once

#include <cstdint>

namespace qel {

// The code of a field of this letter, size and decimals (0 for a letter the map does not
// know): N and + give integer or float by their decimals, A string (size above 0) or long
// text, B boolean, D date, H date-time, T time, M currency, I and R blob.
int32_t FieldTypeCodeOf(char letter, int32_t size, int32_t decimals);

struct TFieldShape {
  char letter = 0;
  int32_t size = 0;
  int32_t decimals = 0;
};

// The field made for a code (only its low 7 bits count) and a size: string A of that size,
// integer N, boolean B, float N with 8 decimals, date D, date-time H, time T, currency M,
// blob I and long text A of size 0. Answers false for any other code.
bool FieldShapeOfTypeCode(int32_t code, int32_t size, TFieldShape& shape);

}  // namespace qel
