// Runs one statement on an attached database in a transaction of its own, committed at
// once: how the fixtures lay out their tables and rows.
#pragma once

#include <string>

#include "db/firebird/ib_database.h"
#include "db/firebird/ib_sql.h"

namespace qel::test {

inline void RunInOwnTransaction(TIBDatabase& db, const std::string& sql) {
  TIBTransaction tr(db);
  tr.StartTransaction();
  TIBSQL q(db, &tr);
  q.SetSQL(sql);
  q.ExecQuery();
  q.Close();
  tr.Commit();
}

}  // namespace qel::test
