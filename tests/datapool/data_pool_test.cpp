// The data context on two real databases: commits in the order of first use, nested
// transactions, savepoints set again on a connection that joins later, the ends of a
// transaction that has none, table versions, named objects and cancellation.
#include <filesystem>
#include <tuple>
#include <vector>

#include "contract/dynamic_struct.h"
#include "contract/dynamic_struct_array.h"
#include "datapool/data_pool_fixture.h"
#include "foundation/log_files.h"
#include "recordset/symbol_defs.h"
#include "recordset/symbol_defs_source.h"
#include "wire/resource_versioner.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

// Gives each test a fresh context in pool_, with no transaction started.
class DataContextTest : public DataPoolTest {
 protected:
  void SetUp() override {
    DataPoolTest::SetUp();
    pool_ = TqelDataPool::Create(nullptr, nullptr, 0);
  }
  void TearDown() override {
    // The context goes first, since it may still hold pooled connections that the base TearDown is
    // about to close.
    pool_.Reset();
    DataPoolTest::TearDown();
  }
  // The downcast is unchecked and relies on Create returning a TqelCustomDataPool.
  TqelCustomDataPool& Context() { return *static_cast<TqelCustomDataPool*>(pool_.Get()); }
  // The alias's connection for one statement; the reference goes back at once.
  void RunOn(const std::string& alias, const std::string& sql) {
    // This stays outside the try block: when it throws, there is no item to release. Once it
    // succeeds, both paths below release exactly one reference, which leaves the context's own
    // reference in place during a transaction.
    TqelConnectionItem* item = Context().GetConnection(alias);
    try {
      Run(item, sql);
    } catch (...) {
      TqelFactoryPool::Instance().Release(item);
      throw;
    }
    TqelFactoryPool::Instance().Release(item);
  }
  std::string CountA() { return ScalarA("select count(*) from items"); }
  std::string CountB() { return ScalarB("select count(*) from items"); }

  ComPtr<IqelDataPool> pool_;
};

TEST_F(DataContextTest, TwoAliasesCommitAndGoBackToThePool) {
  pool_->StartTransaction();
  RunOn(alias_b_, "insert into items values(1, 'b')");
  RunOn(alias_a_, "insert into items values(1, 'a')");
  // Takes a second reference only to learn the item's address, then gives it back. The pointer is
  // read again after Commit, so the test relies on the pool keeping an item alive at zero
  // references.
  TqelConnectionItem* a = Context().GetConnection(alias_a_);
  TqelFactoryPool::Instance().Release(a);
  EXPECT_EQ(a->RefCount, 1);  // the context's own reference
  pool_->Commit();
  EXPECT_EQ(a->RefCount, 0);
  EXPECT_FALSE(Context().HoldsConnection(a));
  EXPECT_EQ(CountA(), "1");
  EXPECT_EQ(CountB(), "1");
}

// A connection whose commit is refused (an open subtransaction refuses before anything is
// committed) shows the order: connections first used before it are committed, it and
// those after it are rolled back at once, and every connection goes back to the pool.
struct CommitOrderCase {
  bool refused_first;  // the refusing alias (A) was used before B
  // The row count expected in B after the failed commit, as text to compare with CountB(). It also
  // names the test case, so the values must differ between cases.
  const char* committed_in_b;
};

void PrintTo(const CommitOrderCase& c, std::ostream* os) { *os << c.committed_in_b; }

class CommitOrderTest : public DataContextTest,
                        public ::testing::WithParamInterface<CommitOrderCase> {};

// With refused_first true, A is first in line and refuses, so B is rolled back and counts 0. With
// false, B is committed before A refuses, so its row stays and the count is 1. A counts 0 in both
// cases.
TEST_P(CommitOrderTest, ConnectionsCommitInOrderOfFirstUse) {
  pool_->StartTransaction();
  if (GetParam().refused_first) RunOn(alias_a_, "insert into items values(1, 'a')");
  RunOn(alias_b_, "insert into items values(1, 'b')");
  if (!GetParam().refused_first) RunOn(alias_a_, "insert into items values(1, 'a')");
  TqelConnectionItem* a = Context().GetConnection(alias_a_);
  // The subtransaction is left open on purpose: it is what makes A refuse the commit.
  a->Connection->BeginSubTransaction();
  TqelFactoryPool::Instance().Release(a);
  EXPECT_THROW(pool_->Commit(), Exception);
  EXPECT_EQ(a->RefCount, 0);
  EXPECT_FALSE(a->Connection->InTransaction());
  EXPECT_EQ(CountA(), "0");
  EXPECT_EQ(CountB(), GetParam().committed_in_b);
  // The server's rollback after a failed commit finds no transaction left.
  EXPECT_THROW(pool_->Rollback(), Exception);
  // The failed commit must leave the context usable. A count of 1 after this insert shows that the
  // new row was committed and that row 1 did not slip in with it.
  pool_->StartTransaction();
  RunOn(alias_a_, "insert into items values(2, 'a')");
  pool_->Commit();
  EXPECT_EQ(CountA(), "1");
}

