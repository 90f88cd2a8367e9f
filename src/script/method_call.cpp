// #CALL: a statement that calls another method of the broker with arguments taken from
// the script, and serves what that method answered as the statement's rows.
#include "script/method_call.h"

#include <algorithm>

#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "recordset/recordset_adapter.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/script_error.h"
#include "server/pipeline/request_tags.h"
#include "wire/caller.h"

namespace qel {
namespace {

// Counts the #CALLs now running on this thread. The guard below keeps it balanced, and
// ExecuteCallCommand also builds its savepoint names from it.
thread_local int32_t t_call_depth = 0;

// One level of nested #CALL on this thread.
class TCallDepthGuard {
 public:
  // The test comes before the increment because a constructor that throws gets no destructor call:
  // a refused level must not have been counted. With the limit at 32, the 33rd nested call is the
  // one refused.
  explicit TCallDepthGuard(const std::string& method) {
    if (t_call_depth >= kMaxCallDepth) {
      throw EqelScriptError("#CALL " + method + " nested more than " +
                            std::to_string(kMaxCallDepth) +
                            " calls deep: a method that calls itself must stop by itself");
    }
    ++t_call_depth;
  }
  ~TCallDepthGuard() { --t_call_depth; }
  TCallDepthGuard(const TCallDepthGuard&) = delete;
  TCallDepthGuard& operator=(const TCallDepthGuard&) = delete;
};

std::string FieldNameOf(IqelData& data, int32_t index) {
  ComPtr<IqelString> name;
  data.GetFieldName(index, name.Receive());
  return ToStdString(name.Get());
}

// The argument list of one #CALL, walked once.
class TCallArguments {
 public:
  // Binds to the row in state.params, which must already exist, be structured as the method's
  // parameters and have an appended row before Walk writes to it.
  TCallArguments(TqelCommand& command, const std::vector<TCallToken>& tokens, size_t close,
                 const std::string& method, TqelCallState& state)
      : command_(command),
        tokens_(tokens),
        close_(close),
        method_(method),
        state_(state),
        params_(*state.params) {}

  void Walk();

 private:
  [[noreturn]] void BadNameList() const {
    throw EqelScriptError("Invalid call. Parameter listing by name incorrect (Param=Value)");
  }
  [[noreturn]] void Incomplete() const {
    throw EqelScriptError("Incomplete #CALL parameter list");
  }
  void SetParam(int32_t index, const Variant& value);
  // Sets target from the value token at i; answers false for a token that is no value.
  bool SetValue(size_t i, int32_t target, int32_t& last_set);
  void Spread(const std::string& name, int32_t& last_set);
  void ApplyDefaults();

