// An evolution stopped at every statement in turn, on both back ends: a child process runs
// the patcher and ends at once, as a kill would, right before its statement N (for N from
// 1 to the number an uninterrupted run writes); the next run must complete, and the
// database must then be what an uninterrupted run makes of it: rows, defaults, indexes,
// check rules, the view, the procedure and the materialized view, read back and tried.
// A rebuild through a copy of the rows (the restructure option) is stopped the same way
// and followed by a plain run, then by writes and a run with the option: no row is lost
// or brought back from an old copy, and the database ends as without the stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "db/connection_factory_registry.h"
#include "db/data_source.h"
#include "db/firebird/ib_database.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "foundation/process.h"
#include "odbc/pg_server_fixture.h"
#include "schema/patcher_fixture.h"
#include "schema/table_evolution_fixture.h"
#include "schema/table_steps.h"

namespace qel::test {
namespace {

constexpr const char* kAliasVariable = "QEL_BOUNDARY_ALIAS";
constexpr const char* kStopVariable = "QEL_BOUNDARY_STOP";
constexpr const char* kRestructureVariable = "QEL_BOUNDARY_RESTRUCTURE";
constexpr const char* kRebuildVariable = "QEL_BOUNDARY_REBUILD";
constexpr int kStoppedExit = 3;

constexpr const char* kStart = R"(table CUSTOMERS
 field ID type=3 flags=required
 field NAME type=1 size=20 flags=required
 field CITY type=1 size=10
 index CUSTOMERS fields=ID flags=primary,unique
end
table ORDERS
 field ID type=3 flags=required
 field CUSTOMER_ID type=3 flags=required
 field QTY type=3 flags=required
 field CREATED type=11 flags=required
 index ORDERS fields=ID flags=primary,unique
end
)";

// A widened column, new columns with defaults, new indexes (one unique), check rules on
// the row's own value and through a select, a view, a procedure and a materialized view.
constexpr const char* kTarget = R"(table CUSTOMERS
 field ID type=3 flags=required
 field NAME type=1 size=20 flags=required
 field CITY type=1 size=40
 field EMAIL type=1 size=80 default='none'
 field LEVEL type=3 default=7
 index CUSTOMERS fields=ID flags=primary,unique
 index CUSTOMERS_NAME fields=NAME flags=unique
 index CUSTOMERS_CITY fields=CITY
end
table ORDERS
 field ID type=3 flags=required
 field CUSTOMER_ID type=3 flags=required
 field QTY type=3 flags=required
 field CREATED type=11 flags=required
 index ORDERS fields=ID flags=primary,unique
 index ORDERS_CREATED fields=CREATED
 check ORDERS_QTY position=0 ba=0 dis=3 body=<<
#CHECK(:NEW.QTY, :NEW.QTY < 0, 'quantidade negativa');
>>
 check ORDERS_CUSTOMER position=0 ba=0 dis=1 body=<<
select #CHECK(ID, ID < 0, 'cliente reservado') from CUSTOMERS where ID = :NEW.CUSTOMER_ID;
>>
 depends CUSTOMERS
end
view V_CUSTOMER_ORDERS body=<<
create view V_CUSTOMER_ORDERS (CUSTOMER_ID, ORDERS, QTY) as
select CUSTOMER_ID, count(*), sum(QTY) from ORDERS group by CUSTOMER_ID
>>
end
view V_MONTHS materialized body=<<
[tables]
ORDERS
[relations]
ORDERS o
[fields]
o.CUSTOMER_ID;group;CUSTOMER_ID
cast(extract(year from o.CREATED)*100+extract(month from o.CREATED) as integer);group;SALES_MONTH
sum(o.QTY);sum;QTY
sum(1);sum;ORDERS
[newaggregation]
>>
end
procedure P_CUSTOMER_COUNT body=<<
#IFDEF FIREBIRD
create or alter procedure P_CUSTOMER_COUNT returns (N integer) as
begin
  select count(*) from CUSTOMERS into :N;
  suspend;
end
#IFDEF POSTGRES
create or replace function p_customer_count() returns bigint as $$ select count(*) from customers $$ language sql
#END
>>
end
)";