INSTANTIATE_TEST_SUITE_P(Order, CommitOrderTest,
                         ::testing::Values(CommitOrderCase{true, "0"},
                                           CommitOrderCase{false, "1"}),
                         test::NameBy(&CommitOrderCase::committed_in_b));

// Only the call that brings the depth back to 0 acts on the databases. In the first half the inner
// Rollback just goes from depth 2 to 1, and the outer Commit stores rows 1 and 2. In the second
// half the inner Commit stores nothing, and the outer Rollback drops row 3, so the count stays 2.
TEST_F(DataContextTest, InnerRollbackChangesNothingTheOutermostDecides) {
  pool_->StartTransaction();
  RunOn(alias_a_, "insert into items values(1, 'a')");
  pool_->StartTransaction();
  RunOn(alias_a_, "insert into items values(2, 'a')");
  pool_->Rollback();
  pool_->Commit();
  EXPECT_EQ(CountA(), "2");

  pool_->StartTransaction();
  pool_->StartTransaction();
  RunOn(alias_a_, "insert into items values(3, 'a')");
  pool_->Commit();
  pool_->Rollback();
  EXPECT_EQ(CountA(), "2");
}

// After the outermost Rollback both kinds of commit raise, so a caller cannot take lost work for
// stored work. StartTransaction lifts that state, and the final list holds only id 2 because row 1
// was rolled back.
TEST_F(DataContextTest, CommitAfterOutermostRollbackFailsUntilANewTransaction) {
  pool_->StartTransaction();
  RunOn(alias_a_, "insert into items values(1, 'a')");
  pool_->Rollback();
  try {
    pool_->Commit();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Commit a transaction is not possible after a RollBack");
  }
  EXPECT_THROW(pool_->CommitRetaining(), Exception);
  pool_->StartTransaction();
  RunOn(alias_a_, "insert into items values(2, 'a')");
  pool_->Commit();
  EXPECT_EQ(ScalarA("select list(id) from items"), "2");
}

TEST_F(DataContextTest, EndsWithoutATransactionRaiseAndLeaveTheDepthAlone) {
  EXPECT_THROW(pool_->Commit(), Exception);
  EXPECT_THROW(pool_->Rollback(), Exception);
  // If a failed end lowered the depth to -1, the next StartTransaction would only reach 0 and its
  // Commit would not count as the outermost one. The insert below checks that through the stored
  // row.
  EXPECT_EQ(Context().Depth(), 0);
  // The next transaction is an outermost one: its commit commits.
  pool_->StartTransaction();
  RunOn(alias_a_, "insert into items values(1, 'a')");
  pool_->Commit();
  EXPECT_EQ(CountA(), "1");
}

// B has no transaction when SP1 is set, so the context must set SP1 on B as it joins, before B's
// first insert. The rollback then removes row 2 from A and row 1 from B. B's later insert shows
// that its transaction goes on after the rollback, which leaves id 1 in A and id 2 in B.
TEST_F(DataContextTest, SavepointIsSetAgainOnAConnectionThatJoinsLater) {
  pool_->StartTransaction();
  RunOn(alias_a_, "insert into items values(1, 'a')");
  pool_->BeginSavePoint("SP1");
  RunOn(alias_a_, "insert into items values(2, 'a')");
  RunOn(alias_b_, "insert into items values(1, 'b')");  // B joins after SP1
  pool_->RollBackToSavePoint("SP1");
  RunOn(alias_b_, "insert into items values(2, 'b')");
  pool_->Commit();
  EXPECT_EQ(ScalarA("select list(id) from items"), "1");
  EXPECT_EQ(ScalarB("select list(id) from items"), "2");
}