  TqelCommand& command_;
  const std::vector<TCallToken>& tokens_;
  const size_t close_;
  const std::string& method_;
  TqelCallState& state_;
  TqelRecordset& params_;
  std::vector<bool> set_;  // a value came from the list (named, positional or spread)
};

// All values from the argument list enter the row here. The flag is set after the write, so a
// parameter counts as set once its value was accepted. The range check is what stops a positional
// list longer than the method's parameters.
void TCallArguments::SetParam(int32_t index, const Variant& value) {
  if (index < 0 || index >= params_.GetFieldCount()) {
    throw EqelScriptError("Too many arguments in #CALL command of " + method_);
  }
  params_.WriteField(index, value);
  set_[static_cast<size_t>(index)] = true;
}

// Copies the current row of a recordset variable into the parameters of the same names; source
// fields without such a parameter are ignored. last_set ends as the target of the row's last
// field, which tells Walk where positional arguments go on.
void TCallArguments::Spread(const std::string& name, int32_t& last_set) {
  int32_t field_kind = 0;
  int32_t source = 0;
  const Variant value = command_.ResolveName(name, false, field_kind, source);
  if (!value.IsInterface()) throw Exception("Spread variable must be a recordset");
  const ComPtr<IqelData> data = QueryAs<IqelData>(value.AsInterface(), IID_IqelData);
  if (!data) throw Exception("Spread variable must be a recordset");
  // The values are read from the current row, so a recordset at its end has nothing to spread.
  if (data->GetEof() != kLongFalse) throw Exception("Spread variable recordset has no active record");
  last_set = -1;
  const int32_t count = data->GetFieldCount();
  for (int32_t i = 0; i < count; ++i) {
    const int32_t target = params_.GetFieldIndex(FieldNameOf(*data, i));
    last_set = target;
    if (target < 0) continue;
    VarData field;
    data->GetFieldValue(i, field.Out());
    SetParam(target, ToVariant(field.Raw()));
  }
}

bool TCallArguments::SetValue(size_t i, int32_t target, int32_t& last_set) {
  const TCallToken& token = tokens_[i];
  // Holds for a single value; a spread replaces it with its own last target.
  last_set = target;
  switch (token.kind) {
    case TTokenKind::kIdentifier: {
      // True, False and Null are matched as constants, in any letter case, before the lookup, so a
      // script variable with one of these names cannot be passed by that name.
      if (AnsiSameText(token.text, "True") || AnsiSameText(token.text, "False")) {
        SetParam(target, Variant(AnsiSameText(token.text, "True")));
      } else if (AnsiSameText(token.text, "Null")) {
        SetParam(target, Variant::Null());
      } else if (token.text.compare(0, 3, "...") == 0) {
        Spread(token.text.substr(3), last_set);
      } else {
        Variant value;
        // ENullParameter from the lookup becomes a null argument; other exceptions go on to the
        // caller.
        try {
          int32_t field_kind = 0;
          int32_t source = 0;
          value = command_.ResolveName(token.text, false, field_kind, source);
        } catch (const ENullParameter&) {
          value = Variant::Null();
        }
        SetParam(target, value);
      }
      return true;
    }
    case TTokenKind::kInteger:
      SetParam(target, Variant(ParseInteger(token.text)));
      return true;
    case TTokenKind::kFloat:
      SetParam(target, Variant(ParseFloat(token.text)));
      return true;
    case TTokenKind::kString:
      SetParam(target, Variant(token.text));
      return true;
    default:
      return false;
  }
}

// Tokens 0 to 2 are the head, the method and "(", so arguments start at 3 and end before close_.
// The form of the first argument decides the mode. In named mode each argument must be name=value
// and defaults are filled in at the end; otherwise values go by position, and a single name=value
// may still stand among them.
void TCallArguments::Walk() {
  const int32_t count = params_.GetFieldCount();
  state_.named.assign(static_cast<size_t>(count), false);
  set_.assign(static_cast<size_t>(count), false);
  // close_ > 4 makes sure that token 4 still lies inside the list.
  const bool named_mode = close_ > 4 && tokens_[3].kind == TTokenKind::kIdentifier &&
                          tokens_[4].Is('=');
  int32_t position = 0;
  size_t i = 3;
  while (i < close_) {
    // In a positional list a named argument also moves the position: with qty at index 3, "(10,
    // qty = 5, 7)" puts 10 in parameter 0, 5 in parameter 3 and 7 in parameter 4.
    const bool named = named_mode || (i + 1 < close_ && tokens_[i + 1].Is('='));
    int32_t target = position;
    if (named) {
      if (tokens_[i].kind != TTokenKind::kIdentifier) BadNameList();
      const std::string& name = tokens_[i].text;
      target = params_.GetFieldIndex(name);
      if (target < 0) {
        throw EqelScriptError("Invalid parameter name " + name + " in #CALL command of " +
                              method_);
      }
      // Records that the list names the parameter, whatever its value, null included; set_ records
      // that a value was written.
      state_.named[static_cast<size_t>(target)] = true;
      if (++i >= close_) Incomplete();
      if (!tokens_[i].Is('=')) BadNameList();
      if (++i >= close_) Incomplete();
    }
    int32_t last_set = target;
    if (!SetValue(i, target, last_set)) {
      if (named_mode) throw EqelScriptError("Invalid parameter type");
      ++i;  // not a value: passed over, the position stays
      continue;
    }
    if (named_mode) {
      // i stands on the value: two steps pass it and the token after it, so "a = 1, b = 2" goes on
      // at b.
      i += 2;
      if (i < close_ && tokens_[i].Is(',')) ++i;
    } else {
      // After a spread this is the parameter behind the one that took the row's last field: if
      // that was index 2, the next value goes to 3.
      position = last_set + 1;
      ++i;
      if (i < close_ && tokens_[i].Is(',')) ++i;
    }
  }
  if (named_mode) ApplyDefaults();
}

// Parameters the list left without a value take their plain default text; a default that
// is an expression (it holds "(") is the called side's business.
void TCallArguments::ApplyDefaults() {
  const int32_t count = params_.GetFieldCount();
  for (int32_t i = 0; i < count; ++i) {
    // An explicit Null was set by the list, so it stays null and does not fall back to the
    // default.
    if (set_[static_cast<size_t>(i)]) continue;
    const TQELSymbolDef& def = params_.GetFieldDef(i);
    const std::string& text = def.Default();
    if (text.empty() || text.find('(') != std::string::npos) continue;
    try {
      params_.WriteField(i, Variant(text));
    } catch (const std::exception& e) {
      // The new exception adds the method and the field but keeps the original class name where
      // there is one, so code that looks at the class name still sees the same kind of error.
      const auto* known = dynamic_cast<const Exception*>(&e);
      throw Exception("Error setting up defaults for call " + method_ + " at field " +
                          def.Name() + ":" + e.what(),
                      known ? known->ClassName() : std::string("Exception"));
    }
  }
}

}  // namespace

// Both kinds are accepted because a character such as "=" may be scanned as a comparison. A quoted
// '=' is a string token and does not match.
bool TCallToken::Is(char op) const {
  return (kind == TTokenKind::kOperator || kind == TTokenKind::kComparison) &&
         text.size() == 1 && text[0] == op;
}

std::vector<TCallToken> ScanCallText(std::string_view text) {
  TScanner scanner;
  scanner.SetIdentChars("#_.|:!");
  scanner.SetOperatorChars("$()*+,-/;<=>@[]^{}");
  scanner.SetText(text);
  const TTokenList& list = scanner.Tokens();
  std::vector<TCallToken> tokens;
  int32_t string_end = -1;  // where the last string token's closing quote stands
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TScanToken& token = list.Get(i);
    // Dropping comments keeps the token positions fixed, which the callers rely on when they read
    // tokens 0, 1 and 2 by index.
    if (token.kind == TTokenKind::kLineComment || token.kind == TTokenKind::kBlockComment)
      continue;
    if (token.kind == TTokenKind::kString) {
      // 'O''Brien' scans as two strings side by side: one value with one quote inside.
      const char quote = text[static_cast<size_t>(token.start) - 1];
      // token.start is the first character inside the quotes. In 'O''Brien' the first string
      // starts at 1 and its closing quote is at 2; the second starts at 4, which is 2 + 2, so the
      // two touch and are joined. With a space or a comma between them the starts are further
      // apart and they stay two values.
      if (!tokens.empty() && tokens.back().kind == TTokenKind::kString &&
          token.start == string_end + 2 && text[static_cast<size_t>(string_end)] == quote) {
        tokens.back().text += quote;
        tokens.back().text += list.TextAt(i);
      } else {
        tokens.push_back({token.kind, list.TextAt(i)});
      }
      string_end = token.start + token.length;
      continue;
    }
    tokens.push_back({token.kind, list.TextAt(i)});
  }
  return tokens;
}

