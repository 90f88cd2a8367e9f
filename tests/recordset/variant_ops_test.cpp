/*
 * Checks arithmetic, logic, comparison and rounding on variant values. The kinds of the two
 * operands decide the kind of the result, with text and booleans converted to numbers where
 * needed. Results that don't fit raise EVariantError instead of wrapping or turning into infinity.
 */
#include "recordset/variant_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qel {
namespace {

// A date plus a number stays a date, but the difference of two dates is a plain number of days.
// Empty counts as 0, while Null makes the result Null. True is -1, so adding 1 gives 0.
TEST(VariantOps, ResultTypes) {
  EXPECT_EQ(VarAdd(Variant(int32_t{2}), Variant(int32_t{3})), Variant(int32_t{5}));
  EXPECT_EQ(VarAdd(Variant(int32_t{2}), Variant(0.5)), Variant(2.5));
  EXPECT_EQ(VarAdd(Variant::Date(10), Variant(int32_t{1})), Variant::Date(11));
  EXPECT_EQ(VarSub(Variant::Date(10), Variant::Date(4)), Variant(6.0));
  EXPECT_EQ(VarMul(Variant::Currency(1.5), Variant(int32_t{2})), Variant::Currency(3.0));
  EXPECT_EQ(VarAdd(Variant(int64_t{1}), Variant(int32_t{1})), Variant(int64_t{2}));
  EXPECT_EQ(VarAdd(Variant(), Variant(int32_t{1})), Variant(int32_t{1}));
  EXPECT_TRUE(VarAdd(Variant::Null(), Variant(int32_t{1})).IsNull());
  EXPECT_EQ(VarAdd(Variant(true), Variant(int32_t{1})), Variant(int32_t{0}));
  EXPECT_EQ(VarSub(Variant("2.5"), Variant(int32_t{1})), Variant(1.5));
}

// Two integers are combined bit by bit: 6 and 3 (110 and 011) give 2 (010), and Not 5 is -6.
TEST(VariantOps, LogicAndNegation) {
  EXPECT_EQ(VarAnd(Variant(true), Variant(false)), Variant(false));
  EXPECT_EQ(VarOr(Variant(true), Variant(int32_t{0})), Variant(true));
  EXPECT_EQ(VarAnd(Variant(int32_t{6}), Variant(int32_t{3})), Variant(int32_t{2}));
  EXPECT_EQ(VarOr(Variant(false), Variant("True")), Variant(true));
  EXPECT_EQ(VarNot(Variant(true)), Variant(false));
  EXPECT_EQ(VarNot(Variant("false")), Variant(true));
  EXPECT_EQ(VarNot(Variant(int32_t{5})), Variant(int32_t{-6}));
  EXPECT_EQ(VarNegate(Variant(2.5)), Variant(-2.5));
  EXPECT_TRUE(VarNot(Variant::Null()).IsNull());
}

// Dividing the smallest 64-bit number by -1 would give 2^63, one more than the type holds. In C++
// the remainder of that pair is undefined too, so VarMod must answer 0 without computing it
// directly.
TEST(VariantOps, IntegerEdgesRaise) {
  const Variant min64(std::numeric_limits<int64_t>::min());
  EXPECT_THROW(VarIntDiv(min64, Variant(int32_t{-1})), EVariantError);
  EXPECT_EQ(VarMod(min64, Variant(int32_t{-1})), Variant(int64_t{0}));
  EXPECT_THROW(VarNegate(min64), EVariantError);
  EXPECT_THROW(VarSub(min64, Variant(int32_t{1})), EVariantError);
  EXPECT_THROW(VarDiv(Variant(int32_t{1}), Variant(0.0)), EVariantError);
  EXPECT_THROW(VarMul(Variant(1e300), Variant(1e300)), EVariantError);
  EXPECT_THROW(VarToInt64(Variant(1e30)), EVariantError);
}

// Null equals itself and sorts below numbers. Text against a number is compared by value: "10" is
// above 9, though its first byte is lower. Text that isn't a number raises there.
TEST(VariantOps, Ordering) {
  EXPECT_LT(VarCompare(Variant::Null(), Variant(int32_t{-5})), 0);
  EXPECT_EQ(VarCompare(Variant::Null(), Variant::Null()), 0);
  EXPECT_LT(VarCompare(Variant("B"), Variant("a")), 0);  // bytes, with case
  EXPECT_GT(VarCompare(Variant("10"), Variant(int32_t{9})), 0);
  EXPECT_EQ(VarCompare(Variant(int32_t{1}), Variant(1.0)), 0);
  EXPECT_LT(VarCompare(Variant(), Variant("a")), 0);
  EXPECT_THROW(VarCompare(Variant("x"), Variant(int32_t{1})), EVariantError);
}

// Only exact halves go to the even neighbour; 2.4999 simply goes to the nearest. VarToInt64
// follows the same rule, so 2.5 gives 2.
TEST(VariantOps, RoundHalfEven) {
  EXPECT_EQ(RoundHalfEven(0.5), 0.0);
  EXPECT_EQ(RoundHalfEven(1.5), 2.0);
  EXPECT_EQ(RoundHalfEven(-1.5), -2.0);
  EXPECT_EQ(RoundHalfEven(-0.5), -0.0);
  EXPECT_EQ(RoundHalfEven(2.4999), 2.0);
  EXPECT_EQ(VarToInt64(Variant(2.5)), 2);
  EXPECT_EQ(VarToInt64(Variant("7")), 7);
}

}  // namespace
}  // namespace qel
