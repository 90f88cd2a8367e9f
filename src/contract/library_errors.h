// The failures of interface library files, raised with the same words by every reader of
// those files.
#pragma once

#include <string>

#include "recordset/interface_error.h"

namespace qel {

// "Bad string size.The qel file can be corrupt": a damaged or truncated library file.
[[noreturn]] void RaiseCorruptLibrary();
// "Assertion failure (qelintf)": a library file that breaks an internal rule of the format.
[[noreturn]] void RaiseLibraryAssertion();
// "Não foi possível acessar arquivo " + file name: the file does not exist.
[[noreturn]] void RaiseLibraryNotFound(const std::string& file_name);
// "Não foi possível abrir o arquivo " + file name: the file exists but cannot be opened.
[[noreturn]] void RaiseLibraryNotOpened(const std::string& file_name);
// "Interface não encontrada:", followed by the name that was looked up.
const std::string& InterfaceNotFoundText();

}  // namespace qel
