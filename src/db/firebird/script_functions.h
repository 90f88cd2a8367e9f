// Functions that the script language's macros write for Firebird databases but that the
// engine does not have built in (string length and padding, position, replacement,
// first and last day of a month, ...). Each is declared in the database as a PSQL
// function of the same name and result, once, when the back end first attaches to it.
#pragma once

#include <string>
#include <vector>

namespace qel {

class TIBDatabase;
class TIBTransaction;

struct TScriptFunction {
  const char* name;  // as rdb$functions keeps it (upper case)
  const char* ddl;
};

const std::vector<TScriptFunction>& ScriptFunctions();

// The functions of the list that the database does not declare yet (rdb$functions,
// outside packages), read in transaction.
std::vector<TScriptFunction> MissingScriptFunctions(TIBDatabase& db, TIBTransaction& transaction);

}  // namespace qel
