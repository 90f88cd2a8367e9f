// qelmkdb: makes an embedded Firebird database from an SQL file, once. Used by ./run.sh
// for the sample's database: when the database file exists nothing is done, so every run
// after the first finds the data as the last one left it. The database is made under a
// temporary name and renamed when every statement has run, so an interrupted first run
// leaves no half-made database behind.
//   qelmkdb <database file> <sql file>
// The SQL file holds statements ending with ";" at the end of a line; "commit;" commits
// the work so far (tables must be committed before rows go into them); lines beginning
// with "--" are comments.
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/firebird/ib_database.h"
#include "db/firebird/ib_sql.h"
#include "db/sql_statements.h"

namespace {

void Build(const std::string& path, const std::vector<std::string>& statements) {
  qel::TIBDatabase db;
  db.DatabaseName = path;
  db.Params = {"user_name=SYSDBA", "lc_ctype=NONE"};
  db.CreateDatabase();
  try {
    qel::TIBTransaction transaction(db);
    for (const std::string& statement : statements) {
      if (!transaction.InTransaction()) transaction.StartTransaction();
      if (qel::IsCommitStatement(statement)) {
        transaction.Commit();
        continue;
      }
      qel::TIBSQL sql(db, &transaction);
      sql.SetSQL(statement);
      try {
        sql.ExecQuery();
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + "\nin: " + statement);
      }
      sql.Close();
    }
    if (transaction.InTransaction()) transaction.Commit();
  } catch (...) {
    try {
      db.DropDatabase();
    } catch (...) {
    }
    throw;
  }
  db.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <database file> <sql file>\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const std::string database = fs::absolute(argv[1]).string();
  if (fs::exists(database)) return 0;
  try {
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
    const std::vector<std::string> statements = qel::SplitSqlStatements(text.str());
    const std::string partial = database + ".partial";
    std::error_code ignored;
    fs::remove(partial, ignored);
    Build(partial, statements);
    ::chmod(partial.c_str(), 0600);
    fs::rename(partial, database);
    std::printf("%s made from %s\n", database.c_str(), argv[2]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", database.c_str(), e.what());
    return 1;
  }
}

// The client library and the embedded engine keep caches for the life of the process;
// builds with the leak checker must not take them for leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\nleak:libEngine12.so\nleak:libicuuc.so\nleak:libicui18n.so\n"
         "leak:gconv\nleak:libfbintl.so\n";
}
