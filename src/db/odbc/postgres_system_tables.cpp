#include "db/odbc/postgres_system_tables.h"

#include <mutex>
#include <set>

#include "db/odbc/odbc_api.h"
#include "db/system_tables.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "foundation/secure_random.h"

namespace qel {
namespace {

// Two first connections racing may both pass "if not exists"; the loser's failure is
// harmless once the table is there, which the next statements show.
const std::string kStatements[] = {
    std::string("create table if not exists ") + kMainTableColumns,
    "create table if not exists qelsys_mutex (name varchar(100) not null primary key)",
    std::string("create table if not exists ") + kEventArgsTableColumns,
    std::string("create table if not exists ") + kEventTableColumns,
    "create table if not exists qelsys_trace (user_name varchar(60), method_name varchar(100),"
    " trace_level integer, trace_limit integer, trace_type integer)",
};

std::mutex g_lock;
std::set<std::string> g_checked;  // upper-cased aliases

// Runs the statement in a transaction of its own; false (logged) when it failed.
bool RunCommitted(TOdbcDatabase& database, const std::string& sql) {
  try {
    database.StartTransaction();
    database.ExecuteDirect(sql);
    database.Commit();
    return true;
  } catch (const std::exception& e) {
    try {
      if (database.InTransaction()) database.Rollback();
    } catch (...) {
    }
    WriteLog(0, std::string("SYSTEM_TABLE_ERROR: ") + e.what(), "DB");
    return false;
  }
}

}  // namespace

void EnsurePostgresSystemTables(TOdbcDatabase& database, const std::string& alias) {
  const std::string key = AnsiUpperCase(alias);
  std::lock_guard guard(g_lock);
  if (g_checked.count(key)) return;
  bool complete = true;
  for (const std::string& statement : kStatements) complete = RunCommitted(database, statement) && complete;
  // The identity row, once: a second racing insert finds the row there and adds none.
  const std::string identity =
      "insert into qelsys_main (guid, datecreated, datechanged) select '" +
      NewGuid().ToString() +
      "', current_date, current_date where not exists (select 1 from qelsys_main)";
  complete = RunCommitted(database, identity) && complete;
  if (complete) g_checked.insert(key);
}

void ForgetPostgresSystemTables() {
  std::lock_guard guard(g_lock);
  g_checked.clear();
}

}  // namespace qel
