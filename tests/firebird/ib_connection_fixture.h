// A fresh database with the system tables the back end uses, and connections to it
// opened as a data source would open them.
#pragma once

#include "db/firebird/ib_connection.h"
#include "firebird/fb_fixture.h"

namespace qel::test {

class IBConnectionTest : public FbDatabaseTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  TDataSourceInfo Info(const std::string& db_type = "FIREBIRD") const;
  ComPtr<TqelIBConnection> Connect(const std::string& alias = "SALES",
                                   const std::string& db_type = "FIREBIRD") const;
  // Opens, runs and answers the first column of the first row as text.
  static std::string Scalar(IqelConnection* connection, const std::string& sql);

  ComPtr<TqelIBConnection> conn_;
};

}  // namespace qel::test
