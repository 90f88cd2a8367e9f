/*
 * Checks the table that turns a field letter with its size and decimals into a field type and a
 * stored size. Both functions get the same three inputs.
 */
#include "foundation/field_type_map.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(FieldTypeMap, MapsEachLetterToItsTypeAndSize) {
  const struct {
    char letter;
    int32_t size;
    int32_t decimals;
    TFieldType type;
    int32_t field_size;
  } cases[] = {
      {'N', 10, 0, TFieldType::kInteger, 4},  {'N', 10, -1, TFieldType::kInteger, 4},
      {'N', 15, 2, TFieldType::kFloat, 8},    {'+', 10, 0, TFieldType::kInteger, 4},
      {'+', 10, 3, TFieldType::kFloat, 8},    {'A', 40, 0, TFieldType::kString, 41},
      {'A', 0, 0, TFieldType::kMemo, 0},      {'B', 1, 0, TFieldType::kBoolean, 2},
      {'D', 8, 0, TFieldType::kDate, 8},      {'H', 8, 0, TFieldType::kDateTime, 8},
      {'T', 8, 0, TFieldType::kTime, 8},      {'M', 8, 4, TFieldType::kCurrency, 8},
      {'I', 0, 0, TFieldType::kBlob, 0},      {'I', 100, 0, TFieldType::kBlob, 100},
      {'R', 0, 0, TFieldType::kBlob, 0},      {'X', 7, 0, TFieldType::kUnknown, 7},
      {'a', 10, 0, TFieldType::kUnknown, 10},
  };
  // 'N' and '+' are integers until decimals exceed 0, then floats of 8. 'A' of 40 stores 41, but
  // of 0 becomes a memo. Letters are case-sensitive: 'a' is unknown and keeps its size of 10.
  for (const auto& c : cases) {
    EXPECT_EQ(FieldTypeOfLetter(c.letter, c.size, c.decimals), c.type) << c.letter << c.size;
    EXPECT_EQ(FieldSizeOfLetter(c.letter, c.size, c.decimals), c.field_size) << c.letter << c.size;
  }
}

}  // namespace
}  // namespace qel
