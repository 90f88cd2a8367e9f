/*
 * Turns each materialized view's definition text into a grid of sections and lets a dialect's
 * trigger generator build the view's objects from it. Generate drives the run: it parses the text,
 * BeginView checks the bookkeeping mark, and the trigger generator calls back for parsed fields,
 * probes and the Add methods. What is added gathers in the shared dictionary, whose table cursor
 * moves with almost each lookup. Compaction procedures registered along the way are bundled into
 * one procedure after the last view. Marks of views not yet applied are handed to the patcher only
 * when the whole run has succeeded.
 */
#include "schema/materialized/matview_generator.h"

#include <algorithm>

#include "foundation/ansi_case.h"
#include "schema/database_patcher.h"
#include "schema/patcher_helpers.h"
#include "schema/materialized/firebird_trigger_generator.h"
#include "schema/materialized/oracle_trigger_generator.h"
#include "schema/materialized/postgres_trigger_generator.h"
#include "schema/materialized/sqlserver_trigger_generator.h"

namespace qel {
namespace {

// Splits at commas and semicolons alike, drops blanks wherever they stand and skips empty pieces,
// keeping the case: "Id, Line;;No" gives Id, Line and No. The semicolon appended to the text
// flushes the last field without a second push after the loop.
std::vector<std::string> SplitKeyText(const std::string& text) {
  std::vector<std::string> fields;
  std::string current;
  for (const char c : text + ";") {
    if (c == ',' || c == ';') {
      if (!current.empty()) fields.push_back(current);
      current.clear();
    } else if (c != ' ') {
      current += c;
    }
  }
  return fields;
}

// The statement that makes a sequence once: a run is repeated on the same database.
std::string SequenceStatement(const std::string& dialect, const std::string& name) {
  // The name goes unquoted into DDL and, for some dialects, into a string literal as well, so it
  // is checked before any text is built.
  CheckedIdentifier(name);
  // A prefix test, so FIREBIRD21 takes this branch too. Firebird stores unquoted names in upper
  // case, hence the upper() in the lookup, and its procedural language takes no DDL directly,
  // hence the execute statement.
  if (dialect.rfind("FIREBIRD", 0) == 0) {
    return "execute block as begin if (not exists(select 1 from rdb$generators where "
           "rdb$generator_name = upper('" + name + "'))) then execute statement "
           "'create sequence " + name + "'; end";
  }
  if (dialect == "MSSQL") {
    return "if not exists(select * from sys.sequences where name = '" + name +
           "') create sequence " + name + " start with 1";
  }
  if (dialect == "POSTGRES") return "create sequence if not exists " + name;
  return "create sequence " + name;
}

// Appends one procedure's call to the body of compact_all. The call has its own autonomous
// transaction and handles its own errors, so a failing compaction does not stop the ones after it.
// The error is recorded in a further autonomous transaction, by an update that turns into an
// insert when the view has no row yet.
void AddFirebirdCompaction(std::vector<std::string>& lines, const std::string& procedure) {
  // The view's name is what follows the first eight characters of the procedure's name, at most 50
  // characters of it. The name must have at least eight characters, since substr raises when it
  // starts past the end.
  const std::string view = AnsiUpperCase(procedure.substr(8, 50));
  lines.insert(lines.end(), {
      "     in autonomous transaction do",
      "     begin",
      "          execute procedure " + procedure + ";",
      "          when any do",
      "          begin",
      "               in autonomous transaction do",
      "               begin",
      "                   update qelsys_sp_compact set erro_gdscode=gdscode, "
      "erro_sqlcode=sqlcode, data_ultimo_erro='now' where viewname='" + view + "';",
      "                   if (row_count = 0) then",
      "                       insert into qelsys_sp_compact(viewname,erro_gdscode,erro_sqlcode, "
      "data_ultimo_erro)",
      "                       values('" + view + "',gdscode,sqlcode,'now');",
      "               end",
      "          end",
      "     end"});
}

void AddMssqlCompaction(std::vector<std::string>& lines, const std::string& procedure) {
  // Here the start is clamped to the length, so a name shorter than eight characters gives an
  // empty view name instead of raising. The view is written in lower case, where the Firebird text
  // has it in upper case.
  const std::string view = LowerText(procedure.substr(std::min<size_t>(8, procedure.size()), 50));
  lines.insert(lines.end(), {
      "   Begin Try",
      "     Begin tran",
      "        execute " + procedure + ";",
      "     Commit tran",
      "   End Try",
      "",
      "   Begin Catch",
      "      RollBack Tran",
      "      select ERROR_NUMBER() AS ErrorNumber ,ERROR_MESSAGE() AS ErrorMessage;",
      "      update qelsys_sp_compact set data_ultimo_erro=getdate(), erro_sqlcode=@ErrorNumber, "
      "erro_msg=@ErrorMsg where viewname='" + view + "';",
      "   End Catch",
      "",
      ""});
}

// The text doubled in its quotes, to sit inside '...'.
std::string QuotedText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\'') out += c;
  }
  return out;
}