TEST_F(DataContextTest, CommitRetainingKeepsConnectionsAndDepth) {
  pool_->StartTransaction();
  RunOn(alias_a_, "insert into items values(1, 'a')");
  pool_->CommitRetaining();
  EXPECT_EQ(CountA(), "1");
  EXPECT_EQ(Context().Depth(), 1);
  // This insert needs no new StartTransaction because the depth is still 1. The Rollback takes
  // back only what came after CommitRetaining, so row 2 goes and row 1 stays.
  RunOn(alias_a_, "insert into items values(2, 'a')");
  pool_->Rollback();
  EXPECT_EQ(CountA(), "1");
}

TEST_F(DataContextTest, DefaultAliasServesAnEmptyAlias) {
  pool_->SetDefaultAlias(alias_b_.c_str());
  pool_->StartTransaction();
  RunOn("", "insert into items values(1, 'b')");
  // The name is in capitals because Firebird stores unquoted identifiers that way, although the
  // table was created as items.
  EXPECT_TRUE(pool_->TableExists("", "ITEMS"));
  EXPECT_FALSE(pool_->TableExists(alias_a_.c_str(), "NO_SUCH_TABLE"));
  pool_->Commit();
  EXPECT_EQ(CountB(), "1");
}

// The select never runs: GetConnection throws first, so no connection joins the context. The
// Rollback still succeeds, because StartTransaction alone raised the depth.
TEST_F(DataContextTest, UnknownAliasFailsAndLogsTheWait) {
  SetGlobalLogLevel(7);
  pool_->StartTransaction();
  EXPECT_THROW(RunOn("NO_SUCH_ALIAS_DP", "select 1 from rdb$database"), Exception);
  pool_->Rollback();
  // The logs are closed before the trace is read, so that text still held in buffers reaches the
  // files.
  CloseAllLogs();
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("DATAPOOL_WAITCONN NO_SUCH_ALIAS_DP"), std::string::npos);
  EXPECT_NE(trace.find("DATAPOOL_WAITCONN_ERROR NO_SUCH_ALIAS_DP MSG:"), std::string::npos);
}

TEST_F(DataContextTest, NamedObjectsAreReleasedAtTheOutermostEnd) {
  // Both ends of a transaction must let go of the object, so the same steps run once with Commit
  // and once with Rollback.
  for (const bool commit : {true, false}) {
    ComPtr<IqelDynamicStruct> object = CreateDynamicStruct("X", 'A', 10, 0);
    pool_->StartTransaction();
    pool_->PutNamedObject("thing", object.Get());
    ComPtr<IUnknown> found;
    pool_->GetNamedObject("thing", found.Receive());
    EXPECT_EQ(found.Get(), static_cast<IUnknown*>(object.Get()));
    pool_->GetNamedObject("THING", found.Receive());
    EXPECT_FALSE(found);  // exact key
    if (commit)
      pool_->Commit();
    else
      pool_->Rollback();
    pool_->GetNamedObject("thing", found.Receive());
    EXPECT_FALSE(found);
    // AddRef returns the new count: 1 for our own reference plus 1 for this call. A 3 would mean
    // that the context still holds the object. The Release below undoes the call.
    EXPECT_EQ(object->AddRef(), 2);  // only ours is left
    object->Release();
  }
}

// The two calls report cancellation with different texts, so each message is compared exactly. No
// transaction is needed for the refusal.
TEST_F(DataContextTest, CancelRefusesNewWorkWithItsMessages) {
  pool_->Cancel();
  EXPECT_TRUE(Context().IsCancelled());
  ComPtr<IqelData> data;
  try {
    pool_->CreateData(alias_a_.c_str(), data.Receive());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Request aborted");
  }
  try {
    pool_->TableExists(alias_a_.c_str(), "ITEMS");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "DataPool has been cancelled.");
  }
}

TEST_F(DataContextTest, SettingsKeptAsGiven) {
  // The zero byte in the middle is why the length is passed along: read as a C string, the blob
  // would end after one character.
  const char blob[] = {'a', '\0', 'b'};
  pool_->SetSessionBlob(blob, 3);
  pool_->SetUserData(4);
  EXPECT_EQ(pool_->GetUserData(), 4);
  pool_->SetChangeLogging(true);
  EXPECT_TRUE(pool_->GetChangeLogging());
  // No data source is registered under this name, and none is needed, since setting the default
  // alias opens no connection here.
  pool_->SetDefaultAlias("SALES");
  ComPtr<IqelString> alias;
  pool_->GetDefaultAlias(alias.Receive());
  EXPECT_EQ(ToStdString(alias.Get()), "SALES");
  ComPtr<IUnknown> caller;
  pool_->GetCaller(caller.Receive());
  EXPECT_FALSE(caller);
  EXPECT_FALSE(pool_->GetDataChanged());
  EXPECT_EQ(pool_->Reserved22(), 0);
}

