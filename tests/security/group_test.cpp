// Groups: records enciphered and signed, read back, refused when changed or copied under
// another path; subgroups from records and from stored keys; the administrators' group;
// synchronisation; the shared cache of access lists.
#include "security/group.h"

#include <gtest/gtest.h>

#include "foundation/ansi.h"
#include "security/digest.h"
#include "security/memory_storage.h"
#include "security/method_rights.h"
#include "security/record_cipher.h"
#include "security/record_primitives.h"
#include "security/test_key.h"

namespace qel {
namespace {

// Builds the bytes of a stored access list holding one entry per key. The third argument of
// WriteAccessList is the number of keys, so {"a", "b"} passes 2, which the root refresh test later
// expects back from Checksum().
std::string AccessListItem(const std::string& name, const std::vector<std::string>& keys) {
  std::vector<TAccessRec> entries;
  for (const std::string& key : keys) {
    TAccessRec rec;
    rec.Key = key;
    rec.Caption = "Menu\\" + key;
    entries.push_back(rec);
  }
  TMemoryStream stream;
  WriteAccessList(stream, 3, static_cast<int32_t>(keys.size()), name, entries);
  return stream.ToString();
}

class GroupTest : public ::testing::Test {
 protected:
  // The access list cache outlives a single root, so it is emptied before and after each test;
  // otherwise a list cached by one test could answer for the items seeded in another.
  void SetUp() override {
    TSecurityGroupRoot::ClearAccessListCache();
    storage_.items["ACCESSLIST=menus"] = AccessListItem("menus", {"a", "b"});
    storage_.items["ACCESSLIST=forms"] = AccessListItem("forms", {"f"});
  }
  void TearDown() override { TSecurityGroupRoot::ClearAccessListCache(); }

  // A root over the storage with the signing key (or only the checking part).
  std::unique_ptr<TSecurityGroupRoot> NewRoot(bool public_only = false) {
    // The root keeps working on the fixture's storage_, so a root from here must not be used after
    // the fixture is gone.
    auto root = std::make_unique<TSecurityGroupRoot>();
    root->SetStorage(&storage_);
    // The first key stays empty in both cases. The second argument carries either the signing key
    // or its checking part, and the flag tells the root which of the two it got.
    root->SetKeys(TPrivateKey{}, public_only ? test::CheckOnlyKey() : test::SigningKey(),
                  public_only);
    return root;
  }

  // Saves a group "sales" under the root with a list, a rule, a filter and subgroups.
  void SaveSales() {
    // The root and then the new group are loaded before being changed, although neither has a
    // record yet. The group belongs to the root, so the reference is good only while root lives;
    // what outlasts this method is the item left in storage_.
    auto root = NewRoot();
    root->LoadGroup();
    TSecurityGroup& sales = root->AddSubgroup("sales");
    sales.LoadGroup();
    auto list = std::make_unique<TSecurityList>(&sales);
    list->SetName("menus");
    TAccess& item = list->Add();
    // State 0 is the granted state: the tests that read this item back expect GetAccess("a") to be
    // 0.
    item.key = "a";
    item.state = 0;
    list->Rules().push_back({2, "Rel*", "second"});
    sales.AddSecurityList(std::move(list));
    sales.AddDataFilter({"castelwyne_std_filter", "text2", "CITY = 'Lisboa'"});
    // The nested "deep" exists so that "east" has a child of its own, which the saved record must
    // report through HasChildren.
    sales.AddSubgroup("east").AddSubgroup("deep");
    sales.AddSubgroup("root");
    sales.MarkChanged();
    sales.SaveGroup(false);
  }

