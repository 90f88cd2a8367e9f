// The indexes of a table's evolution: the dictionary's indexes created under generated
// names, duplicates of the patcher's own making dropped; other indexes are left alone.
#pragma once

#include <string>

#include "schema/table_evolution.h"

namespace qel {

void EvolveIndexes(TTableEvolution& table);
// Equal field lists (";" or ",", blanks ignored, no case), flags, and both or neither
// filtered.
bool SameIndex(TqelIndexMetadata& a, TqelIndexMetadata& b);
// The database name of a dictionary index.
std::string GeneratedIndexName(const std::string& live_table, const std::string& index_name);

}  // namespace qel
