/*
 * Pins down how a Variant tells "no value" from zero and the empty string, keeps a type code
 * beside its value, counts references to a held interface, and compares arrays item by item. The
 * tests are independent of each other and build their values on the spot.
 */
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
  // Equality looks at the type code too: a date and a double holding the same 2.0 are different
  // values.
  EXPECT_NE(Variant::Date(2.0), Variant(2.0));
  EXPECT_EQ(Variant("x").AsString(), "x");
}

// Counts its references, so the test can see the variant hold and drop one.
class CountedObject : public IUnknown {
 public:
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return ++count; }
  // Nothing is deleted at zero, because the test's object lives on the stack. The count starts at
  // 0, so it equals the number of references held by variants.
  int32_t Release() override { return --count; }
  int32_t count = 0;
};

TEST(Variant, HoldsOneReferenceToAnInterface) {
  CountedObject object;
  {
    const Variant value = Variant::Interface(&object);
    EXPECT_EQ(value.Type(), VarType::kUnknown);
    EXPECT_TRUE(value.IsInterface());
    EXPECT_EQ(value.AsInterface(), &object);
    EXPECT_EQ(object.count, 1);
    // The copy takes a reference of its own. Both variants end with the inner block, so the count
    // runs 1, 2, 0.
    const Variant copy = value;
    EXPECT_EQ(object.count, 2);
    EXPECT_EQ(copy, value);
    EXPECT_TRUE(VarHasValue(value));
  }
  EXPECT_EQ(object.count, 0);
  EXPECT_EQ(Variant(1).AsInterface(), nullptr);
}

TEST(Variant, AnArrayKeepsItsItemsInOrderAndComparesByThem) {
  const Variant array = Variant::Array({Variant("a"), Variant(int32_t{2}), Variant::Null()});
  EXPECT_EQ(array.Type(), VarType::kArray);
  EXPECT_TRUE(array.IsArray());
  EXPECT_TRUE(VarHasValue(array));
  ASSERT_EQ(array.AsArray().size(), 3u);
  EXPECT_EQ(array.AsArray()[1], Variant(int32_t{2}));
  EXPECT_EQ(array, Variant::Array({Variant("a"), Variant(int32_t{2}), Variant::Null()}));
  EXPECT_FALSE(array == Variant::Array({Variant("a"), Variant(int32_t{2})}));
  // A value that is no array answers an empty list instead of failing, so an empty AsArray() alone
  // does not show that the variant is an array.
  EXPECT_TRUE(Variant("a").AsArray().empty());
  EXPECT_TRUE(Variant::Array({}).AsArray().empty());
}

}  // namespace
}  // namespace qel
