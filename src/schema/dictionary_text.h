// The readable text form of a dictionary, from which the dictionary tool builds a ".dbd"
// and into which it prints one. One object per block, closed by "end":
//
//   table ORDERS create_blank lock_escalation=DISABLE
//     field ID type=3 flags=required
//     field NOTE type=1 size=80 default='none'
//     index ORDERS fields=ID flags=primary,unique
//     trigger ORDERS_BI position=0 ba=0 dis=1 body=<<
//     ...lines of the body...
//     >>
//     check ... (as trigger)
//     depends CUSTOMERS
//   end
//   view V_ORDERS materialized body=<<      (a view; its "check" lines as a table's)
//   >>
//   end
//   procedure P body=<< ... >> end          (the procedures; "procedure2" the second list,
//                                            "relation" the relations)
//
// A value is a bare word, or "quoted" with \" \\ \n \r \t \xHH escapes, or "<<": the
// lines that follow, up to a line that is ">>" once trimmed, joined by CR LF. A "#" line
// is a comment. Flags are names (fields: required, blank_key, blank_value, computed;
// indexes: primary, unique, descending, clustered) or element numbers.
#pragma once

#include <string>

#include "foundation/exception.h"
#include "schema/metadata_persister.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelDictionaryTextError, Exception);

// Appends the text's objects to the persister's recordsets. Raises EqelDictionaryTextError
// naming the line of the first mistake.
void ReadDictionaryText(const std::string& text, TMetadataPersister& persister);
// The persister's objects as text (relations included), in recordset row order.
std::string WriteDictionaryText(TMetadataPersister& persister);

}  // namespace qel
