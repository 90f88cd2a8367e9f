// Values reach a statement only in forms that cannot change what it does: bind
// parameters, typed literals with their quotes doubled, and #REPLACE texts that may hold
// value and function macros but nothing that changes options, filters or objects, and
// that may not name themselves.
#include "script/macro_library.h"

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "foundation/trimmed.h"
#include "recordset/expression_parser.h"
#include "recordset/variant_convert.h"
#include "script/macro_arguments.h"
#include "script/macro_evaluator.h"
#include "script/macro_kinds.h"
#include "script/macro_objects.h"
#include "script/macro_values.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/script_error.h"
#include "script/script_scanner.h"
#include "script/script_text.h"
#include "script/sql_function_macros.h"

namespace qel {

namespace {

// The names whose #REPLACE values are being expanded on this thread, outermost first.
thread_local std::vector<std::string> t_replacing;
// The test runs before the push, so sixteen names may be open on a thread and the seventeenth
// raises.
constexpr size_t kMaxReplaceDepth = 16;

// Keeps a name on the thread's stack while its value is expanded. The stack is what
// CheckMacroAllowedHere reads to restrict macros, and the raised nesting counter makes
// ExpandReplaceT write literals instead of bind parameters.
class ReplacingScope {
 public:
  ReplacingScope(TqelCommand& command, const std::string& name) : command_(command) {
    // The whole stack is compared, not just its top: if A's value holds #REPLACE(B) and B's value
    // holds #REPLACE(A), the second A raises here instead of recursing.
    for (const std::string& outer : t_replacing) {
      if (AnsiSameText(outer, name))
        RaiseScriptError("The value of " + name + " names itself through #REPLACE");
    }
    if (t_replacing.size() >= kMaxReplaceDepth)
      RaiseScriptError("#REPLACE values nested deeper than " + std::to_string(kMaxReplaceDepth));
    // The stack and the counter change after the checks because a constructor that throws runs no
    // destructor, and a change made earlier would stay behind.
    t_replacing.push_back(name);
    ++command_.options.nesting;
  }
  ~ReplacingScope() {
    --command_.options.nesting;
    t_replacing.pop_back();
  }
  // A copy would pop the stack and lower the counter a second time.
  ReplacingScope(const ReplacingScope&) = delete;
  ReplacingScope& operator=(const ReplacingScope&) = delete;

