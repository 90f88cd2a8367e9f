/*
 * Builds the database each engine test starts from and turns cursor contents into text that tests
 * can compare. Setup creates and fills two tables, opens a transaction and binds a new engine to
 * that connection; teardown undoes this in reverse order. Both readers go through the cursor
 * interface: Rows uses up the rows it returns, while FieldNames does not move the cursor.
 */
#include "script_firebird/script_engine_fixture.h"

#include "recordset/variant_convert.h"

namespace qel::test {

void ScriptEngineDbTest::SetUp() {
  IBConnectionTest::SetUp();
  Exec("create table clientes (id integer not null primary key, nome varchar(40))");
  Exec("create table pedidos (id integer not null primary key, cliente integer, valor integer)");
  Exec("insert into clientes values (1, 'Ana')");
  Exec("insert into clientes values (2, 'Caio')");
  Exec("insert into clientes values (3, 'Rui')");
  Exec("insert into pedidos values (10, 1, 100)");
  Exec("insert into pedidos values (11, 2, 50)");
  conn_->StartTransaction();
  engine_ = ComPtr<TqelCustomScriptEngine>(new TqelCustomScriptEngine());
  engine_->SetConnection(conn_.Get());
}

void ScriptEngineDbTest::TearDown() {
  // The engine goes first, while the connection it was given still exists.
  if (engine_) engine_->Shutdown();
  engine_ = nullptr;
  if (conn_ && conn_->InTransaction()) conn_->Rollback();
  IBConnectionTest::TearDown();
}

std::vector<std::vector<std::string>> ScriptEngineDbTest::Rows(IqelData& data, int max_rows) {
  std::vector<std::vector<std::string>> rows;
  // The max_rows bound keeps a cursor that fails to end from hanging the test.
  for (int n = 0; n < max_rows && !data.GetEof(); ++n) {
    std::vector<std::string> row;
    for (int32_t i = 0; i < data.GetFieldCount(); ++i) {
      VarData value;
      data.GetFieldValue(i, value.Out());
      row.push_back(value.IsNull() ? "<null>" : VarToText(ToVariant(value.Raw())));
    }
    rows.push_back(std::move(row));
    data.Next();
  }
  return rows;
}

std::vector<std::string> ScriptEngineDbTest::FieldNames(IqelData& data) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < data.GetFieldCount(); ++i) {
    names.push_back(ReadText([&](IqelString** r) { data.GetFieldName(i, r); }));
  }
  return names;
}

}  // namespace qel::test
