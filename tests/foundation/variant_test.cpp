#include "foundation/variant.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(Variant, EmptyAndNullHaveNoValue) {
  EXPECT_TRUE(VarIsEmptyOrNull(Variant()));
  EXPECT_TRUE(VarIsEmptyOrNull(Variant::Null()));
  EXPECT_TRUE(VarHasValue(Variant(0)));
  EXPECT_TRUE(VarHasValue(Variant("")));
}

TEST(Variant, KeepsItsTypeCode) {
  EXPECT_EQ(Variant::Smallint(-2).Type(), VarType::kSmallint);
  EXPECT_EQ(Variant::Smallint(-2).AsInt64(), -2);
  EXPECT_EQ(Variant::Currency(1.5).AsDouble(), 1.5);
  EXPECT_EQ(Variant::Date(2.0).Type(), VarType::kDate);
  EXPECT_NE(Variant::Date(2.0), Variant(2.0));
  EXPECT_EQ(Variant("x").AsString(), "x");
}

}  // namespace
}  // namespace qel
