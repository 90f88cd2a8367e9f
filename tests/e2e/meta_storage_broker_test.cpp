// The universe documents of the sample through the real broker's binary port: the broker
// storage reads the sample's "mdmeta" folder through "qelsystem.mdmeta.*", logged in; an
// administrator writes documents, and what is hostile or not an administrator's is refused
// and changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "e2e/sample_users.h"
#include "foundation/scratch_folder.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/readers/model_dump.h"
#include "multidim/storage/meta_document.h"
#include "multidim/storage/meta_storage_broker.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel::test {
namespace {

// Tests reads and writes of universe documents against one running broker that the whole suite
// shares. The suite logs the administrator in on the main thread, and helpers start further
// threads where a test needs another user or no login. Results are compared byte for byte with the
// shipped sample or with the broker's folder on disk. Since the tests share that folder, those
// that write successfully remove their documents afterwards, and the refused writes are checked to
// leave it as it was.
TMemoryStream StreamOf(const std::string& bytes) {
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return stream;
}

class MetaStorageBrokerTest : public ::testing::Test {
 protected:
  // Each step runs only if the one before it succeeded, and users are prepared before the broker
  // starts. A step that is not reached leaves its error text empty, which looks like success, so
  // SetUp has to check the steps in this same order.
  static void SetUpTestSuite() {
    QELInterfaces();
    sample_ = new SampleBroker(SampleBroker::kShippedSettings);
    if (!sample_->Made()) return;
    users_error_ = PrepareSampleUsers(*sample_);
    if (!users_error_.empty()) return;
    sample_->Start();
    if (!sample_->Started()) return;
    admin_ = new ThreadLogin();
    login_error_ = admin_->LogIn(sample_->Port(), "admin", sample_->Passwords().at("admin"), "");
  }
  static void TearDownTestSuite() {
    // The login goes first, while the broker it belongs to is still running. After a setup that
    // stopped early the pointer is null and the delete does nothing.
    delete admin_;
    admin_ = nullptr;
    sample_->Stop();
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(users_error_, "");
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_EQ(login_error_, "");
  }

  // Gives a new storage on each call, so a test that saves through one and reads through another
  // does not read back from the object that wrote. It passes only the address: the login that
  // applies is the one held by the calling thread.
  static ComPtr<IMDOMetaStorage> Storage() {
    const ComPtr<IMDOMetaStorage> storage = TMDOMetaStorage::Create();
    storage->SetTarget("127.0.0.1:" + std::to_string(sample_->Port()));
    return storage;
  }
  // The broker's own copy of the documents, which writes change; Shipped reads the source sample
  // instead.
  static std::string Folder() { return sample_->Folder().Path() + "/mdmeta"; }
  static std::string Shipped(const std::string& name) {
    return ReadFileBytes(std::string(QEL_SAMPLE_MDMETA) + "/" + name);
  }

  // The write as the user (none: without a login), on a thread of its own; the error text,
  // empty when it was written.
  static std::string WriteAs(const std::string& user, const std::string& name,
                             const std::string& bytes) {
    // Not empty from the start, so that success is reported only after the clear below has been
    // reached.
    std::string error = "not run";
    // The new thread does not hold the administrator's login of the main thread, so an empty user
    // really writes without one.
    std::thread caller([&] {
      ThreadLogin login;
      if (!user.empty()) {
        error = login.LogIn(sample_->Port(), user, sample_->Passwords().at(user), "");
        if (!error.empty()) return;
      }
      error.clear();
      // An exception leaving a thread's function would end the whole test program, so it is turned
      // into text here.
      try {
        TMemoryStream stream = StreamOf(bytes);
        Storage()->Save(name, stream);
      } catch (const std::exception& failure) {
        error = failure.what();
      }
    });
    // The lambda refers to this function's locals and parameters, so the thread has to end before
    // they are read or go away.
    caller.join();
    return error;
  }

  // Saves on the calling thread, and so under the suite's login. An empty result means that Save
  // returned without throwing.
  static std::string WriteAsAdministrator(const std::string& name, const std::string& bytes) {
    try {
      TMemoryStream stream = StreamOf(bytes);
      Storage()->Save(name, stream);
      return {};
    } catch (const std::exception& failure) {
      return failure.what();
    }
  }

  static SampleBroker* sample_;
  static ThreadLogin* admin_;
  static std::string users_error_;
  static std::string login_error_;
};

SampleBroker* MetaStorageBrokerTest::sample_ = nullptr;
ThreadLogin* MetaStorageBrokerTest::admin_ = nullptr;
std::string MetaStorageBrokerTest::users_error_;
std::string MetaStorageBrokerTest::login_error_;

TEST_F(MetaStorageBrokerTest, ReadsEverySampleDocument) {
  const ComPtr<IMDOMetaStorage> storage = Storage();
  int documents = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QEL_SAMPLE_MDMETA)) {
    const std::string name = entry.path().filename().string();
    TStringArray extensions;
    const std::unique_ptr<TStream> stream = storage->Open(name, &extensions);
    ASSERT_TRUE(stream) << name;
    EXPECT_EQ(ReadMetaStream(*stream), Shipped(name)) << name;
    // Holds only while no extension document is left in the folder, which is why the test that
    // writes one removes it.
    EXPECT_TRUE(extensions.empty()) << name;
    ++documents;
  }
  // Without a minimum, an empty sample folder would skip the loop and pass.
  EXPECT_GE(documents, 8);
  EXPECT_EQ(storage->Open("unknown.mdo", nullptr), nullptr);
  EXPECT_TRUE(storage->ListExtensions("sample.mdu").empty());
}

