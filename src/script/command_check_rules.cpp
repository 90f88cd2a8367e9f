// Check rules: a statement that tests a row against its rule and the message it gives.
#include "script/script_command.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "db/change_logger.h"
#include "db/data_source.h"
#include "db/db_errors.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/component_interfaces.h"
#include "foundation/elapsed.h"
#include "foundation/log_files.h"
#include "foundation/byte_stream.h"
#include "foundation/stream_adapters.h"
#include "foundation/trimmed.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "recordset/date_time.h"
#include "recordset/expression_parser.h"
#include "recordset/variant_convert.h"
#include "script/ascii_no_case.h"
#include "script/connection_fields.h"
#include "script/execute_retry.h"
#include "script/filters.h"
#include "script/macro_evaluator.h"
#include "script/method_call.h"
#include "script/recordset_copy.h"
#include "script/script_engine.h"
#include "script/script_error.h"
#include "script/script_scanner.h"
#include "script/script_text.h"
#include "script/sql_translator.h"
#include "script/statement_parser.h"
#include "stream/ole_stream_adapter.h"

namespace qel {

// ---- Check rules -------------------------------------------------------------------------

namespace {

// Tells 2.5 from 2.0, so that TestCheckRule can choose between comparing doubles and comparing
// integers.
bool HasFraction(double value) { return std::floor(value) != value; }

// Turns a three-way order (negative, zero, positive) into the answer for the operator. An operator
// text outside these five, the empty one included, gives false.
bool Compare(int order, const std::string& op) {
  if (op == "=") return order == 0;
  if (op == ">") return order > 0;
  if (op == "<") return order < 0;
  if (op == ">=") return order >= 0;
  if (op == "<=") return order <= 0;
  return false;
}

// Compares instead of subtracting, so that two int64_t values far apart cannot overflow.
template <typename T>
int OrderOf(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// Reads the rule as field, operator, value, as in "total >= 10", and compares the current row's
// field with the value. Tokens after the value are ignored, and a rule of two tokens or fewer
// gives false.
bool TqelCommand::TestCheckRule() {
  const std::unique_ptr<TTokenList> tokens = engine_->TokenizeScript(check_rule, true);
  if (tokens->Count() <= 2) return false;
  const std::string field = tokens->TextAt(0);
  std::string op;
  // Neighbouring operator tokens are joined, so ">" followed by "=" reaches Compare as ">=".
  int32_t at = 1;
  for (; at < tokens->Count(); ++at) {
    const TTokenKind kind = tokens->Get(at).kind;
    if (kind != TTokenKind::kOperator && kind != TTokenKind::kComparison) break;
    op += tokens->TextAt(at);
  }
  const bool have_value = at < tokens->Count();
  const TTokenKind value_kind = have_value ? tokens->Get(at).kind : TTokenKind::kNone;
  const std::string right = have_value ? tokens->TextAt(at) : std::string();

  // GetEof can't be asked here: for a query it reports the end whenever check_rule is set. The
  // result cursor comes before the statement's kind, and kinds other than select and insert count
  // as having no row.
  bool at_end = true;
  if (result_cursor_) {
    at_end = result_cursor_->GetEof() != kLongFalse;
  } else if (kind_ == kCmdSelect) {
    at_end = !query_ || !query_->GetActive() || query_->Eof();
  } else if (kind_ == kCmdInsert) {
    at_end = return_list_.empty();
  }
  Variant left;
  // Without a row the field name is not looked up and left stays empty; it then counts as 0 or as
  // "" below.
  if (!at_end) {
    const int32_t index = GetFieldIndex(field.c_str());
    if (index < 0) throw Exception("Field " + field + " not found in command " + name_);
    left = FieldValue(index);
  }
  // The rule's value decides how both sides compare. Against the number 10 a field text " 10.0 "
  // is trimmed, parsed and found equal; a null field counts as 0.
  if (value_kind == TTokenKind::kInteger || value_kind == TTokenKind::kFloat) {
    const double right_number = right.empty() ? 0.0 : ParseFloat(right);
    double left_number = 0.0;
    if (!at_end && !VarIsEmptyOrNull(left)) {
      left_number = left.IsString() ? ParseFloat(Trimmed(left.AsString())) : VarToDouble(left);
    }
    // A fraction on either side keeps both as doubles, so 2.5 > 2 holds; truncated to integers
    // they would be equal.
    if (HasFraction(left_number) || HasFraction(right_number)) {
      return Compare(OrderOf(left_number, right_number), op);
    }
    return Compare(OrderOf(static_cast<int64_t>(left_number), static_cast<int64_t>(right_number)),
                   op);
  }
  // Texts compare byte by byte and with regard to case: "a" differs from "A", and "9" comes after
  // "10".
  const std::string left_text = at_end || VarIsEmptyOrNull(left) ? std::string() : VarToText(left);
  return Compare(left_text.compare(right) < 0 ? -1 : (left_text == right ? 0 : 1), op);
}

// A message such as "const.limit" is a key: "limit" is looked up in the Messages section of
// const.ini in the program's folder, with a general validation text as the default. The prefix
// matches in either case; other messages are returned unchanged.
std::string TqelCommand::CheckMessageText() const {
  constexpr std::string_view kPrefix = "const.";
  if (!StartsWithNoCase(check_message, kPrefix)) return check_message;
  const platform::IniFile constants(platform::ProgramFolder() + "const.ini");
  return constants.ReadString("Messages", check_message.substr(kPrefix.size()),
                              Ansi("Erro de validação"));
}

}  // namespace qel
