// A database for table evolutions, on either back end: an embedded Firebird file or the
// private PostgreSQL server (through ODBC), reached by an alias of its own; statements and
// queries go through the system's own connections, results as text ("a|b" rows joined by
// "\n", nulls as "null").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firebird/fb_fixture.h"

namespace qel::test {

enum class TBackend { kFirebird, kPostgres };

class EvolutionDatabase {
 public:
  // Empty error when the database is ready.
  explicit EvolutionDatabase(TBackend backend);
  ~EvolutionDatabase();
  static void RegisterFactories();
  const std::string& Alias() const { return alias_; }
  // Statements and queries go to another alias of this process from now on.
  void UseAlias(const std::string& alias) { alias_ = alias; }
  const std::string& Error() const { return error_; }
  TBackend Backend() const { return backend_; }
  void Exec(const std::string& sql);
  // A statement with no parameters of ours (a block with variables of its own).
  void ExecDirect(const std::string& sql);
  std::string Rows(const std::string& sql);
  // Drops the tables (and the bookkeeping) a case leaves behind.
  void DropTables(const std::vector<std::string>& tables);

 private:
  TBackend backend_;
  std::string alias_;
  std::string error_;
  std::unique_ptr<TempFolder> folder_;
};

}  // namespace qel::test
