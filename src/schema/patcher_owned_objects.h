// What the patcher may remove from a database: the triggers, views and procedures it made
// itself. A database is often shared with other applications and always holds the
// broker's own objects (every name starting "qelsys"); the patcher records each object
// in qelsys_activity before it creates it, and its clean-up drops only recorded objects
// (and, for triggers, the ones the dictionary names but the run must not keep). Names
// that go into DDL are checked to be plain identifiers first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/exception.h"

namespace qel {

class TDatabasePatcher;

QEL_DECLARE_EXCEPTION(EqelObjectNameError, Exception);

// qelsys_activity codes of the records (tablename: the object's lower-case name).
enum class TOwnedKind : int32_t { kTrigger = 101, kView = 102, kProcedure = 103 };

// Letters, digits, "_" and "$", starting with a letter or "_", at most 63 characters.
bool IsPlainIdentifier(const std::string& name);
// The name itself; raises EqelObjectNameError for anything but a plain identifier.
const std::string& CheckedIdentifier(const std::string& name);
// The broker's own objects: never dropped.
bool IsBrokerObject(const std::string& name);

// The first column of every row of a catalog query, trimmed.
std::vector<std::string> CatalogNames(TDatabasePatcher& patcher, const std::string& sql);

void RecordOwned(TDatabasePatcher& patcher, TOwnedKind kind, const std::string& name);
void ForgetOwned(TDatabasePatcher& patcher, TOwnedKind kind, const std::string& name);
// The recorded names of a kind (lower case).
std::vector<std::string> OwnedNames(TDatabasePatcher& patcher, TOwnedKind kind);
bool IsOwned(const std::vector<std::string>& owned, const std::string& name);

}  // namespace qel