// The sample's universe and namespace read in full through the broker's methods give the
// model the folder gives.
TEST_F(MetaStorageBrokerTest, SampleUniverseLoadsThroughTheMethodsAsFromTheFolder) {
  for (const char* document : {"sample.mdu", "sample.mdn"}) {
    SCOPED_TRACE(document);
    std::string dumps[2];
    // Pass 0 reads the folder directly and pass 1 goes through the broker; the pass number is also
    // the index of its dump.
    for (int through_broker = 0; through_broker < 2; ++through_broker) {
      // Documents parsed in pass 0 could otherwise serve pass 1, and the dumps would agree without
      // the broker being read.
      CacheClear();
      TMDUniverse universe;
      UseMetaStorage(universe, through_broker != 0 ? Storage()
                                                   : TMDOMetaStorageDirect::CreateOn(QEL_SAMPLE_MDMETA "/"));
      universe.LoadFromFile(document);
      dumps[through_broker] = DumpUniverse(universe);
    }
    CacheClear();
    EXPECT_EQ(dumps[1], dumps[0]);
    // Two equally empty models would also compare equal, so the dump must show at least one
    // object.
    EXPECT_NE(dumps[1].find("object "), std::string::npos);
  }
}

TEST_F(MetaStorageBrokerTest, PrefetchedDocumentsOpenFromTheRowsKept) {
  const ComPtr<IMDOMetaStorage> storage = Storage();
  storage->Prefetch({"sample.mdu", "orders.mdo"});
  EXPECT_EQ(static_cast<TMDOMetaStorage&>(*storage).CachedRows(), 2);
  // Asks in capitals for what was prefetched in small letters, so the name has to match regardless
  // of case.
  const std::unique_ptr<TStream> stream = storage->Open("ORDERS.MDO", nullptr);
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadMetaStream(*stream), Shipped("orders.mdo"));
}

TEST_F(MetaStorageBrokerTest, HeadersOfTheFacts) {
  const TMDOHeaderInfoArray headers = Storage()->ReadHeaders({}, {"fact"});
  std::vector<std::string> names;
  for (const TMDOHeaderInfo& header : headers) names.push_back(header.object_name);
  // The comparison covers the order of the headers too, and the checks below rely on "orders"
  // being first.
  EXPECT_EQ(names, (std::vector<std::string>{"orders", "orders_extra"}));
  ASSERT_FALSE(headers.empty());
  ASSERT_FALSE(headers[0].attributes.empty());
  EXPECT_EQ(headers[0].attributes[0].name, "caption");
  EXPECT_EQ(headers[0].attributes[0].value, "Orders");
}

TEST_F(MetaStorageBrokerTest, AdministratorWritesAnExtensionDocument) {
  const std::string extension =
      "<cube><measures><measure name=\"orders_count\" expression=\"count(orders.id)\"/>"
      "</measures></cube>";
  TMemoryStream stream = StreamOf(extension);
  Storage()->Save("sample!notes.mdu", stream);
  EXPECT_EQ(ReadFileBytes(Folder() + "/sample!notes.mdu"), extension);
  const ComPtr<IMDOMetaStorage> reader = Storage();
  // The part before the "!" ties the document to its main one: "sample!notes.mdu" is listed for
  // "sample.mdu".
  EXPECT_EQ(reader->ListExtensions("sample.mdu"), TStringArray{"sample!notes.mdu"});
  TStringArray extensions;
  ASSERT_TRUE(reader->Open("sample.mdu", &extensions));
  EXPECT_EQ(extensions, TStringArray{"sample!notes.mdu"});
  std::filesystem::remove(Folder() + "/sample!notes.mdu");
}

// The storage documents of a main universe: its KPI groups and KPIs, kept by the broker.
const std::string kKpiGroups =
    "<kpigroups><kpigroup name=\"sales\" timedimension=\"calendar.month.month\"><dimensions>"
    "<dimension name=\"customers.city.city\" "
    "fieldname=\"city\"/></dimensions></kpigroup></kpigroups>";
// The group name "sales" is the one defined in kKpiGroups.
const std::string kKpis =
    "<kpis><kpi name=\"orders.volume\" expression=\"sum(orders.quantity)\" "
    "targetexpression=\"sum(orders.quantity)\" "
    "lowlevelexpression=\"\" highlevelexpression=\"\" description=\"orders.volume\" "
    "perspective=\"sales\" "
    "groupname=\"sales\"/></kpis>";

