// The patcher's bookkeeping inside the database: its system tables, the activity records
// through which an interrupted table step is recognised, the list of existing tables and
// the name hash of copy tables and generated index names.
#include <algorithm>
#include <cmath>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/crc32.h"
#include "foundation/field_type.h"
#include "foundation/secure_random.h"
#include "recordset/date_time.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "schema/database_patcher.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {

// Keeps the patcher's own tables in the database and its picture of which tables exist.
// RefreshTableList settles the dialect, reads the table names, makes the missing system tables and
// then filters the list; the existence checks here consult that list in memory, not the database.
// SetActivity and GetActivity store and read one text per table name and code, which is how a
// later run learns where an earlier one stopped. Code that creates or drops a table has to keep
// the list in step with AddExistingTable and RemoveExistingTable.
constexpr const char* kActivityTable =
    "CREATE TABLE qelsys_activity(tablename varchar(200),code int, data varchar(200) )";
constexpr const char* kMainTable =
    "CREATE TABLE qelsys_main(guid varchar(40),clientname varchar(128),domainname "
    "varchar(50),datecreated date,datechanged date,version varchar(30))";
constexpr const char* kScriptTable = "CREATE TABLE qelsys_upd(scriptname varchar(50))";
constexpr const char* kCompactTableMssql =
    "CREATE TABLE qelsys_sp_compact(viewname varchar(50), trans_id_interno int, data datetime, "
    "data_ultimo_erro datetime, erro_gdscode int, erro_sqlcode int, erro_sqlstate int, "
    "erro_msg varchar(100))";
constexpr const char* kCompactTable =
    "CREATE TABLE qelsys_sp_compact(viewname varchar(50), trans_id_interno int, data date, "
    "data_ultimo_erro date, erro_gdscode int, erro_sqlcode int, erro_sqlstate int, "
    "erro_msg varchar(100))";

// Activity records are written and looked up under the lower-case name, so the two sides meet
// whatever case the caller uses.
std::string LowerCase(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = AnsiLowerChar(c);
  return lower;
}

// Runs the body in the connection's transaction, starting (and then committing) one when
// none is active; a failure rolls back what the body started.
template <typename Body>
void InTransaction(IqelConnection* connection, Body body) {
  // Inside a transaction the caller opened, the body's writes stay uncommitted when this returns,
  // and after a failure the rollback is left to the caller too.
  const bool started = !connection->InTransaction();
  if (started) connection->StartTransaction();
  try {
    body();
  } catch (...) {
    if (started && connection->InTransaction()) connection->Rollback();
    throw;
  }
  if (started) connection->Commit();
}

// Both prefixes are matched without regard to case and cover every name that begins so: SYSLOG is
// left out of the list as well.
bool Filtered(const std::string& name, const std::string& dialect) {
  if (AnsiStartsText(name, "SYS") || AnsiStartsText(name, "SQL_")) return true;
  return dialect == "ORACLE" && AnsiSameText(name, "DUAL");
}

}  // namespace

ComPtr<IqelQuery> TDatabasePatcher::NewQuery() {
  ComPtr<IqelQuery> query;
  connection_->NewQuery(query.Receive());
  return query;
}

// Compares without regard to case, so a name from the dictionary matches the catalogue's spelling
// of it.
bool TDatabasePatcher::TableExists(const std::string& name) const {
  return std::any_of(existing_tables_.begin(), existing_tables_.end(),
                     [&](const std::string& n) { return AnsiSameText(n, name); });
}

void TDatabasePatcher::AddExistingTable(const std::string& name) {
  if (!TableExists(name)) existing_tables_.push_back(name);
}

void TDatabasePatcher::RemoveExistingTable(const std::string& name) {
  std::erase_if(existing_tables_, [&](const std::string& n) { return AnsiSameText(n, name); });
}

