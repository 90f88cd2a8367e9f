// Two fresh embedded databases reached through the connection pool under two aliases of
// their own (fresh names per test), the change log and the trace logs in a scratch folder,
// and a way to read what another attachment sees once a context has committed.
#pragma once

#include <string>

#include "datapool/data_pool.h"
#include "db/factory_pool.h"
#include "firebird/ib_connection_fixture.h"
#include "foundation/scratch_folder.h"

namespace qel::test {

class DataPoolTest : public IBConnectionTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs one statement on a connection item inside its current transaction.
  static void Run(TqelConnectionItem* item, const std::string& sql);
  // What a separate attachment of database A or B sees (committed data only).
  std::string ScalarA(const std::string& sql);
  std::string ScalarB(const std::string& sql);
  std::string TraceText() const;

  ScratchFolder scratch_;
  std::string alias_a_;
  std::string alias_b_;
  std::string name_b_;
  std::unique_ptr<TIBDatabase> db_b_;
};

}  // namespace qel::test
