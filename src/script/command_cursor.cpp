// The cursor over a statement's result: fields, values, bookmarks, moving and the
// references other commands make to it.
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

namespace {

// One maker serves all commands of the process. As a local static it is built on first use, so
// SetReferenceMaker can be called even while other globals are being initialised. Until one is set
// it is empty, and CreateReference then builds its own reference.
TqelCommand::TReferenceMaker& ReferenceMaker() {
  static TqelCommand::TReferenceMaker maker;
  return maker;
}

}  // namespace

// ---- Cursor ------------------------------------------------------------------------------

int32_t TqelCommand::ResultFieldCount() {
  // A result cursor takes precedence over the statement's kind. The count leaves out the
  // crosstab's caption column and the nested commands, so it is also the index where those begin;
  // a select counts no columns until it is opened.
  if (result_cursor_) return result_cursor_->GetFieldCount();
  if (kind_ == kCmdSelect && opened_ && fields_) return fields_->GetCount();
  if (kind_ == kCmdInsert) return static_cast<int32_t>(return_list_.size());
  return 0;
}

// Indexes run through the result's columns, then the crosstab's extra column, then the nested
// commands. With 3 columns, 1 extra and 2 nested commands the count is 6 and the nested ones sit
// at 4 and 5. FieldName, FieldValue and GetFieldIndex rely on the same layout.
int32_t TqelCommand::GetFieldCount() {
  // A private command shows no fields while its engine is not running.
  if (options.is_private && engine_ && !engine_->Running()) return 0;
  return ResultFieldCount() + CrossExtra() + static_cast<int32_t>(nested_commands_.size());
}

// Crosstab declarations are found by column name, not by position; a column without one is not
// pivoted.
bool TqelCommand::CrossPivotedField(int32_t index) {
  if (!ServesCrosstab()) return false;
  const TCrossDeclaration* declared = cross.Find(FieldName(index));
  return declared != nullptr && declared->aggregate == kCrossPivoted;
}

int32_t TqelCommand::GetFieldType(int32_t index) {
  const int32_t count = ResultFieldCount();
  // The captions of a crosstab and its pivoted cells are texts.
  if (CrossExtra() != 0 && index == count) return 1;
  // Must follow the caption test, because the caption's index equals count and would be taken for
  // a nested result here.
  if (index < 0 || index >= count) return kNestedResultKind;
  if (CrossPivotedField(index)) return 1;
  if (result_cursor_) return result_cursor_->GetFieldType(index);
  if (kind_ == kCmdInsert) return 3;
  return fields_->GetDataType(index);
}

// What the back end said comes after the command's own words: a value that does not fit
// its field is named there.
EqelScriptError TqelCommand::FieldReadError(int32_t index, const std::exception& cause) const {
  return EqelScriptError("Error trying to read a field value (index=" + std::to_string(index) +
                         ",command=" + name_ + "): " + cause.what());
}

// Crosstab cells are settled first, then nested commands, then the plain row. An index beyond the
// layout gives an empty Variant, while a column without a value gives Null.
Variant TqelCommand::FieldValue(int32_t index) {
  const int32_t count = ResultFieldCount();
  const int32_t extra = CrossExtra();
  if (extra != 0 && index >= 0 && index <= count) {
    if (flags.join_slave && match_state != 1) return Variant::Null();
    // output_row holds one cell more than there are columns: the cell at count is the caption.
    if (IsCrosstabOutput()) return cross_state_->output_row[static_cast<size_t>(index)];
    // Read before the crosstab computed a row: the underlying row, with the captions and
    // blank cells.
    if (index == count) return Variant(engine_->GetCrosstabCaptions());
    if (CrossPivotedField(index)) return Variant(engine_->GetCrosstabBlanks());
  }
  if (index >= count) {
    // With 3 columns and 1 extra, index 5 is nested command 1.
    const int32_t nested = index - count - extra;
    if (nested >= 0 && nested < static_cast<int32_t>(nested_commands_.size())) {
      return Variant::Interface(static_cast<IqelData*>(nested_commands_[nested].Get()));
    }
    return Variant();
  }
  if (index < 0) return Variant();
  // A join slave whose match_state is not 1 shows nulls instead of its row's values; a nonzero
  // inner_reads_ lets the real values through. OwnRowValue makes the same test, so the two must
  // change together.
  if (flags.join_slave && match_state != 1 && inner_reads_ == 0) return Variant::Null();
  try {
    if (result_cursor_) {
      VarData value;
      result_cursor_->GetFieldValue(index, value.Out());
      return ToVariant(value.Raw());
    }
    if (kind_ == kCmdInsert) return Variant(return_list_[static_cast<size_t>(index)].value);
    if (fields_->IsNull(index)) return Variant::Null();
    if (fields_->IsBlob(index)) {
      ComPtr<IqelString> bytes;
      fields_->GetBlobBytes(index, bytes.Receive());
      return Variant(ToStdString(bytes.Get()));
    }
    VarData value;
    fields_->GetValue(index, value.Out());
    return ToVariant(value.Raw());
  } catch (const std::exception& e) {
    throw FieldReadError(index, e);
  }
}