void TDatabasePatcher::RefreshTableList() {
  // Upper case, because the dialect is compared by exact text from here on.
  dialect_ = AnsiUpperCase(ReadText([&](IqelString** r) { connection_->GetDialect(r); }));
  kept_triggers_.clear();
  firebird_features_ = false;
  if (dialect_ == "FIREBIRD") {
    // The query serves as a test: if it cannot be opened, the features stay off and the run goes
    // on. The rollback after it ends the transaction the attempt may have left open.
    try {
      ComPtr<IqelQuery> probe = NewQuery();
      probe->SetSQL("select count(*) from sec$users");
      probe->Open();
      probe->Close();
      firebird_features_ = true;
    } catch (const std::exception&) {
    }
    if (connection_->InTransaction()) connection_->Rollback();
    // Comes before the names are read, so a table dropped here does not enter the list. A list
    // that is already filled is kept, and this step is skipped with it.
    if (existing_tables_.empty()) DropUnfinishedTables();
  }
  if (existing_tables_.empty()) {
    ComPtr<IqelString> packed;
    connection_->GetTableNames(false, true, packed.Receive());
    existing_tables_ = ReadTableNames(packed.Get());
  }
  // Works on the unfiltered list and adds the tables it makes to it, so the filter below sees them
  // too.
  CreateSystemTables();
  std::vector<std::string> kept;
  for (std::string name : existing_tables_) {
    // Tested before the schema is cut off: SYS.JOBS is left out by its schema, while dbo.CLIENTES
    // passes and is kept as CLIENTES.
    if (Filtered(name, dialect_)) continue;
    const size_t dot = name.find('.');
    if (dot != std::string::npos) name = name.substr(dot + 1);
    kept.push_back(std::move(name));
  }
  // A materialized view of the dictionary may be listed among the tables; it is taken out so that
  // it does not pass for one.
  for (int32_t i = 0; i < dictionary_->Views.Count(); ++i) {
    const TdicSimpleDef view = dictionary_->Views.GetView(i);
    if (!view.Materialized) continue;
    std::erase_if(kept, [&](const std::string& n) { return AnsiSameText(n, view.Name); });
  }
  existing_tables_ = std::move(kept);
}

// A Firebird process killed while it commits a CREATE TABLE can leave the table in the
// catalogue without its record format: it is listed, holds no rows, and none of its
// columns can be read or written. Such a table is dropped, and the steps make it again.
void TDatabasePatcher::DropUnfinishedTables() {
  // The names are gathered first, and the query and its transaction ended, so that no open read of
  // the catalogue stands beside the drops.
  std::vector<std::string> names;
  ComPtr<IqelQuery> query = NewQuery();
  query->SetSQL(
      "select trim(rdb$relation_name) from rdb$relations where rdb$format is null and "
      "rdb$view_blr is null and coalesce(rdb$system_flag, 0) = 0");
  query->Open();
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  for (; !query->Eof(); query->MoveBy(1)) names.push_back(ColumnText(fields.Get(), 0));
  query->Close();
  if (connection_->InTransaction()) connection_->Rollback();
  for (const std::string& name : names) {
    Notify(name, "Removendo tabela incompleta");
    ExecScript("?DROP TABLE " + QuotedName(name), name);
  }
}

void TDatabasePatcher::CreateSystemTables() {
  if (!TableExists("qelsys_activity")) {
    ExecScript(kActivityTable, "qelsys_activity");
    // Listed only after the script has returned, so a creation that raises leaves the name out of
    // the list.
    AddExistingTable("qelsys_activity");
  }
  if (!TableExists("qelsys_main")) {
    ExecScript(kMainTable, "qelsys_main");
    AddExistingTable("qelsys_main");
    InsertMainRow();
    // The new table has just received its row, so the count below is needed only for a table found
    // in place.
    return;
  }
  // A run that stopped between making the table and writing its row left it empty; the
  // connections read the database's identity from that row.
  ComPtr<IqelQuery> count = NewQuery();
  count->SetSQL("select count(*) from qelsys_main");
  count->Open();
  ComPtr<IqelFields> fields;
  count->GetFields(fields.Receive());
  VarData rows;
  fields->GetValue(0, rows.Out());
  count->Close();
  if (connection_->InTransaction()) connection_->Commit();
  // A table with one row or more is left alone, so the guid written the first time stays the same
  // over later runs.
  if (VarToInteger(ToVariant(rows.Raw())) == 0) InsertMainRow();
}

void TDatabasePatcher::InsertMainRow() {
  BeforeStatement();
  const bool started = !connection_->InTransaction();
  if (started) connection_->StartTransaction();
  // The failure is held until the commit below has run. That commit also ends a transaction the
  // caller had open, so work pending on the connection becomes permanent here.
  std::exception_ptr failure;
  try {
    ComPtr<IqelQuery> insert = NewQuery();
    insert->SetSQL("insert into qelsys_main(guid,datecreated,datechanged) values(:guid,:dcr,:dch)");
    insert->Prepare();
    ComPtr<IqelParams> params;
    insert->GetParams(params.Receive());
    // The whole part is the day and the fraction the time: 45000.75 becomes 45000.
    const double today = std::floor(Now());
    SetParam(params.Get(), 0, TFieldType::kString, VarData(NewGuid().ToString()));
    SetParam(params.Get(), 1, TFieldType::kDate, VarData::Date(today));
    SetParam(params.Get(), 2, TFieldType::kDate, VarData::Date(today));
    insert->ExecSQL();
  } catch (...) {
    failure = std::current_exception();
  }
  // Committed in every case, as the row's writers always have.
  if (connection_->InTransaction()) connection_->Commit();
  if (failure) std::rethrow_exception(failure);
}

// Does nothing when the table is listed already, so it may be called repeatedly;
// CreateSystemTables does not make this table.
void TDatabasePatcher::CreateScriptTable() {
  if (TableExists("qelsys_upd")) return;
  ExecScript(kScriptTable, "qelsys_upd");
  AddExistingTable("qelsys_upd");
}

