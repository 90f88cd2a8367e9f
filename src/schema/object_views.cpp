// Views: built from the dictionary's text by the script engine (so they read the tables
// as the broker's statements do), made in passes so that a view can read another, and
// dropped before a restructure where the database asks it.
#include <algorithm>
#include <exception>
#include <functional>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "platform/debug_output.h"
#include "script/script_engine.h"
#include "script/table_fields.h"
#include "schema/column_types.h"
#include "schema/database_patcher.h"
#include "schema/object_steps.h"
#include "schema/patcher_helpers.h"
#include "schema/sql_text.h"

namespace qel {

// Each "dependant|object" pair of the catalogue (defined below).
std::vector<std::string> DependencyPairs(TDatabasePatcher& patcher);

namespace {

// A view that reads another one still missing fails and waits for the next pass, so this bounds
// how deep a chain listed in the wrong order can be. With C reading B and B reading A, listed C,
// B, A, pass 0 makes A, pass 1 makes B and pass 2 makes C.
constexpr int kViewPasses = 6;

// Control characters count as blanks. The cast keeps bytes above 127, such as accented letters,
// from turning negative and being skipped too. At the end of the text the result is text.size(),
// which WordAt accepts.
size_t SkipBlanks(const std::string& text, size_t at) {
  while (at < text.size() && static_cast<unsigned char>(text[at]) <= ' ') ++at;
  return at;
}

// Case matters, so ReadViewText passes text already in upper case. The word must be followed by a
// blank, a "(" or the end of the text: "AS(" holds the word AS, "ASSET" does not. A position past
// the end of the text makes compare throw.
bool WordAt(const std::string& text, size_t at, const std::string& word) {
  if (text.compare(at, word.size(), word) != 0) return false;
  const size_t end = at + word.size();
  return end >= text.size() || static_cast<unsigned char>(text[end]) <= ' ' || text[end] == '(';
}

std::vector<std::string> DictionaryViews(TDatabasePatcher& patcher) {
  std::vector<std::string> names;
  TdicViewDef& views = patcher.Dictionary().Views;
  for (int32_t i = 0; i < views.Count(); ++i) names.push_back(views.GetView(i).Name);
  return names;
}

// Whether the database holds a table (not a view) of that name; the patcher's list of
// existing tables holds views too.
bool IsBaseTable(TDatabasePatcher& patcher, const std::string& name) {
  // The name goes into a quoted literal below, so one that is not a plain identifier is answered
  // with false before a query is built.
  if (!patcher.TableExists(name) || !IsPlainIdentifier(name)) return false;
  const std::string dialect = patcher.Dialect();
  if (dialect.rfind("FIREBIRD", 0) == 0) {
    // Firebird lists tables and views together in RDB$RELATIONS; only a view has a RDB$VIEW_BLR,
    // and unquoted names are stored in upper case.
    return !CatalogNames(patcher, "SELECT RDB$RELATION_NAME FROM RDB$RELATIONS WHERE "
                                  "RDB$VIEW_BLR IS NULL AND RDB$RELATION_NAME = '" +
                                      AnsiUpperCase(name) + "'")
                .empty();
  }
  if (dialect == "POSTGRES") {
    return !CatalogNames(patcher, "select table_name from information_schema.tables where "
                                  "table_type = 'BASE TABLE' and lower(table_name) = '" +
                                      LowerText(name) + "'")
                .empty();
  }
  return true;
}

}  // namespace

TViewText ReadViewText(const std::string& text) {
  // With comments blanked and the case settled first, the plain searches below cannot stop at a
  // "view" inside a leading comment.
  const std::string upper = BlankSqlComments(UpperOutsideQuotes(text));
  size_t at = SkipBlanks(upper, 0);
  // Text that does not start with CREATE is taken as the bare select, without a field list. The
  // same answer is given below when VIEW or the closing parenthesis is missing.
  if (!WordAt(upper, at, "CREATE")) return {"", upper};
  // CREATE [OR ALTER] VIEW name [(fields)] AS select: the fields and the select. A ")"
  // of the select itself (count(*)) or in a quoted name is not taken for the end of the
  // field list.
  const size_t view = upper.find("VIEW", at);
  if (view == std::string::npos) return {"", upper};
  at = SkipBlanks(upper, view + 4);
  while (at < upper.size() && static_cast<unsigned char>(upper[at]) > ' ' && upper[at] != '(') ++at;
  // The name ends at a blank or at "(", so "V(A, B)" and "V (A, B)" are read alike.
  at = SkipBlanks(upper, at);
  std::string columns;
  if (at < upper.size() && upper[at] == '(') {
    const size_t close = NextOutsideQuotes(upper, at + 1, ')');
    if (close == std::string::npos) return {"", upper};
    // For "create view v (a, b) as select count(*) from t" this gives "A, B", and the select
    // returned is "SELECT COUNT(*) FROM T".
    columns = TrimText(upper.substr(at + 1, close - at - 1));
    at = SkipBlanks(upper, close + 1);
  }
  if (WordAt(upper, at, "AS")) at = SkipBlanks(upper, at + 2);
  return {columns, upper.substr(at)};
}

std::string ViewBody(const std::string& text) { return ReadViewText(text).select; }

// Turns a CREATE VIEW text into one that can run over an existing view. "CREATE VIEW V AS ..."
// first becomes "CREATE  OR ALTER VIEW V AS ...", which most dialects get as it is; for PostgreSQL
// and Oracle it ends as "CREATE OR REPLACE VIEW V AS ...".
std::string ViewStatement(const std::string& dialect, const std::string& name,
                          const std::string& sql) {
  std::string statement = sql;
  const size_t named = statement.find(name);
  // Only the text before the name is searched for ALTER, so that word inside the select does not
  // pass for the statement's own.
  const std::string head = named == std::string::npos ? std::string() : statement.substr(0, named + 1);
  const size_t create = statement.find("CREATE ");
  if (head.find(" ALTER ") == std::string::npos && create != std::string::npos) {
    statement.insert(create + 7, " OR ALTER ");
  }
  if (dialect != "POSTGRES" && dialect != "ORACLE") return statement;
  // Those databases replace a view; they have no "alter" form of CREATE.
  const size_t start = statement.find("CREATE");
  size_t at = SkipBlanks(statement, start + 6);
  if (WordAt(statement, at, "OR")) {
    at = SkipBlanks(statement, at + 2);
    if (WordAt(statement, at, "ALTER")) {
      // The stretch replaced runs from CREATE to the end of ALTER, however many blanks lie
      // between, and leaves the blank before VIEW in place.
      statement.replace(start, at + 5 - start, "CREATE OR REPLACE");
    }
  }
  return statement;
}

std::string TPatcherObjectSteps::TranslateViewSql(TDatabasePatcher& patcher,
                                                  const std::string& name,
                                                  const std::string& text) {
  ClearSqlTranslationCache();
  ComPtr<TqelCustomScriptEngine> engine(new TqelCustomScriptEngine());
  // Shuts the engine down on return and also when a call below throws. Being declared after the
  // ComPtr it is destroyed first, while the engine is still held.
  struct TShutdown {
    TqelCustomScriptEngine& engine;
    ~TShutdown() { engine.Shutdown(); }
  } shutdown{*engine};
  engine->SetConnection(patcher.Connection());
  std::string sql;
  std::vector<std::string> dropped, created;
  const TViewText view = ReadViewText(text);
  std::vector<std::string> quoted;
  // The list filled here is needed again by ShowQuotedNames, which puts the quoted names back into
  // the finished SQL; it has to live until then.
  const std::string select = UnquotePlainNames(HideQuotedNames(view.select, quoted), quoted,
                                               patcher.Dialect() == "POSTGRES");
  engine->BuildViewSql(name, select, sql, dropped, created, view.columns);
  return ShowQuotedNames(sql, quoted);
}

void TPatcherObjectSteps::CreateView(TDatabasePatcher& patcher, const TdicSimpleDef& view) {
  // Throws on a name that is not a plain identifier, which is what lets the name be joined
  // unquoted into the DROP VIEW below.
  const std::string& name = CheckedIdentifier(view.Name);
  const std::string sql = TrimText(TranslateViewSql(patcher, name, view.Body));
  const std::string statement = ViewStatement(patcher.Dialect(), name, sql);
  // The finished statement is compared, not the dictionary's text, so a view is also made again
  // when only its translation has changed.
  if (MadeAsBefore(patcher, TOwnedKind::kView, name, statement)) return;
  // Recorded before the statement runs, so that a run cut right after it still knows the view as
  // the patcher's. The text is recorded only at the end, once the view is in place.
  RecordOwned(patcher, TOwnedKind::kView, name);
  try {
    patcher.ExecStatement(statement);
  } catch (const std::exception&) {
    // PostgreSQL replaces a view only while its columns keep their names and types: one
    // whose columns changed is dropped (never with what depends on it) and made anew, in
    // one transaction, so that a view that does not build leaves the old one in place.
    IqelConnection* connection = patcher.Connection();
    // Other databases, and callers with a transaction already open, get the refusal as it is: the
    // replacement needs a transaction of its own that it can roll back.
    if (patcher.Dialect() != "POSTGRES" || connection->InTransaction()) throw;
    // Kept so that, when the replacement fails too, the caller learns why the first statement was
    // refused. An exception from Readers is outside the inner try and goes out as itself.
    const std::exception_ptr refused = std::current_exception();
    // The dictionary's views that read it go and come back in the same transaction.
    const std::vector<std::pair<std::string, std::string>> readers = Readers(patcher, name);
    try {
      // Opened only after Readers has returned, because the CatalogNames call it depends on
      // commits or rolls back whatever transaction is open on this connection.
      connection->StartTransaction();
      // Readers come with the outermost first. With B reading A and C reading B, the list for A is
      // C, B: the drops go C, B, A, and the loop that runs backwards makes B, then C, after A.
      for (const auto& [reader, text] : readers) patcher.ExecStatement("DROP VIEW " + reader);
      patcher.ExecStatement("DROP VIEW " + name);
      patcher.ExecStatement(statement);
      for (size_t i = readers.size(); i-- > 0;) patcher.ExecStatement(readers[i].second);
      connection->Commit();
    } catch (const std::exception&) {
      if (connection->InTransaction()) connection->Rollback();
      std::rethrow_exception(refused);
    }
    // Done after the commit, since a rollback leaves the old readers standing. The texts are put
    // together just as CreateView does it, so when a reader's own turn comes MadeAsBefore finds it
    // in place and it is not made twice.
    for (const auto& [reader, text] : readers) RecordMadeText(patcher, TOwnedKind::kView, reader, text);
  }
  RecordMadeText(patcher, TOwnedKind::kView, name, statement);
}

std::vector<std::pair<std::string, std::string>> TPatcherObjectSteps::Readers(TDatabasePatcher& patcher,
                                                                              const std::string& name) {
  // Read once, before the recursion, so the whole walk works on one picture of the catalogue.
  const std::vector<std::string> pairs = DependencyPairs(patcher);
  std::vector<std::pair<std::string, std::string>> readers;
  std::function<void(const std::string&)> collect = [&](const std::string& object) {
    for (const std::string& pair : pairs) {
      const size_t bar = pair.find('|');
      const std::string reader = pair.substr(0, bar);
      if (!AnsiSameText(pair.substr(bar + 1), object)) continue;
      // A view reached by two routes, such as one that reads both A and B where B reads A, is
      // listed once.
      const bool known = std::any_of(readers.begin(), readers.end(),
                                     [&](const auto& r) { return AnsiSameText(r.first, reader); });
      if (known) continue;
      // The readers of this reader are collected before it is added itself; that gives the order
      // CreateView needs for its drops.
      collect(reader);
      TdicViewDef& views = patcher.Dictionary().Views;
      std::string text;
      for (int32_t i = 0; i < views.Count() && text.empty(); ++i) {
        const TdicSimpleDef view = views.GetView(i);
        // A reader that the dictionary holds only as a materialized view finds no text here and
        // ends in the exception below.
        if (!AnsiSameText(view.Name, reader) || view.Materialized) continue;
        text = ViewStatement(patcher.Dialect(), CheckedIdentifier(view.Name),
                             TrimText(TranslateViewSql(patcher, view.Name, view.Body)));
      }
      if (text.empty()) {
        // Raised while the list is still being built, so CreateView has not dropped anything yet.
        throw Exception("A view " + reader + " reads " + name + Ansi(" and is not of the dictionary"));
      }
      readers.emplace_back(CheckedIdentifier(reader), text);
    }
  };
  collect(name);
  return readers;
}

// Each view of that name gets one attempt, without the passes of CreateViews, so whatever it reads
// must already exist.
void TPatcherObjectSteps::CreateViewsNamed(TDatabasePatcher& patcher, const std::string& name) {
  patcher.Notify("", "Criando " + name);
  TdicViewDef& views = patcher.Dictionary().Views;
  for (int32_t i = 0; i < views.Count(); ++i) {
    const TdicSimpleDef view = views.GetView(i);
    if (!AnsiSameText(view.Name, name)) continue;
    try {
      CreateView(patcher, view);
    } catch (const std::exception& e) {
      // A true answer from ReportError lets the loop go on; false hands the exception to the
      // caller.
      if (!patcher.ReportError(name, "Um erro ocorreu criando view " + name + ":" + e.what(), true)) {
        throw;
      }
    }
  }
}

void TPatcherObjectSteps::CreateViews(TDatabasePatcher& patcher) {
  std::vector<TdicSimpleDef> pending;
  TdicViewDef& views = patcher.Dictionary().Views;
  for (int32_t i = 0; i < views.Count(); ++i) {
    TdicSimpleDef view = views.GetView(i);
    if (view.Materialized) continue;
    // A table in the view's place (a materialized view that is a plain view now) goes;
    // never one of the dictionary's tables or the broker's.
    const std::vector<std::string> tables = patcher.Dictionary().Tables.GetTableNames();
    const bool dictionary_table = std::any_of(tables.begin(), tables.end(), [&](const std::string& t) {
      return AnsiSameText(t, view.Name);
    });
    // IsBaseTable stands last because it may query the database, while the two tests before it
    // only compare names.
    if (!dictionary_table && !IsBrokerObject(view.Name) && IsBaseTable(patcher, view.Name)) {
      try {
        // The view is queued below whether or not the drop worked, so a table that stays is met
        // again when the view is made.
        patcher.DropTable(view.Name);
      } catch (const std::exception&) {
      }
    }
    pending.push_back(std::move(view));
  }
  for (int pass = 0; pass < kViewPasses && !pending.empty(); ++pass) {
    std::vector<TdicSimpleDef> failed;
    for (TdicSimpleDef& view : pending) {
      platform::OutputDebugText("VIEW:" + view.Name);
      patcher.Notify(view.Name, "Criando View");
      try {
        CreateView(patcher, view);
      } catch (const std::exception& e) {
        // Failures of the earlier passes stay silent, because the view may only be waiting for one
        // further down the list. In the last pass a false answer from ReportError ends the whole
        // run of views with the exception.
        if (pass == kViewPasses - 1 &&
            !patcher.ReportError(view.Name, "Um erro ocorreu criando view " + view.Name + ":" + e.what(),
                                 true)) {
          throw;
        }
        // Moved only after the report has used its name. The failed views keep their order for the
        // next pass.
        failed.push_back(std::move(view));
      }
    }
    pending = std::move(failed);
  }
}

bool TPatcherObjectSteps::DropAllViews(TDatabasePatcher& patcher, bool last) {
  // Fills in just what is particular to views and leaves the work to CleanObjects. On dialects
  // other than the two named here, the catalogue query stays as CleanObjects handed it over.
  return CleanObjects(patcher, last, "Apagando todas as views...", [&](TObjectClean& clean) {
    const std::string dialect = CurrentDialect(patcher);
    if (dialect == "FIREBIRD") {
      // RDB$VIEW_RELATIONS has a row for each relation a view reads, so a view joining two tables
      // would come twice without DISTINCT.
      clean.catalog = "SELECT DISTINCT RDB$VIEW_NAME FROM RDB$VIEW_RELATIONS";
    } else if (dialect == "POSTGRES") {
      clean.catalog = "select distinct table_name from information_schema.views where "
                      "table_schema='public' and not table_name like 'pg_%'";
    }
    clean.what = "VIEW";
    clean.kind = TOwnedKind::kView;
    clean.named = DictionaryViews(patcher);
    clean.failure = Ansi("Não é possível limpar views da base");
  });
}

// Each "dependant|object" pair of the catalogue: a view, trigger or procedure and a view or
// procedure it reads.
std::vector<std::string> DependencyPairs(TDatabasePatcher& patcher) {
  const std::string dialect = CurrentDialect(patcher);
  if (dialect == "FIREBIRD") {
    // Firebird pads catalogue names with blanks and records dependencies down to the column; hence
    // the trim on both sides of the bar and the distinct.
    return CatalogNames(patcher,
                        "select distinct trim(d.rdb$dependent_name) || '|' || "
                        "trim(d.rdb$depended_on_name) from rdb$dependencies d where "
                        "d.rdb$dependent_type in (1, 2, 5) and d.rdb$depended_on_type in (0, 1, 5) "
                        "and d.rdb$dependent_name <> d.rdb$depended_on_name");
  }
  if (dialect == "POSTGRES") {
    // PostgreSQL ties what a view reads to its rewrite rule, so the query goes from the rule to
    // the view that owns it. The rule also depends on its own view: without "dv.oid <> sv.oid"
    // that pair would send the recursion in Readers round without end.
    return CatalogNames(patcher,
                        "select distinct dv.relname || '|' || sv.relname from pg_depend d join "
                        "pg_rewrite r on r.oid = d.objid join pg_class dv on dv.oid = r.ev_class "
                        "join pg_class sv on sv.oid = d.refobjid where d.classid = "
                        "'pg_rewrite'::regclass and d.refclassid = 'pg_class'::regclass and "
                        "dv.oid <> sv.oid and sv.relkind = 'v' and sv.relnamespace = "
                        "'public'::regnamespace");
  }
  // Without pairs, Readers finds nothing and RefuseForeignDependants lets everything pass.
  return {};
}

// Throws at the first object, known neither to the dictionary nor to the patcher's records, that
// reads one of theirs. With V in the dictionary and REPORT unknown, the pair "REPORT|V" is
// refused, while "V|REPORT" is passed over.
void RefuseForeignDependants(TDatabasePatcher& patcher) {
  std::vector<std::string> ours = DictionaryViews(patcher);
  TdicSpDef& procedures = patcher.Dictionary().Procedures;
  for (int32_t i = 0; i < procedures.Count(); ++i) ours.push_back(procedures.GetProc(i).Name);
  // The records add what earlier runs made and the dictionary no longer names; without them such
  // leftovers would count as foreign.
  for (const TOwnedKind kind : {TOwnedKind::kView, TOwnedKind::kProcedure, TOwnedKind::kTrigger,
                                TOwnedKind::kScriptProcedure}) {
    for (const std::string& name : OwnedNames(patcher, kind)) ours.push_back(name);
  }
  for (const std::string& pair : DependencyPairs(patcher)) {
    const size_t bar = pair.find('|');
    const std::string dependant = pair.substr(0, bar);
    const std::string object = pair.substr(bar + 1);
    if (!IsOwned(ours, object) || IsBrokerObject(object)) continue;
    if (IsOwned(ours, dependant) || IsBrokerObject(dependant)) continue;
    throw Exception(Ansi("Não é possível limpar views da base: ") + dependant + " depende de " +
                    object + Ansi(" e não é do dicionário"));
  }
}

}  // namespace qel
