// Type letters to the field type codes of the server-object interfaces, and codes back to
// the fields that AddField and MergeJoin make.
#include "recordset/field_type_code.h"

#include <gtest/gtest.h>

#include "recordset/server_objects.h"

namespace qel {
namespace {

namespace code = field_type_code;

// The letter alone does not settle the code. N and + are integers with no decimals and floats with
// some, so {'N', 10, 0} gives kInteger and {'N', 15, 2} gives kFloat. A is a string when it has a
// size and long text when its size is 0.
TEST(FieldTypeCodeTest, LettersGiveTheirCodes) {
  struct Case {
    char letter;
    int32_t size;
    int32_t decimals;
    int32_t expected;
  };
  const Case cases[] = {
      {'N', 10, 0, code::kInteger},  {'N', 15, 2, code::kFloat},   {'+', 8, 0, code::kInteger},
      {'+', 8, 3, code::kFloat},     {'A', 40, 0, code::kString},  {'A', 0, 0, code::kLongText},
      {'B', 1, 0, code::kBoolean},   {'D', 10, 0, code::kDate},    {'H', 10, 0, code::kDateTime},
      {'T', 8, 0, code::kTime},      {'M', 15, 2, code::kCurrency}, {'I', 0, 0, code::kBlob},
      {'I', 16, 0, code::kBlob},     {'R', 0, 0, code::kBlob},     {'X', 4, 0, code::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldTypeCodeOf(c.letter, c.size, c.decimals), c.expected)
        << c.letter << " " << c.size << "," << c.decimals;
  }
}

// The size passed in is 30 for each case, but the string shape alone keeps it. kLongText must come
// back with size 0, since an A with a size is a string, and kFloat must bring decimals, since an N
// without them is an integer.
TEST(FieldTypeCodeTest, CodesGiveTheirFields) {
  struct Case {
    int32_t code;
    char letter;
    int32_t size;
    int32_t decimals;
  };
  const Case cases[] = {
      {code::kString, 'A', 30, 0},  {code::kInteger, 'N', 0, 0},  {code::kBoolean, 'B', 0, 0},
      {code::kFloat, 'N', 0, 8},    {code::kDate, 'D', 0, 0},     {code::kBlob, 'I', 0, 0},
      {code::kLongText, 'A', 0, 0},
      // Date-time keeps its time, time stays a time and currency stays money.
      {code::kDateTime, 'H', 0, 0}, {code::kTime, 'T', 0, 0},     {code::kCurrency, 'M', 0, 0},
      // Only the low 7 bits count.
      {0x80 | code::kString, 'A', 30, 0},
  };
  for (const Case& c : cases) {
    TFieldShape shape;
    // A refused code would leave nothing worth comparing in shape, so the test stops here.
    ASSERT_TRUE(FieldShapeOfTypeCode(c.code, 30, shape)) << c.code;
    EXPECT_EQ(shape.letter, c.letter) << c.code;
    EXPECT_EQ(shape.size, c.size) << c.code;
    EXPECT_EQ(shape.decimals, c.decimals) << c.code;
  }
}

TEST(FieldTypeCodeTest, OtherCodesGiveNoField) {
  for (int32_t unknown : {0, 2, 4, 8, 12, 13, 14, 17, 100}) {
    TFieldShape shape;
    EXPECT_FALSE(FieldShapeOfTypeCode(unknown, 10, shape)) << unknown;
  }
}

TEST(FieldTypeCodeTest, EveryCodeOfALetterComesBackToAFieldOfTheSameCode) {
  const char letters[] = {'N', 'A', 'B', 'D', 'H', 'T', 'M', 'I'};
  for (char letter : letters) {
    // The two sizes take the letter A through both of its codes, long text at 0 and string at 12.
    // The code must survive the round trip, not the shape: N of size 12 comes back with size 0 and
    // is still kInteger.
    for (int32_t size : {0, 12}) {
      const int32_t type_code = FieldTypeCodeOf(letter, size, 0);
      TFieldShape shape;
      ASSERT_TRUE(FieldShapeOfTypeCode(type_code, size, shape)) << letter;
      EXPECT_EQ(FieldTypeCodeOf(shape.letter, shape.size, shape.decimals), type_code) << letter;
    }
  }
}

}  // namespace
}  // namespace qel