// A text column retyped as an integer: neither back end changes it by ALTER, so the
// table is rebuilt through its copy. Each row names another of the table (PARENT).
constexpr const char* kRebuildStart = R"(table EVO
 field ID type=3 flags=required
 field NAME type=1 size=10
 field PARENT type=3
 index EVO fields=ID flags=primary,unique
end
)";
constexpr const char* kRebuildTarget = R"(table EVO
 field ID type=3 flags=required
 field NAME type=3
 field PARENT type=3
 index EVO fields=ID flags=primary,unique
 index EVO_NAME fields=NAME
end
)";
constexpr int kRebuildRows = 40;

std::string SelfProgram() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

void UseTableSteps() { SetPatcherTableSteps([] { return std::make_unique<TPatcherTableSteps>(); }); }

std::string Messages(const PatcherRun& run) {
  std::string text;
  for (const TPatcherEvent& e : run.events) text += "\n" + e.object + ": " + e.message;
  return text;
}

// The child: one evolution of the alias to the target, ended without a word right before
// the statement the environment names.
TEST(EvolutionBoundaryChild, Evolve) {
  const char* alias = std::getenv(kAliasVariable);
  const char* stop = std::getenv(kStopVariable);
  if (!alias || !stop) GTEST_SKIP() << "runs as the child of the boundary test";
  UseTableSteps();
  EvolutionDatabase::RegisterFactories();
  const int64_t at = std::strtoll(stop, nullptr, 10);
  PatcherRun run(std::getenv(kRebuildVariable) ? kRebuildTarget : kTarget, alias);
  run.Patcher().SetStatementHook([at](int64_t n) {
    if (n == at) std::_Exit(kStoppedExit);
  });
  EXPECT_TRUE(run.Execute(std::getenv(kRestructureVariable) != nullptr)) << Messages(run);
  SetPatcherTableSteps(nullptr);
}

// One back end's database at the starting schema with its rows, made afresh before each
// stop: on Firebird a copy of a file made once, on PostgreSQL the schema made again.
class BoundaryDatabase {
 public:
  // rebuild: the table of the rebuild (kRebuildStart and its rows) instead of the shop's.
  explicit BoundaryDatabase(TBackend backend, bool rebuild = false)
      : db_(backend), rebuild_(rebuild) {
    if (!db_.Error().empty()) return;
    base_alias_ = db_.Alias();
    if (backend == TBackend::kFirebird) {
      template_ = TestDatabaseName(folder_.Path(), "start.fdb");
      TIBDatabase db;
      db.DatabaseName = template_;
      db.Params = {"user_name=SYSDBA", "password=" + TestPassword(), "lc_ctype=NONE"};
      CreateTestDatabase(db);
      db.Close();
      UseFile(template_);
      MakeStart();
    }
  }
  EvolutionDatabase& Db() { return db_; }
  bool Postgres() const { return db_.Backend() == TBackend::kPostgres; }

  void Fresh() {
    if (Postgres()) {
      db_.ExecDirect("drop schema public cascade");
      db_.ExecDirect("create schema public");
      MakeStart();
      return;
    }
    const std::string file = TestDatabaseName(folder_.Path(), "n" + std::to_string(++copies_) + ".fdb");
    std::filesystem::copy_file(template_, file, std::filesystem::copy_options::overwrite_existing);
    UseFile(file);
  }
  // The file of the earlier copy, once nothing reads it any more.
  void Forget() {
    if (Postgres() || copies_ < 2) return;
    std::error_code ignored;
    std::filesystem::remove(TestDatabaseName(folder_.Path(), "n" + std::to_string(copies_ - 1) + ".fdb"), ignored);
  }


