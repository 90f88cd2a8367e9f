// Dialect directives in the text of a view or procedure: "#IFDEF <dialect>" keeps the
// lines up to the next "#IFDEF" or "#END" only on that dialect (a chain of them closed by
// one "#END" chooses among dialects), "#IFNDEF <dialect>" keeps them everywhere else. Any
// dialect whose name begins with "FIREBIRD" counts as "FIREBIRD". Also the small type
// routines the patcher's steps share.
#pragma once

#include <string>

namespace qel {

std::string NormalizeDialect(const std::string& dialect);
// The text's lines that the dialect keeps, each followed by a line break; directive lines
// never reach the result. Raises Exception "#IFDEF calused can´t be nested in line <n> of
// <name>" and "#END without #IFDEF in line <n> of <name>" (n from 0).
std::string PreprocessDialect(const std::string& dialect, const std::string& object_name,
                              const std::string& text);
// "VARCHAR(1)" for the Boolean data type (5); any other type's text unchanged.
std::string TypeOverride(const std::string& type_text, int data_type);

}  // namespace qel
