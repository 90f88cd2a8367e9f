// Names of interface libraries and of the methods in them. A method name
// "library.object.method" comes from clients, so the library part is cleaned and checked
// before it can name a file: it may only name a library inside the repository's folder.
#pragma once

#include <string>
#include <string_view>

namespace qel {

struct TQELQualifiedName {
  std::string library;    // before the first "."; empty when the name has only one "."
  std::string interface;  // "object.method"
  std::string object;     // between the first and the last "."
  std::string method;     // after the last "."
};

// Splits "library.object.method"; with only one "." the library is empty and the name is
// "object.method".
TQELQualifiedName SplitQualifiedName(std::string_view name);
// The library part (before the first of two or more dots; empty otherwise) and the
// interface part, as views of the name.
void SplitLibraryPart(std::string_view name, std::string_view& library,
                      std::string_view& interface);

// Splits "object.method" at its last ".": without one the object is empty.
void SplitInterfaceName(std::string_view name, std::string& object, std::string& method);

// The library a name asks for: a name without a folder loses a trailing ".qel" and
// everything up to a ":" (a data-source alias). Raises TQELInterfaceError "Invalid
// library name: " + name for a name that is empty or could reach outside the folder (a
// "/" or "\", a drive, "." or "..", control characters).
std::string CleanLibraryName(std::string_view name);
// The same as a view of the name.
std::string_view CleanLibraryNameView(std::string_view name);

// True when the text can be one file name inside a folder (the parts of split libraries
// are named after objects read from the library file).
bool IsPlainFileName(std::string_view name);

}  // namespace qel
