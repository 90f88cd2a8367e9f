// How the system's one-letter field types ("A" text, "N" number, "D" date ...) appear
// as the field types and sizes of the dataset views built over recordsets.
#pragma once

#include <cstdint>

#include "foundation/field_type.h"

namespace qel {

// "+" and "N": integer without decimals, else float; "A": string with a size, else memo;
// "B" Boolean; "D" date; "H" date-time; "T" time; "M" currency; "I" and "R" blob.
TFieldType FieldTypeOfLetter(char letter, int32_t size, int32_t decimals);
// The dataset size of such a field: 4 or 8 for numbers, size + 1 for strings (the
// terminating zero), 2 for Booleans, 8 for dates, times and currency, else the size.
int32_t FieldSizeOfLetter(char letter, int32_t size, int32_t decimals);

}  // namespace qel
