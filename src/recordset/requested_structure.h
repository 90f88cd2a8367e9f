// The result structure a caller asks for (the request tag "QELRESULT/REQUESTED/1.0"): one
// form, written by whoever asks and read by the broker, and the check that such a structure
// can hold what the method answers, made before the method runs so that a call never does
// its work and then fails for want of a field.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "recordset/symbol_defs.h"

namespace qel {

// The form of a requested structure: full entries, no groups, nested sets of records.
std::string RequestedStructureForm(const TQELCustomSymbolDefs& defs);
// The structure back from its form. Raises "Invalid symboldef stream" or the stream's read
// error for a damaged form.
std::unique_ptr<TQELSymbolDefs> ReadRequestedStructure(std::string_view form);

// Why the requested structure cannot hold the method's answer, whose fields are `own`: a
// field of the method's it holds with another type or a smaller size, or one it lacks;
// empty when it fits. A script's answer fills the fields the client asks for by name, so
// for a script (`whole` false) a structure may ask for some of the method's fields, though
// at least one; a method that writes its fields itself (`whole`) needs all of them. A
// method with no fields of its own (its answer is shaped by the caller) fits any.
std::string RequestedStructureMisfit(const TQELCustomSymbolDefs& own,
                                     const TQELCustomSymbolDefs& requested, bool whole = true);

}  // namespace qel
