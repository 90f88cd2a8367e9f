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

// qelsys_activity codes of the records (tablename: the object's lower-case name). A
// generated script that makes a procedure or a sequence is recorded as kScriptProcedure
// or kScriptSequence: its text, not an object the clean-up drops.
enum class TOwnedKind : int32_t {
  kTrigger = 101,
  kView = 102,
  kProcedure = 103,
  kScriptProcedure = 104,
  kScriptSequence = 105,
};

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

// Whether the object is in place as the text makes it: a run recorded the text's hash
// once it had made the object, and the catalogue still lists the object (Firebird and
// PostgreSQL; on other dialects every object is made again). A run then leaves it be.
bool MadeAsBefore(TDatabasePatcher& patcher, TOwnedKind kind, const std::string& name,
                  const std::string& text);
// Records the hash of the text that has just made the object.
void RecordMadeText(TDatabasePatcher& patcher, TOwnedKind kind, const std::string& name,
                    const std::string& text);

}  // namespace qel
