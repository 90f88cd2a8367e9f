// The script's result as one read cursor: the fields of every statement that serves the
// result side by side, moved together, or a master statement's rows with the matching rows
// of its joined statements.
#include "script/script_engine.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "recordset/recordset.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "script/script_command.h"
#include "script/script_error.h"

namespace qel {

// ---- Joined reading ---------------------------------------------------------------------------

std::string TqelCustomScriptEngine::JoinKeyText() {
  return join_master ? join_master->KeyText(join_key_fields) : std::string();
}

void TqelCustomScriptEngine::FirstJoined() {
  if (!join_master) return;
  const bool master_at_end = join_master->AtEnd();
  // The master is not moved here, only marked as matched; the joined statements are then placed
  // against the row it already stands on.
  if (!master_at_end) join_master->match_state = 1;
  const std::string key = master_at_end ? std::string() : JoinKeyText();
  for (const auto& command : TCommandList(commands_)) {
    if (!command->flags.join_slave) continue;
    command->match_state = master_at_end ? 0 : command->LocateJoinKey(key);
  }
}

void TqelCustomScriptEngine::NextJoined() {
  if (!join_master) return;
  // The master must move before the key is read, because the joined statements are located by the
  // key of its new row.
  join_master->Next();
  const bool master_at_end = join_master->AtEnd();
  const std::string key = master_at_end ? std::string() : JoinKeyText();
  for (const auto& command : TCommandList(commands_)) {
    if (!command->flags.join_slave) continue;
    // Past the master's last row there is no key to look for, so each joined statement is marked
    // unmatched without a search.
    command->match_state = master_at_end ? 0 : command->LocateJoinKey(key);
  }
}

// ---- Result cursor ---------------------------------------------------------------------------

TqelCommand* TqelCustomScriptEngine::LocateField(int32_t index, int32_t& local_index) {
  if (index < 0) return nullptr;
  // Statements take up consecutive ranges of the result's indexes. With 3 and 2 fields, index 4
  // skips the first range and becomes local index 1 of the second statement; index 5 finds none
  // and leaves local_index untouched.
  int32_t base = 0;
  for (TqelCommand* command : statements_) {
    if (!command->ServesResult()) continue;
    const int32_t count = command->GetFieldCount();
    if (index < base + count) {
      local_index = index - base;
      return command;
    }
    base += count;
  }
  return nullptr;
}

int32_t TqelCustomScriptEngine::GetFieldCount() { return result_field_count_; }

int32_t TqelCustomScriptEngine::GetFieldType(int32_t index) {
  return ReadField(index, int32_t{0}, [](TqelCommand* c, int32_t i) { return c->GetFieldType(i); });
}

Variant TqelCustomScriptEngine::FieldValue(int32_t index) {
  return ReadField(index, Variant(), [](TqelCommand* c, int32_t i) { return c->FieldValue(i); });
}

void TqelCustomScriptEngine::GetFieldValue(int32_t index, TqelVarData* result) {
  int32_t local = 0;
  TqelCommand* command = LocateField(index, local);
  // The statement may write the value straight into the result; only if it declines is the value
  // converted through a Variant. An index outside the result gives an empty value.
  if (command && command->OwnRowValue(local, result)) return;
  FromVariant(command ? command->FieldValue(local) : Variant()).CopyTo(result);
}

void TqelCustomScriptEngine::GetFieldValueAs(const std::string& name, VarType type,
                                             Variant& value) {
  const int32_t index = GetFieldIndex(name.c_str());
  if (index < 0) throw Exception("Field " + name + " not found in dataset");
  value = FieldValue(index);
  // Empty and null values stay as they are, so a caller can tell a missing number from zero;
  // interfaces are passed on unconverted.
  if (VarIsEmptyOrNull(value) || value.IsInterface()) return;
  switch (type) {
    case VarType::kString:
    case VarType::kOleStr:
      value = Variant(VarToText(value));
      break;
    case VarType::kInteger:
      value = Variant(VarToInteger(value));
      break;
    case VarType::kDouble:
      value = Variant(VarToDouble(value));
      break;
    case VarType::kBoolean:
      value = Variant(VarToBoolean(value));
      break;
    default:
      break;
  }
}

void TqelCustomScriptEngine::GetFieldAsString(const char* name, IqelString** result) {
  Variant value;
  GetFieldValueAs(std::string(TextArg(name)), VarType::kString, value);
  std::string text;
  if (value.IsInterface()) {
    // A stream field (either kind) gives its content; any other interface gives nothing.
    TqelRecordset::ReadStreamInterface(value.AsInterface(), text);
  } else if (!VarIsEmptyOrNull(value)) {
    // Null and empty values never get here and leave the text empty.
    text = value.IsString() ? value.AsString() : VarToText(value);
  }
  PutQelString(text, result);
}

void TqelCustomScriptEngine::First() {
  rows_served_ = 0;
  if (joined_mode) {
    FirstJoined();
    return;
  }
  for (TqelCommand* command : statements_) {
    // Statements that are hidden, loops or members of a block are not rewound with the result.
    if (!command->flags.hidden && !command->flags.loop && !command->flags.block_member) {
      command->First();
    }
  }
}

void TqelCustomScriptEngine::GetBookmark(IqelString** result) { PutQelString("", result); }

void TqelCustomScriptEngine::GotoBookmark(const char*) {
  throw Exception("Bookmarking is not supported");
}

std::string TqelCustomScriptEngine::FieldName(int32_t index) {
  return ReadField(index, std::string(), [](TqelCommand* c, int32_t i) { return c->FieldName(i); });
}

int32_t TqelCustomScriptEngine::GetFieldIndex(const char* name) {
  int32_t base = 0;
  for (TqelCommand* command : statements_) {
    if (!command->ServesResult()) continue;
    const int32_t local = command->GetFieldIndex(name);
    // The first serving statement with the name wins, so a later field of the same name can be
    // reached only by index. The bases add up as in LocateField, which makes the returned index
    // valid there.
    if (local >= 0) return base + local;
    base += command->GetFieldCount();
  }
  return -1;
}

LongBool TqelCustomScriptEngine::GetEof() {
  // In a join the master alone decides the end; joined statements that have run out of matches do
  // not stop the reading.
  if (joined_mode && join_master) return join_master->AtEnd() ? kLongTrue : kLongFalse;
  for (TqelCommand* command : statements_) {
    if (!command->ServesResult()) continue;
    // Side by side, the longest statement sets the length: with 2 and 5 rows, the end comes after
    // the fifth. With no serving statement the result is at its end at once.
    if (!command->AtEnd()) return kLongFalse;
  }
  return kLongTrue;
}

void TqelCustomScriptEngine::Next() {
  if (statements_.empty()) return;
  CheckCancelled();
  running_ = true;
  // The destructor clears the flag on every way out, exceptions included; left set, it would make
  // CanKeepStatements refuse this engine.
  struct TRunningFlag {
    bool& flag;
    ~TRunningFlag() { flag = false; }
  } running_flag{running_};
  // Counted before the move, so it is the row being left that counts as served, and a call at the
  // end adds nothing.
  if (GetEof() == kLongFalse) ++rows_served_;
  try {
    if (joined_mode) {
      NextJoined();
      return;
    }
    // A move may change the list: the statements are taken first, a short list without
    // the heap (this runs once per row served).
    constexpr std::size_t kInlineStatements = 8;
    const std::size_t count = statements_.size();
    if (count > kInlineStatements) {
      const std::vector<TqelCommand*> statements = statements_;
      for (TqelCommand* command : statements) {
        // Whether a statement serves the result is asked just before its own move, since an
        // earlier move may have changed it.
        if (command->ServesResult()) command->Next();
      }
      return;
    }
    std::array<TqelCommand*, kInlineStatements> statements{};
    std::copy_n(statements_.begin(), count, statements.begin());
    for (std::size_t i = 0; i < count; ++i) {
      if (statements[i]->ServesResult()) statements[i]->Next();
    }
  } catch (const std::exception&) {
    // After a cancel, whatever error the interrupted move raised is reported as the cancellation;
    // without one the original error goes on unchanged.
    if (cancelled_.load()) RaiseCancelled();
    throw;
  }
}

int32_t TqelCustomScriptEngine::GetFieldSize(int32_t index) {
  return ReadField(index, int32_t{0}, [](TqelCommand* c, int32_t i) { return c->GetFieldSize(i); });
}

bool TqelCustomScriptEngine::IsRecordsetField(int32_t index) {
  return ReadField(index, false, [](TqelCommand* c, int32_t i) { return c->IsRecordsetField(i); });
}

}  // namespace qel
