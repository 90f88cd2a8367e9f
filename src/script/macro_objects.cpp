/*
 * Expands the macros that build something for a statement: derived tables, views, temporary
 * tables, nested commands and recursive procedures. AddObjectMacros registers the expanders; each
 * reads its argument from the evaluator and returns the text that results, or an empty string when
 * its effect is on the command alone. Statements given inside an argument go through InnerSql,
 * which returns translated SQL. Where column names are needed, SelectListNames reads them from
 * that SQL, so it must run after the translation.
 */
#include "script/macro_objects.h"

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "script/macro_arguments.h"
#include "script/macro_evaluator.h"
#include "script/macro_kinds.h"
#include "script/macro_library.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/script_error.h"
#include "script/script_scanner.h"
#include "script/script_text.h"

namespace qel {
namespace {

// An index before the first or past the last token answers false, so callers may probe
// neighbouring positions without a range check.
bool IsOperator(const TTokenList& t, int32_t i, char c) {
  if (i < 0 || i >= t.Count()) return false;
  const TScanToken& token = t.Get(i);
  return token.kind == TTokenKind::kOperator && token.length == 1 &&
         t.Text()[static_cast<size_t>(token.start)] == c;
}

// Cuts at the first dot only: "a.ID" gives "ID", but "x.a.ID" gives "a.ID".
std::string AfterFirstDot(std::string name) {
  const size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// An inner statement of the same engine, prepared with the command's nesting counter and
// translated with the caller's row filters; the statements the translation asks to run
// first are run. The command leaves the engine again afterwards.
std::string InnerSql(TqelEvaluator& ev, const std::string& text) {
  TqelCustomScriptEngine& engine = ev.Engine();
  TqelCommand* inner = TqelCommand::Create(engine, -1);
  // Takes the inner command out of the engine on every exit, also when Prepare or the translation
  // throws.
  struct Remove {
    TqelCustomScriptEngine& engine;
    TqelCommand* command;
    ~Remove() { engine.RemoveCommand(command); }
  } remove{engine, inner};
  inner->SetText(text);
  inner->options.nesting = ev.Command().options.nesting;
  {
    // The scope covers Prepare only and is closed before the translation starts.
    const TDerivedTableScope derived;
    inner->Prepare();
  }
  std::vector<std::string> created;
  std::vector<std::string> dropped;
  const std::string sql = inner->TranslateStatement(&created, &dropped);
  // These run before the SQL is returned, because that SQL may refer to what they create.
  for (const std::string& statement : created) engine.ExecuteDirect(statement);
  return sql;
}

std::string Unbracketed(const std::string& argument) {
  std::string text = argument;
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.erase(0, 1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  // Drops the first and last characters whatever they are, so the argument must come in brackets:
  // " (select 1) " becomes "select 1". Text shorter than two characters is returned as it is.
  if (text.size() >= 2) return text.substr(1, text.size() - 2);
  return text;
}

// The macros below make database objects named for the request: a later call expands
// them again rather than reusing this call's names.
std::string ExpandView(TqelEvaluator& ev, TqelMacro& macro) {
  ev.Engine().KeepOnlyForThisCall();
  std::string out = "(" + InnerSql(ev, ev.ArgumentText(macro)) + ")";
  TqelCommand& command = ev.Command();
  // Only a first, non-nested view gets a generated alias, giving "(select ...) TMP_VIEW_x". When
  // the command already has a view name, the bracketed SQL is returned without one, and the
  // statement has to supply its own alias.
  if (command.ViewName().empty() && !ev.nested) {
    command.SetViewName("TMP_VIEW_" + UniqueProcessName());
    out += " " + command.ViewName();
  }
  return out;
}

std::string ExpandCreateView(TqelEvaluator& ev, TqelMacro& macro) {
  ev.Engine().KeepOnlyForThisCall();
  TqelCommand& command = ev.Command();
  const std::string name = "TMP_VIEW_" + UniqueProcessName();
  std::string sql;
  {
    // InnerSql copies this counter, so it must be raised before the call: with 0 here the inner
    // command gets 1. The guard brings it back to 0 even when the expansion throws.
    ++command.options.nesting;
    struct Lower {
      TqelCommand& c;
      ~Lower() { --c.options.nesting; }
    } lower{command};
    sql = InnerSql(ev, ev.ArgumentText(macro));
  }
  std::string columns;
  // The view is declared with explicit column names: "select a.ID, count(*) as N from ..." gives
  // "ID,N".
  for (const std::string& column : SelectListNames(sql)) columns += (columns.empty() ? "" : ",") + column;
  WriteLog(5, "CREATE_VIEW:  " + name + "(" + columns + ") AS " + sql);
  IqelConnection* connection = ev.Engine().Connection();
  if (!connection) throw EqelScriptError("No database connection for the script");
  try {
    connection->CreateView(name.c_str(), columns.c_str(), sql.c_str());
  } catch (const Exception& e) {
    throw Exception("Error creating view:" + e.Message());
  }
  // Set only after the view was created, so a failed creation leaves the command's view name
  // untouched. The macro itself leaves no text in the statement.
  command.SetViewName(name);
  command.options.cacheable = false;
  return {};
}

std::string ExpandCreateTable(TqelEvaluator& ev, TqelMacro& macro) {
  ev.Engine().KeepOnlyForThisCall();
  const std::string argument = ev.ArgumentText(macro);
  std::string prefix;
  std::string columns = argument;
  // "&" introduces a prefix that ends at the next comma: "&TMP,ID integer" gives prefix "TMP" and
  // columns "ID integer". Without "&" the whole argument is the column list; with "&" but no comma
  // the column list is empty.
  const size_t amp = argument.find('&');
  const bool has_prefix = amp != std::string::npos;
  if (has_prefix) {
    const size_t comma = argument.find(',', amp);
    prefix = argument.substr(amp + 1, comma == std::string::npos ? std::string::npos : comma - amp - 1);
    columns = comma == std::string::npos ? std::string() : argument.substr(comma + 1);
  }
  ev.Command().options.cacheable = false;
  WriteLog(5, std::string(has_prefix ? "CREATE_TABLE:  " : "CREATE_PERSISTENT_TABLE:  ") + "(" +
                  columns + ")");
  ComPtr<IqelString> materialize;
  ev.Engine().GetMaterializeTable(materialize.Receive());
  // The engine's setting applies only when the argument has no "&"; a prefix written there, even
  // an empty one, wins.
  if (!has_prefix && !ToStdString(materialize.Get()).empty()) prefix = "_";
  IqelConnection* connection = ev.Engine().Connection();
  if (!connection) throw EqelScriptError("No database connection for the script");
  const int64_t start = GetTimerTicks();
  ComPtr<IqelString> table;
  connection->AcquireTempTable(columns.c_str(), prefix.c_str(), table.Receive());
  const std::string name = ToStdString(table.Get());
  WriteLog(5, "CREATE_TABLE_END NAME:" + name + " TIME:" + std::to_string(ElapsedMilliseconds(start)));
  return name;
}

std::string ExpandRowset(TqelEvaluator& ev, TqelMacro& macro) {
  TqelCommand& command = ev.Command();
  TqelCommand* nested = TqelCommand::Create(ev.Engine(), -1);
  nested->SetText(Unbracketed(ev.ArgumentText(macro)));
  // The nested command is only attached to its parent here, with its text set but not yet
  // prepared. The macro expands to nothing.
  nested->parent = &command;
  command.NestedCommands().emplace_back(nested);
  return {};
}

// ---- recursive queries ----

struct RecurseField {
  std::string name;
  // Goes into the procedure declarations as read from the argument, so it must be a type the
  // database accepts there.
  std::string type;
};

// Expects "(ID integer, ...), 'seed', 'step'". The head procedure runs the seed and calls the body
// for each row; the body runs the step, returns each row and calls itself with it, so a row's
// descendants follow it directly. A branch ends when its step finds no rows. The step can read the
// row above through the in_ parameters.
std::string ExpandRecurse(TqelEvaluator& ev, TqelMacro& macro) {
  ev.Engine().KeepOnlyForThisCall();
  TMacroArguments args(ev.Engine().Scanner(), "#RECURSE", ev.ArgumentText(macro), false);
  const TTokenList& t = args.Tokens();
  if (!IsOperator(t, 0, '(')) throw Exception("Field structure expected in #recurse");
  args.SetPosition(1);
  std::vector<RecurseField> fields;
  while (args.Position() < t.Count() && !IsOperator(t, args.Position(), ')')) {
    RecurseField field;
    field.name = t.TextAt(args.Position());
    args.SetPosition(args.Position() + 1);
    const int32_t before = args.Position();
    field.type = args.Next();
    fields.push_back(std::move(field));
    // Next() stops on ")" and skips it: the list is over.
    if (IsOperator(t, args.Position() - 1, ')') && args.Position() - 1 >= before) {
      // Puts the position back on the bracket, so both ways out of the loop leave it there and the
      // single advance below is right for either.
      args.SetPosition(args.Position() - 1);
      break;
    }
  }
  args.SetPosition(args.Position() + 1);
  if (!IsOperator(t, args.Position(), ',')) throw Exception("Parameter mismatch in #recurse");
  const std::string seed_text = StripQuotes(args.SourceAt(args.Position() + 1));
  if (!IsOperator(t, args.Position() + 2, ',')) throw Exception("Parameter mismatch in #recurse");
  const std::string step_text = StripQuotes(args.SourceAt(args.Position() + 3));

  // Names unique to the request, so that concurrent requests never replace each other's
  // procedures; the engine drops them when the request ends.
  const std::string unique = UniqueProcessName();
  const std::string head = "TMP_RH_" + unique;
  const std::string body = "TMP_RB_" + unique;
  TqelCustomScriptEngine& engine = ev.Engine();

  const std::string seed = InnerSql(ev, seed_text);
  std::vector<std::string> seed_names = SelectListNames(seed);
  auto in_seed = [&](const std::string& name) {
    for (const std::string& s : seed_names)
      if (AnsiSameText(s, name)) return true;
    return false;
  };
  std::string returns, declares, into, from_args, names, colon_names, params;
  for (const RecurseField& f : fields) {
    // Taken before returns grows, so the first field gets no comma and all the lists stay in the
    // same field order.
    const std::string sep = returns.empty() ? "" : ",";
    returns += sep + f.name + " " + f.type;
    names += sep + f.name;
    colon_names += sep + ":" + f.name;
    params += sep + "in_" + f.name + " " + f.type;
    // A field the seed does not select is passed as null: with fields ID and LEVEL and a seed
    // selecting only ID, the arguments are ":l_ID,null".
    from_args += sep + (in_seed(f.name) ? ":l_" + f.name : std::string("null"));
    if (in_seed(f.name)) declares += "declare variable l_" + f.name + " " + f.type + ";\r\n";
  }
  // Follows the seed's column order, not the field order. Each seed column must match a declared
  // field, since only those get an l_ variable.
  for (const std::string& s : seed_names) into += (into.empty() ? ":l_" : ",:l_") + s;

  const std::string step = InnerSql(ev, step_text);
  // The step's columns are assigned by position, so it must select one value for each field, in
  // the declared order.
  const std::string body_sql = "create procedure " + body + "(" + params + ") returns (" + returns +
                               ") as begin for " + step + " into " + colon_names + " do begin " +
                               "  suspend;  for select " + names + " from " + body + "(" +
                               colon_names + ") into " + colon_names + "    do suspend;end end";
  const std::string head_sql = "create procedure " + head + " returns (" + returns + ") as " +
                               declares + "begin for " + seed + " into " + into + " do " +
                               "  for select " + names + " from " + body + "(" + from_args +
                               ") into " + colon_names + "    do suspend; end";
  // The body comes first because the head selects from it. Each drop is registered straight after
  // its creation, so the body is still dropped if creating the head fails.
  engine.ExecuteDirect(body_sql);
  engine.DropAtEnd("drop procedure " + body);
  engine.ExecuteDirect(head_sql);
  engine.DropAtEnd("drop procedure " + head);
  ev.Command().options.cacheable = false;
  return head;
}

}  // namespace

// Names each item by its last token before a top-level comma or "from": "select a.ID,
// coalesce(b.X, 0) TOTAL from t" gives ID and TOTAL. This also passes over words in front, as in
// "first 10 ID".
std::vector<std::string> SelectListNames(const std::string& sql) {
  auto scanner = CreateScriptScanner();
  auto t = scanner->Tokenize(sql, true);
  std::vector<std::string> names;
  int32_t depth = 0;
  int32_t i = 0;
  if (i < t->Count() && AnsiSameText(t->TextAt(i), "select")) ++i;
  // Row limits written before the list ("first n", "skip n", "distinct") are not items.
  int32_t last = -1;
  auto take = [&] {
    if (last < 0) return;
    const TScanToken& token = t->Get(last);
    // An item ending in a bracket or a number has no usable name, so "count(*)" without an alias
    // throws.
    if (token.kind != TTokenKind::kIdentifier && token.kind != TTokenKind::kString)
      throw Exception(Ansi("Nome de campo inválido:") + t->TextAt(last));
    names.push_back(AfterFirstDot(t->TextAt(last)));
    last = -1;
  };
  for (; i < t->Count(); ++i) {
    if (IsOperator(*t, i, '(')) ++depth;
    else if (IsOperator(*t, i, ')')) --depth;
    // A "from" inside brackets, as in "extract(year from D)", or a quoted one does not end the
    // list.
    if (depth == 0 && AnsiSameText(t->TextAt(i), "from") && t->Get(i).kind != TTokenKind::kString) break;
    if (depth == 0 && IsOperator(*t, i, ',')) {
      take();
      continue;
    }
    last = i;
  }
  // The last item has no comma after it and is taken here.
  take();
  return names;
}

void AddObjectMacros(const std::function<void(int32_t kind, TMacroExpander expander)>& add) {
  add(kMacroView, ExpandView);
  add(kMacroCreateView, ExpandCreateView);
  add(kMacroCreateTable, ExpandCreateTable);
  add(kMacroRowset, ExpandRowset);
  add(kMacroRecurse, ExpandRecurse);
}

}  // namespace qel