 private:
  void UseFile(const std::string& file) {
    const std::string alias = base_alias_ + "_" + std::to_string(++aliases_);
    WriteTestDataSource(alias, "\"" + file + "\",DBTYPE=FIREBIRD,USER=SYSDBA,PASS=" + TestPassword());
    db_.UseAlias(alias);
  }
  void MakeStart() {
    PatcherRun start(rebuild_ ? kRebuildStart : kStart, db_.Alias());
    EXPECT_TRUE(start.Execute(false)) << Messages(start);
    if (rebuild_) {
      db_.ExecDirect(Postgres()
          ? "insert into evo(id,name,parent) select i, cast(i * 7 as varchar(10)), "
            "nullif(i / 2, 0) from generate_series(1," + std::to_string(kRebuildRows) + ") i"
          : "execute block as declare i int = 1; begin while (i <= " +
                std::to_string(kRebuildRows) +
                ") do begin insert into evo(id,name,parent) values(:i, :i * 7, "
                "nullif(:i / 2, 0)); i = i + 1; end end");
      // Constraints the dictionary does not describe (a primary key, a unique key over
      // the retyped column, a check whose literals differ only in case, a foreign key
      // of the table to itself) and a table of another application that references it.
      for (const char* sql :
           {"alter table evo add constraint evo_key primary key (id)",
            "alter table evo add constraint evo_pair unique (name, id)",
            "alter table evo add constraint evo_parent foreign key (parent) references evo (id) "
            "on delete set null",
            "alter table evo add constraint evo_positive check (id > 0 or 'Lisboa' = 'LISBOA')",
            "create table evo_ref (evo_id integer references evo (id) on delete cascade)",
            "insert into evo_ref (evo_id) values (3)"})
        db_.ExecDirect(sql);
      return;
    }
    if (Postgres()) {
      db_.ExecDirect("insert into customers(id,name,city) select i, 'name' || i, 'city' || (i % 4) "
                     "from generate_series(1,12) i");
      db_.ExecDirect("insert into orders(id,customer_id,qty,created) select i, 1 + i % 12, i % 9, "
                     "timestamp '2024-01-15' + (i % 5) * interval '31 day' from generate_series(1,40) i");
      return;
    }
    db_.ExecDirect(
        "execute block as declare i int = 1; begin "
        "while (i <= 12) do begin insert into customers(id,name,city) values(:i, 'name' || :i, "
        "'city' || mod(:i, 4)); i = i + 1; end i = 1; "
        "while (i <= 40) do begin insert into orders(id,customer_id,qty,created) values(:i, "
        "1 + mod(:i, 12), mod(:i, 9), dateadd(mod(:i, 5) * 31 day to timestamp '2024-01-15')); "
        "i = i + 1; end end");
  }

  EvolutionDatabase db_;
  bool rebuild_;
  TempFolder folder_;
  std::string base_alias_;
  std::string template_;
  int copies_ = 0;
  int aliases_ = 0;
};

// One connection of the alias for a fingerprint's reads and tries.
class Session {
 public:
  explicit Session(const std::string& alias) {
    TDataSourceInfo info;
    GetDataSourceInfo(alias, info);
    GetConnectionFactory(info.DbType.empty() ? "FIREBIRD" : info.DbType)
        ->CreateConnection(alias.c_str(), 0, connection_.Receive());
  }
  ~Session() {
    if (connection_->InTransaction()) connection_->Rollback();
    connection_->CloseDatabase();
  }
  // The rows as "a|b" lines, or the failure.
  std::string Rows(const std::string& sql) {
    std::string text;
    try {
      connection_->StartTransaction();
      ComPtr<IqelQuery> query;
      connection_->PrepareQuery(sql.c_str(), query.Receive());
      query->Open();
      ComPtr<IqelFields> fields;
      query->GetFields(fields.Receive());
      for (; !query->Eof(); query->MoveBy(1)) {
        for (int32_t i = 0; i < fields->GetCount(); ++i) {
          VarData value;
          fields->GetValue(i, value.Out());
          text += (i > 0 ? "|" : "") + (fields->IsNull(i) ? std::string("null") : VarToText(ToVariant(value.Raw())));
        }
        text += "\n";
      }
      query->Close();
      connection_->Commit();
    } catch (const std::exception& e) {
      if (connection_->InTransaction()) connection_->Rollback();
      text = std::string("failed: ") + e.what() + "\n";
    }
    return text;
  }
  // Whether the statement was taken (and committed).
  bool Try(const std::string& sql) {
    try {
      connection_->StartTransaction();
      ComPtr<IqelQuery> query;
      connection_->NewQuery(query.Receive());
      query->SetSQL(sql.c_str());
      query->ExecSQL();
      connection_->Commit();
      return true;
    } catch (const std::exception&) {
      if (connection_->InTransaction()) connection_->Rollback();
      return false;
    }
  }