// Builds the SQL Server Agent job that runs compact_all every ten minutes of every day: a job, one
// step, a schedule and its attachment to the server. The Agent procedures live in msdb, so the
// step has to name the database in which compact_all is to be found.
std::string MssqlJobScript(const std::string& database) {
  return "EXEC msdb.dbo.sp_add_job @job_name = 'exec_compact_all'"
         "EXEC msdb.dbo.sp_add_jobstep  @job_name = 'exec_compact_all', @step_name = "
         "'step_exe_compact_all', @subsystem = 'TSQL', @command =   'execute compact_all', "
         "@database_name = '" + QuotedText(database) + "', @retry_attempts = 5,  @retry_interval = 5; "
         "EXEC msdb.dbo.sp_add_schedule @schedule_name = 'sch_compat_all',@freq_type = 4, "
         "@freq_interval = 1, @freq_subday_type = 4, @freq_subday_interval = 10 "
         "EXEC msdb.dbo.sp_attach_schedule @job_name =  'exec_compact_all',@schedule_name = "
         "'sch_compat_all';EXEC msdb.dbo.sp_add_jobserver @job_name = 'exec_compact_all'";
}

}  // namespace

TCustomMatViewGenerator::TCustomMatViewGenerator(IqelConnection* connection)
    : connection_(connection) {}

// The upper-casing here is what lets the other methods compare the dialect with plain string
// equality.
std::string TCustomMatViewGenerator::Dialect() const {
  return AnsiUpperCase(ReadText([&](IqelString** r) { connection_->GetDialect(r); }));
}

// The pointer is set only while Generate runs, so an Add or Get method that needs the dictionary
// raises outside a run instead of following a null pointer.
TdicDatabaseDef& TCustomMatViewGenerator::Dictionary() const {
  if (dictionary_ == nullptr) throw EqelMatViewError("No dictionary outside a generation run");
  return *dictionary_;
}

ComPtr<IqelQuery> TCustomMatViewGenerator::NewQuery() {
  ComPtr<IqelQuery> query;
  connection_->NewQuery(query.Receive());
  return query;
}

void TCustomMatViewGenerator::BeginView(const std::string& name, int32_t index,
                                        const std::string& body, bool new_aggregation) {
  // The name must be stored before IsDefinitionApplied is called, because that method builds the
  // mark it looks up from view_name_ and the body.
  view_name_ = name;
  view_index_ = index;
  applied_mark_ = AppliedMarkOf(name, body);
  applied_ = IsDefinitionApplied(body);
  new_aggregation_ = new_aggregation;
  // The marks of the view's other definitions go before anything of it changes: a run
  // back to one of them makes the view again instead of keeping the rows of this one.
  if (!applied_) ForgetOtherDefinitions();
}

