/*
 * Exercises the reference-counted tag bag through its COM interface: identity and lifetime first,
 * then setting, reading and naming tags, and last the copy from another bag. Bags mostly come from
 * testing::MakeTags, values are read back through ReadTag, and the helper below does the same for
 * names by index. No bag is shared between tests, so they can run in any order.
 */
#include "server/pipeline/tag_bag_impl.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/exception.h"
#include "server/tag_fixtures.h"

namespace qel {
namespace {

std::string TagName(IqelTagBag* tags, int32_t index) {
  ComPtr<IqelString> name;
  tags->GetTagName(index, name.Receive());
  return ToStdString(name.Get());
}

TEST(TagBagImplTest, TheIdentifierIsTheFixedOne) {
  EXPECT_EQ(IID_IqelTagBag.ToString(), "{B7248910-DB6F-44B1-8627-7BC28A24168F}");
}

TEST(TagBagImplTest, AnswersItsOwnInterfacesOnly) {
  ComPtr<IqelTagBag> tags = testing::MakeTags({});
  EXPECT_TRUE(QueryAs<IqelTagBag>(tags.Get(), IID_IqelTagBag));
  EXPECT_TRUE(QueryAs<IUnknown>(tags.Get(), IID_IUnknown));
  // Starts out non-null, so the null check below shows that the refused query cleared it.
  void* other = &tags;
  EXPECT_EQ(tags->QueryInterface(IID_IqelString, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
}

TEST(TagBagImplTest, IsFreedAtTheLastRelease) {
  // A new bag counts no references, so the first AddRef answers 1 and the second Release frees it.
  IqelTagBag* tags = new TqelTagBagImpl;
  EXPECT_EQ(tags->AddRef(), 1);
  EXPECT_EQ(tags->AddRef(), 2);
  EXPECT_EQ(tags->Release(), 1);
  EXPECT_EQ(tags->Release(), 0);  // the leak checker sees a bag that outlives this
}

TEST(TagBagImplTest, SetsAndReadsTagsWithoutRegardToCase) {
  ComPtr<IqelTagBag> tags = testing::MakeTags({{"client_wsid", "PC1"}});
  EXPECT_EQ(ReadTag(tags.Get(), "CLIENT_WSID"), "PC1");
  tags->SetTag("Client_WsId", "PC2");
  EXPECT_EQ(tags->GetTagCount(), 1);
  EXPECT_EQ(ReadTag(tags.Get(), "client_wsid"), "PC2");
  // The name keeps the spelling of the first SetTag; "Client_WsId" replaced only the value.
  EXPECT_EQ(TagName(tags.Get(), 0), "client_wsid");
}

TEST(TagBagImplTest, AMissingTagReadsEmpty) {
  ComPtr<IqelTagBag> tags = testing::MakeTags({{"a", "1"}});
  EXPECT_EQ(ReadTag(tags.Get(), "b"), "");
  EXPECT_EQ(ReadTag(nullptr, "a"), "");
  EXPECT_EQ(tags->GetTagCount(), 1);
}

TEST(TagBagImplTest, NullTextsAreEmpty) {
  ComPtr<IqelTagBag> tags = testing::MakeTags({});
  tags->SetTag("name", nullptr);
  // A null name is a key like another, so this is the second tag.
  tags->SetTag(nullptr, "value");
  EXPECT_EQ(tags->GetTagCount(), 2);
  EXPECT_EQ(ReadTag(tags.Get(), "name"), "");
  ComPtr<IqelString> value;
  tags->GetTag(nullptr, value.Receive());
  EXPECT_EQ(ToStdString(value.Get()), "value");
}

TEST(TagBagImplTest, NamesTheTagsInSortedOrder) {
  ComPtr<IqelTagBag> tags = testing::MakeTags({{"zeta", "1"}, {"Alpha", "2"}, {"mid", "3"}});
  ASSERT_EQ(tags->GetTagCount(), 3);
  EXPECT_EQ(TagName(tags.Get(), 0), "Alpha");
  EXPECT_EQ(TagName(tags.Get(), 1), "mid");
  EXPECT_EQ(TagName(tags.Get(), 2), "zeta");
}

TEST(TagBagImplTest, NamingOutsideTheTagsRaises) {
  ComPtr<IqelTagBag> tags = testing::MakeTags({{"a", "1"}});
  // With one tag only index 0 is valid; these are its two neighbours.
  for (const int32_t index : {-1, 1}) {
    ComPtr<IqelString> name;
    try {
      tags->GetTagName(index, name.Receive());
      ADD_FAILURE() << "no error for " << index;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(index) + ")");
    }
  }
}

TEST(TagBagImplTest, StartsAsACopyOfAnotherBag) {
  TqelTagBag source;
  source.SetTag("client_username", "ana");
  ComPtr<IqelTagBag> copy(new TqelTagBagImpl(source));
  // Changed after the copy was made, to show that the two bags share no values.
  source.SetTag("client_username", "bia");
  EXPECT_EQ(ReadTag(copy.Get(), "client_username"), "ana");
}

}  // namespace
}  // namespace qel