 private:
  ComPtr<IqelConnection> connection_;
};

// What the evolved database holds and does: read back, then tried with a row of each kind
// (customers without the new columns, a refused and an accepted order) and read again.
std::string Fingerprint(BoundaryDatabase& database) {
  const bool postgres = database.Postgres();
  Session session(database.Db().Alias());
  std::string text;
  auto read = [&](const std::string& what, const std::string& sql) {
    text += "== " + what + "\n" + session.Rows(sql);
  };
  auto state = [&] {
    read("customers", "select ID, NAME, CITY, EMAIL, LEVEL from CUSTOMERS order by ID");
    read("orders", "select ID, CUSTOMER_ID, QTY from ORDERS order by ID");
    read("view", "select * from V_CUSTOMER_ORDERS order by 1");
    read("materialized", "select CUSTOMER_ID, SALES_MONTH, QTY, ORDERS from V_MONTHS order by 1, 2");
    read("procedure", postgres ? "select p_customer_count()" : "select N from P_CUSTOMER_COUNT");
  };
  state();
  read("indexes", postgres
      ? "select t.relname || '|' || ix.indisunique || '|' || string_agg(a.attname, ',' order by "
        "a.attname) from pg_index ix join pg_class t on t.oid = ix.indrelid join pg_attribute a "
        "on a.attrelid = t.oid and a.attnum = any(ix.indkey) where t.relname in ('customers', "
        "'orders') group by ix.indexrelid, t.relname, ix.indisunique order by 1"
      : "select trim(i.rdb$relation_name) || '|' || coalesce(i.rdb$unique_flag, 0) || '|' || "
        "trim(s.rdb$field_name) from rdb$indices i join rdb$index_segments s on "
        "s.rdb$index_name = i.rdb$index_name where i.rdb$relation_name in ('CUSTOMERS', "
        "'ORDERS') order by 1");
  read("triggers", postgres
      ? "select tgname from pg_trigger where not tgisinternal order by 1"
      : "select trim(rdb$trigger_name) from rdb$triggers where coalesce(rdb$system_flag, 0) = 0 "
        "order by 1");
  read("bookkeeping", "select count(*) from qelsys_activity where code in (1, 2, 10)");
  read("applied", "select count(*) from qelsys_upd where scriptname like 'matview_%'");
  read("version", "select count(*) from qelsys_activity where tablename = '_version_hash'");
  for (const char* sql :
       {"insert into CUSTOMERS(ID, NAME) values(100, 'new')",
        "insert into CUSTOMERS(ID, NAME) values(101, 'new')",
        "insert into CUSTOMERS(ID, NAME) values(102, 'new')",
        "insert into ORDERS(ID, CUSTOMER_ID, QTY, CREATED) values(100, 3, -2, current_timestamp)",
        "insert into ORDERS(ID, CUSTOMER_ID, QTY, CREATED) values(101, 3, 5, timestamp '2024-03-02 10:00:00')",
        "update ORDERS set QTY = -1 where ID = 7", "delete from ORDERS where ID = 8"}) {
    text += std::string(session.Try(sql) ? "accepted: " : "refused: ") + sql + "\n";
  }
  state();
  return text;
}