// LINES is the third field, index 2, and the only one that holds nested records, described by the
// children array. A row counts once it is posted, and Post accepts it with only NAME filled in.
TEST_F(DataContextTest, StructArrayDataBuildsFieldsAndNestedRecords) {
  ComPtr<IqelDynamicStructArray> children = CreateDynamicStructArray();
  children->Add(CreateDynamicStruct("QTY", 'N', 10, 0).Get());
  ComPtr<IqelDynamicStructArray> fields = CreateDynamicStructArray();
  fields->Add(CreateDynamicStruct("NAME", 'A', 40, 0).Get());
  fields->Add(CreateDynamicStruct("PRICE", 'N', 15, 2).Get());
  fields->Add(CreateRecordDynamicStruct("LINES", children.Get()).Get());
  ComPtr<IqelData> data;
  pool_->CreateStructArrayData(fields.Get(), data.Receive());
  ASSERT_TRUE(data);
  ASSERT_EQ(data->GetFieldCount(), 3);
  EXPECT_EQ(data->GetFieldSize(0), 40);
  EXPECT_TRUE(data->IsRecordsetField(2));
  EXPECT_FALSE(data->IsRecordsetField(1));
  ComPtr<IqelWriteData> write = QueryAs<IqelWriteData>(data.Get(), IID_IqelWriteData);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->GetRecordCount(), 0);
  VarData name(std::string("pen"));
  write->Append();
  write->SetFieldValueByName("NAME", &name.Raw());
  write->Post();
  EXPECT_EQ(write->GetRecordCount(), 1);
}

// A contract of one method for the recordsets made from a structure text.
class OneContract final : public TSymbolDefsSource {
 public:
  // Installs the object itself as the symbol source, and the destructor takes it out again. It
  // must therefore outlive the calls that build recordsets, and two of these must not overlap, as
  // the first one destroyed would remove the other.
  OneContract() { SetSymbolDefsSource(this); }
  ~OneContract() override { SetSymbolDefsSource(nullptr); }
  void CopyInterfaceDefs(std::string_view name, bool, uint8_t kind,
                         TQELCustomSymbolDefs& target) override {
    if (name != "sample.items.list") throw Exception("unknown interface");
    target.SetFullName(name);
    // Kind 0 yields the two result fields ID and NAME, and any other kind yields the single
    // parameter CITY. The differing counts, 2 and 1, let the test tell which set was used.
    for (const auto& [field, letter, size] :
         kind == 0
             ? std::vector<std::tuple<const char*, char, int>>{{"ID", 'N', 8}, {"NAME", 'A', 40}}
             : std::vector<std::tuple<const char*, char, int>>{{"CITY", 'A', 30}}) {
      TQELSymbolDef& def = target.AddSymbol(field);
      def.SetFormat(letter);
      def.SetSize(static_cast<uint16_t>(size));
    }
  }
};

TEST_F(DataContextTest, DataFromTextTakesTheContractsFieldsOrParameters) {
  // Declared first, so it is destroyed after the recordsets made from it.
  OneContract contract;
  ComPtr<IqelData> fields;
  pool_->CreateDataFromText("sample.items.list", true, fields.Receive());
  ASSERT_EQ(fields->GetFieldCount(), 2);
  EXPECT_EQ(ReadText([&](IqelString** r) { fields->GetFieldName(1, r); }), "NAME");
  ComPtr<IqelData> params;
  pool_->CreateDataFromText("sample.items.list", false, params.Receive());
  ASSERT_EQ(params->GetFieldCount(), 1);
  EXPECT_EQ(ReadText([&](IqelString** r) { params->GetFieldName(0, r); }), "CITY");

  // Rows are written in place; deleting the last row leaves the cursor past the end.
  auto write = QueryAs<IqelWriteData>(fields.Get(), IID_IqelWriteData);
  for (int32_t id : {1, 2}) {
    const VarData value(id);
    write->Append();
    write->SetFieldValueByName("ID", &value.Raw());
    write->Post();
  }
  // First and Next put the cursor on the second of two rows, so the deletion hits the last one.
  write->First();
  write->Next();
  write->DeleteRow();
  EXPECT_EQ(write->GetRecordCount(), 1);
  EXPECT_TRUE(write->GetEof());
}

