// An embedded Firebird database made for a benchmark: created at the path and given its
// tables and rows, each statement in a transaction of its own.
#pragma once

#include <string>
#include <vector>

#include "db/firebird/ib_database.h"
#include "db/firebird/ib_sql.h"

namespace qel::bench {

inline void CreateEmbeddedDatabase(const std::string& path, const std::vector<std::string>& statements) {
  TIBDatabase db;
  db.DatabaseName = path;
  db.Params = {"user_name=SYSDBA", "password=masterkey"};
  db.CreateDatabase();
  for (const std::string& sql : statements) {
    TIBTransaction tr(db);
    tr.StartTransaction();
    TIBSQL q(db, &tr);
    q.ParamCheck = false;  // an execute block's own variables are written ":i"
    q.SetSQL(sql);
    q.ExecQuery();
    q.Close();
    tr.Commit();
  }
}

}  // namespace qel::bench
