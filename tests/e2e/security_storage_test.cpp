// The security model over the real broker: the sample's "castelwyn.users.*" methods keep
// the items in the sample database, a client-side storage reaches them over the binary
// port for the sample's administrator, and groups and users written through it with the
// installation's key are read back, checked and deciphered.
#include <gtest/gtest.h>

#include <map>

#include "contract/interface_registry.h"
#include "e2e/sample_users.h"
#include "foundation/scratch_folder.h"
#include "recordset/recordset.h"
#include "security/client_storage.h"
#include "security/group.h"
#include "security/user.h"

namespace qel::test {
namespace {

// Counts the methods it calls.
class CountingStorage : public TqelClientStorage {
 public:
  using TqelClientStorage::TqelClientStorage;
  // A method that was never invoked reads as 0 here, because operator[] adds a zero entry; the
  // checks for no calls at all rest on that.
  std::map<std::string, int> calls;
  // Counts before forwarding, so a call that ends in an exception is counted too.
  std::unique_ptr<TqelRecordset> Invoke(const std::string& method, TqelRecordset& params) override {
    ++calls[method];
    return TqelClientStorage::Invoke(method, params);
  }
};

// One broker and one signing key serve the whole suite, while the cache folder and the
// administrator's login are made anew for each test. Items stored in the broker therefore outlive
// the test that wrote them.
class SecurityStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    // A failure here is kept as text, not asserted, and the broker is started either way; SetUp
    // then reports it in each test. The users are prepared before Start.
    if (sample_->Made()) users_error_ = PrepareSampleUsers(*sample_);
    sample_->Start();
    // Leaving early keeps key_ null, which SetUp checks before a test can dereference it.
    if (!users_error_.empty() || !sample_->Started()) return;
    SampleAdmin admin(*sample_);
    key_ = new TPublicKey(admin.SigningKey());
  }
  static void TearDownTestSuite() {
    sample_->Stop();
    delete sample_;
    delete key_;
    key_ = nullptr;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(users_error_, "");
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_NE(key_, nullptr);
    ASSERT_EQ(login_.LogIn(sample_->Port(), "admin", sample_->Passwords().at("admin"), "sample"), "");
    QELInterfaces();  // the method definitions, from the libraries beside the test program
    // The cache folder is a process-wide setting. TearDown resets it before the member cache_ is
    // destroyed, so it does not go on naming this test's folder.
    TqelCustomStorage::SetCacheFolder(cache_.Path().string());
    // Access lists are cached per process too; one left by an earlier test could answer in place
    // of the storage and upset the call counts.
    TSecurityGroupRoot::ClearAccessListCache();
  }
  void TearDown() override {
    TqelCustomStorage::SetCacheFolder({});
    TSecurityGroupRoot::ClearAccessListCache();
  }
  // Each storage starts with empty counts, so a test can measure one phase by taking a new one.
  static std::unique_ptr<CountingStorage> NewStorage() {
    return std::make_unique<CountingStorage>("127.0.0.1:" + std::to_string(sample_->Port()),
                                             "sample");
  }

  static SampleBroker* sample_;
  static std::string users_error_;
  static TPublicKey* key_;
  ScratchFolder cache_;
  ThreadLogin login_;  // the administrator's: only it may call the security methods
};
SampleBroker* SecurityStorageTest::sample_ = nullptr;
std::string SecurityStorageTest::users_error_;
TPublicKey* SecurityStorageTest::key_ = nullptr;