// Deletes this view's marks on PostgreSQL and Firebird; under other dialects it returns without
// touching the table. It compares no mark with the current one, which is sound because BeginView
// calls it only when the current mark was not found.
void TCustomMatViewGenerator::ForgetOtherDefinitions() {
  const std::string dialect = Dialect();
  if (dialect != "POSTGRES" && dialect.rfind("FIREBIRD", 0) != 0) return;
  // Marks are matched by their tail, from the first underscore at position 8 or later:
  // "matview123_x" would give "_x". Marks with equal tails count as the same view, whatever stands
  // before the underscore.
  const std::string tail = applied_mark_.substr(applied_mark_.find('_', 8));
  // Names reads the whole list and closes its query before the loop starts, so no cursor is open
  // on qelsys_upd while rows are deleted from it.
  for (const std::string& mark : Names("select scriptname from qelsys_upd where scriptname like 'matview%'")) {
    const size_t at = mark.find('_', 8);
    if (at == std::string::npos || mark.substr(at) != tail) continue;
    ExecuteNow("delete from qelsys_upd where scriptname = '" + CheckedIdentifier(mark) + "'", false);
  }
}

// Moves the dictionary's table cursor, which all the methods here share, so a caller must select
// again after any call that may have moved it. The match ignores case and selects the dictionary's
// own spelling. Without a match the cursor is set to the name as given and the answer is false.
bool TCustomMatViewGenerator::SelectDictionaryTable(const std::string& table) {
  TdicTablesDef& tables = Dictionary().Tables;
  for (const std::string& name : tables.GetTableNames()) {
    if (!AnsiSameText(name, table)) continue;
    tables.SetTableName(name);
    return true;
  }
  tables.SetTableName(table);
  return false;
}

// Defines a target table and gives it the checks declared on the current view. The table enters
// the run's list of targets whether it is new or already known; a known one is updated, so the
// dictionary does not get a second entry differing only in case.
void TCustomMatViewGenerator::AddTable(const std::string& table, TdicTableDef definition,
                                       bool insert_checks_only) {
  CheckedIdentifier(table);
  TdicDatabaseDef& dictionary = Dictionary();
  // The index is -1 until BeginView has run, and then no checks are copied.
  if (view_index_ >= 0 && view_index_ < dictionary.Views.Count()) {
    // Each check is taken by value, so clearing its owner and moving it into the table leaves the
    // view's own check as it was.
    for (TdicCheckDef check : dictionary.Views.GetView(view_index_).Checks) {
      if (insert_checks_only && (check.DIS == 0 || check.DIS == 2)) continue;
      check.Owner.clear();
      definition.Checks.push_back(std::move(check));
    }
  }
  if (table_list_ != nullptr) table_list_->push_back(table);
  const bool known = SelectDictionaryTable(table);
  if (known) {
    dictionary.Tables.UpdateTable(definition);
  } else {
    dictionary.Tables.AddTable(definition);
  }
}

void TCustomMatViewGenerator::AddTrigger(const std::string& name, const std::string& source_table,
                                         const std::string& body, uint8_t before_after,
                                         uint8_t events) {
  CheckedIdentifier(name);
  // A trigger needs a source table the dictionary knows. A misspelt table in a definition raises
  // here, with the view's name, rather than producing a trigger on nothing.
  if (!SelectDictionaryTable(source_table)) {
    throw EqelMatViewError("Source table " + source_table + " of materialized view " +
                           view_name_ + " is not in the dictionary");
  }
  TdicTablesDef& tables = Dictionary().Tables;
  // This is a copy, so the trigger appended below reaches the dictionary only through UpdateTable.
  // The table selected above must still be the current one at that point.
  TdicTableDef definition = tables.GetTableDef();
  TdicTriggerDef trigger;
  trigger.Name = name;
  trigger.BA = before_after;
  trigger.DIS = events;
  trigger.Position = kGeneratedTriggerPosition;
  trigger.Body = body;
  definition.Triggers.push_back(std::move(trigger));
  tables.UpdateTable(definition);
}

void TCustomMatViewGenerator::AddView(const std::string& name, const std::string& body) {
  TdicSimpleDef view;
  view.Name = CheckedIdentifier(name);
  view.Body = body;
  Dictionary().Views.AddView(view);
}

void TCustomMatViewGenerator::AddProcedure(const std::string& name, const std::string& body) {
  TdicSimpleDef procedure;
  procedure.Name = CheckedIdentifier(name);
  procedure.Body = body;
  Dictionary().Procedures.AddProc(procedure);
}

