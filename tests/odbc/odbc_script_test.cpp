// The script engine on PostgreSQL: what a real server does that the embedded tests cannot
// show. A table changed by another program under a statement the connection keeps
// prepared, with and without a row filter that the change brings into play; parameters
// that name another command's field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/factory_pool.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "odbc/odbc_connection_fixture.h"
#include "odbc/pg_server_fixture.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "script/filters.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/table_fields.h"

namespace qel::test {
namespace {

class OdbcScriptTest : public OdbcTest {
 protected:
  void SetUp() override {
    OdbcTest::SetUp();
    if (HasFatalFailure()) return;
    // As in the broker: the database layer's schema changes reach the translator's caches.
    SetSqlTranslationCacheClear([] { ClearSqlTranslationCache(); });
    Exec("drop table if exists script_people");
    Exec("drop table if exists script_copies");
    Exec("create table script_people (id integer primary key, name varchar(40))");
    Exec("create table script_copies (id integer primary key, name varchar(40))");
    Exec("insert into script_people values (1, 'Ana'), (2, 'Rui'), (3, 'Eva')");
    engine_ = new TqelCustomScriptEngine;
    engine_->SetDriverName("POSTGRES");
    engine_->SetConnection(conn_.Get());
    conn_->StartTransaction();
  }
  void TearDown() override {
    if (engine_) engine_->Shutdown();
    engine_ = nullptr;
    SetSqlTranslationCacheClear(nullptr);
    OdbcTest::TearDown();
  }
  // The call's rows of the command, its field `field` as text.
  std::vector<std::string> Run(const std::string& script, const std::string& command,
                               const char* field) {
    engine_->RunScript(script);
    TqelCommand* found = nullptr;
    for (const auto& c : engine_->CommandList())
      if (AnsiSameText(c->Name(), command)) found = c.Get();
    EXPECT_NE(found, nullptr) << command;
    std::vector<std::string> values;
    if (found == nullptr) return values;
    const int32_t index = found->GetFieldIndex(field);
    EXPECT_GE(index, 0) << field;
    for (found->First(); index >= 0 && !found->AtEnd(); found->Next()) {
      VarData value;
      found->GetFieldValue(index, value.Out());
      values.push_back(VarToText(ToVariant(value.Raw())));
    }
    return values;
  }
  // Ends the call's transaction and begins the next call's, as the data pool does.
  void NextCall() {
    conn_->Commit();
    conn_->StartTransaction();
  }
  void FilterBy(const std::string& filter_text) {
    TqelTagBag bag;
    bag.SetTag("castelwyne_data_filter", filter_text);
    TMemoryStream stream;
    bag.SaveToStream(stream);
    engine_->SetClientTags(stream.ToString());
  }

  // A change made by another program: the broker's process hears nothing of it.
  static void Outside(const std::string& sql) {
    const std::string said = PgServer::Psql(sql);
    ASSERT_EQ(said.find("ERROR"), std::string::npos) << said;
  }

  // The column the row filter names, added outside: Rui lives in Porto.
  static void AddCitiesOutside() {
    Outside("alter table script_people add column city varchar(40);"
            "update script_people set city = case id when 2 then 'Porto' else 'Lisboa' end");
  }

  ComPtr<TqelCustomScriptEngine> engine_;
};

using Names = std::vector<std::string>;

// Another program changes a column's type under the statement the connection keeps
// prepared: the server refuses the kept plan, and the call that meets it prepares the
// statement again and answers.
TEST_F(OdbcScriptTest, ATypeChangedOutsideIsServedInTheCallThatMeetsIt) {
  const std::string script = "select :p * from script_people order by id";
  EXPECT_EQ(Run(script, "p", "NAME"), (Names{"Ana", "Rui", "Eva"}));
  NextCall();
  Outside("alter table script_people alter column name type varchar(50)");
  EXPECT_EQ(Run(script, "p", "NAME"), (Names{"Ana", "Rui", "Eva"}));
  NextCall();
  EXPECT_EQ(Run(script, "p", "NAME"), (Names{"Ana", "Rui", "Eva"}));
}

// The same for a statement that writes: it runs once, prepared again, and its row lands.
TEST_F(OdbcScriptTest, AWriteMeetingAChangedTableRunsOnceMore) {
  const std::string script = "insert into script_copies select * from script_people where id = 1";
  engine_->RunScript(script);
  conn_->Rollback();
  conn_->StartTransaction();
  Outside("alter table script_copies alter column name type varchar(50);"
          "alter table script_people alter column name type varchar(50)");
  engine_->RunScript(script);
  NextCall();
  EXPECT_EQ(Scalar("select count(*) from script_copies"), "1");
}

// A column a row filter names is added to a table outside the broker. A statement whose
// kept plan the server then refuses is translated again, the filter in it, within the call.
TEST_F(OdbcScriptTest, AFilteredColumnAddedUnderAKeptPlanFiltersWithinTheSameCall) {
  FilterBy("FILTER:CITY|#.CITY = 'Porto'|");
  const std::string all = "select :p * from script_people order by id";
  EXPECT_EQ(Run(all, "p", "NAME"), (Names{"Ana", "Rui", "Eva"}));
  NextCall();
  AddCitiesOutside();
  EXPECT_EQ(Run(all, "p", "NAME"), (Names{"Rui"}));
}

// A statement that meets no kept plan but answers the filtered column the translation did
// not know the table had runs again with the filter; the later calls' statements have it.
TEST_F(OdbcScriptTest, AFilteredColumnInAResultTheTranslationMissedFiltersWithinTheSameCall) {
  FilterBy("FILTER:CITY|#.CITY = 'Porto'|");
  const std::string named = "select :q ID, NAME from script_people order by id";
  EXPECT_EQ(Run(named, "q", "NAME"), (Names{"Ana", "Rui", "Eva"}));
  NextCall();
  AddCitiesOutside();
  EXPECT_EQ(Run("select :r * from script_people where id > 0 order by id", "r", "NAME"),
            (Names{"Rui"}));
  NextCall();
  EXPECT_EQ(Run(named, "q", "NAME"), (Names{"Rui"}));
}

// A parameter naming another command's field (":c.ID") is that field's value.
TEST_F(OdbcScriptTest, AParameterNamingAnotherCommandsFieldTakesItsValue) {
  EXPECT_EQ(Run("select :c id from script_people where name = 'Rui';"
                "select :n name from script_people where id = :c.ID",
                "n", "NAME"),
            (Names{"Rui"}));
  engine_->RunScript(
      "select :s id, name from script_people order by id;"
      "#EACH s AS r;"
      "insert into script_copies (id, name) values (:r.ID, :r.NAME);");
  EXPECT_EQ(Scalar("select string_agg(name, ',' order by id) from script_copies"), "Ana,Rui,Eva");
}

}  // namespace
}  // namespace qel::test
