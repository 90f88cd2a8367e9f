// The state one table's evolution shares between its steps (comparison, restructure,
// indexes, defaults, blank row, sequence triggers): the table as the dictionary names it,
// as the database describes it and as the dictionary wants it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/table_metadata.h"
#include "schema/database_patcher.h"

namespace qel {

struct TTableEvolution {
  TTableEvolution(TDatabasePatcher& p, std::string dictionary_name)
      : patcher(p), table(std::move(dictionary_name)) {}

  TDatabasePatcher& patcher;
  std::string table;       // the dictionary's name
  std::string live_name;   // the name the live description carries (messages, statements)
  ComPtr<TqelTableMetadata> live;
  ComPtr<TqelTableMetadata> wanted;
  bool existed = false;    // listed among the existing tables when the evolution began
  bool altered = false;    // changed by SQL statements
  bool rebuilt = false;    // recreated through its copy table

  // Reads the live description again (fields and indexes).
  void ReloadLive();
  void Notify(const std::string& message) { patcher.Notify(live_name, message); }
  const std::string& Dialect() const { return patcher.Dialect(); }
  // The copy table of a restructure.
  std::string CopyTableName() const;
};

// The table's description as the database has it. On PostgreSQL it is read from the
// server's catalogue (defaults, nullability and index order included, which the driver's
// result description does not carry), names in upper case as the other back ends give
// them.
ComPtr<TqelTableMetadata> ReadLiveTable(TDatabasePatcher& patcher, const std::string& name);

// Runs a statement with text parameters and calls row for each row of its result;
// commits the transaction the statement started.
void ForEachRow(TDatabasePatcher& patcher, const std::string& sql,
                const std::vector<std::string>& params,
                const std::function<void(IqelFields&)>& row);
// The first column of the first row, as text ("" when there is no row).
std::string FirstValue(TDatabasePatcher& patcher, const std::string& sql,
                       const std::vector<std::string>& params = {});

}  // namespace qel
