// Field descriptions built at run time and the shared lists that hold them.
#include "contract/dynamic_struct.h"

#include <gtest/gtest.h>

#include "contract/dynamic_struct_array.h"
#include "recordset/server_object_stubs.h"

namespace qel {
namespace {

using test::RefCountOf;

// GetName hands the string out through a pointer argument; the ComPtr takes that reference and
// releases it on return, leaving the caller an independent copy.
std::string NameOf(IqelDynamicStruct* field) {
  ComPtr<IqelString> name;
  field->GetName(name.Receive());
  return ToStdString(name.Get());
}

TEST(DynamicStruct, FactoryFillsEveryField) {
  ComPtr<IqelDynamicStruct> field = CreateDynamicStruct("PRICE", 'N', 15, 2);
  EXPECT_EQ(NameOf(field.Get()), "PRICE");
  EXPECT_EQ(field->GetFieldType(), 'N');
  EXPECT_EQ(field->GetSize(), 15);
  EXPECT_EQ(field->GetDecimals(), 2);
  ComPtr<IqelDynamicStructArray> children;
  // A field that is not a record has no child list, and the out pointer comes back null.
  field->GetChildren(children.Receive());
  EXPECT_FALSE(children);
}

TEST(DynamicStruct, SettersReplaceTheirField) {
  ComPtr<IqelDynamicStruct> field = CreateDynamicStruct("A", 'A', 10, 0);
  field->SetName("B");
  field->SetFieldType('H');
  field->SetSize(0);
  field->SetDecimals(4);
  EXPECT_EQ(NameOf(field.Get()), "B");
  EXPECT_EQ(field->GetFieldType(), 'H');
  EXPECT_EQ(field->GetSize(), 0);
  EXPECT_EQ(field->GetDecimals(), 4);
  // A null name is accepted and reads back as empty text.
  field->SetName(nullptr);
  EXPECT_EQ(NameOf(field.Get()), "");
}

TEST(DynamicStruct, RecordFieldHoldsItsChildrenByReference) {
  ComPtr<IqelDynamicStructArray> children = CreateDynamicStructArray();
  // The temporary pointer gives up its reference at the end of the statement, so the item lives on
  // only through the reference the list takes.
  children->Add(CreateDynamicStruct("ID", 'N', 0, 0).Get());
  ComPtr<IqelDynamicStruct> record = CreateRecordDynamicStruct("ITEMS", children.Get());
  EXPECT_EQ(record->GetFieldType(), 'R');
  EXPECT_EQ(record->GetSize(), 0);
  EXPECT_EQ(record->GetDecimals(), 0);

  children->Add(CreateDynamicStruct("NAME", 'A', 40, 0).Get());  // seen through the record too
  ComPtr<IqelDynamicStructArray> held;
  record->GetChildren(held.Receive());
  // The same object, not an equal copy: that is how the item added after the record was made can
  // be seen through it.
  EXPECT_EQ(held.Get(), children.Get());
  ASSERT_EQ(held->GetCount(), 2);
  ComPtr<IqelDynamicStruct> second;
  held->GetItem(1, second.Receive());
  EXPECT_EQ(NameOf(second.Get()), "NAME");

  // Until here the record holds a third reference to the list; clearing its children must release
  // it.
  record->SetChildren(nullptr);
  EXPECT_EQ(RefCountOf(children.Get()), 2);  // ours and `held`
}

TEST(DynamicStructArray, ItemOutsideTheListIsNull) {
  ComPtr<IqelDynamicStructArray> list = CreateDynamicStructArray();
  list->Add(CreateDynamicStruct("X", 'B', 0, 0).Get());
  // With one item only index 0 is valid: -1 lies below the list, 1 is the first index past its end
  // and 100 is far outside.
  for (int32_t index : {-1, 1, 100}) {
    // Starts as a non-null dummy that is never dereferenced. With a null start the check would
    // pass even if GetItem left the argument untouched.
    IqelDynamicStruct* item = reinterpret_cast<IqelDynamicStruct*>(1);
    list->GetItem(index, &item);
    EXPECT_EQ(item, nullptr) << index;
  }
}

TEST(DynamicStruct, AnswersItsInterfaces) {
  ComPtr<IqelDynamicStruct> field = CreateDynamicStruct("X", 'T', 0, 0);
  EXPECT_TRUE(QueryAs<IqelDynamicStruct>(field.Get(), IID_IqelDynamicStruct));
  EXPECT_FALSE(QueryAs<IqelData>(field.Get(), IID_IqelData));
  ComPtr<IqelDynamicStructArray> list = CreateDynamicStructArray();
  EXPECT_TRUE(QueryAs<IqelDynamicStructArray>(list.Get(), IID_IqelDynamicStructArray));
  EXPECT_TRUE(QueryAs<IUnknown>(list.Get(), IID_IUnknown));
}

}  // namespace
}  // namespace qel
