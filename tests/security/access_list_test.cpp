// Access lists: the stored form of every version, finding by key, views, selections and
// checksums.
#include "security/access_list.h"

#include <gtest/gtest.h>

#include "foundation/ansi.h"
#include "foundation/com_string.h"
#include "foundation/crc32.h"

namespace qel {
namespace {

// Builds access records in memory, writes them in a chosen stored version, reads them back through
// TAccessListCache and checks what comes out. Full gives a record recognisable values and leaves
// Text5, DefaultGrant and TargetKey at their defaults; tests then change single fields. Stored
// turns a vector of records into the bytes that Create takes, and Text and AccessRecOf read items
// back. Constrained views and selections are then made from the cache. Key lookup respects case on
// the cache but ignores it on views and selected lists, a difference several tests rely on.
TAccessRec Full(const std::string& key, const std::string& caption = "Menu\\Item") {
  TAccessRec r;
  r.Caption = caption;
  r.Key = key;
  r.Text1 = "t1";
  r.Kind = 2;
  r.Marked = 1;
  r.Value = 0x1234;
  r.Text2 = "t2-" + key;
  r.Text3 = "t3";
  r.Text4 = "T4";
  r.Text6 = "t6";
  r.Text7 = "t7";
  r.Text8 = "t8";
  r.Text9 = "t9";
  r.Text10 = "t10";
  r.Flag1 = 1;
  r.Flag2 = 7;
  return r;
}

// The default checksum and name differ from what the tests pass to Create, so a mix-up between the
// stored values and the given ones shows.
std::string Stored(uint8_t version, const std::vector<TAccessRec>& entries,
                   int32_t checksum = 77, const std::string& name = "stored") {
  TMemoryStream stream;
  WriteAccessList(stream, version, checksum, name, entries);
  return stream.ToString();
}

// Takes the getter as a member pointer so that one helper serves every text field. The ComPtr owns
// the string the getter hands out until its text has been taken.
std::string Text(void (IAccessItem::*getter)(IString**), IAccessItem& item) {
  ComPtr<IString> text;
  (item.*getter)(text.Receive());
  return IStringToStr(text.Get());
}

TEST(AccessList, EveryVersionReadsItsOwnFields) {
  TAccessRec redirect = Full("r");
  // The target is stored only from version 9, so in older versions this entry reads back as a
  // plain one with key "r".
  redirect.TargetKey = "a";
  for (uint8_t version = 1; version <= 9; ++version) {
    // A uint8_t would print as a character, so it is cast to show the version as a number.
    SCOPED_TRACE(static_cast<int>(version));
    ComPtr<TAccessListCache> list =
        TAccessListCache::Create(Stored(version, {Full("a"), redirect}), 5, "Menus");
    ASSERT_EQ(list->GetCount(), 2);
    EXPECT_EQ(list->GetChecksum(), 77);
    EXPECT_EQ(list->GetSourceChecksum(), 5);
    EXPECT_EQ(list->Name(), "Menus");  // the name asked for, not the stored one
    const TAccessRec r = AccessRecOf(*GetAccessItem(*list, 0));
    EXPECT_EQ(r.Value, 0x1234);
    EXPECT_EQ(r.Kind, 2);
    EXPECT_EQ(r.Marked, 1);
    EXPECT_EQ(r.Caption, "Menu\\Item");
    EXPECT_EQ(r.Key, "a");
    EXPECT_EQ(r.Text1, "t1");
    // From here each field has a first version, below which it must come back empty or 0. At
    // version 5, for example, Text7 is "t7" while Text8 and Text9 are still empty.
    EXPECT_EQ(r.Text2, version >= 2 ? "t2-a" : "");
    EXPECT_EQ(r.Text3, version >= 3 ? "t3" : "");
    EXPECT_EQ(r.Text4, version >= 3 ? "T4" : "");
    EXPECT_EQ(r.Text6, version >= 4 ? "t6" : "");
    EXPECT_EQ(r.Text7, version >= 5 ? "t7" : "");
    EXPECT_EQ(r.Text8, version >= 6 ? "t8" : "");
    EXPECT_EQ(r.Text9, version >= 6 ? "t9" : "");
    EXPECT_EQ(r.Text10, version >= 7 ? "t10" : "");
    EXPECT_EQ(r.Flag1, version >= 8 ? 1 : 0);
    EXPECT_EQ(r.Flag2, version >= 8 ? 7 : 0);
    EXPECT_EQ(r.Text5, "");       // never stored
    EXPECT_EQ(r.DefaultGrant, 0);  // never stored
    EXPECT_EQ(AccessRecOf(*GetAccessItem(*list, 1)).TargetKey, version >= 9 ? "a" : "");
  }
}

TEST(AccessList, EmptyItemIsAnEmptyListAndDamageIsRefused) {
  EXPECT_EQ(TAccessListCache::Create("", 0, "x")->GetCount(), 0);
  std::string stored = Stored(3, {Full("a")});
  // Three bytes less cut the data off inside its last entry, which must raise an error and not
  // give a shorter list.
  EXPECT_ANY_THROW(TAccessListCache::Create(stored.substr(0, stored.size() - 3), 0, "x"));
  std::string huge = Stored(3, {});
  // With no entries written, the last four bytes are taken as the entry count. The new bytes read
  // little-endian as 2147483647, with no entries behind them.
  huge.replace(huge.size() - 4, 4, std::string("\xFF\xFF\xFF\x7F", 4));
  EXPECT_ANY_THROW(TAccessListCache::Create(huge, 0, "x"));
}

TEST(AccessList, FindsByExactKeyOnlyFindableEntries) {
  TAccessRec kind_one = Full("k");
  kind_one.Kind = 1;
  TAccessRec target = Full("t");
  target.TargetKey = "k";
  ComPtr<TAccessListCache> list =
      TAccessListCache::Create(Stored(9, {kind_one, Full("k"), target}), 0, "x");
  // All three entries count and can be reached by index; only the lookup by key leaves some out.
  EXPECT_EQ(list->GetCount(), 3);
  ComPtr<IAccessItem> found = FindAccessItem(*list, "k");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Kind(), 2);  // the kind-1 twin is not indexed
  EXPECT_FALSE(FindAccessItem(*list, "K"));  // case counts on the cache
  EXPECT_FALSE(FindAccessItem(*list, "t"));  // a redirection is not found by key
}

TEST(AccessList, DuplicatedFindableKeyIsRefusedWithItsMessage) {
  try {
    // The repeated key is refused while the list is built, not at a later lookup. The message
    // names B, the caption of the second entry.
    TAccessListCache::Create(Stored(3, {Full("dup", "A"), Full("dup", "B")}), 0, "x");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), Ansi("Ítem de segurança B, chave dup, duplicado"));
  }
}

