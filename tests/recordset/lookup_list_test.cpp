/*
 * Checks a list of key and caption pairs that is read from, and written back to, one inline text:
 * a prefix and then quoted strings. The tests load a list, look at its items by position or by
 * key, and compare the text it writes with the text expected. Loading replaces what a list held,
 * while merging adds to it.
 */
#include "recordset/lookup_list.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(LookupList, QuotedStringsPairIntoKeysAndCaptions) {
  TLookupList list;
  list.LoadFromText("list:'1','Sim';'0','N\xE3o';");  // "Não" in Windows-1252
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Item(0).key, "1");
  EXPECT_EQ(list.Item(0).caption, "Sim");
  EXPECT_EQ(list.Item(1).key, "0");
  EXPECT_EQ(list.Item(1).caption, "N\xE3o");
  EXPECT_EQ(list.ToText(), "list:'1','Sim';'0','N\xE3o';");
}

TEST(LookupList, UnpairedLastStringAndEmptyTextGiveNoItem) {
  TLookupList list;
  // The lone 'I' is a key without a caption, so it is dropped rather than kept with an empty one.
  list.LoadFromText("list:'A','Ativo';'I'");
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Item(0).caption, "Ativo");
  list.LoadFromText("list:");
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.ToText(), "list:");
}

TEST(LookupList, EmptyKeysAndCaptionsAreItems) {
  TLookupList list;
  list.LoadFromText("list:'','(nenhum)';'x','';");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Item(0).key, "");
  EXPECT_EQ(list.Item(1).caption, "");
}

TEST(LookupList, RecognisesTheInlineFormInAnyCase) {
  EXPECT_TRUE(TLookupList::IsListText("list:'1','Sim';"));
  EXPECT_TRUE(TLookupList::IsListText("LIST:"));
  EXPECT_FALSE(TLookupList::IsListText("lib.cliente.lookup"));
  EXPECT_FALSE(TLookupList::IsListText("lis"));
}

TEST(LookupList, MergeAppendsOnlyTheKeysItLacks) {
  TLookupList target;
  target.LoadFromText("list:'1','Sim';'0','N\xE3o';");
  TLookupList source;
  // Key 0 is in both lists. The target keeps its own caption and Zero is dropped, while key 2
  // lands at index 2, behind the two items already there.
  source.LoadFromText("list:'0','Zero';'2','Talvez';");
  target.Merge(source);
  EXPECT_EQ(target.ToText(), "list:'1','Sim';'0','N\xE3o';'2','Talvez';");
  EXPECT_EQ(target.IndexOfKey("2"), 2);
  EXPECT_EQ(target.IndexOfKey("9"), -1);
}

}  // namespace
}  // namespace qel
