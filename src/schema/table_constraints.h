// The keys, foreign keys and checks that hold a table rebuilt through its copy: its own,
// and the foreign keys of other tables that reference it (which would stop its drop);
// with them the table's other indexes, which come back under their own names. The
// statements that make them again are kept in activity records (code 3, one per
// constraint, "<table>:<constraint>") before the first of them is dropped, so that a run
// stopped anywhere in between still makes them again once the rows are back. PostgreSQL
// describes a constraint by its own text, Firebird's is written from its catalogue
// (firebird_constraints.h); other dialects keep what they did.
#pragma once

#include "schema/table_evolution.h"

namespace qel {

inline constexpr int32_t kActivityConstraint = 3;

// A constraint that holds the table, as its statement names it, or an index of the table
// that backs no constraint (kept too, so that it comes back under its own name).
struct TLiveConstraint {
  std::string table;       // the table it belongs to, ready for a statement
  std::string name;        // as the catalogue has it
  std::string definition;  // what follows "ADD CONSTRAINT <name>"; an index's whole statement
  bool foreign = false;    // a foreign key of another table
  bool index = false;
};

// Saves the table's constraints (once per rebuild) and drops the foreign keys of other
// tables that reference it.
void SaveAndDropConstraints(TTableEvolution& table);
// Makes the saved constraints that are missing again (keys before the foreign keys that
// may reference them), then forgets them.
void RestoreConstraints(TTableEvolution& table);

}  // namespace qel