void TCustomMatViewGenerator::AddStatement(const std::string& name, const std::string& body,
                                           uint8_t phase) {
  if (body.empty()) return;
  TdicSpDef& scripts = Dictionary().Scripts;
  // For a named script the first one listed stays and a later body under the same name is dropped,
  // even if it differs. Unnamed scripts skip the lookup, so several of them can be listed side by
  // side, as AddCompactAll needs.
  if (!name.empty()) {
    for (int32_t i = 0; i < scripts.Count(); ++i) {
      if (AnsiSameText(scripts.GetProc(i).Name, name)) return;
    }
  }
  TdicSimpleDef script;
  script.Name = name;
  script.Body = body;
  script.Phase = phase;
  scripts.AddProc(script);
}

// The sequence's name doubles as the script's name, so a sequence requested twice in a run is
// listed once.
void TCustomMatViewGenerator::AddSequence(const std::string& name) {
  AddStatement(name, SequenceStatement(Dialect(), name), 2);
}

std::vector<std::string> TCustomMatViewGenerator::GetTableColumns(const std::string& table) {
  std::vector<std::string> columns;
  // An unknown table gives an empty list, which a caller cannot tell from a table without fields.
  if (!SelectDictionaryTable(table)) return columns;
  for (const TdicFieldDef& field : Dictionary().Tables.GetTableDef().Fields) {
    columns.push_back(AnsiUpperCase(field.Name));
  }
  std::sort(columns.begin(), columns.end());
  return columns;
}

// Takes the first index flagged unique, in the dictionary's order, and keeps the fields' order and
// case. The result is empty when the table is unknown or has no unique index.
std::vector<std::string> TCustomMatViewGenerator::GetKeyFields(const std::string& table) {
  if (!SelectDictionaryTable(table)) return {};
  for (const TdicIndexDef& index : Dictionary().Tables.GetTableDef().Indexes) {
    if (HasFlag(index.Flags, kIndexUnique)) return SplitKeyText(index.Fields);
  }
  return {};
}

std::string TCustomMatViewGenerator::GetSingleKeyField(const std::string& table) {
  if (!SelectDictionaryTable(table)) return "";
  for (const TdicIndexDef& index : Dictionary().Tables.GetTableDef().Indexes) {
    if (!HasFlag(index.Flags, kIndexUnique)) continue;
    // The first unique index decides alone: "id" gives "ID", while "id;line" gives an empty string
    // even if a later unique index has a single field.
    return index.Fields.find(';') == std::string::npos ? AnsiUpperCase(index.Fields) : "";
  }
  return "";
}

// Parses the section's lines anew on each call, so the result follows the section's present
// content and belongs to the caller.
std::vector<TMatViewField> TCustomMatViewGenerator::Fields(int32_t part) {
  std::vector<TMatViewField> fields;
  for (const std::string& line : GetSection(part, kSectionFields)) {
    fields.push_back(ParseFieldLine(line));
  }
  return fields;
}

std::vector<TMatViewField> TCustomMatViewGenerator::PartFields(int32_t part, size_t expected) {
  std::vector<TMatViewField> fields = Fields(part);
  // The first part sets the count, so expected is ignored for part 0. A union pairs columns by
  // position, which is why a later part of another length is refused.
  if (part > 0 && fields.size() != expected) {
    throw EqelMatViewError(
        "Number of fields differing in Union. All union parts must have the same field count!");
  }
  std::vector<std::string>& groups = GetSection(part, kSectionGroupNames);
  std::vector<std::string>& names = GetSection(part, kSectionFieldNames);
  // Both sections are emptied first, so calling this again for the same part does not list its
  // names twice. No header in the definition text leads to these two sections; they are filled
  // from here.
  groups.clear();
  names.clear();
  for (const TMatViewField& field : fields) {
    CheckedIdentifier(field.Name);
    if (field.Kind == "group") groups.push_back(field.Name);
    names.push_back(field.Name);
  }
  return fields;
}

