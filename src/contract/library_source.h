// Interface libraries written as readable text: one file per method, named
// "object.method.script", holding the method's declarations on its first lines and then
// its command text (the script the broker runs). The declarations are
//   @description text
//   @param NAME T        parameters, in order
//   @field NAME T        result fields, in order
//   @external            the method has no command text: an extension library or a
//                        JavaScript module beside the broker implements it
//   @contract C          the method's contract type: "create", "update", "delete", "read",
//                        "descriptor" (an entity set's own description) or its number
//                        (none: 0)
//   @default NAME text   the default text of a parameter (or, failing that, a field)
//   @constraint NAME fn  the validation constraint ("library.function(FIELD, ...)")
//   @record NAME method  the structure of a nested recordset (type R): a method's parameters
//   @flags NAME words    visible, required, notnegative, unique (on Booleans: exclusive),
//                        readonly
//   @lookup NAME M K D [C]  the values come from the method M ("object.method" of the same
//                        library, a full name, or a "list:" text): its key field K, display
//                        field D and code field C
//   @extends M           the method is an extension of the method "object.method" M of
//                        the same library: it runs after M, for the same object, and its
//                        fields join M's result
//   @inherits M          the method derives from the method "object.method" M of the same
//                        library: it takes in M's parameters and fields, and M runs first,
//                        for the same object
// (@default, @constraint, @record, @flags and @lookup name a parameter or, failing that, a field
// declared above)
// where T is a type letter of the recordset format with an optional size and decimals
// ("A60", "N", "N15.2", "H", "A" for a text without size; "+" is a key). Blank lines and lines
// beginning with "//" may stand between the declarations; the first other line starts
// the command text, which is stored as written.
#pragma once

#include <string>

#include "contract/library_writer.h"

namespace qel {

// Adds the method of one source text to the writer; the name is "object.method". Raises
// TQELInterfaceError naming the source for a malformed declaration.
void AddLibrarySource(TQELLibraryWriter& writer, const std::string& name, const std::string& text);

// Every "*.script" file of the folder, in name order, as one library written at the path.
// Answers the number of methods.
int WriteLibraryFromFolder(const std::string& folder, const std::string& library_path);

}  // namespace qel
