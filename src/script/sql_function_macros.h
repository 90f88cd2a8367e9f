// The macros that stand for SQL functions and expressions whose form differs between
// databases: date parts and arithmetic, numbers, strings and conditional expressions.
// Each occurrence becomes the text its data source's dialect understands; none of them
// sets an option, changes the engine or touches the database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qel {

class TScriptScanner;

// What the date macros need of the clock: the server's offset from UTC in minutes (east
// positive) and its local time of day. Read afresh for every occurrence, so a change of
// daylight time is seen at once.
struct TMacroClock {
  int32_t utc_offset_minutes = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
};
TMacroClock SystemMacroClock();

struct TFunctionMacroContext {
  // The upper-case DbType of the script's data source.
  std::string_view dialect;
  // The occurrence follows #CALL: #NOW and #DATE give parameter references.
  bool parameter_mode = false;
  TScriptScanner* scanner = nullptr;
  // Expands one argument (macros nest); arguments are used as written when empty.
  std::function<std::string(const std::string&)> expand;
  // The clock of #NOW, #DATE and #TIME; SystemMacroClock when empty.
  std::function<TMacroClock()> clock;
};

// Whether kind (a keyword number) is one of these macros; #IF counts, for its inline form.
bool IsSqlFunctionMacro(int32_t kind);

// The dialect's text for one occurrence; argument is the text between its parentheses.
std::string ExpandSqlFunctionMacro(int32_t kind, std::string_view argument,
                                   const TFunctionMacroContext& context);

// The string-length function of a dialect ("len", "length", "char_length" or "strlen").
std::string_view StrLenFunction(std::string_view dialect);

// "INTRBASE", "FIREBIRD" or "FIREBIRD21".
bool IsInterBaseFamily(std::string_view dialect);
// A name whose first eight characters are "FIREBIRD", without regard to case.
bool IsFirebirdPrefixed(std::string_view dialect);

}  // namespace qel