std::vector<std::string> TCustomMatViewGenerator::ExplicitKeys(int32_t part) {
  std::vector<std::string> keys;
  for (const std::string& line : GetSection(part, kSectionIndexes)) {
    // The marker is searched in a lower-cased copy but the fields are cut from the original line,
    // so "Id,Line;KEY" gives Id and Line with their case kept. This relies on lower-casing leaving
    // the length unchanged.
    const size_t at = LowerText(line).find(";key");
    if (at == std::string::npos) continue;
    for (const std::string& key : SplitKeyText(line.substr(0, at))) {
      keys.push_back(CheckedIdentifier(key));
    }
  }
  return keys;
}

// Finds a field by name, then by the fallback, and returns its expression. With a prefix, only the
// column part of the expression is kept and the prefix put before it. A name found neither way is
// taken as a column itself: "qty" with the prefix "new" gives "new.qty", and with_alias then has
// no effect.
std::string TCustomMatViewGenerator::FieldExpression(int32_t part, const std::string& name,
                                                     bool with_alias,
                                                     const std::string& fallback,
                                                     const std::string& prefix) {
  const std::vector<TMatViewField> fields = Fields(part);
  auto find = [&](const std::string& wanted) -> const TMatViewField* {
    for (const TMatViewField& field : fields) {
      if (AnsiSameText(field.Name, wanted)) return &field;
    }
    return nullptr;
  };
  const TMatViewField* found = find(name);
  if (found == nullptr && !fallback.empty()) found = find(fallback);
  if (found == nullptr) return prefix.empty() ? name : prefix + "." + name;
  std::string text =
      prefix.empty() ? found->Expression : prefix + "." + ColumnPart(found->Expression);
  if (with_alias) text += " as " + found->Name;
  return text;
}

// A row under the mark built from the view's name and this body means the definition is applied,
// so a changed mark reads as not applied. On PostgreSQL the lookup runs in a transaction of its
// own, ended before the caller goes on. An error in the query is passed on, not read as "not
// applied".
bool TCustomMatViewGenerator::IsDefinitionApplied(const std::string& body) {
  const bool postgres = Dialect() == "POSTGRES";
  if (postgres) connection_->StartTransaction();
  ComPtr<IqelQuery> query = NewQuery();
  query->SetSQL(("select * from qelsys_upd where scriptname='" +
                 AppliedMarkOf(view_name_, body) + "'").c_str());
  query->Open();
  const bool applied = !query->Eof();
  query->Close();
  if (postgres) connection_->Commit();
  return applied;
}

std::vector<TFieldDesc> TCustomMatViewGenerator::Probe(const std::string& sql) {
  return ProbeColumns(*this, sql);
}

bool TCustomMatViewGenerator::TableHasRows(const std::string& table) {
  bool rows = false;
  try {
    ComPtr<IqelQuery> query = NewQuery();
    query->SetSQL(("select * from " + CheckedIdentifier(table)).c_str());
    query->Open();
    rows = !query->Eof();
    query->Close();
  } catch (const std::exception&) {
    // A table that cannot be read, for instance because it does not exist yet, counts as empty.
    rows = false;
  }
  // A failed statement leaves a PostgreSQL transaction unusable until it is rolled back. The
  // rollback also hits a transaction the caller had opened, so uncommitted work must not be
  // pending when this is called.
  if (connection_->InTransaction()) connection_->Rollback();
  return rows;
}

// Opens the query only to see whether it raises, so an empty table counts as readable. Unlike
// TableHasRows it ends no transaction; that stays with the caller.
bool TCustomMatViewGenerator::TableReadable(const std::string& table) {
  bool readable = true;
  try {
    ComPtr<IqelQuery> query = NewQuery();
    query->SetSQL(("select * from " + CheckedIdentifier(table)).c_str());
    query->Open();
    query->Close();
  } catch (const std::exception&) {
    readable = false;
  }
  return readable;
}

bool TCustomMatViewGenerator::ExecuteNow(const std::string& sql, bool ignore_errors) {
  BeforeStatement();
  // Only a transaction started here is committed or rolled back here. Inside a caller's
  // transaction a failure leaves the decision to the caller, even when the error itself is
  // ignored.
  const bool started = !connection_->InTransaction();
  if (started) connection_->StartTransaction();
  try {
    connection_->ExecuteDDL(sql.c_str());
  } catch (const std::exception&) {
    if (started && connection_->InTransaction()) connection_->Rollback();
    if (!ignore_errors) throw;
    return false;
  }
  // The commit stands outside the try block, so an error in it is raised even with ignore_errors
  // set. That flag covers the statement alone.
  if (started) connection_->Commit();
  return true;
}

