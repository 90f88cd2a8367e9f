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
// Ends or undoes a rebuild an earlier run left unfinished, before anything else reads or
// writes the table, in every run (with the restructure option or without): while the
// table still holds its rows as they were, the copy goes; once the table was dropped,
// it is created anew and the copy's rows come back. True when it ended a rebuild.
bool ResumeRebuild(TTableEvolution& table);
// Whether a rebuild of the table was left unfinished (its activity record stands).
bool RestructurePending(TTableEvolution& table);
// On Firebird a DROP TABLE cut short at its commit can leave the table named in the
// catalogue with its pages already freed; any read of it then stops the engine for the
// whole process, but a DROP TABLE still removes it as long as the table has no index (the
// copy has none; the table's keys and indexes are dropped before the table). Before the
// table or its copy is read,
// such a leftover of the rebuild is dropped: the copy is dropped only once the table holds
// every row, and the table only while the copy does. A table without pages and without a
// rebuild in progress is not the rebuild's: its evolution is refused with the reason.
void FinishInterruptedDrops(TTableEvolution& table);

}  // namespace qel
