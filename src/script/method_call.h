// The two statements of a script that run no SQL of their own: "#CALL" calls another
// method of the broker through the engine's caller and serves the called method's result
// as the statement's rows; "DESCRIBE" answers a description of a table, of the database's
// objects or of a method. Both fill a recordset that becomes the command's result cursor,
// so later statements, #EACH loops and the script's result read it like a query.
//
//   #CALL[:name] library.object.method(arguments) [auto]
//     arguments: positional (10, 'x', :var, ...spread) or named (qty = 10, code = 'x');
//     "auto" runs the called method in a data context of its own, committed by itself.
//   DESCRIBE TABLE t | DESCRIBE OBJECTS [HAVING f1, f2 ...]
//     | DESCRIBE TRANSACTION [PARAMS] library.object.method
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/scanner.h"
#include "recordset/recordset.h"

namespace qel {

class TqelCommand;
class TqelSession;

// What a #CALL command keeps between its executions.
struct TqelCallState {
  // Structured as the called method's parameters; one row, the arguments.
  std::unique_ptr<TqelRecordset> params;
  // One flag per parameter: the argument list named it.
  std::vector<bool> named;
  bool auto_flag = false;
  // Handed to every call by reference; the called side may set it. Not owned.
  TqelSession* call_context = nullptr;
};

// Nested #CALLs on one thread deeper than this end the call with a script error rather
// than the thread's stack (a method that calls itself without a way out).
inline constexpr int32_t kMaxCallDepth = 32;

// Runs a #CALL command: builds the parameter row from the argument list, calls the method
// through the engine's caller and makes the result the command's cursor.
void ExecuteCallCommand(TqelCommand& command);
// Runs a DESCRIBE command through the engine's describe operations.
void ExecuteDescribeCommand(TqelCommand& command);

// The structure of every describe result, emptied: NAME, DATATYPE, SIZE, CAPTION,
// DESCRIPTION, VISIBLE, named "QELSYSTEM.INTERNALTYPES.DESCRIBE".
void SetDescribeStructure(TqelRecordset& recordset);

// One token of a #CALL or DESCRIBE text: identifiers may hold "#_.|:!" (so ":name",
// "...row" and "#CALL:name" are one token), and a quoted text with doubled quotes inside
// is one string whose text has them single.
struct TCallToken {
  TTokenKind kind = TTokenKind::kNone;
  std::string text;
  bool Is(char op) const;
};
std::vector<TCallToken> ScanCallText(std::string_view text);

}  // namespace qel