std::vector<std::string> TCustomMatViewGenerator::Names(const std::string& sql) {
  std::vector<std::string> names;
  // The same ownership rule as in ExecuteNow: a transaction opened by the caller is left open, on
  // success and on failure.
  const bool started = !connection_->InTransaction();
  if (started) connection_->StartTransaction();
  try {
    ComPtr<IqelQuery> query = NewQuery();
    query->SetSQL(sql.c_str());
    query->Open();
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    // Trimming matters because fixed-width character columns can arrive padded with blanks, which
    // would spoil later comparisons of the names.
    for (; !query->Eof(); query->MoveBy(1)) names.push_back(TrimText(ColumnText(fields.Get(), 0)));
    query->Close();
  } catch (...) {
    if (started && connection_->InTransaction()) connection_->Rollback();
    throw;
  }
  if (started) connection_->Commit();
  return names;
}

TFilterOptionBits TCustomMatViewGenerator::FilterOptions() {
  TFilterOptionBits options = 0;
  connection_->GetFilterOptions(false, &options);
  return options;
}

// DB_NAME() is a SQL Server function, so this is meant for that dialect alone; AddCompactAll
// returns before the call for the others.
std::string TCustomMatViewGenerator::DatabaseName() {
  ComPtr<IqelQuery> query = NewQuery();
  query->SetSQL("select DB_NAME()");
  query->Open();
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  const std::string database = ColumnText(fields.Get(), 0);
  query->Close();
  return database;
}

// Has to run after the last view, since the list of procedures grows while the trigger generators
// work. The calls appear in the order of registration.
void TCustomMatViewGenerator::AddCompactAll() {
  const std::string dialect = Dialect();
  const bool firebird = dialect == "FIREBIRD" || dialect == "FIREBIRD21";
  const bool mssql = dialect == "MSSQL";
  std::vector<std::string> lines{"create or alter procedure compact_all", "as"};
  if (mssql) {
    // A T-SQL variable lives for the whole procedure, so the declarations stand once ahead of the
    // body; repeated in each procedure's block they would be an error.
    lines.push_back("declare @ErrorNumber as integer;");
    lines.push_back("declare @ErrorMsg as varchar(100);");
  }
  lines.push_back("begin");
  for (const std::string& procedure : compact_procedures_) {
    if (firebird) AddFirebirdCompaction(lines, procedure);
    if (mssql) AddMssqlCompaction(lines, procedure);
  }
  lines.push_back("end");
  AddStatement("", JoinText(lines, "\r\n"), 0);
  if (!mssql) return;
  const std::string database = DatabaseName();
  // Listed ahead of the script that creates the job, because sp_add_job refuses a name already in
  // use and the run may be repeated on the same server.
  AddStatement("", "EXEC msdb.dbo.sp_delete_job @job_name = 'exec_compact_all';", 2);
  AddStatement("", MssqlJobScript(database), 2);
}

// Returns the section itself, not a copy, so writing to the result changes the grid. Bounds are
// those of the grid, not of the definition read: a part from the part count up to 10 is valid and
// simply empty.
std::vector<std::string>& TMatViewGenerator::GetSection(int32_t part, int32_t section) {
  if (part < 0 || part >= kMatViewParts || section < 0 || section >= kMatViewSections) {
    throw EqelMatViewError("Section " + std::to_string(section) + " of union part " +
                           std::to_string(part) + " does not exist");
  }
  return sections_[static_cast<size_t>(part)][static_cast<size_t>(section)];
}

