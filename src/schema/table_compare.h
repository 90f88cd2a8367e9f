// The comparison of a table as the database has it with the table as the dictionary wants
// it, and the CREATE TABLE or ALTER TABLE script that brings the one to the other.
#pragma once

#include <string>
#include <vector>

#include "foundation/exception.h"
#include "schema/table_evolution.h"

namespace qel {

struct TCompareRequest {
  std::vector<std::string>* changed = nullptr;   // added and altered columns
  std::vector<std::string>* defaults = nullptr;  // columns whose rows need their default
  bool keep_varchar = false;
  std::string table_name;  // replaces the wanted description's name in the statements
  bool force = false;      // every wanted column is new: the table is created afresh
  bool repeat = false;     // out: compare again after running the script
  std::string script;      // out
};

// True when the table needs nothing. Otherwise the request's script brings it to the
// wanted state; an empty script means only a rebuild through a copy can.
bool CompareTable(TTableEvolution& table, TqelTableMetadata& wanted, TCompareRequest& request);

// The dictionary field of that name in the table's definition (empty when none).
TdicFieldDef DictionaryField(const TdicTableDef& definition, const std::string& name);

QEL_DECLARE_EXCEPTION(EqelComputedColumnError, Exception);

// On PostgreSQL a computed column is a stored generated column, which may read only its
// own row: raises EqelComputedColumnError, naming the column, for an expression holding a
// query. Checked before anything of the table changes.
void RefuseUncarriedComputedColumns(TTableEvolution& table, TqelTableMetadata& wanted);

// The SQL of a computed column's expression for the connection's dialect.
std::string TranslateExpression(TDatabasePatcher& patcher, const std::string& expression);

}  // namespace qel