TEST(AccessList, EachCallGetsItsOwnItem) {
  ComPtr<TAccessListCache> list = TAccessListCache::Create(Stored(3, {Full("a"), Full("b")}), 0, "x");
  ComPtr<IAccessItem> first = GetAccessItem(*list, 0);
  ComPtr<IAccessItem> second = GetAccessItem(*list, 1);
  EXPECT_EQ(Text(&IAccessItem::Key, *first), "a");  // not moved to entry 1
  EXPECT_EQ(Text(&IAccessItem::Key, *second), "b");
  // An index past the end or below zero gives a null item, not an exception.
  EXPECT_FALSE(GetAccessItem(*list, 2));
  EXPECT_FALSE(GetAccessItem(*list, -1));
  // An item keeps its list alive.
  list.Reset();
  EXPECT_EQ(Text(&IAccessItem::Key, *first), "a");
}

TEST(AccessList, ConstrainedViewsFilterMarkAndRedirect) {
  TAccessRec unmarked = Full("u");
  unmarked.Marked = 0;
  TAccessRec target = Full("t");
  target.TargetKey = "a";
  ComPtr<TAccessListCache> list =
      TAccessListCache::Create(Stored(9, {Full("a"), unmarked, target, Full("b")}), 0, "x");

  auto keys = [](IAccessList& view) {
    std::string all;
    for (int32_t i = 0; i < view.GetCount(); ++i) all += AccessRecOf(*GetAccessItem(view, i)).Key;
    return all;
  };
  // With both flags off and no predicate, the entries come in list order and the redirection shows
  // its own key "t".
  EXPECT_EQ(keys(*TConstrainedAccessList::Create(*list, false, false, {})), "autb");
  // The first flag follows redirections: "t" is replaced in its place by its target, so "a"
  // appears twice.
  EXPECT_EQ(keys(*TConstrainedAccessList::Create(*list, true, false, {})), "auab");
  // The second flag drops entries that are not marked, here "u".
  EXPECT_EQ(keys(*TConstrainedAccessList::Create(*list, false, true, {})), "atb");
  auto no_b = [](IAccessItem& item) { return Text(&IAccessItem::Key, item) != "b"; };
  ComPtr<TConstrainedAccessList> view = TConstrainedAccessList::Create(*list, false, false, no_b);
  EXPECT_EQ(keys(*view), "aut");
  EXPECT_TRUE(FindAccessItem(*view, "U"));  // without case on a view
  EXPECT_FALSE(FindAccessItem(*view, "b"));
  ComPtr<IString> name;
  view->GetName(name.Receive());
  EXPECT_FALSE(name);
  EXPECT_EQ(view->GetSourceChecksum(), 0);
}

