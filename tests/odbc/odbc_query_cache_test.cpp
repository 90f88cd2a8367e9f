// The prepared-statement cache of the POSTGRES dialect on a real server: a released query
// comes back for the same text (and only the same text) across transactions, within its
// bound; a schema change, a reconnect or a server that no longer knows the statement empty
// it; the generic ODBC dialect keeps nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db_errors.h"
#include "db/odbc/odbc_connection.h"
#include "db/odbc/odbc_query.h"
#include "db/table_metadata.h"
#include "odbc/odbc_connection_fixture.h"
#include "recordset/var_data.h"

namespace qel::test {
namespace {

class OdbcQueryCacheTest : public OdbcTest {
 protected:
  static void SetUpTestSuite() {
    OdbcTest::SetUpTestSuite();
    Exec("drop table if exists cache_items");
    Exec("create table cache_items (id integer primary key, name varchar(20))");
    Exec("insert into cache_items values (1, 'one'), (2, 'two')");
  }

  TqelODBCConnection& Odbc() { return *static_cast<TqelODBCConnection*>(conn_.Get()); }

  // Prepares, runs with :ID and answers the query (still held) and the first column's text.
  ComPtr<IqelQuery> Run(const std::string& sql, int32_t id, std::string* first = nullptr) {
    ComPtr<IqelQuery> q;
    conn_->PrepareQuery(sql.c_str(), q.Receive());
    q->Prepare();
    ComPtr<IqelParams> params;
    q->GetParams(params.Receive());
    if (params->GetCount() > 0) {
      const VarData value(id);
      params->SetValue(0, FieldTypeCode(TFieldType::kInteger), value.In());
    }
    q->Open();
    if (first) {
      ComPtr<IqelFields> fields;
      q->GetFields(fields.Receive());
      VarData value;
      fields->GetValue(0, value.Out());
      *first = value.IsText() ? value.AsString() : std::to_string(value.AsInt64());
    }
    return q;
  }

