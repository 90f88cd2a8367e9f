// The fixed-size key record by which a recordset orders its rows, shared by sorting and
// grouping so that a grouping breaks its groups exactly where the sort sees keys differ.
//   the row's 8-byte directory entry, then per key field: null byte (1 null), data_size
//   bytes of the field's buffer (a text ends in a zero byte)
#pragma once

#include <cstdint>
#include <vector>

#include "recordset/field_layout.h"

namespace qel {

struct TSortPart {
  int32_t field = -1;
  int32_t direction = 1;
  int32_t offset = 0;  // of the null byte in the record
  int32_t data_size = 0;
  TFieldKind kind = TFieldKind::kOther;
};

// Where nulls go: after every value, before every value, or as the smallest value (first
// in an ascending order, last in a descending one).
enum class TNullsOrder : uint8_t { kLast, kFirst, kLowest };

struct TSortLayout {
  std::vector<TSortPart> parts;
  int32_t record_size = 8;
  TNullsOrder nulls = TNullsOrder::kLast;
};

// Below 0, 0 or above 0 as the record a orders before, with or after the record b: texts
// without case for ASCII letters, numbers and dates by value, nulls as the layout says.
int CompareSortKeys(const TSortLayout& layout, const char* a, const char* b);

}  // namespace qel