TEST_F(SecurityStorageTest, AGroupSavedThroughTheBrokerReadsBackAndThenOnlyItsChecksumTravels) {
  {
    auto storage = NewStorage();
    TSecurityGroupRoot root;
    root.SetStorage(storage.get());
    root.SetKeys(TPrivateKey{}, *key_, false);
    root.LoadGroup();
    TSecurityGroup& sales = root.AddSubgroup("norte");
    sales.LoadGroup();
    sales.AddDataFilter({"castelwyne_std_filter", "", "CITY = 'Porto'"});
    sales.MarkChanged();
    sales.SaveGroup(false);
    storage->ApplyUpdates();
    EXPECT_EQ(storage->calls["castelwyn.users.salvagrupo"], 1);
  }
  // A new storage and a new root hold nothing from the block above; what the two phases share is
  // the broker and the cache folder.
  auto storage = NewStorage();
  TSecurityGroupRoot root;
  root.SetStorage(storage.get());
  TPublicKey check_only = *key_;
  // The reading side gets a key without its x part, so the stored group has to load with what
  // remains of the key.
  check_only.x.Clear();
  root.SetKeys(TPrivateKey{}, check_only, true);
  const std::vector<std::string>& keys = root.StoredGroupKeys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "GROUP=root\\norte"), keys.end());
  TSecurityGroup& sales = root.GetGroup("root\\norte");
  ASSERT_EQ(sales.DataFilterCount(), 1);
  EXPECT_EQ(sales.GetDataFilter(0).filter, "CITY = 'Porto'");
  // Written through this process's cache: the read needed the checksum only.
  EXPECT_EQ(storage->calls["castelwyn.users.ConsultaChecksum"], 1);
  // Zero loads shows that the group's content came from the cache, once its checksum had been
  // asked for.
  EXPECT_EQ(storage->calls["castelwyn.users.carregagrupo"], 0);
  // An unknown key answers checksum 0 and does not throw. This stays below the count of one, since
  // asking for another checksum earlier could raise it.
  EXPECT_EQ(storage->GetChecksum("GROUP=nowhere"), 0);

  // No ApplyUpdates stands between the deletion and the listing, so the same storage must already
  // leave the item out.
  storage->DeleteItem("GROUP=root\\norte");
  EXPECT_TRUE(storage->ListItems("GROUP=root\\norte").empty());
}

TEST_F(SecurityStorageTest, AUserLogsInThroughTheBrokerAndOpensItsGroup) {
  {
    auto storage = NewStorage();
    TUserRecordFields fields;
    fields.user.name = "vendas";
    fields.user.group = "root\\porto";
    const std::string record = WriteUserRecord(fields, *key_, TPrivateKey{}, "pw-123");
    const TStorageValues values{{"LOGIN", "vendas"}, {"GROUP", "root\\porto"}, {"FUNCIONARIO", "7"}};
    // The true argument opens the item for writing, despite the method's name. The record's bytes
    // go in as they are, the stream is closed, and ApplyUpdates below follows once the group is
    // saved as well.
    auto stream = storage->ReadItem("USER=vendas;GROUP=%", true, &values);
    stream->WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
    stream->Close();
    TSecurityGroupRoot root;
    root.SetStorage(storage.get());
    root.SetKeys(TPrivateKey{}, *key_, false);
    TSecurityGroup& group = root.GetGroup("root\\porto");
    group.AddDataFilter({"castelwyne_std_filter", "", "CITY = 'Porto'"});
    group.MarkChanged();
    group.SaveGroup(false);
    storage->ApplyUpdates();
  }
  ScratchFolder other_cache;  // as another machine: nothing cached
  TqelCustomStorage::SetCacheFolder(other_cache.Path().string());
  auto storage = NewStorage();
  TUserList users;
  users.SetStorage(storage.get());
  // The wrong password comes first, so the login after it also shows that one failed try leaves
  // the same list usable.
  EXPECT_THROW(users.Authenticate("vendas", "wrong", TUserList::kPassword), Exception);
  std::shared_ptr<TUser> user = users.Authenticate("vendas", "pw-123", TUserList::kPassword);
  EXPECT_EQ(user->group, "root\\porto");
  TSecurityGroupRoot root;
  root.SetStorage(storage.get());
  // The keys come from the user list, so this must follow the successful Authenticate. Nothing in
  // this half uses key_: the password login has to yield what opens the group.
  root.SetKeys(users.K(), users.Key(), true);
  TSecurityGroup& group = root.GetGroup(user->group);
  ASSERT_EQ(group.IndexOfDataFilter("castelwyne_std_filter"), 0);
  EXPECT_EQ(group.GetDataFilter(0).filter, "CITY = 'Porto'");
}