// Works in a fixed order: check the statement's form, structure the parameter row, fill it from
// the arguments, let go of the old result, call the method and publish the new result. Errors in
// the form or the arguments therefore leave the previous cursor in place, while an error from the
// call itself leaves the command without one.
void ExecuteCallCommand(TqelCommand& command) {
  TqelCustomScriptEngine& engine = *command.Engine();
  TqelCaller* caller = engine.CallerCallback();
  if (caller == nullptr) {
    throw EqelScriptError("Can not complete #CALL command. Call support not avaliable");
  }
  TqelCallState& state = command.CallState();
  // The recordset is made on the first run and used again by later ones, so the rows of the last
  // run are cleared first.
  if (!state.params) state.params = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  TqelRecordset& params = *state.params;
  params.ClearData();

  const std::vector<TCallToken> tokens = ScanCallText(command.ExpandedText());
  // Stays empty when the method is missing, so that the error raised below can still be worded.
  const std::string method = tokens.size() > 1 ? tokens[1].text : std::string();
  const auto not_delimited = [&] { RaiseMacroNotDelimited("#CALL " + method); };
  if (tokens.size() < 3) not_delimited();
  const std::string& head = tokens[0].text;
  // Accepts "#CALL" alone or followed directly by a colon; a longer word such as "#CALLS" is
  // refused.
  if (!AnsiStartsText(head, "#CALL") || (head.size() > 5 && head[5] != ':')) not_delimited();
  // The command's name starts after the colon at index 5 and is cut to 255 characters.
  if (head.size() > 5) command.SetName(head.substr(6, 255));
  if (!tokens[2].Is('(')) not_delimited();
  // The first ")" token ends the list, so arguments cannot hold parentheses of their own, except
  // inside a quoted text, which is a single string token.
  size_t close = 3;
  while (close < tokens.size() && !tokens[close].Is(')')) ++close;
  if (close >= tokens.size()) not_delimited();
  state.auto_flag = close + 1 < tokens.size() && AnsiSameText(tokens[close + 1].text, "auto");

  // "alias:library.object.method" runs the method on that data source.
  params.SetStructure(method);
  params.ClearData();
  // "sales:lib.obj.run" has its colon at 5: the tag becomes "sales" and the qualified name
  // "lib.obj.run".
  const size_t colon = method.find(':');
  const std::string qualified = colon == std::string::npos ? method : method.substr(colon + 1);
  params.SetName(qualified);
  if (colon != std::string::npos) {
    params.Tags().SetTag(request_tags::kDefaultDataSource, method.substr(0, colon));
  }

  // The row must be there before Walk, because the arguments are written into the current row.
  params.Append();
  TCallArguments(command, tokens, close, qualified, state).Walk();
  if (params.RowModified()) {
    params.Post();
  } else {
    params.Post();
    params.AppendValues({});  // no argument: one row, every parameter null
  }
  params.First();

  // References to the last result take their copy before it is replaced.
  if (command.HasResultCursor()) command.NotifyRerun();
  command.SetResultCursor(nullptr);
  // Passed to the caller by reference: the call may fill this recordset, put another in its place
  // or leave it empty-handed, which is handled after the call.
  auto result = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  result->SetStructure(qualified);
  result->SetName(qualified);
  WriteLog(5, [&] { return "CALL " + qualified + (state.auto_flag ? " AUTO" : ""); });
  {
    // The guard covers just the call. Each nested level sees a higher count, so trapped calls
    // inside each other use different savepoints: QEL_CALL_1, then QEL_CALL_2.
    TCallDepthGuard depth(qualified);
    if (!command.options.trap_errors) {
      caller->Invoke(params, engine.ClientTags(), state.auto_flag, state.call_context, result);
    } else {
      // #NOERROR: a failing callee is undone as a whole, back to a savepoint set before
      // it ran, and the script goes on with an empty result; the caller's own work stays.
      const std::string save_point = "QEL_CALL_" + std::to_string(t_call_depth);
      engine.BeginSavePoint(save_point);
      try {
        caller->Invoke(params, engine.ClientTags(), state.auto_flag, state.call_context, result);
      } catch (const std::exception& e) {
        // A cancelled script must not go on as if the callee had merely failed, so #NOERROR does
        // not hold this exception back.
        if (engine.Cancelled()) throw;
        engine.RollBackToSavePoint(save_point);
        WriteLog(0, std::string("EXEC_SQL_TRAPPED_ERROR:") + e.what());
        // Drops whatever the callee had filled in before it failed; an empty result is built
        // below.
        result.reset();
      }
    }
  }
  // Also reached when the call returned normally, where the catch above did not look for a cancel.
  engine.CheckCancelled();
  // Even without a result the command gets a cursor with the method's fields and no rows, so later
  // readers find the columns they expect.
  if (!result) {
    result = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
    result->SetStructure(qualified);
  }
  command.SetResultCursor(ComPtr<IqelData>(new TqelRecordsetAdapter(std::move(result))));
}

}  // namespace qel