// Tries three ways in turn: a blob of the statement's own row as a stream, any other own value
// copied directly, and the base class for the rest.
void TqelCommand::GetFieldValue(int32_t index, TqelVarData* result) {
  // A blob of the statement's row leaves as a stream that keeps its bytes once the row
  // moves on and whoever holds it asked for a reference.
  if (IsOwnColumn(index) && !fields_->IsNull(index) && fields_->IsBlob(index)) {
    ComPtr<IqelString> bytes;
    fields_->GetBlobBytes(index, bytes.Receive());
    auto memory = std::make_unique<TMemoryStream>();
    const std::string content = ToStdString(bytes.Get());
    memory->Write(content.data(), static_cast<int64_t>(content.size()));
    // Writing left the position at the end; without the seek a reader would start there and get no
    // bytes.
    memory->Seek(0, SeekOrigin::kBeginning);
    ComPtr<IUnknown> engine;
    if (engine_) engine = ComPtr<IUnknown>(static_cast<IqelData*>(engine_));
    ComPtr<IOleStream> stream(
        new TqelReferencedStream(change_handlers_, MakeOleStream(std::move(memory)), engine));
    VarData::Interface(stream.Get()).CopyTo(result);
    return;
  }
  if (OwnRowValue(index, result)) return;
  TqelVariantCursor::GetFieldValue(index, result);
}

// True only for columns read straight from fields_. ResultFieldCount is 0 for a select not yet
// opened, so this is false until then.
bool TqelCommand::IsOwnColumn(int32_t index) {
  return !result_cursor_ && kind_ == kCmdSelect && fields_ && index >= 0 &&
         index < ResultFieldCount();
}

// A shortcut that skips the Variant. False means result was not written and the caller must take
// the general way, as for crosstabs, unmatched join slaves, nulls and blobs.
bool TqelCommand::OwnRowValue(int32_t index, TqelVarData* result) {
  if (!IsOwnColumn(index) || CrossExtra() != 0 ||
      (flags.join_slave && match_state != 1 && inner_reads_ == 0))
    return false;
  // The Variant that FieldValue would make of the value converts back to the same value.
  try {
    if (fields_->IsNull(index) || fields_->IsBlob(index)) return false;
    VarData value;
    fields_->GetValue(index, value.Out());
    value.CopyTo(result);
  } catch (const std::exception& e) {
    throw FieldReadError(index, e);
  }
  return true;
}

void TqelCommand::First() {
  if (!check_rule.empty()) return;
  // Sent before the move, while the row being left can still be read by those that refer to it.
  NotifyChange(this);
  // Rows are counted anew for row_limit, so a second pass serves as many rows as the first.
  rows_read_ = 0;
  if (ServesCrosstab() && CrosstabStarted()) {
    // Rewinds the input, clears the old end mark that GetEof answers from, and then computes the
    // first output row, which needs both.
    result_cursor_->First();
    cross_state_->exhausted = false;
    NextCrosstabRow();
  } else if (result_cursor_) {
    result_cursor_->First();
  } else if (kind_ == kCmdInsert) {
    insert_row_ = 0;
  } else if (kind_ == kCmdSelect && query_ && query_->GetActive()) {
    query_->First();
  }
}

void TqelCommand::GetBookmark(IqelString** result) {
  if (result_cursor_) {
    result_cursor_->GetBookmark(result);
  } else if (kind_ == kCmdInsert) {
    // An insert has a single row of returned keys, so its bookmark is the row number as text, "0"
    // while on that row.
    PutQelString(std::to_string(insert_row_), result);
  } else if (query_ && query_->GetActive() && check_rule.empty()) {
    query_->GetBookmark(result);
  } else {
    PutQelString("", result);
  }
}

void TqelCommand::GotoBookmark(const char* bookmark) {
  if (result_cursor_) {
    result_cursor_->GotoBookmark(bookmark);
  } else if (kind_ == kCmdInsert) {
    // Reverses GetBookmark's text; one that does not start with a number gives 0, the row of keys.
    insert_row_ = std::atoi(std::string(TextArg(bookmark)).c_str());
  } else if (query_ && query_->GetActive() && check_rule.empty()) {
    query_->SetBookmark(bookmark);
  }
}

// Follows the layout of GetFieldCount; an index outside it gives an empty name.
std::string TqelCommand::FieldName(int32_t index) {
  const int32_t count = ResultFieldCount();
  if (index < 0) return {};
  const int32_t extra = CrossExtra();
  if (extra != 0 && index == count) return engine_->crosstab.title_field;
  if (index >= count) {
    const size_t nested = static_cast<size_t>(index - count - extra);
    return nested < nested_commands_.size() ? nested_commands_[nested]->Name() : std::string();
  }
  if (result_cursor_) {
    return ReadText([&](IqelString** r) { result_cursor_->GetFieldName(index, r); });
  }
  if (kind_ == kCmdInsert) return ExpressionOf(return_list_[static_cast<size_t>(index)].text);
  return ReadText([&](IqelString** r) { fields_->GetName(index, r); });
}

