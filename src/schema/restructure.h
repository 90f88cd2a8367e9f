// The rebuild of a table through a copy table, for changes ALTER cannot make: the rows
// are saved into the copy, the table is dropped and created anew, and the rows come back
// converted to the new column types. Activity record 1 and the copy together mark a
// rebuild in progress, so that a run stopped at any point is completed by the next. The
// original table is dropped only while the copy holds as many rows as it does, and the
// copy only once the new table holds all of its rows.
#pragma once

#include "schema/table_evolution.h"

namespace qel {

void SaveTableData(TTableEvolution& table);
void RecreateTable(TTableEvolution& table);
void RestoreTableData(TTableEvolution& table);
// Whether a rebuild of the table was left unfinished (its activity record stands).
bool RestructurePending(TTableEvolution& table);

}  // namespace qel