// The rebuilt table's rows, keys and indexes, the copies and records a rebuild leaves.
std::string RebuildFingerprint(BoundaryDatabase& database) {
  Session session(database.Db().Alias());
  std::string text = "== rows\n" + session.Rows("select ID, NAME, PARENT from EVO order by ID");
  text += "== indexes\n" + session.Rows(database.Postgres()
      ? "select ix.indisunique || '|' || ix.indisprimary || '|' || string_agg(a.attname, ',') "
        "from pg_index ix join pg_class t on t.oid = ix.indrelid join pg_attribute a on "
        "a.attrelid = t.oid and a.attnum = any(ix.indkey) where t.relname = 'evo' group by "
        "ix.indexrelid, ix.indisunique, ix.indisprimary order by 1"
      : "select coalesce(i.rdb$unique_flag, 0) || '|' || coalesce(c.rdb$constraint_type, '') "
        "|| '|' || trim(s.rdb$field_name) from rdb$indices i join rdb$index_segments s on "
        "s.rdb$index_name = i.rdb$index_name left join rdb$relation_constraints c on "
        "c.rdb$index_name = i.rdb$index_name where i.rdb$relation_name = 'EVO' order by 1");
  text += "== copies\n" + session.Rows(database.Postgres()
      ? "select count(*) from pg_tables where tablename like 'qelsys_dic_%'"
      : "select count(*) from rdb$relations where rdb$relation_name starting 'QELSYS_DIC_'");
  text += "== records\n" + session.Rows("select count(*) from qelsys_activity where code in (1, 2, 3)");
  text += "== constraints\n" + session.Rows(database.Postgres()
      ? "select conrelid::regclass::text || '|' || conname || '|' || pg_get_constraintdef(oid) "
        "from pg_constraint where contype in ('p', 'u', 'c', 'f') and (conrelid = "
        "'evo'::regclass or confrelid = 'evo'::regclass) order by 1"
      : "select trim(c.rdb$relation_name) || '|' || trim(c.rdb$constraint_name) || '|' || "
        "trim(c.rdb$constraint_type) || '|' || coalesce(trim(r.rdb$delete_rule), '') || '|' || "
        "coalesce((select cast(g.rdb$trigger_source as varchar(200)) from rdb$check_constraints "
        "k join rdb$triggers g on g.rdb$trigger_name = k.rdb$trigger_name where "
        "k.rdb$constraint_name = c.rdb$constraint_name and g.rdb$trigger_type = 1), '') from "
        "rdb$relation_constraints c left join rdb$ref_constraints r on r.rdb$constraint_name = "
        "c.rdb$constraint_name where c.rdb$relation_name in ('EVO', 'EVO_REF') and "
        "c.rdb$constraint_type <> 'NOT NULL' order by 1");
  // The constraints hold: a row against each is refused (and nothing is written).
  for (const char* sql : {"insert into EVO(ID, NAME) values(-5, '5')",
                          "insert into EVO(ID, NAME) values(1, '5')",
                          "insert into EVO(ID, NAME, PARENT) values(2000, '5', 424242)",
                          "insert into EVO_REF(EVO_ID) values(424242)"})
    text += std::string(session.Try(sql) ? "accepted: " : "refused: ") + sql + "\n";
  return text;
}

// What the plain run after a stopped rebuild must leave: every row in its table, with its
// value (as text or as the number it became), and neither copy nor record.
std::string RowsInTheirTable(BoundaryDatabase& database) {
  Session session(database.Db().Alias());
  return session.Rows("select count(*), sum(cast(NAME as integer)) from EVO") +
         session.Rows(database.Postgres()
             ? "select count(*) from pg_tables where tablename like 'qelsys_dic_%'"
             : "select count(*) from rdb$relations where rdb$relation_name starting 'QELSYS_DIC_'") +
         session.Rows("select count(*) from qelsys_activity where code = 1");
}

// Writes after the plain run (a row added, one changed), which the next rebuild must keep.
void WriteAfterThePlainRun(BoundaryDatabase& database) {
  Session session(database.Db().Alias());
  EXPECT_TRUE(session.Try("insert into EVO(ID, NAME) values(1000, '77')"));
  EXPECT_TRUE(session.Try("update EVO set NAME = '99' where ID = 3"));
}

class EvolutionBoundaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UseTableSteps(); }
  static void TearDownTestSuite() { SetPatcherTableSteps(nullptr); }

  // Runs the child to the statement; true when it stopped there, false when its run
  // ended before (no statement of that number).
  static bool StopAt(const std::string& alias, int64_t statement, bool restructure,
                     bool rebuild = false) {
    ::setenv(kAliasVariable, alias.c_str(), 1);
    if (restructure) ::setenv(kRestructureVariable, "1", 1);
    if (rebuild) ::setenv(kRebuildVariable, "1", 1);
    ::setenv(kStopVariable, std::to_string(statement).c_str(), 1);
    TProcess child;
    child.SetOutputHandle(-1);
    child.Start(SelfProgram(), {"--gtest_filter=EvolutionBoundaryChild.Evolve"}, "", true, false);
    EXPECT_EQ(child.WaitFor(120000), TProcess::WaitResult::kObject0);
    ::unsetenv(kAliasVariable);
    ::unsetenv(kStopVariable);
    ::unsetenv(kRestructureVariable);
    ::unsetenv(kRebuildVariable);
    const uint32_t code = child.ExitCode();
    EXPECT_TRUE(code == static_cast<uint32_t>(kStoppedExit) || code == 0u)
        << "the child's run failed before statement " << statement;
    return code == static_cast<uint32_t>(kStoppedExit);
  }
  // The stops whose number leaves that remainder by 2 (the halves run side by side).
  static void StopAtEveryStatement(TBackend backend, int64_t half);
  // A rebuild stopped at each statement, then a plain run, writes and a rebuild run.
  static void StopRebuildAtEveryStatement(TBackend backend);
};

void EvolutionBoundaryTest::StopRebuildAtEveryStatement(TBackend backend) {
  BoundaryDatabase database(backend, true);
  ASSERT_EQ(database.Db().Error(), "");
  auto finish = [&](const std::string& when) {
    PatcherRun plain(kRebuildTarget, database.Db().Alias());
    plain.Execute(false);
    const std::string expected =
        std::to_string(kRebuildRows) + "|" + std::to_string(7 * kRebuildRows * (kRebuildRows + 1) / 2) + "\n0\n0\n";
    ASSERT_EQ(RowsInTheirTable(database), expected)
        << "after the plain run " << when << Messages(plain);
    WriteAfterThePlainRun(database);
    PatcherRun rebuild(kRebuildTarget, database.Db().Alias());
    ASSERT_TRUE(rebuild.Execute(true) && !rebuild.Patcher().Errors())
        << "the rebuild " << when << Messages(rebuild);
  };
  database.Fresh();
  PatcherRun whole(kRebuildTarget, database.Db().Alias());
  ASSERT_TRUE(whole.Execute(true) && !whole.Patcher().Errors()) << Messages(whole);
  const int64_t total = whole.Patcher().StatementsWritten();
  ASSERT_GT(total, 5);
  ASSERT_NO_FATAL_FAILURE(finish("after an uninterrupted run"));
  const std::string expected = RebuildFingerprint(database);
  ASSERT_NE(expected.find("1000|77"), std::string::npos) << expected;
  // The keys are constraints again, the check's literals as written, and the table's
  // foreign key to itself and the other table's are back with their rules.
  for (const char* kept : {database.Postgres() ? "evo|evo_key|PRIMARY KEY" : "EVO|EVO_KEY|PRIMARY KEY",
                           database.Postgres() ? "evo|evo_pair|UNIQUE" : "EVO|EVO_PAIR|UNIQUE",
                           database.Postgres() ? "'Lisboa'::text = 'LISBOA'::text" : "'Lisboa' = 'LISBOA'",
                           database.Postgres() ? "ON DELETE CASCADE" : "|CASCADE|",
                           database.Postgres() ? "evo|evo_parent|FOREIGN KEY (parent) REFERENCES evo(id) ON DELETE SET NULL"
                                               : "EVO|EVO_PARENT|FOREIGN KEY|SET NULL|"})
    ASSERT_NE(expected.find(kept), std::string::npos) << kept << "\n" << expected;
  ASSERT_EQ(expected.find("accepted:"), std::string::npos) << expected;
  std::printf("%lld statements\n", static_cast<long long>(total));
  std::fflush(stdout);
  for (int64_t n = 1; n <= total; ++n) {
    database.Fresh();
    database.Forget();
    if (!StopAt(database.Db().Alias(), n, true, true)) {
      ADD_FAILURE() << "the run ended before statement " << n << " of " << total;
      break;
    }
    ASSERT_NO_FATAL_FAILURE(finish("after a stop at statement " + std::to_string(n)));
    ASSERT_EQ(RebuildFingerprint(database), expected) << "after a stop at statement " << n;
  }
  // The server's database is shared with the other suites: the other application's table
  // goes with the one it references.
  if (database.Postgres()) database.Db().ExecDirect("drop table evo_ref, evo");
}