TEST(AccessList, ChecksumsRunOneRegisterOverFindableEntries) {
  TAccessRec kind_one = Full("k1");
  kind_one.Kind = 1;
  TAccessRec high = Full("h");
  // Both values come back with only their low seven bits: 200 - 128 = 72 and 130 - 128 = 2. That
  // is why line_h below shows 72 and 2, and why this entry still counts as findable.
  high.Marked = 200;
  high.Kind = 130;
  ComPtr<TAccessListCache> list =
      TAccessListCache::Create(Stored(9, {Full("a"), kind_one, high}), 0, "x");
  // The line holds Marked before Kind, Value in decimal (0x1234 is 4660), and neither Text6 nor
  // Text7.
  const std::string line_a = "Menu\\Item|a|t1|1|2|4660|t2-a|t3|T4|t8|t9|t10|1|7|";
  const std::string line_h = "Menu\\Item|h|t1|72|2|4660|t2-h|t3|T4|t8|t9|t10|1|7|";
  // The register starts at 0xFFFFFFFF, runs over line_a and goes on over line_h without being
  // reset or inverted at the end. The kind-1 entry adds nothing.
  const auto expected =
      static_cast<int32_t>(UpdateCRC32String(line_h, UpdateCRC32String(line_a, 0xFFFFFFFF)));
  EXPECT_EQ(ListChecksum(*list), expected);
  ComPtr<TConstrainedAccessList> all = TConstrainedAccessList::Create(*list, false, false, {});
  EXPECT_EQ(all->GetChecksum(), expected);
  auto none = [](IAccessItem&) { return false; };
  // With no entries the register keeps its start value 0xFFFFFFFF, which is -1 as a signed number.
  EXPECT_EQ(TConstrainedAccessList::Create(*list, false, false, none)->GetChecksum(), -1);
}

TEST(AccessList, SelectionsPickByTheirField) {
  TAccessRec x = Full("x");
  x.Kind = 8;
  x.Text4 = "t4";
  x.Text6 = "T6";
  x.Text7 = "T7";
  ComPtr<TAccessListCache> list = TAccessListCache::Create(Stored(9, {Full("a"), x, Full("b")}), 0, "n");
  // A selection that hands out no list counts as -1, which keeps it apart from an empty list with
  // 0.
  auto count = [](void (IAccessList::*select)(const char*, IAccessList**), IAccessList& l,
                  const char* text) {
    ComPtr<IAccessList> result;
    (l.*select)(text, result.Receive());
    return result ? result->GetCount() : -1;
  };
  // The lines are compared with Text2 and may end in CR LF or LF alone. The entry "x" holds "t2-x"
  // and is left out.
  EXPECT_EQ(count(&IAccessList::SelectByLines, *list, "t2-a\r\nt2-b\n"), 2);
  EXPECT_EQ(count(&IAccessList::SelectByLines, *list, ""), 0);
  EXPECT_EQ(count(&IAccessList::SelectByText4, *list, "T4"), 2);  // case counts on the cache
  // Text6 and Text7 ignore case even on the cache: the entry "x" has "T6" and "T7", the others
  // have them in lower case, and all three are picked.
  EXPECT_EQ(count(&IAccessList::SelectByText6, *list, "t6"), 3);
  EXPECT_EQ(count(&IAccessList::SelectByText7, *list, "T7"), 3);
  ComPtr<IAccessList> kind;
  list->SelectByKind(8, kind.Receive());
  ASSERT_EQ(kind->GetCount(), 1);
  EXPECT_TRUE(FindAccessItem(*kind, "X"));  // without case on a search list
  EXPECT_EQ(kind->GetChecksum(), 0);
  EXPECT_EQ(count(&IAccessList::SelectByText4, *kind, "T4"), -1);  // no selections of selections
  try {
    ComPtr<IAccessList> r;
    // The repeated line is refused although neither "one" nor "two" matches an entry.
    list->SelectByLines("one\r\ntwo\r\none", r.Receive());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Duplicated item: one");
  }
  ComPtr<TConstrainedAccessList> view = TConstrainedAccessList::Create(*list, false, false, {});
  EXPECT_EQ(count(&IAccessList::SelectByText4, *view, "T4"), 3);  // without case on a view
}

}  // namespace
}  // namespace qel