  static constexpr const char* kByKey = "select name from cache_items where id = :ID";
};

TEST_F(OdbcQueryCacheTest, ReleasedQueryServesTheSameTextAgainAcrossTransactions) {
  conn_->StartTransaction();
  std::string name;
  IqelQuery* first = Run(kByKey, 1, &name).Get();
  EXPECT_EQ(name, "one");
  EXPECT_EQ(Odbc().CachedQueryCount(), 1u);

  // Taken out while in use: a second user of the text gets a query of its own.
  ComPtr<IqelQuery> held = Run(kByKey, 2, &name);
  EXPECT_EQ(held.Get(), first);
  EXPECT_EQ(name, "two");
  EXPECT_EQ(Odbc().CachedQueryCount(), 0u);
  ComPtr<IqelQuery> other = Run(kByKey, 1, &name);
  EXPECT_NE(other.Get(), first);
  EXPECT_EQ(name, "one");
  held.Reset();
  other.Reset();
  EXPECT_EQ(Odbc().CachedQueryCount(), 1u);  // one per text
  conn_->Commit();

  conn_->StartTransaction();
  ComPtr<IqelQuery> again = Run(kByKey, 2, &name);
  EXPECT_EQ(again.Get(), first);
  EXPECT_EQ(name, "two");
  again.Reset();
  conn_->Rollback();

  // After a rollback the server still knows the statement.
  conn_->StartTransaction();
  EXPECT_EQ(Run(kByKey, 1, &name).Get(), first);
  EXPECT_EQ(name, "one");
}

TEST_F(OdbcQueryCacheTest, OnlyTheExactTextIsReused) {
  conn_->StartTransaction();
  IqelQuery* first = Run(kByKey, 1).Get();
  const std::string variants[] = {"SELECT name from cache_items where id = :ID",
                                  std::string(kByKey) + " ", std::string(kByKey) + "\r\n"};
  for (const std::string& text : variants) {
    SCOPED_TRACE(text);
    ComPtr<IqelQuery> q = Run(text, 1);
    EXPECT_NE(q.Get(), first);
  }
  EXPECT_EQ(Odbc().CachedQueryCount(), 4u);
}

TEST_F(OdbcQueryCacheTest, ReusedQueryStartsTheDriverTransactionAtPrepare) {
  conn_->StartTransaction();
  Run(kByKey, 1);
  conn_->Commit();
  ASSERT_FALSE(conn_->InTransaction());
  ComPtr<IqelQuery> q;
  conn_->PrepareQuery(kByKey, q.Receive());
  EXPECT_TRUE(q->GetPrepared());
  q->Prepare();
  EXPECT_TRUE(conn_->InTransaction());
}

TEST_F(OdbcQueryCacheTest, CacheIsBounded) {
  conn_->StartTransaction();
  for (size_t n = 0; n < TqelODBCConnection::kMaxCachedQueries + 10; ++n)
    Run("select name from cache_items where id = :ID and " + std::to_string(n) + " = " + std::to_string(n), 1);
  EXPECT_EQ(Odbc().CachedQueryCount(), TqelODBCConnection::kMaxCachedQueries);
}

// Queries taken out of a full cache and still in use leave room for other texts; when
// they come back the cache keeps no more than its bound, and each still serves its text.
TEST_F(OdbcQueryCacheTest, TakenQueriesMakeRoomAndComeBackWithinTheBound) {
  conn_->StartTransaction();
  auto text = [](const char* group, size_t n) {
    return "select name from cache_items where id = :ID and '" + std::string(group) + std::to_string(n) + "' <> ''";
  };
  const size_t most = TqelODBCConnection::kMaxCachedQueries;
  for (size_t n = 0; n < most; ++n) Run(text("a", n), 1);
  ASSERT_EQ(Odbc().CachedQueryCount(), most);
  std::vector<ComPtr<IqelQuery>> held;
  for (size_t n = 0; n < most; ++n) held.push_back(Run(text("a", n), 2));
  EXPECT_EQ(Odbc().CachedQueryCount(), 0u);
  for (size_t n = 0; n < 10; ++n) Run(text("b", n), 1);
  EXPECT_EQ(Odbc().CachedQueryCount(), 10u);
  IqelQuery* first = held.front().Get();
  held.clear();
  EXPECT_EQ(Odbc().CachedQueryCount(), most);
  std::string name;
  ComPtr<IqelQuery> again = Run(text("a", 0), 2, &name);
  EXPECT_EQ(again.Get(), first);
  EXPECT_EQ(name, "two");
}

TEST_F(OdbcQueryCacheTest, UncacheableOrFailedQueriesAreNotKept) {
  conn_->StartTransaction();
  {
    ComPtr<IqelQuery> q;
    conn_->PrepareQuery(kByKey, q.Receive());
    q->Prepare();
    q->SetCacheable(false);
  }
  {
    ComPtr<IqelQuery> q;
    conn_->PrepareQuery("select no_such_column from cache_items", q.Receive());
    EXPECT_THROW(q->Open(), EDatabaseError);
  }
  EXPECT_EQ(Odbc().CachedQueryCount(), 0u);
}

TEST_F(OdbcQueryCacheTest, SchemaChangeThroughTheConnectionEmptiesTheCache) {
  Exec("drop table if exists cache_wide");
  Exec("create table cache_wide (id integer)");
  Exec("insert into cache_wide values (7)");
  conn_->StartTransaction();
  Run("select * from cache_wide", 0);
  EXPECT_EQ(Odbc().CachedQueryCount(), 1u);
  conn_->Commit();

  // Temporary objects of a transaction change nothing that statements hold.
  conn_->StartTransaction();
  conn_->CreateView("TMP_VIEW_CACHE", "id", "select id from cache_wide");
  EXPECT_EQ(Odbc().CachedQueryCount(), 1u);
  conn_->Commit();

  conn_->ExecuteDDL("alter table cache_wide add column extra integer default 3");
  EXPECT_EQ(Odbc().CachedQueryCount(), 0u);
  conn_->StartTransaction();
  ComPtr<IqelQuery> q = Run("select * from cache_wide", 0);
  ComPtr<IqelFields> fields;
  q->GetFields(fields.Receive());
  EXPECT_EQ(fields->GetCount(), 2);
}

TEST_F(OdbcQueryCacheTest, SchemaChangeByAnotherConnectionFailsOnceThenServes) {
  Exec("drop table if exists cache_other");
  Exec("create table cache_other (id integer)");
  Exec("insert into cache_other values (5)");
  conn_->StartTransaction();
  Run("select * from cache_other", 0);
  conn_->Commit();
  Exec("alter table cache_other add column extra integer default 4");

  // The server refuses a prepared statement whose result changed, or re-plans it; either
  // way the next call sees the new columns.
  conn_->StartTransaction();
  try {
    Run("select * from cache_other", 0);
  } catch (const EDatabaseError&) {
    EXPECT_EQ(Odbc().CachedQueryCount(), 0u);
  }
  conn_->Rollback();
  conn_->StartTransaction();
  ComPtr<IqelQuery> q = Run("select * from cache_other", 0);
  ComPtr<IqelFields> fields;
  q->GetFields(fields.Receive());
  EXPECT_EQ(fields->GetCount(), 2);
}

// A column added from outside meets a statement prepared before it: what the broker learnt
// of the tables goes with the statement, so the table's metadata (by which row filters
// find the tables they apply to) shows the new column at the next look.
TEST_F(OdbcQueryCacheTest, SchemaChangeByAnotherConnectionIsForgottenWithTheTablesMetadata) {
  Exec("drop table if exists cache_meta");
  Exec("create table cache_meta (id integer)");
  Exec("insert into cache_meta values (7)");
  EXPECT_EQ(GetCachedTableMetadata(conn_.Get(), "cache_meta")->GetFieldCount(), 1);
  conn_->StartTransaction();
  Run("select * from cache_meta", 0);
  conn_->Commit();
  Exec("alter table cache_meta add column city varchar(40)");
  conn_->StartTransaction();
  try {
    Run("select * from cache_meta", 0);
    ADD_FAILURE() << "the server served a plan of another result type";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(e.Message().find("cached plan must not change result type"), std::string::npos)
        << e.Message();
  }
  conn_->Rollback();
  EXPECT_EQ(GetCachedTableMetadata(conn_.Get(), "cache_meta")->GetFieldCount(), 2);
}

TEST_F(OdbcQueryCacheTest, ReconnectEmptiesTheCacheAndHeldQueriesPrepareAgain) {
  conn_->StartTransaction();
  Run(kByKey, 1);
  ComPtr<IqelQuery> held = Run("select id from cache_items where id = :ID", 2);
  held->Close();
  conn_->Rollback();
  conn_->CloseDatabase();
  EXPECT_EQ(Odbc().CachedQueryCount(), 0u);
  conn_->OpenDatabase();
  EXPECT_FALSE(held->GetPrepared());
  conn_->StartTransaction();
  ComPtr<IqelParams> params;
  held->GetParams(params.Receive());
  const VarData value(2);
  params->SetValue(0, FieldTypeCode(TFieldType::kInteger), value.In());
  held->Open();
  EXPECT_FALSE(held->Eof());
  std::string name;
  Run(kByKey, 1, &name);
  EXPECT_EQ(name, "one");
}

TEST_F(OdbcQueryCacheTest, QueryOutlivingItsConnectionIsOnlyReleased) {
  conn_->StartTransaction();
  ComPtr<IqelQuery> held = Run(kByKey, 1);
  conn_->Rollback();
  conn_.Reset();
  EXPECT_THROW(held->Open(), EDatabaseError);
  held.Reset();
}

TEST_F(OdbcQueryCacheTest, GenericOdbcDialectKeepsNothing) {
  ComPtr<IqelConnection> generic = OpenOdbc("pg_odbc");
  generic->StartTransaction();
  {
    ComPtr<IqelQuery> q;
    generic->PrepareQuery(kByKey, q.Receive());
    q->Prepare();
  }
  EXPECT_EQ(static_cast<TqelODBCConnection*>(generic.Get())->CachedQueryCount(), 0u);
  generic->Rollback();
}

}  // namespace
}  // namespace qel::test
