// Joined reading (the key index of a joined command) and the resolution of the names an
// expression of the statement uses.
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

// ---- Joined reading -----------------------------------------------------------------------

std::string TqelCommand::KeyText(const std::vector<std::string>& fields) {
  // Each field adds its text and a tab, so neighbouring values cannot run together: "1" and "23"
  // give another key than "12" and "3". A field that is missing, empty, null or an interface still
  // adds its tab and so keeps its place in the key.
  std::string text;
  for (const std::string& field : fields) {
    const int32_t index = GetFieldIndex(field.c_str());
    const Variant value = index < 0 ? Variant() : FieldValue(index);
    if (!VarIsEmptyOrNull(value) && !value.IsInterface()) text += VarToText(value);
    text += '\t';
  }
  return text;
}

// Walks the whole cursor once and maps each join key to the bookmark of its row, so that
// LocateJoinKey can jump there without searching. The cursor is put back where it stood.
void TqelCommand::BuildJoinIndex() {
  join_index_.clear();
  match_state = 0;
  ++inner_reads_;
  // The count goes down in the destructor so that the throw for a missing field, or a failing
  // read, leaves it balanced too.
  struct TInnerRead {
    int32_t& count;
    ~TInnerRead() { --count; }
  } inner{inner_reads_};
  // A crosstab slave is indexed by the first row of each of its groups.
  const std::vector<std::string> no_groups;
  const std::vector<std::string>& groups = flags.crosstab ? cross.group_fields : no_groups;
  const std::vector<std::string>& keys = join_keys;
  for (const std::vector<std::string>* names : {&keys, &groups}) {
    for (const std::string& key : *names) {
      // Must come before the walk: KeyText treats a missing field as an empty piece, so rows that
      // differ would silently share a key.
      if (GetFieldIndex(key.c_str()) < 0) RaiseMissingField(key);
    }
  }
  if (!result_cursor_) return;
  const bool at_end = result_cursor_->GetEof() != kLongFalse;
  // A bookmark is taken only when the cursor stands on a row. If it was at its end, the walk
  // leaves it there again and nothing has to be restored.
  const std::string here =
      at_end ? std::string() : ReadText([&](IqelString** r) { result_cursor_->GetBookmark(r); });
  std::string previous_group;
  for (result_cursor_->First(); !result_cursor_->GetEof(); result_cursor_->Next()) {
    if (!groups.empty()) {
      std::string group = KeyText(groups);
      // Only neighbouring rows are compared, so the rows of a group must lie together for the
      // group to count once.
      if (group == previous_group && !join_index_.empty()) continue;
      previous_group = std::move(group);
    }
    std::string bookmark = ReadText([&](IqelString** r) { result_cursor_->GetBookmark(r); });
    // The first row wins for a duplicate key, as try_emplace leaves an existing entry alone: rows
    // with keys A, A, B give two entries, for the first and the third row.
    join_index_.try_emplace(KeyText(join_keys), std::move(bookmark));
  }
  if (!at_end) result_cursor_->GotoBookmark(here.c_str());
}

// Returns 1 after moving to the row, or 0 with the position unchanged when the key is not in the
// index. The key must have the form KeyText gives, with its closing tab.
int32_t TqelCommand::LocateJoinKey(const std::string& key) {
  const auto found = join_index_.find(key);
  if (found == join_index_.end()) return 0;
  NotifyChange(this);
  GotoBookmark(found->second.c_str());
  RunNested();
  if (flags.crosstab && CrosstabStarted()) {
    // The index points at the first row of a group, so the crosstab can start over from there. An
    // exhausted mark left by the previous key has to go first.
    cross_state_->exhausted = false;
    NextCrosstabRow();
  }
  return 1;
}

// ---- Name resolution ---------------------------------------------------------------------

Variant TqelCommand::ResolveExpressionName(const std::string& name) {
  // The literals are matched before any lookup, so a variable with one of these names cannot be
  // reached from an expression.
  if (EqualsNoCase(name, "null")) return Variant::Null();
  if (EqualsNoCase(name, "true")) return Variant(true);
  if (EqualsNoCase(name, "false")) return Variant(false);
  int32_t kind = 0;
  int32_t source = 0;
  return ResolveName(name, false, kind, source);
}