  test::MemoryStorage storage_;
};

TEST_F(GroupTest, ARecordReadsBackAsItWasSaved) {
  SaveSales();
  ASSERT_TRUE(storage_.items.count("GROUP=root\\sales"));
  auto root = NewRoot(true);  // reading needs only the checking key
  root->LoadGroup();
  TSecurityGroup& sales = root->AddSubgroup("sales");
  // AddSubgroup only names the group; its content comes from the record when LoadGroup runs.
  sales.LoadGroup();
  EXPECT_TRUE(sales.Loaded());
  EXPECT_FALSE(sales.Dirty());
  // One save of a new group gives revision 1. The parent revision is still -1 because SaveSales
  // does not synchronise the group with its root.
  EXPECT_EQ(sales.Revision(), 1);
  EXPECT_EQ(sales.ParentRevision(), -1);
  ASSERT_EQ(sales.SecurityListCount(), 1);
  TSecurityList& list = sales.GetSecurityList(0);
  EXPECT_EQ(list.Name(), "menus");
  EXPECT_EQ(list.GetAccess("a"), 0);
  ASSERT_EQ(list.Rules().size(), 1u);
  EXPECT_EQ(list.Rules()[0].text2, "second");
  ASSERT_EQ(sales.DataFilterCount(), 1);
  // The filter was added in lower case, so finding it by an upper case name shows that the lookup
  // ignores case.
  const int32_t filter = sales.IndexOfDataFilter("CASTELWYNE_STD_FILTER");
  ASSERT_EQ(filter, 0);
  EXPECT_EQ(sales.GetDataFilter(filter).filter, "CITY = 'Lisboa'");
  EXPECT_EQ(sales.GetDataFilter(filter).text2, "text2");
  ASSERT_EQ(sales.Subgroups().size(), 2u);
  EXPECT_EQ(sales.Subgroups()[0]->Name(), "east");
  // "east" itself is not loaded here, so the answer has to come from what the record of "sales"
  // says about its subgroups.
  EXPECT_TRUE(sales.Subgroups()[0]->HasChildren());
  EXPECT_EQ(sales.Subgroups()[1]->Name(), "Grupo Mestre");  // a subgroup named root
  EXPECT_FALSE(sales.Subgroups()[1]->HasChildren());
  EXPECT_EQ(sales.Subgroups()[0]->GetPath(), "root\\sales\\east");
}

TEST_F(GroupTest, AChangedByteIsRefused) {
  SaveSales();
  const std::string record = storage_.items["GROUP=root\\sales"];
  // The samples cover the start, the enciphered body and the tail. In the layout written by the
  // version one test the last four bytes are a length, so the last sample hits that length and the
  // one ten bytes from the end falls before it, in the signature.
  for (const size_t at : {size_t{0}, record.size() / 3, record.size() - 10, record.size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = record;
    // Flipping one bit guarantees a different byte, whatever value was there.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    storage_.items["GROUP=root\\sales"] = changed;
    auto root = NewRoot(true);
    root->LoadGroup();
    TSecurityGroup& sales = root->AddSubgroup("sales");
    try {
      sales.LoadGroup();
      // FAIL returns from the test rather than throwing, so the handler below sees only what
      // LoadGroup raised and can compare its exact text.
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(),
                "Could not load group. Security check failed (private data has changed)");
    }
    EXPECT_FALSE(sales.Loaded());
  }
  // Another key does not check it either.
  storage_.items["GROUP=root\\sales"] = record;
  auto root = std::make_unique<TSecurityGroupRoot>();
  root->SetStorage(&storage_);
  // A freshly generated key has no relation to the one that signed the record, so the unchanged
  // bytes must be refused too.
  TPublicKey other = GenerateKey(128);
  root->SetKeys(TPrivateKey{}, other, true);
  EXPECT_THROW(root->AddSubgroup("sales").LoadGroup(), Exception);
}

TEST_F(GroupTest, ARecordUnderAnotherNameOrPathIsRefused) {
  SaveSales();
  // The text has a letter outside ASCII, so it goes through Ansi before being compared with the
  // message.
  const std::string message = Ansi("Erro de segurança: o nome do grupo de usuários foi alterado.");
  // The whole record is copied, signature included, so its signature still holds. Only the name
  // inside, "sales" where "admins" is asked for, can give the copy away.
  storage_.items["GROUP=root\\admins"] = storage_.items["GROUP=root\\sales"];
  {
    auto root = NewRoot(true);
    root->LoadGroup();
    try {
      root->AddSubgroup("admins").LoadGroup();
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }
  {
    auto root = NewRoot(true);
    try {
      root->GetGroup("root\\admins");  // a signed record copied under another path
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), message);
    }
    // The refusal leaves the root usable: the same root still opens the record under its own path.
    EXPECT_EQ(root->GetGroup("root\\sales").GetDataFilter(0).filter, "CITY = 'Lisboa'");
  }
}

TEST_F(GroupTest, GroupsByPathAreCachedUntilFreed) {
  SaveSales();
  auto root = NewRoot(true);
  // Reads are counted from here, so the expected numbers do not depend on what SaveSales read.
  const int reads = storage_.reads;
  TSecurityGroup& first = root->GetGroup("root\\sales");
  TSecurityGroup& again = root->GetGroup("ROOT\\Sales");
  // Comparing addresses shows that both spellings of the path reach one object, and the single
  // read shows that the root's own record was not fetched on the way.
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(storage_.reads, reads + 1);
  EXPECT_EQ(first.GetPath(), "root\\sales");
  // After this call the path is read from storage again, so the two references above are not used
  // any further.
  root->FreeGroup("root\\sales");
  root->GetGroup("root\\sales");
  EXPECT_EQ(storage_.reads, reads + 2);
}

TEST_F(GroupTest, StoredKeysAddSubgroupsOneLevelDown) {
  SaveSales();
  // Empty items are enough, because only the keys matter for finding subgroups. The deeper key
  // "north\x" adds no subgroup here but makes "north" report children.
  storage_.items["GROUP=root\\sales\\north"] = "";
  storage_.items["GROUP=root\\sales\\north\\x"] = "";
  storage_.items["GROUP=root\\sales\\East"] = "";  // already a subgroup (case aside)
  storage_.items["GROUP=ROOT\\SALES\\south"] = "";  // the prefix compares exactly
  auto root = NewRoot(true);
  TSecurityGroup& sales = root->GetGroup("root\\sales");
  std::vector<std::string> names;
  for (const auto& group : sales.Subgroups()) names.push_back(group->Name());
  // Subgroups named in the record come first, in their saved order, followed by those found only
  // as stored keys.
  EXPECT_EQ(names, (std::vector<std::string>{"east", "Grupo Mestre", "north"}));
  EXPECT_TRUE(sales.Subgroups()[2]->HasChildren());
}

TEST_F(GroupTest, AVersionOneRecordHasNoFilters) {
  TMemoryStream body;
  // The body is written field by field in reading order: version, name, revision 4, parent
  // revision 3, the two counts, then each subgroup's name and its children flag. Nothing is
  // written for filters, so the reader must take the version into account to stay in step.
  WriteWord(body, 1);
  WriteShortString(body, "old");
  WriteInt32(body, 4);
  WriteInt32(body, 3);
  WriteInt32(body, 0);  // lists
  WriteInt32(body, 1);  // subgroups
  WriteShortString(body, "child");
  WriteByte(body, 0);
  // The cipher text key is derived from the signing key, yet the root below holds only the
  // checking part and must still decipher the body.
  const std::string enciphered = RecordEncipher(KeyToCipherText(test::SigningKey()), body.ToString());
  TSignature signature;
  // The signature covers the digest of the enciphered bytes, not of the plain body, so enciphering
  // has to come first.
  SignUntilValid(test::SigningKey(), DigestText(enciphered), signature);
  TMemoryStream record;
  record.WriteBuffer(enciphered.data(), static_cast<int64_t>(enciphered.size()));
  WriteSignature(record, signature);
  // The length of the enciphered part closes the record, after the signature.
  WriteInt32(record, static_cast<int32_t>(enciphered.size()));
  storage_.items["GROUP=root\\old"] = record.ToString();

  auto root = NewRoot(true);
  root->LoadGroup();
  TSecurityGroup& old = root->AddSubgroup("old");
  old.LoadGroup();
  EXPECT_EQ(old.Revision(), 4);
  EXPECT_EQ(old.ParentRevision(), 3);
  EXPECT_EQ(old.DataFilterCount(), 0);
  ASSERT_EQ(old.Subgroups().size(), 1u);
  EXPECT_EQ(old.Subgroups()[0]->Name(), "child");
}

TEST_F(GroupTest, TheEmptyPathIsTheAdministratorsGroup) {
  auto root = NewRoot(true);
  const int reads = storage_.reads;
  TSecurityGroup& admins = root->GetGroup("");
  EXPECT_EQ(storage_.reads, reads);  // no record read
  ASSERT_EQ(admins.SecurityListCount(), 2);
  // "anything" is in neither stored list, so this group grants even keys that no list mentions.
  for (int32_t i = 0; i < 2; ++i) EXPECT_EQ(admins.GetSecurityList(i).GetAccess("anything"), 0);
  EXPECT_GE(admins.IndexOfSecurityList("FORMS"), 0);
  EXPECT_THROW(admins.SaveGroup(false), Exception);
}

TEST_F(GroupTest, SavingNeedsStorageAKeyThatSignsAndAName) {
  auto check_only = NewRoot(true);
  check_only->LoadGroup();
  TSecurityGroup& group = check_only->AddSubgroup("g");
  try {
    group.SaveGroup(false);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Saving of group not allowed");
  }
  TSecurityGroupRoot no_storage;
  EXPECT_THROW(no_storage.AddSubgroup("g").SaveGroup(false), Exception);
  // With no parent there is no root to climb to, and asking for one raises an error instead of
  // returning null.
  TSecurityGroup orphan("lonely", nullptr);
  try {
    orphan.Root();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Root group not found");
  }
}

TEST_F(GroupTest, RootRefreshGrantsEveryAccessListItem) {
  auto root = NewRoot();
  // Nothing is stored for the root group here, so its two lists come from the access list items
  // seeded in SetUp.
  EXPECT_TRUE(root->Synchronize());
  ASSERT_EQ(root->SecurityListCount(), 2);
  const int32_t menus = root->IndexOfSecurityList("menus");
  ASSERT_GE(menus, 0);
  EXPECT_EQ(root->GetSecurityList(menus).GetAccess("a"), 0);
  EXPECT_EQ(root->GetSecurityList(menus).GetAccess("b"), 0);
  EXPECT_EQ(root->GetSecurityList(menus).Checksum(), 2);
}

TEST_F(GroupTest, SynchronisingCopiesNewListsAndRaisesTheRevision) {
  auto root = NewRoot();
  // The root must have its lists before the child can take them over.
  root->Synchronize();
  TSecurityGroup& child = root->AddSubgroup("child");
  child.LoadGroup();
  // The first of the root's lists is new to the child, the second is already in line.
  const int32_t second = 1;
  auto same = std::make_unique<TSecurityList>(&child);
  // The copy makes the second list equal to the root's, so only the first one remains to be added.
  same->CopyFrom(root->GetSecurityList(second));
  child.AddSecurityList(std::move(same));
  // Taken before synchronising, to show that the call raises the revision by exactly one.
  const int32_t revision = child.Revision();
  EXPECT_TRUE(child.Synchronize());
  EXPECT_EQ(child.Revision(), revision + 1);
  EXPECT_EQ(child.SecurityListCount(), 2);
  EXPECT_EQ(child.ParentRevision(), root->Revision());
  // The child now records its parent's revision and holds the same lists, so a second run finds
  // nothing to do and returns false.
  EXPECT_FALSE(child.Synchronize());
}

TEST_F(GroupTest, SavedTreesReadBackFromTheirOwnRecords) {
  auto root = NewRoot();
  root->Synchronize();
  TSecurityGroup& sales = root->AddSubgroup("sales");
  sales.LoadGroup();
  root->MarkChanged();
  // With true the save reaches the subgroups as well. "sales" was not synchronised by the test,
  // yet its record ends up with the root's two lists.
  root->SaveGroup(true);
  EXPECT_TRUE(storage_.items.count("GROUP=root"));
  EXPECT_TRUE(storage_.items.count("GROUP=root\\sales"));
  auto reader = NewRoot(true);
  TSecurityGroup& read = reader->GetGroup("root\\sales");
  ASSERT_EQ(read.SecurityListCount(), 2);
  const int32_t menus = read.IndexOfSecurityList("menus");
  EXPECT_EQ(read.GetSecurityList(menus).GetAccess("a"), 0);
}

TEST_F(GroupTest, AccessListsAreSharedWhileTheirChecksumHolds) {
  // A forced checksum lets the test decide when the item counts as changed, apart from its bytes.
  storage_.forced_checksums["ACCESSLIST=menus"] = 5;
  auto first = NewRoot(true);
  auto second = NewRoot(true);
  ComPtr<INamedAccessList> a = first->GetAccessList("menus");
  ComPtr<INamedAccessList> b = second->GetAccessList("menus");
  // The two roots are separate, so one shared object shows that the cache is not held per root.
  EXPECT_EQ(a.Get(), b.Get());
  storage_.items["ACCESSLIST=menus"] = AccessListItem("menus", {"a", "b", "c"});
  storage_.forced_checksums["ACCESSLIST=menus"] = 6;
  ComPtr<INamedAccessList> changed = first->GetAccessList("menus");
  // The old list is still held by a, so its address cannot have been reused and differing pointers
  // do mean a new list.
  EXPECT_NE(changed.Get(), a.Get());
  EXPECT_EQ(changed->GetCount(), 3);
  storage_.forced_checksums["ACCESSLIST=forms"] = -5;
  ComPtr<INamedAccessList> f1 = first->GetAccessList("forms");
  ComPtr<INamedAccessList> f2 = first->GetAccessList("forms");
  EXPECT_NE(f1.Get(), f2.Get());  // a negative checksum reads the item every time
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// What a group may call: the keys of every stored access list, granted or not by the
// group's lists; a key no list names is not the lists' to refuse.
TEST_F(GroupTest, MethodRightsFollowTheGroupsListsAndLeaveUnlistedKeysAlone) {
  SaveSales();
  auto root = NewRoot(true);
  TSecurityGroup& sales = root->GetGroup("root\\sales");
  ASSERT_TRUE(sales.HasRecord());
  // The stored lists name a, b and f, while "sales" has only the "menus" list with a granted. That
  // gives the three outcomes below: granted, listed but refused, and not listed at all.
  const std::shared_ptr<const TMethodRights> rights = TMethodRights::OfGroup(sales);
  struct Case {
    const char* key;
    bool allowed;
  };
  const Case cases[] = {
      {"a", true},          // granted in the group's list
      {"A", true},          // without case
      {"alias:a", true},    // a data source before the name
      {"b", false},         // listed, not granted
      {"f", false},         // listed where the group has no list
      {"unlisted", true},   // no access list names it
  };
  for (const Case& c : cases) EXPECT_EQ(rights->Allows(c.key), c.allowed) << c.key;
  // A path without a record still yields a group instead of an error; HasRecord is how a caller
  // tells the difference.
  EXPECT_FALSE(root->GetGroup("root\\gone").HasRecord());
}

}  // namespace
}  // namespace qel