// Clears the grid and sorts the text's lines into it. Lines before the first header go to the
// tables section of the first part. A header has to fill its line exactly, in any case; with a
// blank after it, it would be stored as data.
void TMatViewGenerator::ReadDefinition(const std::string& body) {
  for (auto& part : sections_) {
    for (auto& section : part) section.clear();
  }
  part_count_ = 1;
  read_new_aggregation_ = false;
  int32_t section = kSectionTables;
  size_t start = 0;
  // Start may equal the size, so the last line is read without a closing newline. For "a\nb", of
  // size 3, start goes from 0 to 2 and then to 4, which ends the loop. An empty text gives one
  // empty line, which is skipped, and leaves one part with no content.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (line.empty()) continue;
    const std::string word = LowerText(line);
    if (word == "[union]") {
      // The count starts at 1, so ten [union] lines fill the eleven parts and the eleventh such
      // line raises.
      if (part_count_ == kMatViewParts) {
        throw EqelMatViewError("Materialized view " + ViewName() + " has more than " +
                               std::to_string(kMatViewParts) + " union parts");
      }
      ++part_count_;
      section = kSectionTables;
    } else if (word == "[tables]") {
      section = kSectionTables;
    } else if (word == "[relations]") {
      section = kSectionRelations;
    } else if (word == "[fields]") {
      section = kSectionFields;
    } else if (word == "[indexes]") {
      section = kSectionIndexes;
    } else if (word == "[condition]") {
      section = kSectionCondition;
    } else if (word == "[newaggregation]") {
      // Sets a flag for the whole view, in whichever part it stands, and leaves the current
      // section unchanged, so the lines after it still belong to the section before it.
      read_new_aggregation_ = true;
    } else if (word != "[noreload]") {
      GetSection(part_count_ - 1, section).push_back(line);
    }
  }
}

void TMatViewGenerator::Generate(TdicDatabaseDef& dictionary, const std::string& filter,
                                 std::vector<std::string>& tables) {
  SetDictionary(&dictionary, &tables);
  tables.clear();
  // Clears the dictionary pointers on every way out, exceptions included, because both point to
  // objects of the caller that this generator may outlive.
  struct Release {
    TMatViewGenerator* self;
    ~Release() { self->SetDictionary(nullptr, nullptr); }
  } release{this};
  // Made before the loop, so an unsupported dialect raises before any view is read.
  std::unique_ptr<TCustomTriggerGenerator> triggers = MakeTriggerGenerator(Dialect());
  for (int32_t i = 0; i < dictionary.Views.Count(); ++i) {
    // A copy, because the trigger generators can add views to this same list while the loop is
    // running. The count is read again on each pass for the same reason.
    const TdicSimpleDef view = dictionary.Views.GetView(i);
    if (!view.Materialized) continue;
    if (!filter.empty() && !AnsiSameText(filter, view.Name)) continue;
    // Must come before BeginView, which is passed the aggregation flag that this call sets.
    ReadDefinition(view.Body);
    BeginView(view.Name, i, view.Body, read_new_aggregation_);
    triggers->Generate(*this);
    // Reached only if the trigger generator did not raise, so a view that failed leaves no mark
    // behind.
    if (!Applied()) generated_marks_.push_back(AppliedMark());
  }
  triggers.reset();
  AddCompactAll();
}

std::string RelationsText(TCustomMatViewGenerator& run, int32_t part) {
  std::string from;
  for (const std::string& line : run.GetSection(part, kSectionRelations)) from += line + " ";
  return from;
}

bool HasGroupFields(const std::vector<TMatViewField>& fields) {
  return std::any_of(fields.begin(), fields.end(),
                     [](const TMatViewField& f) { return f.Kind == "group"; });
}

// Carries over name, type code, size and the required flag; indexes are left for the caller to
// add.
TdicTableDef TargetTable(const std::vector<TFieldDesc>& columns) {
  TdicTableDef table;
  for (const TFieldDesc& column : columns) {
    TdicFieldDef field;
    field.Name = column.Name;
    field.Datatype = column.DataType;
    field.Size = column.Size;
    SetFlag(field.Flags, kFieldRequired, column.NotNull != 0);
    table.Fields.push_back(std::move(field));
  }
  return table;
}