 private:
  TqelCommand& command_;
};

// Raises the command's nesting counter for a nested replacement, and lowers it again.
class NestingScope {
 public:
  // Unlike ReplacingScope this puts no name on the stack, so the macros allowed inside stay the
  // same; just the choice between literal and bind parameter changes.
  explicit NestingScope(TqelCommand& command) : command_(command) { ++command_.options.nesting; }
  ~NestingScope() { --command_.options.nesting; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  TqelCommand& command_;
};

// A name's value together with its field kind, which the typed literals and casts need. A kind of
// 0 means none is known; ExpandSet then derives one from the value.
struct Resolved {
  Variant value;
  int32_t kind = 0;
};

Resolved Resolve(TqelEvaluator& ev, const std::string& name) {
  Resolved r;
  int32_t source = 0;
  r.value = ev.Command().ResolveName(name, false, r.kind, source);
  return r;
}

// An empty string counts as missing here. ConditionHasValues and ExpandOptional call IsEmptyOrNull
// on its own instead.
bool NullOrEmpty(const Variant& v) { return IsEmptyOrNull(v) || (v.IsString() && v.AsString().empty()); }

// For expanders whose output or side effects rest on something that may differ at the next run, so
// that the script is expanded again rather than reused.
void ValueDependent(TqelEvaluator& ev) { ev.Engine().ClearReuse(); }

// Called by the #REPLACE family where a value is written into the statement text itself instead of
// being bound.
void NotCacheable(TqelEvaluator& ev) { ev.Command().options.cacheable = false; }

// Every not yet expanded #OPTIONAL around the occurrence loses its text.
void MarkOptionalDropped(TqelEvaluator& ev, const TqelMacro& macro) {
  // Looks through this evaluator's own occurrences, so an #OPTIONAL registered by an outer
  // evaluator is not reached. The mark arrives in time because #OPTIONAL has priority 40 and the
  // value macros run at 30; ExpandOptional reads it then.
  for (auto& other : ev.Macros()) {
    if (other->kind == kMacroOptional && !other->expanded && other->start <= macro.start &&
        other->end >= macro.end)
      other->dropped = true;
  }
}

TMacroArguments Arguments(TqelEvaluator& ev, const TqelMacro& macro, bool colon_names) {
  return TMacroArguments(ev.Engine().Scanner(), ScriptKeyword(macro.kind), ev.ArgumentText(macro),
                         colon_names);
}

// An index outside the list gives false, so callers can probe ahead without checking the count.
// Longer operators such as ">=" do not match, nor does a quoted bracket, which is a string token.
bool IsOp(const TTokenList& t, int32_t i, char c) {
  if (i < 0 || i >= t.Count()) return false;
  const TScanToken& token = t.Get(i);
  return token.kind == TTokenKind::kOperator && token.length == 1 &&
         t.Text()[static_cast<size_t>(token.start)] == c;
}

bool IsKeyword(const TTokenList& t, int32_t i, int32_t keyword) {
  return i >= 0 && i < t.Count() && t.Get(i).kind == TTokenKind::kKeyword &&
         t.Get(i).keyword_id == keyword;
}

// These are the scanner's keyword_id numbers and must change together with its keyword table.
// ExpandWhere in the evaluator tests the same 90 and 99 for the connectors.
constexpr int32_t kKeywordAnd = 90;
constexpr int32_t kKeywordIn = 96;
constexpr int32_t kKeywordOr = 99;
constexpr int32_t kKeywordTrue = 109;
constexpr int32_t kKeywordFalse = 110;
constexpr int32_t kKeywordElse = 112;

// ---- values ---------------------------------------------------------------------------

std::string ExpandReplace(TqelEvaluator& ev, TqelMacro& macro) {
  const std::string name = Trimmed(ev.ArgumentText(macro));
  // Both marks are set before the name is looked up, because a missing value shapes the text as
  // much as a present one.
  ValueDependent(ev);
  NotCacheable(ev);
  const Resolved r = Resolve(ev, name);
  // Without a value the macro leaves no text, and an #OPTIONAL around it is marked, so that "and a
  // = #REPLACE(x)" does not end in a bare "a =".
  if (NullOrEmpty(r.value)) {
    MarkOptionalDropped(ev, macro);
    return {};
  }
  const std::string text = VarToText(r.value);
  // The scope must stay open across ExpandArgument: the macros inside the value are checked and
  // counted while the name is on the stack.
  ReplacingScope scope(ev.Command(), name);
  std::string expanded = ev.ExpandArgument(macro, text);
  // A value holding a further statement would be parsed again as part of the script,
  // outside every limit above.
  if (macro.needs_reparse) RaiseScriptError("The value of " + name + " holds more than one statement");
  return expanded;
}

// Writes a bind parameter at the top level, and a typed literal inside a value that is itself
// being built into text.
std::string ExpandReplaceT(TqelEvaluator& ev, TqelMacro& macro) {
  std::string name = Trimmed(ev.ArgumentText(macro));
  // In this branch the value stays out of the text, so neither reuse nor caching is switched off.
  if (ev.Command().options.nesting == 0) {
    // "x" and ":x" both give ":x".
    if (name.empty() || name[0] != ':') name.insert(0, ":");
    // After #CALL the parameter is written bare; the name is not resolved, as no cast has to be
    // chosen.
    if (macro.param_mode) return name;
    // Resolved for its kind, which selects the cast; the value is not used here.
    const Resolved r = Resolve(ev, name);
    return CastBindParameter(name, r.kind, ev.Engine().DriverName());
  }
  ValueDependent(ev);
  NotCacheable(ev);
  const Resolved r = Resolve(ev, name);
  // A missing value still produces a literal below; the mark matters when an #OPTIONAL stands
  // around the macro.
  if (NullOrEmpty(r.value)) MarkOptionalDropped(ev, macro);
  return TypedSqlLiteral(r.value, r.kind, name);
}

// Writes the value as a literal with "%" added, so that "ab" gives the pattern "ab%". It does so
// at the top level too, where ExpandReplaceT would bind.
std::string ExpandReplaceTR(TqelEvaluator& ev, TqelMacro& macro) {
  const std::string name = Trimmed(ev.ArgumentText(macro));
  ValueDependent(ev);
  NotCacheable(ev);
  const Resolved r = Resolve(ev, name);
  if (NullOrEmpty(r.value)) MarkOptionalDropped(ev, macro);
  // Tested before the "%" is added: a null turned into text first would become the pattern "%",
  // which matches every text, instead of a null literal. An empty string goes on to the next line
  // and does become "%".
  if (IsEmptyOrNull(r.value)) return TypedSqlLiteral(r.value, r.kind, name);
  return TypedSqlLiteral(Variant(VarToText(r.value) + "%"), r.kind, name);
}

// Takes the getter as a pointer to member, so one helper reads the user, the group and the
// workstation. Without an input object the result is empty text.
std::string InputText(TqelEvaluator& ev, void (IqelInput::*get)(IqelString**)) {
  IqelInput* input = ev.Engine().Input();
  if (!input) return {};
  ComPtr<IqelString> text;
  (input->*get)(text.Receive());
  return ToStdString(text.Get());
}

std::string ExpandUser(TqelEvaluator& ev, TqelMacro& macro) {
  switch (macro.kind) {
    case kMacroUser:
      return QuotedSqlText(InputText(ev, &IqelInput::GetUserName));
    case kMacroUserGroup: {
      std::string group = InputText(ev, &IqelInput::GetUserGroup);
      // The engine's own group stands in when the input object gives none.
      if (group.empty()) group = ev.Engine().UserGroup();
      return QuotedSqlText(group);
    }
    default:
      // Of the three readings, the workstation is the one reported to the engine.
      ev.Engine().NoteWorkstationRead();
      return QuotedSqlText(InputText(ev, &IqelInput::GetWorkstationId));
  }
}

// A list without values is written "()": the SQL translator makes "x in ()" hold for no
// row and "x not in ()" for every row, as over a list of nothing (no dialect takes the
// empty brackets themselves). Inside an optional group the condition is dropped all the same.
constexpr char kEmptyValueList[] = "()";

// The argument is expanded first and scanned afterwards, so the recordset name, the field and the
// limit may themselves come from macros.
std::string ExpandMakeList(TqelEvaluator& ev, TqelMacro& macro) {
  ValueDependent(ev);
  const std::string argument = ev.ExpandArgument(macro, ev.ArgumentText(macro));
  auto tokens = ScanMacroText(ev.Engine().Scanner(), argument, false);
  // "rs,id" scans as three tokens and "rs,id,100" as five, commas included; the name, field and
  // limit are therefore tokens 0, 2 and 4.
  if (tokens->Count() < 3)
    throw Exception("Syntax error in macro #MakeList. Expected params: (recordset,field,limit?)");
  int32_t limit = 2147483647;
  if (tokens->Count() == 5) {
    try {
      // A limit that is no number or does not fit an int leaves the largest int in place, which in
      // practice means no limit.
      limit = std::stoi(tokens->TextAt(4));
    } catch (const std::exception&) {
    }
  }
  const std::string name = tokens->TextAt(0);
  const Resolved r = Resolve(ev, name);
  if (IsEmptyOrNull(r.value)) {
    MarkOptionalDropped(ev, macro);
    return kEmptyValueList;
  }
  ComPtr<IqelData> data;
  if (!r.value.IsInterface() || !r.value.AsInterface() ||
      r.value.AsInterface()->QueryInterface(IID_IqelData, reinterpret_cast<void**>(data.Receive())) != S_OK)
    RaiseScriptError("Parameter " + name + " not found or is not a recordset");
  const TValueList list = ValueListText(*data.Get(), tokens->TextAt(2), limit, false);
  if (list.more_rows) ev.Command().options.more_values = true;
  // A recordset that yields no values is treated like a null one: same empty list, same mark on
  // the #OPTIONAL around it.
  if (list.text.empty()) {
    MarkOptionalDropped(ev, macro);
    return kEmptyValueList;
  }
  return list.text;
}

// Stores a script variable and leaves no text in the statement. The argument is "name, value" or
// "name, $" followed by a block.
std::string ExpandSet(TqelEvaluator& ev, TqelMacro& macro) {
  ValueDependent(ev);
  TMacroArguments args = Arguments(ev, macro, false);
  const TTokenList& t = args.Tokens();
  if (t.Count() < 1 || t.Get(0).kind != TTokenKind::kIdentifier)
    RaiseScriptError("Invalid identifier " + (t.Count() ? t.TextAt(0) : std::string()) + " in #SET");
  if (!IsOp(t, 1, ',') || t.Count() >= 5) RaiseScriptError("Invalid syntax in #SET");
  // Together with the line above this leaves three tokens, as in "x,5", or four, as in "x,$" plus
  // a block.
  if (t.Count() < 3) RaiseScriptError("Invalid syntax in #SET");
  const std::string name = t.TextAt(0);
  const TScanToken& v = t.Get(2);
  Variant value;
  int32_t kind = 0;
  switch (v.kind) {
    case TTokenKind::kString:
    case TTokenKind::kBlockComment:
      // A block without "$" is stored as written; with "$" its text is expanded first, in the
      // default branch.
      value = Variant(t.TextAt(2));
      break;
    case TTokenKind::kIdentifier: {
      const Resolved r = Resolve(ev, t.TextAt(2));
      value = r.value;
      // The kind travels with the value, so a variable copied from another name keeps that name's
      // type instead of one derived from the variant.
      kind = r.kind;
      break;
    }
    case TTokenKind::kInteger:
      // Read as 64 bits; std::stoll throws when the number does not fit.
      value = Variant(static_cast<int64_t>(std::stoll(t.TextAt(2))));
      break;
    case TTokenKind::kFloat:
      value = Variant(ParseFloat(t.TextAt(2)));
      break;
    default:
      if (IsOp(t, 2, '$')) {
        if (t.Count() < 4 || t.Get(3).kind != TTokenKind::kBlockComment)
          RaiseScriptError("The $ directive in #SET needs a statement after");
        // Makes #REPLACET inside the block write literals, so that the stored text does not refer
        // to bind parameters.
        NestingScope nesting(ev.Command());
        value = Variant(ev.ExpandArgument(macro, t.TextAt(3)));
        break;
      }
      RaiseScriptError("Type of value no allowed in #SET");
  }
  // Literals and expanded blocks arrive here without a kind, as does a name that resolved with
  // kind 0.
  if (kind == 0) kind = VarTypeToFieldType(value.Type());
  ev.Engine().SetVariable(name, value, kind);
  return {};
}

std::string ExpandReplaceFmt(TqelEvaluator& ev, TqelMacro& macro) {
  ValueDependent(ev);
  // With nesting raised, a #REPLACET in the arguments gives its value. A bind parameter such as
  // ":x" would leave no digits to format.
  NestingScope nesting(ev.Command());
  TMacroArguments args = Arguments(ev, macro, false);
  const std::string a = ev.ExpandArgument(macro, args.Next());
  // This kind wants the bare digits and returns before the mask argument is read.
  if (macro.kind == kMacroReplaceUFmt) return DigitsOnly(a);
  const std::string b = ev.ExpandArgument(macro, args.Next());
  // The mask is written as a quoted string in the macro, and its quotes must not reach the output.
  return ApplyMask(DigitsOnly(a), StripQuotes(b));
}

// ---- choosing text -------------------------------------------------------------------

std::string SelectorText(TqelEvaluator& ev, const std::string& name) {
  // Turns a name's value into the text that ExpandSelect compares. A missing value becomes empty
  // text, which is what the NULL entry matches.
  const Resolved r = Resolve(ev, name);
  if (NullOrEmpty(r.value)) return {};
  try {
    // Booleans take the same "T" and "F" that ExpandSelect tests for its TRUE and FALSE entries.
    if (r.value.Type() == VarType::kBoolean) return r.value.AsBool() ? "T" : "F";
    return VarToText(r.value);
  } catch (const std::exception&) {
    RaiseScriptError("Can not evaluate parameter in macro #SELECT, type convertion error");
  }
}

// A Boolean expression over the script's names ("null", "true", "false" and values).
bool ConditionIsTrue(TqelEvaluator& ev, const std::string& expression) {
  try {
    TConstraintParser parser;
    // Names are looked up through the command while the expression is parsed or evaluated; the
    // callback holds ev by reference and lives no longer than the parser.
    parser.SetOnGetVariable([&ev](TExprParser&, const std::string& name, Variant& value) {
      value = ev.Command().ResolveExpressionName(name);
    });
    parser.Parse(expression);
    const Variant result = parser.Evaluate();
    // A result that is not Boolean, a null among them, counts as false and raises nothing.
    return result.Type() == VarType::kBoolean && result.AsBool();
  } catch (const Exception& e) {
    throw Exception(Ansi("Erro resolvendo expressão:") + expression + " " + e.Message());
  }
}

// Picks one result from "selector, value, result, value, result, ...". The selector is a name, a
// bracketed condition or a literal, and is reduced to text before the entries are compared.
std::string ExpandSelect(TqelEvaluator& ev, TqelMacro& macro) {
  ValueDependent(ev);
  TMacroArguments args = Arguments(ev, macro, false);
  const TTokenList& t = args.Tokens();
  // The shortest form, "x,1,'a'", has five tokens.
  if (t.Count() < 5) RaiseScriptError("Syntax error in #SELECT statement. Incomplete parameters");
  std::string selector;
  std::string selector_token = t.TextAt(0);
  int32_t i = 1;
  if (t.Get(0).kind == TTokenKind::kIdentifier) {
    selector = SelectorText(ev, selector_token);
  } else if (IsOp(t, 0, '(')) {
    // Finds the bracket that closes the condition, so that "(a = (b))" is taken whole and not cut
    // at the first ")".
    int32_t depth = 0;
    int32_t close = 0;
    for (; close < t.Count(); ++close) {
      if (IsOp(t, close, '(')) ++depth;
      if (IsOp(t, close, ')') && --depth == 0) break;
    }
    // Taken from the source without the outer brackets; selector_token keeps them for the error
    // message.
    const std::string expression = args.SourceBetween(1, close - 1);
    selector_token = args.SourceBetween(0, close);
    selector = ConditionIsTrue(ev, expression) ? "T" : "F";
    i = close + 1;
  } else {
    selector = t.TextAt(0);
  }
  if (!IsOp(t, i, ',')) RaiseScriptError("Error in macro #SELECT: parameter count mismatch");
  ++i;
  // A block result is expanded, and a string result too when expand_string is set. Other results
  // are copied as written.
  auto result_of = [&](int32_t at, bool expand_string) {
    if (at >= t.Count()) RaiseScriptError("Error in macro #SELECT: parameter count mismatch");
    const TScanToken& r = t.Get(at);
    if (r.kind == TTokenKind::kBlockComment || (expand_string && r.kind == TTokenKind::kString))
      return ev.ExpandArgument(macro, t.TextAt(at));
    return args.SourceAt(at);
  };
  std::string output;
  bool matched = false;
  int32_t else_at = -1;
  // An entry takes four tokens. In "x,1,'a',2,'b'" the loop starts at i = 2 with value 1, finds
  // 'a' at 4 and the separator at 5, and goes on at 6 with value 2.
  while (i < t.Count()) {
    const TScanToken& value = t.Get(i);
    bool match = false;
    if (IsKeyword(t, i, kKeywordElse)) {
      if (else_at >= 0) RaiseScriptError("Duplicate else statement in macro #SELECT");
      // ELSE is just remembered, so it may stand before other entries and still applies after the
      // rest have failed.
      else_at = i;
    } else if (IsKeyword(t, i, kKeywordTrue)) {
      match = selector == "T";
    } else if (IsKeyword(t, i, kKeywordFalse)) {
      match = selector == "F";
    } else if (AnsiSameText(t.TextAt(i), "NULL") && value.kind != TTokenKind::kString) {
      // An unquoted NULL matches a selector without a value. A quoted 'NULL' goes to the text
      // comparison below.
      match = selector.empty();
    } else {
      match = AnsiSameText(t.TextAt(i), selector);
    }
    if (match) {
      if (!IsOp(t, i + 1, ',')) RaiseScriptError("Error in macro #SELECT: parameter count mismatch");
      // The loop goes on after a match, so the structure of the remaining entries is still checked
      // and a later matching entry replaces this output.
      output = result_of(i + 2, !matched);
      matched = true;
    }
    // Because the separator must come right after the result, a result of several tokens has to be
    // written as one block or string.
    const int32_t separator = i + 3;
    if (separator < t.Count() && !IsOp(t, separator, ','))
      throw Exception("Error in macro #SELECT: incorrect parameter structure. Expected \",\" or "
                      "\")\" but " + t.TextAt(separator) + " found");
    i += 4;
  }
  if (matched) return output;
  // No match and no ELSE is an error, not an empty replacement.
  if (else_at < 0)
    RaiseScriptError("Error in macro #SELECT: value of parameter " + selector_token +
                     ", not found in list");
  return result_of(else_at + 2, true);
}

// Writes a CASE expression from "x, when, then, ...", where the words else and null in a when
// position name the special results.
std::string ExpandTranslate(TqelEvaluator& ev, TqelMacro& macro) {
  TMacroArguments args = Arguments(ev, macro, false);
  auto expand = [&](const std::string& s) { return ev.ExpandArgument(macro, s); };
  const std::string x = expand(args.Next());
  std::string text;
  std::string te;
  std::string tn;
  bool has_else = false;
  bool has_null = false;
  int32_t pairs = 0;
  while (!args.AtEnd()) {
    const std::string w = expand(args.Next());
    const std::string value = expand(args.Next());
    // The else and null results are held back, because their place in the text depends on whether
    // ordinary pairs exist, and that is known after the last argument.
    if (AnsiSameText(Trimmed(w), "else")) {
      te = value;
      has_else = true;
    } else if (AnsiSameText(Trimmed(w), "null")) {
      tn = value;
      has_null = true;
    } else {
      text += " when " + w + " then " + value;
      ++pairs;
    }
  }
  if (!has_null) {
    if (has_else) {
      // An else with no pair and no null would give a CASE without a WHEN.
      if (pairs == 0) RaiseScriptError("#translate can't have an else without other conditions");
      text += " else " + te;
    }
  } else {
    // "case x when ..." compares by equality and so cannot match null. The null result goes into a
    // second CASE in the else part: x,1,'a',null,'n',else,'b' gives "when 1 then 'a' else case
    // when x is null then 'n' else 'b' end" inside the outer CASE.
    if (pairs > 0) text += " else ";
    text += "case when " + x + " is null then " + tn;
    if (has_else) text += " else " + te;
    text += " end ";
  }
  // With a null result and no pairs, the inner "case when x is null" is already complete and gets
  // no outer CASE.
  if (pairs > 0) return "case " + x + " " + text + " end";
  return text;
}

// Whether every ":name" of the condition at parenthesis depth 0 has a value.
bool ConditionHasValues(TqelEvaluator& ev, const std::string& condition) {
  auto t = ScanMacroText(ev.Engine().Scanner(), condition, false);
  int32_t depth = 0;
  for (int32_t i = 0; i < t->Count(); ++i) {
    if (IsOp(*t, i, '(')) ++depth;
    if (IsOp(*t, i, ')')) --depth;
    // Names inside brackets are passed over: in "a = :x and b in (:y)" x alone decides.
    if (depth == 0 && IsOp(*t, i, ':') && i + 1 < t->Count() &&
        t->Get(i + 1).kind == TTokenKind::kIdentifier) {
      if (IsEmptyOrNull(Resolve(ev, t->TextAt(i + 1)).value)) return false;
    }
  }
  return true;
}

// Joins the conditions whose names have values. Given 'a = :a', 'b = :b' and 'c = :c' with b null,
// the result is "(a = :a OR c = :c)".
std::string ExpandOr(TqelEvaluator& ev, TqelMacro& macro) {
  ValueDependent(ev);
  TMacroArguments args = Arguments(ev, macro, false);
  const TTokenList& t = args.Tokens();
  std::string joined;
  // Strings and blocks are conditions, and other tokens, such as the commas, are skipped. A block
  // is expanded first; a string is used as it stands.
  for (int32_t i = 0; i < t.Count(); ++i) {
    std::string condition;
    if (t.Get(i).kind == TTokenKind::kString) condition = t.TextAt(i);
    else if (t.Get(i).kind == TTokenKind::kBlockComment) condition = ev.ExpandArgument(macro, t.TextAt(i));
    else continue;
    if (!ConditionHasValues(ev, condition)) continue;
    if (!joined.empty()) joined += " OR ";
    joined += condition;
  }
  // The brackets keep the ORs together beside an AND outside. When no condition is left the text
  // is "()", and ExpandWhere leaves out a clause made of that alone.
  return "(" + joined + ")";
}

// ---- optional conditions ----------------------------------------------------------------

int32_t CurrentOptionalGroup(const std::vector<int32_t>& groups) {
  // A plain group (3) takes the connector of the nearest AND or OR group around it: {1,3} gives 1
  // and {3,3} gives 3. Without an open group the result is 0.
  if (groups.empty()) return 0;
  if (groups.back() != 3) return groups.back();
  for (auto it = groups.rbegin(); it != groups.rend(); ++it)
    if (*it == 1 || *it == 2) return *it;
  return 3;
}

// Counts from the innermost group out to the nearest AND or OR group, that one included. For
// {1,3,3} this is 3, the number of "(" still owed to the text.
int32_t OpenOptionalGroupCount(const std::vector<int32_t>& groups) {
  int32_t n = 0;
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    ++n;
    if (*it == 1 || *it == 2) break;
  }
  return n;
}

void MarkOptionalGroups(std::vector<int32_t>& groups, int32_t value) {
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    // Read before the write below, which overwrites the very marker that ends the walk. The walk
    // covers the same groups that OpenOptionalGroupCount counted.
    const bool last = *it == 1 || *it == 2;
    *it = value;
    if (last) break;
  }
}

std::string StripLeadingConnector(const std::string& text) {
  size_t b = 0;
  while (b < text.size() && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  // The blank after the word keeps a longer word such as "ORDER" from losing its first letters.
  for (std::string_view word : {"OR ", "AND "}) {
    if (text.size() - b >= word.size() && AnsiSameText(std::string_view(text).substr(b, word.size()), word))
      return text.substr(b + word.size());
  }
  // Without a connector the text comes back unchanged, leading blanks included.
  return text;
}

// The argument opens a group, closes one, or is a condition. An opening bracket is not written at
// once but with the first condition that survives, so a group whose conditions all drop out leaves
// neither brackets nor connector.
std::string ExpandOptional(TqelEvaluator& ev, TqelMacro& macro) {
  ValueDependent(ev);
  const std::string argument = ev.ArgumentText(macro);
  auto t = ScanMacroText(ev.Engine().Scanner(), argument, false);
  const int32_t n = t->Count();
  std::vector<int32_t>& groups = ev.optional_groups;
  if (((n == 1 || n == 2) && IsOp(*t, 0, '(')) || (n == 2 && IsOp(*t, 1, '('))) {
    // "and (" pushes 1, "or (" pushes 2 and a lone "(" pushes 3. No text is written yet.
    groups.push_back(IsKeyword(*t, 0, kKeywordAnd) ? 1 : IsKeyword(*t, 0, kKeywordOr) ? 2 : 3);
    return {};
  }
  if (n == 1 && IsOp(*t, 0, ')')) {
    // A ")" is due only if the group's "(" was written, which the marker 100 records. It must be
    // read before the group is popped.
    std::string out = CurrentOptionalGroup(groups) == 100 ? ")" : "";
    if (!groups.empty()) groups.pop_back();
    return out;
  }
  std::string replacement = argument;
  bool has_names = false;
  for (int32_t i = 0; i + 1 < n; ++i) {
    if (IsOp(*t, i, ':') && t->Get(i + 1).kind == TTokenKind::kIdentifier) {
      has_names = true;
      // One name without a value drops the whole condition, whatever the others hold.
      if (IsEmptyOrNull(Resolve(ev, t->TextAt(i + 1)).value)) {
        replacement.clear();
        break;
      }
    }
  }
  if (!has_names) {
    // Without names to judge by, the text goes if a value macro inside marked it, if just a
    // connector is left, or if it ends in IN and so has no list.
    const bool lone_connector = n == 1 && (IsKeyword(*t, 0, kKeywordAnd) || IsKeyword(*t, 0, kKeywordOr));
    if (macro.dropped || lone_connector || (n > 0 && IsKeyword(*t, n - 1, kKeywordIn))) replacement.clear();
  }
  const int32_t marker = CurrentOptionalGroup(groups);
  // Markers 1 to 99 mean that the group's bracket is still owed; 0 means no group and 100 that it
  // has been written.
  if (!replacement.empty() && marker >= 1 && marker <= 99) {
    std::string text = argument;
    const int32_t count = OpenOptionalGroupCount(groups);
    const std::string parens(static_cast<size_t>(count), '(');
    if (marker == 1 || marker == 2) {
      // The group's own connector replaces that of its first condition. With groups {1}, "or a =
      // :x" becomes "AND( a = :x", and a following "or b = :y" stays as written.
      text = StripLeadingConnector(text);
      replacement = (marker == 1 ? "AND" : "OR") + parens + " " + text;
    } else {
      // Before the character that precedes the second token: "AND a = :x" -> "AND( a = :x".
      const size_t at = n > 1 && t->Get(1).start > 0 ? static_cast<size_t>(t->Get(1).start - 1) : 0;
      text.insert(at, parens);
      replacement = text;
    }
    // From here on, later conditions are copied unchanged and the closing occurrences write their
    // ")".
    MarkOptionalGroups(groups, 100);
  }
  return replacement;
}

// ---- command options --------------------------------------------------------------------

std::string ExpandTop(TqelEvaluator& ev, TqelMacro& macro) {
  const std::string argument = Trimmed(ev.ArgumentText(macro));
  auto t = ScanMacroText(ev.Engine().Scanner(), argument, false);
  // A limit written as a number is part of the text and holds at later calls too. One that comes
  // from a name is good for this call alone, hence KeepOnlyForThisCall in the other branch.
  if (t->Count() == 1 && t->Get(0).kind == TTokenKind::kInteger) {
    ev.Command().row_limit = std::stoi(t->TextAt(0));
  } else {
    ev.Engine().KeepOnlyForThisCall();
    ev.Command().row_limit = VarToInteger(Resolve(ev, argument).value);
  }
  return {};
}

std::string ExpandRpl(TqelEvaluator& ev, TqelMacro& macro) {
  const std::string argument = Trimmed(ev.ArgumentText(macro));
  uint8_t bit = 0;
  if (AnsiSameText(argument, "generic")) bit = 1;
  else if (AnsiSameText(argument, "strict")) bit = 2;
  else if (AnsiSameText(argument, "no")) bit = 4;
  else RaiseScriptError("Invalid argument to macro #RPL (" + argument + ")");
  // The bits add up over several occurrences: generic and no together give 1 | 4 = 5.
  ev.Command().options.replication |= bit;
  return {};
}

std::string ExpandFlag(TqelEvaluator& ev, TqelMacro& macro) {
  TCommandOptions& o = ev.Command().options;
  switch (macro.kind) {
    case kMacroPrivate: o.is_private = true; break;
    case kMacroNoError: o.trap_errors = true; break;
    case kMacroFetchAll: o.fetch_all = true; break;
    case kMacroNoProtect: o.no_protect = true; break;
    case kMacroSqlFilter:
      // The other cases can just set their flag; this one also clears it when the argument is
      // another word.
      o.safe_sub_aggregates = AnsiSameText(Trimmed(ev.ArgumentText(macro)), "SAFESUBAGGS");
      break;
    default: break;
  }
  return {};
}

std::string ExpandNoFilter(TqelEvaluator& ev, TqelMacro& macro) {
  TMacroArguments args = Arguments(ev, macro, true);
  if (args.AtEnd()) {
    // An empty argument list sets the command's own option for both kinds, the session one
    // included.
    ev.Command().options.no_filter_all = true;
    return {};
  }
  std::string names;
  while (!args.AtEnd()) {
    std::string name = StripQuotes(args.Next());
    if (macro.kind == kMacroNoFilter) ev.Command().options.no_filter_names.push_back(name);
    names += (names.empty() ? "" : ",") + name;
  }
  // The session names go to the engine in one call, joined as "a,b", while the other kind adds
  // them to the command one by one.
  if (macro.kind == kMacroNoFilterSession) ev.Engine().AddNames(names);
  return {};
}

std::string ExpandOrderOrGroup(TqelEvaluator& ev, TqelMacro& macro) {
  std::string& text = macro.kind == kMacroOrder ? ev.Engine().OrderText() : ev.Engine().GroupText();
  // The text grows over the occurrences: "a" leaves "a," and a following "b" leaves "a,b,". The
  // trailing comma separates the next entry and is still there after the last one.
  text = ev.ExpandArgument(macro, text + ev.ArgumentText(macro)) + ",";
  return {};
}

// Takes "expression, rule, message", files the rule and the message on the command and leaves just
// the expression in the statement. A second #CHECK in the same command overwrites both.
std::string ExpandCheck(TqelEvaluator& ev, TqelMacro& macro) {
  TMacroArguments args = Arguments(ev, macro, false);
  const TTokenList& t = args.Tokens();
  if (t.Count() < 4) RaiseScriptError("Error in macro #CHECK. Not enough parameters");
  int32_t rule_end = 2;
  while (rule_end < t.Count() && !IsOp(t, rule_end, ',')) ++rule_end;
  // The rule runs up to the next comma and may have several tokens: in "x,> 0,'msg'" it is tokens
  // 2 and 3, "> 0".
  ev.Command().check_rule = args.SourceBetween(2, rule_end - 1);
  ev.Command().check_message = t.TextAt(t.Count() - 1);
  return ev.ExpandArgument(macro, args.SourceAt(0));
}

std::string ExpandLock(TqelEvaluator& ev, TqelMacro& macro) {
  if (macro.kind == kMacroUnlock) {
    // The unlock happens during expansion, so a reused expansion would not perform it at the next
    // call.
    ev.Engine().KeepOnlyForThisCall();
    WriteLog(1, "DBUNLOCK");
    ev.Engine().DbUnlock();
    return {};
  }
  TMacroArguments args = Arguments(ev, macro, true);
  // Expanded before the quotes are stripped, because a macro may itself give a quoted name.
  std::string name = args.AtEnd() ? std::string() : StripQuotes(ev.ExpandArgument(macro, args.Next()));
  if (Trimmed(name).empty()) throw Exception("Lock name expected in #lock");
  // Taken as the text is expanded: a later call must expand it again to take it again.
  ev.Engine().KeepOnlyForThisCall();
  WriteLog(1, "DBLOCK NAME=" + name);
  ev.Engine().DbLock(name);
  return {};
}

// ---- statement structure ------------------------------------------------------------------

std::string ExpandReturn(TqelEvaluator& ev, TqelMacro& macro) {
  auto t = ScanMacroText(ev.Engine().Scanner(), ev.ArgumentText(macro), false);
  std::vector<TReturnEntry>& list = ev.Command().ReturnList();
  // The list starts anew, so the last #RETURN expanded decides. ExpandInto and ExpandValues read
  // it at priority 50, after #RETURN has run at 30.
  list.clear();
  for (int32_t i = 0; i < t->Count(); ++i) {
    if (t->Get(i).kind != TTokenKind::kIdentifier) continue;
    TReturnEntry entry;
    entry.text = t->TextAt(i);
    if (i + 2 < t->Count() && AnsiSameText(t->TextAt(i + 1), "AS")) {
      // "id AS code" becomes one entry, from which ExpandInto takes the expression and
      // ExpandValues the alias. Skipping two tokens keeps "code" from becoming an entry of its
      // own.
      entry.text += " AS " + t->TextAt(i + 2);
      i += 2;
    }
    list.push_back(std::move(entry));
  }
  return {};
}

// ---- crosstab and pivot declarations ------------------------------------------------------

std::string AfterAs(const std::string& argument, std::string* before) {
  // The position is found in an upper-case copy and used on the original, which needs the
  // conversion to keep the length. "a.qty as total" gives "a.qty" before and "total" after;
  // without AS both are the whole text.
  const size_t as = AnsiUpperCase(argument).find(" AS ");
  if (as == std::string::npos) {
    if (before) *before = Trimmed(argument);
    return Trimmed(argument);
  }
  if (before) *before = Trimmed(argument.substr(0, as));
  return Trimmed(argument.substr(as + 4));
}

int32_t CrossAggregateOf(int32_t kind) {
  switch (kind) {
    case kMacroCrossSum:
    case kMacroCrossSumFld:
      return kCrossSum;
    case kMacroCrossCount:
    case kMacroCrossCountFld:
      return kCrossCount;
    case kMacroCrossAvg:
    case kMacroCrossAvgFld:
      return kCrossAverage;
    default:
      return kCrossFirst;
  }
}

// #CROSSDATA(value1, value2, ..., (group1, group2, ...), flag1, flag2): the names before the
// parenthesis are pivoted value columns, the names inside it the group fields; "T" or
// "TRUE" as flag1 drops the catch-all column "*", as flag2 adds up what meets in a cell.
void DeclareCrossData(TqelEvaluator& ev, const std::string& argument) {
  auto t = ScanMacroText(ev.Engine().Scanner(), argument, false);
  TCrosstabDeclarations& cross = ev.Command().cross;
  cross.group_fields.clear();
  int32_t i = 0;
  for (; i < t->Count() && t->TextAt(i) != "("; ++i) {
    // Names sit at even positions and commas at odd ones. For "a,b,(g),T" the loop declares tokens
    // 0 and 2 and stops at the bracket, token 4.
    if (i % 2 == 0) cross.Declare(StripQuotes(t->TextAt(i)), TCrossDeclaration{kCrossPivoted, {}});
  }
  // Starts past the "(", and the loop for the flags starts past the ")" in the same way.
  for (++i; i < t->Count() && t->TextAt(i) != ")"; ++i) {
    if (t->Get(i).kind == TTokenKind::kIdentifier) cross.group_fields.push_back(StripQuotes(t->TextAt(i)));
  }
  std::vector<bool> options;
  for (++i; i < t->Count(); ++i) {
    if (t->TextAt(i) == ",") continue;
    const std::string flag = AnsiUpperCase(t->TextAt(i));
    options.push_back(flag == "T" || flag == "TRUE");
  }
  // A flag that is not given counts as false.
  cross.no_catch_all = !options.empty() && options[0];
  cross.sum_cells = options.size() > 1 && options[1];
}

std::string ExpandCross(TqelEvaluator& ev, TqelMacro& macro) {
  const std::string argument = ev.ArgumentText(macro);
  switch (macro.kind) {
    case kMacroCrossSum:
    case kMacroCrossCount:
    case kMacroCrossAvg: {
      TCrossDeclaration declared;
      declared.aggregate = CrossAggregateOf(macro.kind);
      ev.Command().cross.Declare(AfterAs(argument, nullptr), declared);
      // The expression stays in the statement; the declaration records how the column named after
      // AS is to be aggregated.
      return ev.ExpandArgument(macro, argument);
    }
    case kMacroCrossSumFld:
    case kMacroCrossCountFld:
    case kMacroCrossAvgFld: {
      TCrossDeclaration declared;
      declared.aggregate = CrossAggregateOf(macro.kind);
      const std::string name = AfterAs(argument, &declared.source_name);
      ev.Command().cross.Declare(name, declared);
      // The statement supplies a zero column under this name, and the declaration keeps the source
      // field that stood before AS.
      return "0.0 as " + name;
    }
    case kMacroCrossData:
      ValueDependent(ev);
      ev.Command().flags.crosstab = true;
      DeclareCrossData(ev, argument);
      return {};
    case kMacroPivot: {
      ValueDependent(ev);
      auto t = ScanMacroText(ev.Engine().Scanner(), argument, false);
      auto field = [&t](int32_t i) { return i < t->Count() ? StripQuotes(t->TextAt(i)) : std::string(); };
      TqelCustomScriptEngine::TCrosstabState& crosstab = ev.Engine().crosstab;
      crosstab.title_field = field(0);
      crosstab.key_field = field(2);
      crosstab.cross_field = field(4);
      crosstab.refresh_field = t->Count() < 6 ? std::string() : field(6);
      // The engine keeps the command's address, not a copy, so the command must live as long as
      // the crosstab state is used.
      crosstab.source = &ev.Command();
      // The source gives the crosstab its columns; its own rows are no part of the result.
      ev.Command().flags.pivot_source = true;
      ev.Command().flags.hidden = true;
      return {};
    }
    case kMacroPjMaster:
    case kMacroPjSlave: {
      ValueDependent(ev);
      const std::string expanded = ev.ExpandArgument(macro, argument);
      auto t = ScanMacroText(ev.Engine().Scanner(), expanded, false);
      std::vector<std::string> names;
      // Even positions again: the names are separated by single commas.
      for (int32_t i = 0; i < t->Count(); i += 2) names.push_back(t->TextAt(i));
      TqelCustomScriptEngine& engine = ev.Engine();
      engine.joined_mode = true;
      if (macro.kind == kMacroPjMaster) {
        // The master's keys go to the engine, which holds one master, while a slave's keys stay on
        // its own command, so that several slaves can each have their own.
        engine.join_key_fields = std::move(names);
        engine.join_master = &ev.Command();
      } else {
        ev.Command().join_keys = std::move(names);
        ev.Command().flags.join_slave = true;
      }
      return {};
    }
    default:
      return ev.ExpandArgument(macro, argument);
  }
}

// ---- SQL function macros --------------------------------------------------------------------

std::string ExpandFunction(TqelEvaluator& ev, TqelMacro& macro) {
  // The time of day changes between runs: the script is expanded again every time.
  if (macro.kind == kMacroTime) ValueDependent(ev);
  TFunctionMacroContext context;
  context.dialect = ev.Engine().DriverName();
  context.parameter_mode = macro.param_mode;
  context.scanner = &ev.Engine().Scanner();
  // The callback refers to this occurrence, so a nested expansion that needs a new parse marks the
  // right macro. It holds references and must not outlive the call.
  context.expand = [&ev, &macro](const std::string& text) { return ev.ExpandArgument(macro, text); };
  return ExpandSqlFunctionMacro(macro.kind, ev.ArgumentText(macro), context);
}

// CheckMacroAllowedHere asks this for a macro met while a #REPLACE value is open. It is a list of
// what is permitted: a new kind is refused until it is added here.
bool AllowedInReplacedValue(int32_t kind) {
  // #IF heads a block of statements as well as choosing a value: a replaced value may
  // hold neither.
  if (kind == kMacroIf) return false;
  // A derived table makes no object and changes nothing of the command; its statement is
  // expanded under the same limits while this value is.
  if (kind == kMacroView) return true;
  // Negative kinds are removals, such as comments, which put no macro of their own into the text.
  if (kind < 0 || IsSqlFunctionMacro(kind)) return true;
  switch (kind) {
    case kMacroReplace: case kMacroReplaceT: case kMacroReplaceTR: case kMacroMakeList:
    case kMacroUser: case kMacroUserGroup: case kMacroWsid: case kMacroRecurseParam:
    case kMacroReplaceFmt: case kMacroReplaceUFmt: case kMacroSelect: case kMacroTranslate:
    case kMacroOr: case kMacroOptional: case kMacroWhere: case kMacroFrom: case kMacroInto:
    case kMacroValues: case kMacroViewName: case kMacroCrossSum: case kMacroCrossCount:
    case kMacroCrossAvg: case kMacroCrossFirst:
      return true;
    default:
      return false;
  }
}

void RegisterAll(const std::function<void(int32_t, TMacroExpander)>& add) {
  for (int32_t kind = 0; kind < kScriptKeywordCount; ++kind) {
    // An add overwrites what the catalogue holds for that kind, so the two kinds left out here
    // keep what was set before the library was added.
    if (IsSqlFunctionMacro(kind) && kind != kMacroStrTrue && kind != kMacroStrFalse)
      add(kind, ExpandFunction);
  }
  add(kMacroReplace, ExpandReplace);
  add(kMacroReplaceT, ExpandReplaceT);
  add(kMacroReplaceTR, ExpandReplaceTR);
  add(kMacroMakeList, ExpandMakeList);
  for (int32_t kind : {kMacroUser, kMacroUserGroup, kMacroWsid}) add(kind, ExpandUser);
  add(kMacroRecurseParam, [](TqelEvaluator& ev, TqelMacro& macro) {
    // The argument "id" gives ":in_id"; the name is not resolved here.
    return ":in_" + Trimmed(ev.ArgumentText(macro));
  });
  add(kMacroSet, ExpandSet);
  add(kMacroReplaceFmt, ExpandReplaceFmt);
  add(kMacroReplaceUFmt, ExpandReplaceFmt);
  add(kMacroSelect, ExpandSelect);
  add(kMacroTranslate, ExpandTranslate);
  add(kMacroOr, ExpandOr);
  add(kMacroOptional, ExpandOptional);
  add(kMacroTop, ExpandTop);
  add(kMacroRpl, ExpandRpl);
  for (int32_t kind : {kMacroPrivate, kMacroNoError, kMacroFetchAll, kMacroNoProtect, kMacroSqlFilter})
    add(kind, ExpandFlag);
  add(kMacroNoFilter, ExpandNoFilter);
  add(kMacroNoFilterSession, ExpandNoFilter);
  add(kMacroOrder, ExpandOrderOrGroup);
  add(kMacroGroup, ExpandOrderOrGroup);
  add(kMacroCheck, ExpandCheck);
  add(kMacroLock, ExpandLock);
  add(kMacroUnlock, ExpandLock);
  add(kMacroReturn, ExpandReturn);
  add(kMacroViewName, [](TqelEvaluator& ev, TqelMacro&) {
    return ev.Command().ViewName();
  });
  for (int32_t kind : {kMacroCrossSum, kMacroCrossCount, kMacroCrossAvg, kMacroCrossFirst,
                       kMacroCrossSumFld, kMacroCrossCountFld, kMacroCrossAvgFld, kMacroCrossData,
                       kMacroPivot, kMacroPjMaster, kMacroPjSlave})
    add(kind, ExpandCross);
  AddObjectMacros(add);
}

}  // namespace

// Runs while the catalogue is still being made. The add passed in writes to its table directly;
// calling RegisterMacroExpander from here would enter the catalogue's unfinished static
// initialisation again.
void AddMacroLibrary(const std::function<void(int32_t kind, TMacroExpander expander)>& add) {
  RegisterAll(add);
}

// For each inner statement being expanded, how many #REPLACE values were open around it.
thread_local std::vector<size_t> t_derived_tables;

// Records how deep the #REPLACE stack is when the inner statement starts. CheckMacroAllowedHere
// compares this with the current depth to tell whether a macro belongs to that statement itself or
// to a value replaced inside it.
TDerivedTableScope::TDerivedTableScope() { t_derived_tables.push_back(t_replacing.size()); }
TDerivedTableScope::~TDerivedTableScope() { t_derived_tables.pop_back(); }

void CheckMacroAllowedHere(int32_t kind) {
  // ExpandMacro calls this before it looks for an expander, so a refused macro has no effect.
  // Outside a #REPLACE value nothing is refused.
  if (t_replacing.empty() || AllowedInReplacedValue(kind)) return;
  // A result name is accepted in a derived table opened by the innermost value. With A open the
  // scope records 1 and the name passes; if the table's statement replaces B, the stack holds 2
  // and a name inside B's value is refused.
  if (kind == kMacroName && !t_derived_tables.empty() && t_derived_tables.back() == t_replacing.size()) return;
  RaiseScriptError("Macro " + std::string(ScriptKeyword(kind)) + " not allowed in the value of " +
                   t_replacing.back());
}

}  // namespace qel
