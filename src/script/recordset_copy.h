// A private copy of any data cursor: results of a script live over statements whose rows
// change when the script runs again or a loop moves, so whatever must keep a result past
// that point copies it into an in-memory recordset first. The copy takes the cursor's
// field descriptions as recordset definitions and its rows from the current one to the
// end, then groups and sorts as the cursor's field lists ask.
#pragma once

#include "foundation/com.h"
#include "recordset/server_objects.h"

namespace qel {

class TQELCustomSymbolDefs;

// Adds one definition per named field of the source: its type letter, size and
// decimals from the field's type code, a nested recordset field ("R") with the
// definitions of the nested result of the current row. Raises Exception "Field type not
// supported in output of " + name + " " + type code for a type a recordset cannot hold.
void BuildSymbolDefs(IqelData& source, TQELCustomSymbolDefs& defs);

// A new recordset with the source's fields and its rows from the current row to the end,
// served through a recordset adapter and positioned on its first row. The source is left
// at its end. Raises "Error trying to write field " + name + " at " + structure + " to "
// + letter for a value its field cannot hold.
ComPtr<IqelData> CopyDataToRecordset(IqelData& source);

}  // namespace qel