std::vector<std::string> MainIndexFields(const std::vector<std::string>& keys,
                                         const std::vector<TMatViewField>& fields,
                                         const std::vector<TFieldDesc>& columns) {
  if (!keys.empty()) return keys;
  auto not_null = [&](const std::string& name) {
    return std::any_of(columns.begin(), columns.end(), [&](const TFieldDesc& column) {
      return column.NotNull != 0 && AnsiSameText(column.Name, name);
    });
  };
  std::vector<std::string> main;
  // Two passes keep the definition's order within each half: with groups a, b and c where only b
  // cannot be null, the result is b, a, c. A group field without a matching column counts as
  // nullable. Without keys and group fields the list is empty.
  for (const bool wanted : {true, false}) {
    for (const TMatViewField& field : fields) {
      if (field.Kind == "group" && not_null(field.Name) == wanted) main.push_back(field.Name);
    }
  }
  return main;
}

void AddSectionIndexes(TCustomMatViewGenerator& run, const std::string& target,
                       TdicTableDef& table) {
  const std::vector<std::string>& lines = run.GetSection(0, kSectionIndexes);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string lower = LowerText(lines[n]);
    if (lower.find(";key") != std::string::npos) continue;
    TdicIndexDef index;
    // The number is the line's place in the section, with key lines counted: for "id;key", "name"
    // and "code;unique" the indexes are idx_1 on name and idx_2, unique, on code. Moving a line
    // therefore changes the names of indexes.
    index.Name = "idx_" + std::to_string(n) + "_" + target;
    const size_t unique = lower.find(";unique");
    index.Fields = unique == std::string::npos ? lines[n] : lines[n].substr(0, unique);
    SetFlag(index.Flags, kIndexUnique, unique != std::string::npos);
    table.Indexes.push_back(std::move(index));
  }
}

std::vector<TFieldDesc> ProbeColumns(TCustomMatViewGenerator& run, const std::string& sql) {
  ComPtr<IqelQuery> query = run.NewQuery();
  query->SetSQL(sql.c_str());
  // The query must be open before its fields are asked for; it is closed again without moving
  // through the rows.
  query->Open();
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  std::vector<TFieldDesc> columns;
  for (int32_t i = 0; i < fields->GetCount(); ++i) {
    TFieldDesc column;
    column.Name = ReadText([&](IqelString** r) { fields->GetName(i, r); });
    column.NotNull = fields->GetRequired(i) ? 1 : 0;
    column.IsBlob = fields->IsBlob(i) ? 1 : 0;
    column.DataType = static_cast<uint8_t>(fields->GetDataType(i));
    column.Size = fields->GetSize(i);
    columns.push_back(std::move(column));
  }
  query->Close();
  return columns;
}

std::unique_ptr<TCustomTriggerGenerator> MakeTriggerGenerator(const std::string& dialect) {
  // Accepts the name in any case, but only the exact names below. This is narrower than the prefix
  // test used for sequences, where any name beginning with FIREBIRD passes.
  const std::string upper = AnsiUpperCase(dialect);
  if (upper == "FIREBIRD" || upper == "FIREBIRD21") return std::make_unique<TFirebirdTriggerGenerator>();
  if (upper == "POSTGRES") return std::make_unique<TPostgresTriggerGenerator>();
  if (upper == "MSSQL") return std::make_unique<TSqlServerTriggerGenerator>();
  if (upper == "ORACLE") return std::make_unique<TOracleTriggerGenerator>();
  throw EqelMatViewError("Driver not supported creating materialized views");
}

void GenerateMaterializedViews(TDatabasePatcher& patcher, const std::string& filter,
                               std::vector<std::string>& tables) {
  TMatViewGenerator generator(patcher.Connection());
  // The hooks are set before Generate, since without them statements and changes go by silently
  // uncounted. They hold the patcher by reference, which is fine because the generator ends with
  // this function.
  generator.SetBeforeStatement([&patcher] { patcher.BeforeStatement(); });
  generator.SetOnChange([&patcher] { patcher.CountChange(); });
  generator.Generate(patcher.Dictionary(), filter, tables);
  // Reached only when the whole run succeeded. If Generate raises, no view of the run is marked,
  // and the next run treats them all as not applied.
  for (const std::string& mark : generator.GeneratedMarks()) patcher.MarkAppliedAtEnd(mark);
}

}  // namespace qel
