// Connections of the ODBC back end to the test server: the data sources "pg" (dialect
// POSTGRES) and "pg_odbc" (the generic ODBC dialect over the same data source) in the
// "qeldatasources.ini" beside the test program, opened through the registered factories.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/db_interfaces.h"
#include "foundation/com.h"
#include "recordset/var_data.h"

namespace qel::test {

// Opens a connection of the alias through its factory.
ComPtr<IqelConnection> OpenOdbc(const std::string& alias);
// A prepared query of the connection whose one parameter is the integer `id`.
ComPtr<IqelQuery> PreparedWithId(IqelConnection& connection, const char* sql, int id);
// The committed ids of a table of the test server, in order, comma-separated.
std::string CommittedIds(const std::string& table);

class OdbcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Runs one statement through its own connection, committed.
  static void Exec(const std::string& sql);
  // The first column of the first row, as text ("" when none).
  std::string Scalar(IqelConnection* connection, const std::string& sql);
  std::string Scalar(const std::string& sql) { return Scalar(conn_.Get(), sql); }

  static ComPtr<IqelFields> Fields(IqelQuery* q) {
    ComPtr<IqelFields> f;
    q->GetFields(f.Receive());
    return f;
  }
  static VarData Value(IqelBaseFields* f, int32_t i) {
    VarData v;
    f->GetValue(i, v.Out());
    return v;
  }

  ComPtr<IqelConnection> conn_;
};

}  // namespace qel::test