// Table versions for the result cache: reads of tables give versions, a write gives none.
class PendingVersionsTest : public DataContextTest {
 protected:
  // Replaces the base class's context with one that knows the versioner. It also opens a
  // transaction and reads once, so each test starts at depth 1 with A already joined, and ends
  // with its own Commit.
  void SetUp() override {
    DataContextTest::SetUp();
    versioner_.Open((scratch_.Path() / "resource.idx").string());
    guid_ = ReadText([&](IqelString** r) { Connect(alias_a_)->GetDatabaseGuid(r); });
    pool_ = TqelDataPool::Create(nullptr, &versioner_, 0);
    pool_->StartTransaction();
    ReadOn(alias_a_, "select 1 from rdb$database");
  }
  // A select on the alias's connection as a data command runs it: in the call's
  // transaction, which it leaves without writes.
  void ReadOn(const std::string& alias, const std::string& sql) {
    TqelConnectionItem* item = Context().GetConnection(alias);
    try {
      // An earlier use in the same call may already have started the transaction, so it is started
      // only when there is none.
      if (!item->ChangeLogger->InTransaction()) item->ChangeLogger->StartTransaction();
      // The query lives inside the try block, so it is released before the connection item is
      // given back.
      ComPtr<IqelQuery> q;
      item->Connection->PrepareQuery(sql.c_str(), q.Receive());
      q->Open();
    } catch (...) {
      TqelFactoryPool::Instance().Release(item);
      throw;
    }
    TqelFactoryPool::Instance().Release(item);
  }
  void TearDown() override {
    // The context was given a pointer to versioner_, so it must be gone before the versioner
    // closes. The base TearDown then resets an already empty pointer.
    pool_.Reset();
    versioner_.Close();
    DataContextTest::TearDown();
  }
  // Returns whether versions were given and overwrites text on each call, so a text from an
  // earlier call does not survive.
  bool Pending(std::string& text) {
    ComPtr<IqelString> versions;
    const bool any = pool_->GetPendingVersions(versions.Receive());
    text = ToStdString(versions.Get());
    return any;
  }

  TqelRVersioner versioner_;
  std::string guid_;
};

// Resource names are the database guid, a backslash and the table name. One increment brings ITEMS
// to version 1, and recording the same read twice still gives a single entry.
TEST_F(PendingVersionsTest, ReadTablesGiveTheirVersions) {
  versioner_.IncrementList({guid_ + "\\ITEMS"});
  Context().RecordTableUse(guid_, "ITEMS", 0);
  Context().RecordTableUse(guid_, "ITEMS", 0);
  std::string text;
  ASSERT_TRUE(Pending(text));
  EXPECT_EQ(text, TqelRVersioner::EncodeVersions({{guid_ + "\\ITEMS", 1}}));
  EXPECT_TRUE(versioner_.CheckVersions(text));
  pool_->Commit();
}

TEST_F(PendingVersionsTest, AWriteGivesNone) {
  std::string text;
  EXPECT_FALSE(Pending(text));  // nothing read
  Context().RecordTableUse(guid_, "ITEMS", 0);
  // A last argument of 1 marks a write, where 0 marks a read. The write outweighs the read
  // recorded before it, so the whole call gives no versions.
  Context().RecordTableUse(guid_, "ITEMS", 1);
  EXPECT_FALSE(Pending(text));
  pool_->Commit();
  EXPECT_EQ(versioner_.GetVersion(guid_ + "\\ITEMS"), 1);  // the commit bumped it
}

// A plain statement on the call's connection writes behind every table list: the
// connection tells, and the call gives no versions, before its commit and after it.
TEST_F(PendingVersionsTest, AWriteThroughAPlainStatementGivesNone) {
  Context().RecordTableUse(guid_, "ITEMS", 0);
  std::string text;
  ASSERT_TRUE(Pending(text));
  // This insert is never passed to RecordTableUse, so the recorded list still shows only a read.
  // The versions must be withheld all the same, or a result could be cached under a version that
  // the write does not change.
  RunOn(alias_a_, "insert into items values(7, 'plain')");
  EXPECT_FALSE(Pending(text));
  pool_->Commit();
  EXPECT_TRUE(Context().Wrote());
  EXPECT_FALSE(Pending(text));
  // The write mark outlasts the commit, so a question asked afterwards is still answered
  // correctly. Only the next StartTransaction clears it.
  pool_->StartTransaction();
  EXPECT_FALSE(Context().Wrote());
  pool_->Commit();
}

}  // namespace
}  // namespace qel::test