void TDatabasePatcher::CreateCompactTable() {
  if (TableExists("qelsys_sp_compact")) return;
  // The two texts differ only in data and data_ultimo_erro, which are datetime on MSSQL and date
  // elsewhere.
  ExecScript(dialect_ == "MSSQL" ? kCompactTableMssql : kCompactTable, "qelsys_sp_compact");
  AddExistingTable("qelsys_sp_compact");
}

// Leaves one record for a name and code, or none with remove set, in which case data is ignored.
// Removing a record that does not exist is no failure.
void TDatabasePatcher::SetActivity(const std::string& table, int32_t code, bool remove,
                                   const std::string& data) {
  BeforeStatement();
  InTransaction(connection_.Get(), [&] {
    const VarData name(LowerCase(table));
    if (remove) {
      ComPtr<IqelQuery> del = NewQuery();
      del->SetSQL("delete from qelsys_activity where tablename=:tn and code=:cd");
      del->Prepare();
      ComPtr<IqelParams> params;
      del->GetParams(params.Receive());
      // Parameters are set by position, so the indexes follow the order of the names in the
      // statement.
      SetParam(params.Get(), 0, TFieldType::kString, name);
      SetParam(params.Get(), 1, TFieldType::kInteger, VarData(code));
      del->ExecSQL();
      return;
    }
    // The update and the insert take the same parameters in the same order.
    auto run = [&](const char* sql) {
      ComPtr<IqelQuery> query = NewQuery();
      query->SetSQL(sql);
      query->Prepare();
      ComPtr<IqelParams> params;
      query->GetParams(params.Receive());
      SetParam(params.Get(), 0, TFieldType::kString, VarData(data));
      SetParam(params.Get(), 1, TFieldType::kString, name);
      SetParam(params.Get(), 2, TFieldType::kInteger, VarData(code));
      query->ExecSQL();
      return query->RowsAffected();
    };
    // The table declares no unique key, so updating first is what prevents duplicates: storing "A"
    // and then "B" for the same name and code inserts once and then changes that row.
    if (run("update qelsys_activity set data=:dt where tablename=:tn and code=:cd") != 0) return;
    run("insert into qelsys_activity(data,tablename,code) values(:dt,:tn,:cd)");
  });
}

// The result tells whether a record exists, not whether it holds text: a null column gives true
// with an empty string. Without a record, data keeps what the caller had in it.
bool TDatabasePatcher::GetActivity(const std::string& table, int32_t code, std::string& data) {
  bool found = false;
  InTransaction(connection_.Get(), [&] {
    ComPtr<IqelQuery> query = NewQuery();
    query->SetSQL("select data,code from qelsys_activity where tablename=:tn and code=:cd");
    query->Prepare();
    ComPtr<IqelParams> params;
    query->GetParams(params.Receive());
    SetParam(params.Get(), 0, TFieldType::kString, VarData(LowerCase(table)));
    SetParam(params.Get(), 1, TFieldType::kInteger, VarData(code));
    query->Open();
    if (!query->Eof()) {
      found = true;
      ComPtr<IqelFields> fields;
      query->GetFields(fields.Receive());
      VarData value;
      fields->GetValue(0, value.Out());
      data = fields->IsNull(0) ? std::string() : VarToText(ToVariant(value.Raw()));
    }
    query->Close();
  });
  return found;
}

void TDatabasePatcher::ReportRowsOutsideTheirTables() {
  if (!TableExists("qelsys_activity")) return;
  std::vector<std::string> tables;
  InTransaction(connection_.Get(), [&] {
    ComPtr<IqelQuery> query = NewQuery();
    query->SetSQL("select tablename from qelsys_activity where code=1");
    query->Open();
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    for (; !query->Eof(); query->MoveBy(1)) tables.push_back(ColumnText(fields.Get(), 0));
    query->Close();
  });
  for (const std::string& table : tables) {
    const std::string copy = "qelsys_dic_" + NameHash(LowerCase(table));
    // A record without its copy table is not reported; both must be there for the rows to be in
    // the copy.
    if (!TableExists(copy)) continue;
    const std::string message = "As linhas de " + table + Ansi(" estão na cópia ") + copy +
                                Ansi(": a re-estruturação não terminou");
    ReportError(table, message, false);
    ListFailure(table, message);
  }
}

// The name is not taken off the list here; a caller that goes on consulting the list must do that
// itself.
void TDatabasePatcher::DropTable(const std::string& name) {
  if (TableExists(name)) ExecScript("DROP TABLE " + name, name);
}

// Gives a short run of digits however long the text is. Case changes the result, so table names
// are lowered before hashing, and another hash would no longer find copies that an earlier run
// left in the database.
std::string TDatabasePatcher::NameHash(const std::string& text) {
  return std::to_string(CRC32OfString(text));
}

}  // namespace qel