// Dots decide the route: a plain name is a literal, a return value of an insert or an engine
// variable; a dotted one starts with SYS, INPUT, a command or a variable holding a data set. A
// field_kind left at 0 makes SetParamValue derive the type from the value.
Variant TqelCommand::ResolveName(const std::string& written, bool loop_dependency,
                                 int32_t& field_kind, int32_t& source) {
  TqelCustomScriptEngine& engine = *engine_;
  std::string name = written;
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  field_kind = 0;
  source = kNameVariable;
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    if (EqualsNoCase(name, "null")) return Variant::Null();
    if (EqualsNoCase(name, "false")) return Variant(false);
    if (EqualsNoCase(name, "true")) return Variant(true);
    if (kind_ == kCmdInsert) {
      // In an insert, a return entry hides an engine variable of the same name. BindParameters
      // fills these values before it resolves the parameters.
      for (const TReturnEntry& entry : return_list_) {
        if (EqualsNoCase(AliasOf(entry.text), name)) {
          field_kind = 3;
          return Variant(entry.value);
        }
      }
    }
    Variant value;
    engine.ResolveVariable(name, value, field_kind);
    return value;
  }
  const std::string head = name.substr(0, dot);
  // Only the first two dots split the name: "orders.lines.qty._LIST" gives head "orders", rest
  // "lines" and extra "qty._LIST".
  std::string rest = name.substr(dot + 1);
  std::string extra;
  if (const size_t second = rest.find('.'); second != std::string::npos) {
    extra = rest.substr(second + 1);
    rest = rest.substr(0, second);
  }
  if (EqualsNoCase(head, "SYS")) {
    // The date is a day count with the time as its fraction, so floor leaves midnight: 45000.75
    // becomes 45000.
    const double now = static_cast<double>(Now());
    if (EqualsNoCase(rest, "DATE")) {
      field_kind = 9;
      return Variant::Date(std::floor(now));
    }
    if (EqualsNoCase(rest, "NOW")) {
      field_kind = 11;
      return Variant::Date(now);
    }
    return Variant();
  }
  if (EqualsNoCase(head, "INPUT")) {
    Variant value;
    engine.ResolveVariable(rest, value, field_kind);
    if (EqualsNoCase(extra, "_EOF") && value.IsInterface()) {
      if (auto data = QueryAs<IqelData>(value.AsInterface(), IID_IqelData)) {
        field_kind = 5;
        return Variant(data->GetEof() != kLongFalse);
      }
    }
    return value;
  }
  TqelCommand* command = engine.FindCommandByName(head);
  ComPtr<IqelData> data;
  std::string owner = head;
  if (command) {
    source = kNameCommandField;
    // Reading from such a command ties this one to the current row. The mark is inherited through
    // reads_loop_row, so a chain of references carries it along.
    if (command->flags.loop || command->flags.pivot_source || command->reads_loop_row ||
        command == parent) {
      reads_loop_row = true;
      if (loop_dependency) depends_on_loop_row = true;
    }
    // Has to be answered before the check below, which throws for a command that is at its end.
    if (EqualsNoCase(rest, "_EOF")) {
      field_kind = 5;
      return Variant(command->AtEnd());
    }
    // This type has a meaning of its own: ShouldRun takes it as "do not run the statement", not as
    // an error.
    if (command->AtEnd()) throw ENullParameter("Invalid reference to EOF recordset " + head);
    data = command;
  } else {
    Variant value;
    engine.ResolveVariable(head, value, field_kind);
    // A variable with a plain value is returned whole, whatever follows the dot.
    if (!value.IsInterface()) return value;
    data = QueryAs<IqelData>(value.AsInterface(), IID_IqelData);
    if (!data) throw EqelScriptError("Variable " + head + " not found");
  }
  const int32_t index = data->GetFieldIndex(rest.c_str());
  if (index < 0) throw Exception("Field " + rest + " not found in command " + owner);
  constexpr std::string_view kNestedList = "._LIST";
  if (extra.size() > kNestedList.size() &&
      EqualsNoCase(std::string_view(extra).substr(extra.size() - kNestedList.size()),
                   kNestedList)) {
    // Here the field holds a nested data set and the list is built from one of its columns: for
    // "orders.lines.qty._LIST" that is column "qty" of the data in "lines".
    const std::string inner = extra.substr(0, extra.size() - kNestedList.size());
    ComPtr<IqelData> nested;
    data->GetNestedData(rest.c_str(), nested.Receive());
    TValueList list;
    if (nested) {
      nested->First();
      list = ValueListText(*nested, inner, 2147483647, true);
    }
    field_kind = 1;
    // An empty list becomes null. As text of kind 1, SetParamValue would bind it as an empty
    // string instead.
    return list.text.empty() ? Variant::Null() : Variant(list.text);
  }
  if (EqualsNoCase(extra, "_LIST")) {
    data->First();
    TValueList list = ValueListText(*data, rest, 2147483647, true);
    field_kind = 1;
    return list.text.empty() ? Variant::Null() : Variant(list.text);
  }
  // The column's declared type goes along with the value, so that even a null is bound with the
  // type of its field.
  field_kind = data->GetFieldType(index);
  VarData value;
  data->GetFieldValue(index, value.Out());
  return ToVariant(value.Raw());
}

}  // namespace qel
