// The keys, foreign keys and checks that hold a Firebird table, read from its catalogue
// and written back as the statements that make them again: a key with its columns (and
// its index, when that is named or descending), a foreign key with the columns it
// references and its rules, a check with the text it was written with.
#pragma once

#include <string>
#include <vector>

#include "schema/table_constraints.h"

namespace qel {

// The table's own constraints, then the foreign keys of other tables that reference it.
std::vector<TLiveConstraint> FirebirdConstraints(TTableEvolution& table);
// Whether a constraint of the name (lower case) is in the catalogue.
bool FirebirdConstraintExists(TTableEvolution& table, const std::string& name);
// The table's indexes that back no constraint, each with its whole CREATE INDEX statement
// (unique, descending, its columns or its expression).
std::vector<TLiveConstraint> FirebirdIndexes(TTableEvolution& table);
// Whether an index of the name (lower case) is in the catalogue.
bool FirebirdIndexExists(TTableEvolution& table, const std::string& name);

}  // namespace qel