// They reach a universe through the broker only: the folder storage opens them empty.
TEST_F(MetaStorageBrokerTest, StorageDocumentsComeThroughTheBrokerOnly) {
  for (const auto& [name, bytes] : {std::pair{"kpigroups", kKpiGroups}, std::pair{"kpis", kKpis}}) {
    SCOPED_TRACE(name);
    TMemoryStream stream = StreamOf(bytes);
    Storage()->Save(name, stream);
    const std::unique_ptr<TStream> read = Storage()->Open(name, nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(ReadMetaStream(*read), bytes);
    const std::unique_ptr<TStream> direct =
        TMDOMetaStorageDirect::CreateOn(Folder())->Open(name, nullptr);
    // The folder storage gives a stream of size 0, not a null one, even though the broker has just
    // saved a document of this name.
    EXPECT_EQ(direct->Size(), 0);
    std::filesystem::remove(Folder() + "/" + name);
  }
}

struct RefusedCase {
  const char* label;
  std::string user;  // empty: no login
  std::string name;
  std::string bytes;
  std::string message;
};

// Well formed, so a case that uses it is refused for its name or its user and not for its content.
const std::string kGood = "<cube><objects/></cube>";

// Nested(2) gives "<a><a></a></a>": balanced at any depth, so only the depth can be at fault.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// One broker serves every case, so the cases are a table of one test.
TEST_F(MetaStorageBrokerTest, RefusedWritesChangeNothing) {
  // Cases aimed at content or user name existing documents, so a write that slipped through would
  // alter a file in the snapshot. In EntityExpansion the caption would grow to 4 times 8, or 32,
  // characters, but the expected message refuses the declaration itself.
  const RefusedCase cases[] = {
      {"ParentFolder", "admin", "../escaped.mdu", kGood, "Nome de documento inv"},
      {"AbsolutePath", "admin", "/tmp/escaped.mdu", kGood, "Nome de documento inv"},
      {"Malformed", "admin", "sample.mdu", "<cube><objects></cube>", "Erro gravando sample.mdu:"},
      {"EntityExpansion", "admin", "sample.mdu",
       "<!DOCTYPE cube [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><cube "
       "caption=\"&b;\"/>",
       "document type declarations are not accepted"},
      {"DeepNesting", "admin", "sample.mdu", Nested(200), "nested deeper than"},
      {"HugeAttribute", "admin", "orders.mdo",
       "<fact caption=\"" + std::string(100000, 'x') + "\"/>",
       "attribute \"caption\" of element \"fact\" is longer"},
      // Last: this process's logins share one workstation, whose session the sales user's
      // login then holds instead of the administrator's.
      {"SalesUser", "vendas", "sample.mdu", kGood, "PERMISS"},
      {"Anonymous", "", "sample.mdu", kGood, "qelsystem.mdmeta.write"},
  };
  for (const RefusedCase& refused : cases) {
    SCOPED_TRACE(refused.label);
    const std::string before = ReadAllFilesUnder(Folder());
    // The administrator writes through the suite's own login: a second one would be refused.
    const std::string error = refused.user == "admin"
                                  ? WriteAsAdministrator(refused.name, refused.bytes)
                                  : WriteAs(refused.user, refused.name, refused.bytes);
    // A write that succeeds gives an empty text, in which no expected fragment is found, so it
    // fails here.
    EXPECT_NE(error.find(refused.message), std::string::npos) << error;
    EXPECT_EQ(ReadAllFilesUnder(Folder()), before);
    // From the "mdmeta" folder, "../escaped.mdu" leads to its parent, which the snapshot does not
    // cover; the absolute path needs its own check for the same reason.
    EXPECT_FALSE(std::filesystem::exists(sample_->Folder().Path() + "/escaped.mdu"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped.mdu"));
  }
}

// The sales user reads what any logged-in caller reads; without a login nothing is read.
TEST_F(MetaStorageBrokerTest, ReadingNeedsALogin) {
  std::string sales_read;
  std::string anonymous_error;
  std::thread sales([&] {
    ThreadLogin login;
    // A failed login leaves sales_read empty, and the comparison after the join then reports it.
    if (!login.LogIn(sample_->Port(), "vendas", sample_->Passwords().at("vendas"), "").empty())
      return;
    const std::unique_ptr<TStream> stream = Storage()->Open("customers.mdo", nullptr);
    if (stream) sales_read = ReadMetaStream(*stream);
  });
  sales.join();
  EXPECT_EQ(sales_read, Shipped("customers.mdo"));
  std::thread anonymous([&] {
    try {
      // Should the read succeed, the error text stays empty and the last check fails.
      Storage()->Open("customers.mdo", nullptr);
    } catch (const std::exception& error) {
      anonymous_error = error.what();
    }
  });
  anonymous.join();
  EXPECT_NE(anonymous_error, "");
}

}  // namespace
}  // namespace qel::test
