// Security lists: states, delegation patterns, the stored form and synchronisation with a
// parent's list and with an access list.
#include "security/security_list.h"

#include <gtest/gtest.h>

#include "foundation/ansi.h"
#include "security/group.h"
#include "security/memory_storage.h"

namespace qel {
namespace {

// Exercises security lists in a small tree of groups, where a child's list is limited by the
// parent's list of the same name and both refer to an access list kept in a storage in memory.
// State 0 is a grant, 1 a denial and also the answer for an absent key, and 2 a third state that
// does not entitle a child to 0. The tests go from single lookups through the stored form to
// synchronisation, where states, item counts and the group's revision are checked together.
std::string AccessListItem(const std::vector<std::pair<std::string, std::string>>& key_captions) {
  std::vector<TAccessRec> entries;
  for (const auto& [key, caption] : key_captions) {
    TAccessRec rec;
    rec.Key = key;
    rec.Caption = caption;
    entries.push_back(rec);
  }
  TMemoryStream stream;
  // The 1234 is the checksum that a list takes over when it synchronises with this access list.
  WriteAccessList(stream, 3, 1234, "menus", entries);
  return stream.ToString();
}

// root > parent > child, with the access list "menus" in the storage.
class SecurityListTest : public ::testing::Test {
 protected:
  // The access list cache is static and outlives a fixture, so it is cleared on both sides of each
  // test; otherwise a list read from another test's storage could be answered here.
  void SetUp() override {
    TSecurityGroupRoot::ClearAccessListCache();
    // Delegation rules are matched against these captions, not the keys: "Rel*" finds the item "r"
    // by its caption.
    storage_.items["ACCESSLIST=menus"] = AccessListItem(
        {{"a", "Cadastros\\A"}, {"b", "Cadastros\\B"}, {"r", Ansi("Relatórios")}});
    root_.SetStorage(&storage_);
    parent_ = &root_.AddSubgroup("parent");
    child_ = &parent_->AddSubgroup("child");
    parent_->LoadGroup();
    child_->LoadGroup();
    // The group takes over the list, and the pointer kept here lets SetParent change it in place.
    parent_list_ = &parent_->AddSecurityList(List(parent_, {}));
  }
  void TearDown() override { TSecurityGroupRoot::ClearAccessListCache(); }

  // The caller owns the list until it hands it to AddSecurityList. A list that is never added
  // still belongs to the group given here and can raise that group's revision.
  static std::unique_ptr<TSecurityList> List(TSecurityGroup* group,
                                             const std::vector<std::pair<std::string, int>>& states) {
    auto list = std::make_unique<TSecurityList>(group);
    list->SetName("menus");
    for (const auto& [key, state] : states) {
      TAccess& item = list->Add();
      item.key = key;
      item.state = static_cast<uint8_t>(state);
    }
    return list;
  }
  // Replaces the items only. The rules of the parent's list stay, so a test that uses rules has to
  // clear them itself.
  void SetParent(const std::vector<std::pair<std::string, int>>& states) {
    parent_list_->Items().clear();
    for (const auto& [key, state] : states) {
      TAccess& item = parent_list_->Add();
      item.key = key;
      item.state = static_cast<uint8_t>(state);
    }
  }

