// The return values an event handler receives: a bag reached by the tag bag's identifier
// whose operations take and give "any value", counted like every server object.
#include <gtest/gtest.h>

#include "server/events/event_manager.h"

namespace qel {
namespace {

TEST(VariantTagBagImpl, AnswersItsInterfaceAndKeepsValuesOfEveryKind) {
  ComPtr<TqelVariantTagBagImpl> impl(new TqelVariantTagBagImpl);
  IUnknown* unknown = static_cast<IqelVariantTagBag*>(impl.Get());
  IqelVariantTagBag* bag = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IqelVariantTagBag, reinterpret_cast<void**>(&bag)), S_OK);
  ASSERT_NE(bag, nullptr);
  bag->SetValue("ID", VarData(42).In());
  bag->SetValue("TOTAL", VarData(12.5).In());
  bag->SetValue("NAME", VarData("Ana").In());
  EXPECT_EQ(bag->GetCount(), 3);
  VarData value;
  bag->GetValue("id", value.Out());
  EXPECT_EQ(value.AsInt64(), 42);
  bag->GetValue("TOTAL", value.Out());
  EXPECT_DOUBLE_EQ(value.AsDouble(), 12.5);
  bag->GetValue("NAME", value.Out());
  EXPECT_EQ(value.AsString(), "Ana");
  bag->GetValue("MISSING", value.Out());
  EXPECT_TRUE(value.IsEmpty());
  ComPtr<IqelString> name;
  bag->GetName(2, name.Receive());
  EXPECT_EQ(ToStdString(name.Get()), "NAME");
  bag->Release();
  void* other = nullptr;
  EXPECT_EQ(unknown->QueryInterface(IID_IqelDataPool, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
}

}  // namespace
}  // namespace qel