// The first match wins, in layout order: a nested command named like a column is hidden by that
// column. Gives -1 when nothing matches.
int32_t TqelCommand::GetFieldIndex(const char* name) {
  const std::string_view wanted = TextArg(name);
  if (kind_ == kCmdInsert && !result_cursor_) {
    for (size_t i = 0; i < return_list_.size(); ++i) {
      if (EqualsNoCase(AliasOf(return_list_[i].text), wanted)) return static_cast<int32_t>(i);
    }
  } else {
    const int32_t columns = ResultFieldCount();
    const int32_t count = columns + CrossExtra();
    // The statement's own columns are compared in the text the fields answer, uncopied.
    const bool own_columns = !result_cursor_ && kind_ != kCmdInsert && fields_;
    for (int32_t i = 0; i < count; ++i) {
      if (own_columns && i < columns) {
        ComPtr<IqelString> text;
        fields_->GetName(i, text.Receive());
        if (EqualsNoCase(ToStringView(text.Get()), wanted)) return i;
      } else if (EqualsNoCase(FieldName(i), wanted)) {
        return i;
      }
    }
  }
  // Nested commands come after the columns and the crosstab's extra one, so their position is
  // offset by both.
  const int32_t base = ResultFieldCount() + CrossExtra();
  for (size_t i = 0; i < nested_commands_.size(); ++i) {
    if (EqualsNoCase(nested_commands_[i]->Name(), wanted)) return base + static_cast<int32_t>(i);
  }
  return -1;
}

LongBool TqelCommand::GetEof() {
  // Comes before the tests by kind, so the limit holds for each of them. Next raises rows_read_
  // after a move: with a limit of 10, ten rows are served and the tenth Next brings the end.
  if (row_limit > 0 && rows_read_ >= row_limit) return kLongTrue;
  // A started crosstab goes by its own mark, since the cursor it reads from can be at its end
  // while an output row is still to be served.
  if (ServesCrosstab() && CrosstabStarted()) return cross_state_->exhausted ? kLongTrue : kLongFalse;
  if (result_cursor_) return result_cursor_->GetEof() ? kLongTrue : kLongFalse;
  switch (kind_) {
    case kCmdSelect:
      if (!query_ || !query_->GetActive() || !check_rule.empty()) return kLongTrue;
      return query_->Eof() ? kLongTrue : kLongFalse;
    case kCmdInsert:
      // The generated keys of an insert form one row; an insert without them selects
      // nothing.
      if (return_list_.empty() || !opened_) return kLongTrue;
      // Row 0 holds the keys; one Next makes insert_row_ 1, which is the end, and First sets it
      // back to 0.
      return insert_row_ > 0 ? kLongTrue : kLongFalse;
    default:
      // Statements that select nothing are at the end of their (empty) result.
      return kLongTrue;
  }
}

void TqelCommand::Next() {
  if (!check_rule.empty()) return;
  NotifyChange(this);
  // Tested before the plain cursor: the crosstab takes its input rows from that cursor itself, and
  // moving it here as well would lose one.
  if (ServesCrosstab() && CrosstabStarted()) {
    NextCrosstabRow();
  } else if (result_cursor_) {
    result_cursor_->Next();
  } else if (kind_ == kCmdInsert) {
    ++insert_row_;
  } else if (kind_ == kCmdSelect && query_ && query_->GetActive()) {
    query_->MoveBy(1);
  } else {
    // Nothing was moved, so no row is counted and the nested commands do not run.
    return;
  }
  ++rows_read_;
  // Runs after the move, so that the nested commands work from the new row.
  RunNested();
}

// Takes its cases in the order of GetFieldType, and the two must stay in step: the caption and
// pivoted cells, texts there, get 8192 here, and nested results get 0.
int32_t TqelCommand::GetFieldSize(int32_t index) {
  const int32_t count = ResultFieldCount();
  if (CrossExtra() != 0 && index == count) return 8192;
  if (index < 0 || index >= count) return 0;
  if (CrossPivotedField(index)) return 8192;
  if (result_cursor_) return result_cursor_->GetFieldSize(index);
  if (kind_ == kCmdInsert) return 4;
  return fields_->GetSize(index);
}

bool TqelCommand::IsRecordsetField(int32_t index) {
  return GetFieldType(index) == kNestedResultKind;
}

void TqelCommand::CreateReference(IUnknown** result) {
  *result = nullptr;
  // A maker that was set takes over entirely and must fill result itself, which is null until
  // then.
  if (ReferenceMaker()) {
    ReferenceMaker()(*this, result);
    return;
  }
  ComPtr<IUnknown> engine;
  if (engine_) engine = ComPtr<IUnknown>(static_cast<IqelData*>(engine_));
  ComPtr<IqelData> reference(new TqelReferencedCommand(
      change_handlers_, this, ComPtr<IqelData>(static_cast<IqelData*>(this)), engine));
  *result = reference.Detach();
}

// Replaces the maker for every command; an empty one brings back the built-in reference.
void TqelCommand::SetReferenceMaker(TReferenceMaker maker) { ReferenceMaker() = std::move(maker); }

}  // namespace qel