// CallAsync sends the parameters the caller filled and answers through the callback, the
// result of the broker's method or, for a caller the method refuses, its error text.
TEST_F(SecurityStorageTest, CallAsyncAnswersThroughTheCallback) {
  auto storage = NewStorage();
  const std::string key = "GROUP=root\\async";
  // Plain text, not a sealed group record: storing and checksumming an item does not depend on its
  // content.
  const std::string bytes = "group bytes for the asynchronous road";
  {
    auto stream = storage->ReadItem(key, true, nullptr);
    stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream->Close();
    storage->ApplyUpdates();
  }
  // Builds a one-row parameter set whose fields come from the method's definition, so SetStructure
  // has to precede Append. The item key goes into the first field by position.
  const auto params_for = [](const std::string& method, const std::string& item) {
    auto params = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
    params->SetStructure(method);
    params->Append();
    params->StoreFieldValue(0, Variant(item));
    params->Post();
    return params;
  };
  // The defaults look like a success, so calls must be checked before the other members mean
  // anything.
  struct TAnswer {
    int calls = 0;
    bool error = false;
    std::string message;
    std::string sent;
    Variant first;
    bool token_kept = false;
  };
  // The callback holds a reference to the answer, which must outlive the call. The first field is
  // read only when there is no error and at least one row.
  const auto answer_into = [](TAnswer& answer) {
    return [&answer](TqelRecordset& params, TqelRecordset& result, std::shared_ptr<IAsyncToken>& token) {
      ++answer.calls;
      answer.error = result.GetError();
      answer.message = result.GetErrorMessage();
      answer.sent = VarToText(params.GetFieldValue(0));
      if (!answer.error && result.GetRecordCount() > 0) answer.first = result.GetFieldValue(0);
      answer.token_kept = token != nullptr;
    };
  };

  TAnswer checksum;
  storage->CallAsync("castelwyn.users.ConsultaChecksum", params_for("castelwyn.users.ConsultaChecksum", key),
                     answer_into(checksum), std::make_shared<TAsyncToken>());
  // Checked without any wait: the callback must have run by the time CallAsync returns.
  ASSERT_EQ(checksum.calls, 1);
  EXPECT_FALSE(checksum.error) << checksum.message;
  EXPECT_EQ(checksum.sent, key);
  EXPECT_TRUE(checksum.token_kept);
  // The broker's checksum must equal the one computed here from the same bytes.
  EXPECT_EQ(VarToInteger(checksum.first), ItemChecksum(bytes));
  EXPECT_EQ(storage->calls["castelwyn.users.ConsultaChecksum"], 1);

  TAnswer load;
  storage->CallAsync("castelwyn.users.carregagrupo", params_for("castelwyn.users.carregagrupo", key),
                     answer_into(load), nullptr);
  ASSERT_EQ(load.calls, 1);
  EXPECT_FALSE(load.error) << load.message;
  EXPECT_EQ(VarToText(load.first), key);

  // Missing parameters are reported by an exception to the caller, not through the callback.
  EXPECT_THROW(storage->CallAsync("castelwyn.users.carregagrupo", nullptr, answer_into(load), nullptr), Exception);
  storage->DeleteItem(key);

  // The security methods are the administrators': another user's call comes back refused.
  {
    TUserRecordFields fields;
    fields.user.name = "leitor";
    fields.user.group = "root\\sales";
    const std::string record = WriteUserRecord(fields, *key_, TPrivateKey{}, "pw-async");
    const TStorageValues values{{"LOGIN", "leitor"}, {"GROUP", "root\\sales"}};
    auto stream = storage->ReadItem("USER=leitor;GROUP=%", true, &values);
    stream->WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
    stream->Close();
    storage->ApplyUpdates();
  }
  // The reader's record had to be stored while the administrator's login was in force. From here
  // the same storage object calls as the reader, so only the login differs from the first call.
  ThreadLogin other;
  ASSERT_EQ(other.LogIn(sample_->Port(), "leitor", "pw-async", "sample"), "");
  TAnswer refused;
  storage->CallAsync("castelwyn.users.ConsultaChecksum", params_for("castelwyn.users.ConsultaChecksum", key),
                     answer_into(refused), nullptr);
  ASSERT_EQ(refused.calls, 1);
  // The item was deleted above, but that alone is no error: GetChecksum answers 0 for an unknown
  // key in the first test. The error therefore comes from who is calling.
  EXPECT_TRUE(refused.error);
  EXPECT_NE(refused.message, "");
}

}  // namespace
}  // namespace qel::test