  // Declared before the root group, which holds a pointer to it, so that it is destroyed after the
  // group.
  test::MemoryStorage storage_;
  TSecurityGroupRoot root_;
  TSecurityGroup* parent_ = nullptr;
  TSecurityGroup* child_ = nullptr;
  TSecurityList* parent_list_ = nullptr;
};

TEST_F(SecurityListTest, AbsentKeysAreDeniedAndAdminListsGrantAll) {
  TSecurityList& list = child_->AddSecurityList(List(child_, {{"a", 0}, {"b", 2}}));
  EXPECT_EQ(list.GetAccess("a"), 0);
  EXPECT_EQ(list.GetAccess("b"), 2);
  EXPECT_EQ(list.GetAccess("A"), 1);  // keys compared exactly
  EXPECT_EQ(list.GetAccess("zzz"), 1);
  TAdminSecurityList admin(child_, "menus");
  EXPECT_EQ(admin.GetAccess("anything"), 0);
  EXPECT_TRUE(admin.CanSet("anything", 0));
}

TEST_F(SecurityListTest, CanSetFollowsTheParentsGrant) {
  SetParent({{"a", 0}, {"b", 2}});
  // The list is empty, so the answers below come from the parent's list: "b" at 2 there refuses 0,
  // and "c", absent there, refuses 2.
  TSecurityList& list = child_->AddSecurityList(List(child_, {}));
  EXPECT_TRUE(list.CanSet("a", 0));
  EXPECT_FALSE(list.CanSet("b", 0));
  EXPECT_FALSE(list.CanSet("c", 2));
  EXPECT_TRUE(list.CanSet("c", 1));  // a denial is always allowed
  TSecurityList& orphan = child_->AddSecurityList(List(child_, {}));
  // Under the new name the parent has no matching list, so even "a", which it grants in "menus",
  // is refused.
  orphan.SetName("other");
  EXPECT_FALSE(orphan.CanSet("a", 0));
  // The root has no parent to limit it, so a grant is allowed although the list is empty.
  TSecurityList& at_root = root_.AddSecurityList(List(&root_, {}));
  EXPECT_TRUE(at_root.CanSet("a", 0));
}

TEST(DelegationPattern, MatchesLikeAMaskWithStars) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // Matching is case-sensitive, an empty pattern does not match "abc", and a star may stand for no
  // characters, as "a**b" on "ab" shows. Note that "*abc" is expected not to match "abcxabc",
  // although that text ends in "abc".
  const Case cases[] = {
      {"", "abc", false},         {"abc", "abc", true},        {"abc", "abcd", false},
      {"abc", "xabc", false},     {"abc*", "abcdef", true},    {"abc*", "xabc", false},
      {"*abc", "xxabc", true},    {"*abc", "abcx", false},     {"*abc", "abcxabc", false},
      {"*abc*", "xxabcyy", true}, {"*abc*", "xxabyy", false},  {"*", "anything", true},
      {"a*c", "abbbc", true},     {"a*c", "abbbcd", false},    {"Rel*", "Relatorios", true},
      {"rel*", "Relatorios", false}, {"**", "x", true},        {"a**b", "ab", true},
  };
  for (const Case& c : cases) {
    TDelegationRule rule;
    rule.pattern = c.pattern;
    EXPECT_EQ(DelegationMatches(rule, c.text), c.matches) << c.pattern << " / " << c.text;
  }
}

TEST_F(SecurityListTest, StoredFormRoundTripsAndHighStatesReadAsDenied) {
  TSecurityList& list = child_->AddSecurityList(List(child_, {{"a", 0}, {"b", 2}}));
  list.SetChecksum(-7);
  list.Rules().push_back({2, "Rel*", "note"});
  TMemoryStream stream;
  list.WriteToStream(stream);
  std::string bytes = stream.ToString();
  // The name is stored as a two-byte length, low byte first, and then its characters. The explicit
  // 7 keeps the zero byte in the expected string.
  EXPECT_EQ(bytes.substr(0, 7), std::string("\x05\x00menus", 7));
  TSecurityList back(child_);
  // Writing left the position at the end, so it must go back to the start before the list is read.
  stream.SetPosition(0);
  back.ReadFromStream(stream);
  EXPECT_EQ(back.Name(), "menus");
  EXPECT_EQ(back.Checksum(), -7);
  ASSERT_EQ(back.Items().size(), 2u);
  EXPECT_EQ(back.GetAccess("b"), 2);
  ASSERT_EQ(back.Rules().size(), 1u);
  EXPECT_EQ(back.Rules()[0].pattern, "Rel*");
  EXPECT_EQ(back.Rules()[0].text2, "note");
  EXPECT_EQ(back.Rules()[0].state, 2);

  // The name takes 7 bytes and two four-byte fields follow, so the first item's state is at index
  // 15. The unknown value 7 must read as a denial, not as the grant that was stored.
  bytes[7 + 4 + 4] = 7;  // the first item's state
  TMemoryStream changed;
  changed.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  changed.SetPosition(0);
  TSecurityList seven(child_);
  seven.ReadFromStream(changed);
  EXPECT_EQ(seven.GetAccess("a"), 1);

  TMemoryStream cut;
  cut.WriteBuffer(bytes.data(), 12);
  cut.WriteBuffer("\xFF\xFF\xFF\x7F", 4);  // an item count the bytes cannot hold
  cut.SetPosition(0);
  TSecurityList damaged(child_);
  EXPECT_THROW(damaged.ReadFromStream(cut), Exception);
}

TEST_F(SecurityListTest, CopyLeavesOutDeniedItems) {
  SetParent({{"a", 0}, {"b", 1}, {"r", 2}});
  TSecurityList copy(child_);
  copy.CopyFrom(*parent_list_);
  EXPECT_EQ(copy.Name(), "menus");
  // Only "a" and "r" are copied. Leaving out "b" loses nothing, since an absent key already reads
  // as 1.
  ASSERT_EQ(copy.Items().size(), 2u);
  EXPECT_EQ(copy.GetAccess("a"), 0);
  EXPECT_EQ(copy.GetAccess("r"), 2);
  EXPECT_TRUE(copy.Synced());
}

struct SyncCase {
  const char* what;
  std::vector<std::pair<std::string, int>> parent, child;
  std::vector<std::pair<std::string, int>> rules;  // pattern, state
  std::vector<std::pair<std::string, int>> expected;  // key, GetAccess after
  // Needed beside the expected states, because GetAccess answers 1 both for a stored denial and
  // for an absent key.
  size_t items_after;
  // Both the result of SyncWithParent and whether the group's revision rises by one. A newly added
  // item does not count as a change: a parent with "b" at 0 gives an empty child one item reading
  // 1, and this stays false.
  bool changed;
};

TEST_F(SecurityListTest, SynchronisationWithTheParent) {
  const SyncCase cases[] = {
      {"parent denial passes down", {{"a", 1}}, {{"a", 0}}, {}, {{"a", 1}}, 1, true},
      {"parent 2 turns a grant into 2", {{"a", 2}}, {{"a", 0}}, {}, {{"a", 2}}, 1, true},
      {"parent 2 leaves a denial and drops it as implied", {{"a", 2}}, {{"a", 1}}, {}, {{"a", 1}}, 0, false},
      {"equal states stay", {{"a", 0}}, {{"a", 0}}, {}, {{"a", 0}}, 1, false},
      {"a new item starts at its default", {{"b", 0}}, {}, {}, {{"b", 1}}, 1, false},
      {"an item the parent lacks goes", {{"a", 0}}, {{"a", 0}, {"b", 0}}, {}, {{"b", 1}}, 1, true},
      {"a rule forces a grant", {{"r", 0}}, {}, {{"Rel*", 2}}, {{"r", 0}}, 1, false},
      {"a rule that does not match", {{"r", 0}}, {}, {{"Cad*", 2}}, {{"r", 1}}, 1, false},
      {"a matching rule of state 1 acts as none", {{"a", 1}}, {{"a", 0}}, {{"Cad*", 1}}, {{"a", 1}}, 1, true},
      {"unknown to the access list: unchanged", {{"zz", 1}}, {{"zz", 0}}, {}, {{"zz", 0}}, 1, false},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetParent(c.parent);
    // SetParent leaves the rules alone, so those of the previous case would otherwise apply to
    // this one.
    parent_list_->Rules().clear();
    for (const auto& [pattern, state] : c.rules) {
      parent_list_->Rules().push_back({static_cast<uint8_t>(state), pattern, ""});
    }
    auto list = List(child_, c.child);
    // Read afresh for each case, since earlier cases that changed something have already raised
    // it.
    const int32_t revision = child_->Revision();
    const bool changed = list->SyncWithParent(*parent_list_);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(child_->Revision(), revision + (c.changed ? 1 : 0));
    for (const auto& [key, state] : c.expected) EXPECT_EQ(list->GetAccess(key), state) << key;
    EXPECT_EQ(list->Items().size(), c.items_after);
  }
}

TEST_F(SecurityListTest, SynchronisationWithTheAccessListGrantsItsItems) {
  ComPtr<INamedAccessList> access_list = root_.GetAccessList("menus");
  // Covers the three outcomes: "a" turns from denied to granted, "b" is added as granted, and
  // "gone", which the access list does not hold, reads as denied afterwards.
  auto list = List(&root_, {{"a", 1}, {"gone", 0}});
  EXPECT_TRUE(list->SyncWithAccessList(*access_list));
  EXPECT_EQ(list->Checksum(), 1234);
  EXPECT_EQ(list->GetAccess("a"), 0);
  EXPECT_EQ(list->GetAccess("b"), 0);
  EXPECT_EQ(list->GetAccess("gone"), 1);
  EXPECT_FALSE(list->SyncWithAccessList(*access_list));  // same checksum: nothing to do
}

TEST_F(SecurityListTest, ViewsShowWhatTheGroupMayUse) {
  TSecurityList& list = child_->AddSecurityList(List(child_, {{"a", 0}, {"b", 2}}));
  // Without the first flag the view shows all three entries of the access list, even "r", which
  // this list does not hold. With it only state 0 passes, so "b" at 2 is left out as well.
  ComPtr<INamedAccessList> all = list.GetAccessListView(false, false, false);
  EXPECT_EQ(all->GetCount(), 3);
  ComPtr<INamedAccessList> granted = list.GetAccessListView(true, false, false);
  ASSERT_EQ(granted->GetCount(), 1);
  EXPECT_EQ(AccessRecOf(*GetAccessItem(*granted, 0)).Key, "a");
}

}  // namespace
}  // namespace qel
