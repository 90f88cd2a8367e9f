// Crosstabs: a command whose rows are sorted by group serves one row per group, with
// columns that keep the group's first value, add, average or count its values, and
// pivoted value columns spread over one cell per column key of the #PIVOT source; and the
// engine's loading of those column keys and captions.
#include <algorithm>
#include <exception>
#include <string>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "recordset/variant_convert.h"
#include "script/execute_retry.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/script_error.h"

namespace qel {
namespace {

// While alive, the command's cursor operations reach its underlying rows.
class TCrosstabInnerReads {
 public:
  // A counter and not a flag, so that nested guards work: NextCrosstabRow takes one while
  // StartCrosstab still holds its own, and the inner one's end must not switch the reads back
  // early.
  explicit TCrosstabInnerReads(int32_t& count) : count_(count) { ++count_; }
  ~TCrosstabInnerReads() { --count_; }
  TCrosstabInnerReads(const TCrosstabInnerReads&) = delete;
  TCrosstabInnerReads& operator=(const TCrosstabInnerReads&) = delete;

 private:
  int32_t& count_;
};

std::string CrossValueText(const Variant& value) {
  if (VarIsEmptyOrNull(value) || value.IsInterface()) return {};
  return value.IsString() ? value.AsString() : VarToText(value);
}

// Adds a value to the text of a cell: as numbers when both are, else "a/b".
std::string AddToCrossCell(const std::string& cell, const std::string& value) {
  try {
    // "2" and "3" are added to 5, while "2" and "x" fail to parse and give "2/x".
    return FormatFloat(ParseFloat(cell) + ParseFloat(value));
  } catch (const std::exception&) {
    return cell + "/" + value;
  }
}

}  // namespace

// Names are compared without regard to case. A second declaration of a column replaces the first
// and keeps its place in the list.
void TCrosstabDeclarations::Declare(const std::string& name, TCrossDeclaration declaration) {
  for (auto& [known, existing] : columns) {
    if (AnsiSameText(known, name)) {
      existing = std::move(declaration);
      return;
    }
  }
  columns.emplace_back(name, std::move(declaration));
}

// The pointer leads into the list, so it is good only until the next Declare; null means the
// column was not declared.
const TCrossDeclaration* TCrosstabDeclarations::Find(const std::string& name) const {
  for (const auto& [known, declaration] : columns) {
    if (AnsiSameText(known, name)) return &declaration;
  }
  return nullptr;
}

void TqelCommand::RaiseMissingField(const std::string& field) const {
  throw EqelScriptError(Ansi("Campo ") + field + Ansi(" não encontrado em ") +
                        (name_.empty() ? std::string("(sem nome)") : name_));
}

std::string TqelCommand::UnderlyingText(int32_t index) {
  return CrossValueText(FieldValue(index));
}

std::string TqelCommand::GroupKeyText() {
  std::string key;
  for (int32_t index : cross_state_->group_indexes) {
    key += UnderlyingText(index);
    // The tab after each value keeps different groups apart: "a" with "bc" and "ab" with "c" would
    // otherwise both read "abc".
    key += '\t';
  }
  return key;
}

void TqelCommand::FreePivotCells() {
  if (cross_state_) cross_state_->pivot_cells.clear();
}

void TqelCommand::StartCrosstab() {
  if (!flags.crosstab || kind_ != kCmdSelect || !result_cursor_) return;
  // Both Execute and StartCrosstabs may ask for the start; a second one would rewind the rows and
  // lose the position. A start that failed on a missing field left started false, so it can be
  // tried again with a new state.
  if (cross_state_ && cross_state_->started) return;
  TCrosstabInnerReads inner(inner_reads_);
  cross_state_ = std::make_unique<TCrosstabState>();
  TCrosstabState& state = *cross_state_;
  const std::string& cross_field = engine_->crosstab.cross_field;
  // Without a #PIVOT the crosstab only groups: nothing is pivoted.
  if (!cross_field.empty()) {
    state.cross_field_index = GetFieldIndex(cross_field.c_str());
    if (state.cross_field_index < 0) RaiseMissingField(cross_field);
  }
  const int32_t count = ResultFieldCount();
  for (int32_t i = 0; i < count; ++i) {
    // A column without a declaration keeps its own first value of the group.
    TCrossColumn column{kCrossFirst, i};
    if (const TCrossDeclaration* declared = cross.Find(FieldName(i))) {
      column.aggregate = declared->aggregate;
      if (!declared->source_name.empty()) {
        column.source_index = GetFieldIndex(declared->source_name.c_str());
        if (column.source_index < 0 || column.source_index >= count)
          RaiseMissingField(declared->source_name);
      }
    }
    state.columns.push_back(column);
  }
  if (cross.group_fields.empty()) throw Exception("Group fields not specified in #crossdata");
  for (const std::string& group : cross.group_fields) {
    const int32_t index = GetFieldIndex(group.c_str());
    if (index < 0 || index >= count) RaiseMissingField(group);
    state.group_indexes.push_back(index);
  }
  result_cursor_->First();
  // One cell more than there are columns: the last one carries the captions of the pivoted
  // columns.
  state.output_row.assign(static_cast<size_t>(count) + 1, Variant());
  state.started = true;
  NextCrosstabRow();
}

// Folds the rows of one group into output_row and leaves the cursor on the first row of the next
// group. Only neighbouring rows are compared, so the rows must come sorted: keys A, A, B, A would
// give three output rows, two of them for A.
void TqelCommand::NextCrosstabRow() {
  if (!cross_state_ || !result_cursor_) return;
  TCrosstabState& state = *cross_state_;
  TCrosstabInnerReads inner(inner_reads_);
  if (result_cursor_->GetEof() != kLongFalse) {
    state.exhausted = true;
    return;
  }
  state.group_key = GroupKeyText();
  // Must come before the group's rows are read, because the pivot cells are laid out by the column
  // keys and these may change with the group.
  engine_->RefreshCrosstab(*this);
  try {
    // row counts within the group; at 0 CrossField starts its cells afresh, which clears what the
    // previous group left.
    for (int32_t row = 0; result_cursor_->GetEof() == kLongFalse && GroupKeyText() == state.group_key;
         ++row) {
      const std::string cross_text =
          state.cross_field_index < 0 ? std::string() : UnderlyingText(state.cross_field_index);
      for (int32_t field = 0; field < static_cast<int32_t>(state.columns.size()); ++field) {
        CrossField(field, row, cross_text);
      }
      result_cursor_->Next();
    }
  } catch (const std::exception& e) {
    throw Exception(std::string("Error computing cross data values:") + e.what());
  }
  for (auto& [field, slots] : state.pivot_cells) {
    std::string text;
    // Slots 5, empty and 2 become the text "5" "" "2", in the order of the column keys, so that
    // cells and captions match by position.
    for (const std::string& slot : slots) text += "\"" + slot + "\" ";
    state.output_row[static_cast<size_t>(field)] = Variant(text);
  }
  state.output_row.back() = Variant(engine_->GetCrosstabCaptions());
}

void TqelCommand::CrossField(int32_t field, int32_t row, const std::string& cross_text) {
  TCrosstabState& state = *cross_state_;
  const TCrossColumn& column = state.columns[static_cast<size_t>(field)];
  Variant& cell = state.output_row[static_cast<size_t>(field)];
  const Variant value = FieldValue(column.source_index);
  const bool null = VarIsEmptyOrNull(value);
  switch (column.aggregate) {
    case kCrossFirst:
      if (row == 0) cell = value;
      break;
    case kCrossSum: {
      // A null adds nothing: null, 5 and 7 give 0, 5 and 12.
      const double add = null ? 0.0 : VarToDouble(value);
      cell = Variant(row == 0 ? add : VarToDouble(cell) + add);
      break;
    }
    case kCrossAverage: {
      // The mean of the group's values that are not null; null when there are none.
      auto& [sum, values] = state.averages[field];
      if (row == 0) sum = 0.0, values = 0;
      if (!null) {
        sum += VarToDouble(value);
        ++values;
      }
      // The mean is written after every row, so it is right wherever the group ends. For 4, null
      // and 8 the sum is 12 over 2 values, giving 6.
      cell = values == 0 ? Variant::Null() : Variant(sum / static_cast<double>(values));
      break;
    }
    case kCrossCount:
      // Counts the rows of the group, those with a null value included.
      cell = Variant(row + 1);
      break;
    case kCrossPivoted: {
      const std::vector<std::string>& keys = engine_->crosstab.column_keys;
      std::vector<std::string>& slots = state.pivot_cells[field];
      if (row == 0 || slots.size() != keys.size()) slots.assign(keys.size(), std::string());
      if (null) break;
      bool add = cross.sum_cells;
      auto slot = std::find(keys.begin(), keys.end(), cross_text);
      if (slot == keys.end()) {
        // A key that is not among the columns falls to the "*" column, and is dropped when there
        // is none. Several keys can meet there, so its values are added up even without sum_cells.
        slot = std::find(keys.begin(), keys.end(), std::string("*"));
        if (slot == keys.end()) break;
        add = true;
      }
      std::string& target = slots[static_cast<size_t>(slot - keys.begin())];
      const std::string text = CrossValueText(value);
      // Without adding, the last value of the group wins. An empty slot takes the text as it is,
      // since an empty text is no number to add to.
      target = add && !target.empty() ? AddToCrossCell(target, text) : text;
      break;
    }
    default:
      break;
  }
}

// Loads the column keys and captions, which the engine's crosstabs share. Without a refresh field
// this happens once; with one, again whenever its value changes from one group to the next, so
// 2023, 2023, 2024 run the source twice.
void TqelCustomScriptEngine::RefreshCrosstab(TqelCommand& command) {
  ComPtr<TqelCommand> hold(&command);
  if (command.AtEnd()) return;
  TCrosstabState& state = crosstab;
  std::string refresh_text;
  if (!state.refresh_field.empty()) {
    const int32_t index = command.GetFieldIndex(state.refresh_field.c_str());
    const Variant value = index < 0 ? Variant() : command.FieldValue(index);
    if (VarIsEmptyOrNull(value)) {
      throw Exception("Refresh Field \"" + state.refresh_field + "\" for command " + command.Name() +
                      Ansi(" can´t be NULL"));
    }
    refresh_text = CrossValueText(value);
    if (state.loaded && AnsiSameText(refresh_text, state.last_refresh_value)) return;
  } else if (state.loaded) {
    return;
  }
  if (TqelCommand* source = state.source) {
    ComPtr<TqelCommand> hold_source(source);
    source->flags.hidden = true;
    // The source's own Execute calls StartCrosstabs at its end; this flag makes that call return
    // at once, instead of starting crosstabs on keys that are not read yet. The guard below clears
    // it also when the source fails.
    state.loading = true;
    struct TLoadingFlag {
      bool& flag;
      ~TLoadingFlag() { flag = false; }
    } loading{state.loading};
    ExecuteWithRetry(*source);
    const int32_t title = source->GetFieldIndex(state.title_field.c_str());
    if (title < 0) source->RaiseMissingField(state.title_field);
    const int32_t key = source->GetFieldIndex(state.key_field.c_str());
    if (key < 0) source->RaiseMissingField(state.key_field);
    state.column_keys.clear();
    state.captions.clear();
    state.blanks.clear();
    for (int32_t n = 0; !source->AtEnd(); ++n) {
      CheckCancelled();
      state.captions += "\"" + CrossValueText(source->FieldValue(title)) + "\" ";
      if (state.refresh_field.empty()) state.blanks += "\"\" ";
      state.column_keys.push_back(CrossValueText(source->FieldValue(key)));
      source->Next();
    }
  } else {
    state.column_keys.clear();
    state.captions.clear();
    state.blanks.clear();
  }
  if (!command.cross.no_catch_all) {
    // The catch-all goes last in both lists, which must stay in step, since a cell finds its
    // caption by position.
    state.column_keys.emplace_back("*");
    state.captions += "\"*\"";
  }
  state.loaded = true;
  // The old cells were laid out for the old keys, and a value left in them would appear under the
  // wrong caption.
  command.FreePivotCells();
  if (!state.refresh_field.empty()) state.last_refresh_value = refresh_text;
}

void TqelCustomScriptEngine::StartCrosstabs() {
  if (crosstab.loading) return;
  if (std::none_of(commands_.begin(), commands_.end(),
                   [](const ComPtr<TqelCommand>& command) { return command->flags.crosstab; }))
    return;
  // Crosstabs that have not run yet have no rows, and StartCrosstab passes over them; they start
  // at the end of their own Execute. Starting one may run the source command, hence the walk over
  // a snapshot.
  ForEachCommandSnapshot([](TqelCommand& command) {
    if (command.flags.crosstab && !command.CrosstabStarted()) command.StartCrosstab();
  });
}

}  // namespace qel