void EvolutionBoundaryTest::StopAtEveryStatement(TBackend backend, int64_t half) {
  BoundaryDatabase database(backend);
  ASSERT_EQ(database.Db().Error(), "");
  // PostgreSQL widens a column only by a rebuild through a copy of the table's rows (the
  // restructure option, as the tool's --restructure runs it); there the stops also cut
  // the rebuild and the clean-up that precedes it.
  const bool restructure = database.Postgres();
  // The uninterrupted run: how many statements it writes, and what it makes.
  database.Fresh();
  PatcherRun whole(kTarget, database.Db().Alias());
  ASSERT_TRUE(whole.Execute(restructure) && !whole.Patcher().Errors()) << Messages(whole);
  const int64_t total = whole.Patcher().StatementsWritten();
  ASSERT_GT(total, 10);
  PatcherRun again(kTarget, database.Db().Alias());
  ASSERT_TRUE(again.Execute(false) && !again.Patcher().Errors()) << Messages(again);
  EXPECT_EQ(again.Patcher().StatementsRun(), 0) << "a second run changed the schema" << Messages(again);
  const std::string expected = Fingerprint(database);
  std::printf("%lld statements\n", static_cast<long long>(total));
  std::fflush(stdout);
  for (int64_t n = 1 + half; n <= total; n += 2) {
    database.Fresh();
    database.Forget();
    if (!StopAt(database.Db().Alias(), n, restructure)) {
      ADD_FAILURE() << "the run ended before statement " << n << " of " << total;
      break;
    }
    PatcherRun next(kTarget, database.Db().Alias());
    ASSERT_TRUE(next.Execute(restructure) && !next.Patcher().Errors())
        << "after a stop at statement " << n << Messages(next);
    ASSERT_EQ(Fingerprint(database), expected) << "after a stop at statement " << n;
  }
}

// Each back end's stops run in two suites (CTest tests) of their own, side by side: the
// odd ones and the even ones.
class EvolutionBoundaryFirebirdOddTest : public EvolutionBoundaryTest {};
class EvolutionBoundaryFirebirdEvenTest : public EvolutionBoundaryTest {};
class EvolutionBoundaryPostgresOddTest : public EvolutionBoundaryTest {};
class EvolutionBoundaryPostgresEvenTest : public EvolutionBoundaryTest {};

TEST_F(EvolutionBoundaryFirebirdOddTest, RunStoppedAtEachStatementIsCompletedByTheNext) {
  StopAtEveryStatement(TBackend::kFirebird, 0);
}

TEST_F(EvolutionBoundaryFirebirdEvenTest, RunStoppedAtEachStatementIsCompletedByTheNext) {
  StopAtEveryStatement(TBackend::kFirebird, 1);
}

TEST_F(EvolutionBoundaryPostgresOddTest, RunStoppedAtEachStatementIsCompletedByTheNext) {
  StopAtEveryStatement(TBackend::kPostgres, 0);
}

TEST_F(EvolutionBoundaryPostgresEvenTest, RunStoppedAtEachStatementIsCompletedByTheNext) {
  StopAtEveryStatement(TBackend::kPostgres, 1);
}

class RebuildBoundaryFirebirdTest : public EvolutionBoundaryTest {};
class RebuildBoundaryPostgresTest : public EvolutionBoundaryTest {};

TEST_F(RebuildBoundaryFirebirdTest, RebuildStoppedAtEachStatementIsEndedByAPlainRun) {
  StopRebuildAtEveryStatement(TBackend::kFirebird);
}

TEST_F(RebuildBoundaryPostgresTest, RebuildStoppedAtEachStatementIsEndedByAPlainRun) {
  StopRebuildAtEveryStatement(TBackend::kPostgres);
}

}  // namespace
}  // namespace qel::test
