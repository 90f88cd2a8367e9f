// Dialect directives and the patcher's small type routines.
#include "schema/dialect_preprocessor.h"

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {

// The length passed is that of the directive word alone, without the blank after it, so trimming
// also takes off the blanks between the two: for "#IFDEF Firebird" and 6 the remainder " Firebird"
// becomes "FIREBIRD".
std::string DialectAfter(const std::string& line, size_t directive_length) {
  return AnsiUpperCase(TrimText(line.substr(directive_length)));
}

}  // namespace

std::string NormalizeDialect(const std::string& dialect) {
  // The comparison is case-sensitive, so callers pass upper case: "FIREBIRD25" becomes "FIREBIRD",
  // while a shorter name such as "FIRE" is returned as it is.
  return dialect.compare(0, 8, "FIREBIRD") == 0 ? "FIREBIRD" : dialect;
}

std::string PreprocessDialect(const std::string& dialect, const std::string& object_name,
                              const std::string& text) {
  const std::string normalized = NormalizeDialect(AnsiUpperCase(dialect));
  // The system's own message, byte for byte (Windows-1252 acute accent).
  const std::string nested_message = "#IFDEF calused can\xB4t be nested in line ";
  std::string result;
  bool in_block = false;
  bool skipping = false;
  size_t number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Dropping the carriage return here lets texts with either kind of line break come out with
    // "\r\n" throughout.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (end == std::string::npos && start == text.size()) break;  // no line after the last break
    const std::string trimmed = TrimText(line);
    const std::string upper = AnsiUpperCase(trimmed);
    if (upper.rfind("#IFDEF ", 0) == 0) {
      // There is no nesting check here because a further "#IFDEF" continues the chain: it replaces
      // the previous choice by setting skipping anew. Only "#IFNDEF" insists on standing outside a
      // block.
      in_block = true;
      skipping = !AnsiSameText(DialectAfter(trimmed, 6), normalized);
    } else if (upper.rfind("#IFNDEF ", 0) == 0) {
      if (in_block) throw Exception(nested_message + std::to_string(number) + " of " + object_name);
      in_block = true;
      skipping = AnsiSameText(DialectAfter(trimmed, 7), normalized);
    } else if (upper.rfind("#END", 0) == 0) {
      if (!in_block) {
        throw Exception("#END without #IFDEF in line " + std::to_string(number) + " of " +
                        object_name);
      }
      in_block = false;
      skipping = false;
    } else if (!skipping) {
      result += line + "\r\n";
    }
    // Directive lines and skipped lines count too, so the number in a message refers to the source
    // text and not to the result.
    ++number;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

std::string TypeOverride(const std::string& type_text, int data_type) {
  return data_type == 5 ? "VARCHAR(1)" : type_text;
}

}  // namespace qel
