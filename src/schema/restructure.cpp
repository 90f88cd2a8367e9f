// Save, recreate and restore of a table rebuilt by copy.
#include "schema/restructure.h"

#include <cmath>
#include <string>
#include <vector>

#include "db/connection_factory_registry.h"
#include "db/data_source.h"
#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "schema/column_types.h"
#include "schema/patcher_helpers.h"
#include "schema/table_compare.h"
#include "schema/table_constraints.h"
#include "schema/table_defaults.h"

namespace qel {
namespace {

// The activity texts: the copy holds every row (the table still holds them too, unless a
// later text stands); the table is dropped; the table was created anew (whatever it holds
// is a copy of the copy's rows).
constexpr const char* kCopied = "Tabela copiada";
constexpr const char* kDropped = "Tabela apagada";
// Set just before the table's own drop: on Firebird a drop cut short may have given the
// table's pages back while the catalogue still lists them.
constexpr const char* kDropping = "Apagando tabela";
constexpr const char* kRecreated = "Tabela recriada";
constexpr int32_t kRowsPerCommit = 1000;

// Counted on an attachment of its own: a statement of the patcher's connection would keep
// the table in use against its drop.
int64_t RowCount(TTableEvolution& t, const std::string& table) {
  TDataSourceInfo info;
  GetDataSourceInfo(t.patcher.Alias(), info);
  ComPtr<IqelConnectionFactory> factory =
      GetConnectionFactory(info.DbType.empty() ? "FIREBIRD" : info.DbType);
  ComPtr<IqelConnection> connection;
  factory->CreateConnection(t.patcher.Alias().c_str(), 0, connection.Receive());
  int64_t count = 0;
  {
    ComPtr<IqelQuery> query;
    connection->PrepareQuery(("select count(*) from " + table).c_str(), query.Receive());
    query->SetCacheable(false);
    query->Open();
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    VarData value;
    fields->GetValue(0, value.Out());
    count = value.AsInt64();
    query->Close();
  }
  if (connection->InTransaction()) connection->Commit();
  connection->CloseDatabase();
  return count;
}

std::string CopyColumns(TTableEvolution& t, bool with_types) {
  std::string list;
  const std::string& dialect = t.Dialect();
  const char* separator = IsFirebird(dialect) || dialect == "ORACLE" ? ","
                          : dialect == "MSSQL" || dialect == "POSTGRES" ? " NULL,"
                                                                        : ",";
  for (int32_t i = 0; i < t.live->GetFieldCount(); ++i) {
    TqelFieldMetadata& f = t.live->Field(i);
    if (!with_types) {
      list += f.Name + ",";
      continue;
    }
    list += f.Name + " " + ColumnTypeText(dialect, f.GetDataType(), f.Size, true) + separator;
  }
  if (!list.empty()) list.pop_back();
  return list;
}

void CopyIntoSaveTable(TTableEvolution& t, const std::string& copy) {
  if (t.patcher.TableExists(copy)) {
    try {
      t.patcher.ExecScript("DROP TABLE " + copy, copy);
    } catch (const std::exception&) {
    }
  }
  t.patcher.ExecScript("CREATE TABLE " + copy + "(" + CopyColumns(t, true) + ")", copy);
  t.patcher.AddExistingTable(copy);
  const std::string names = CopyColumns(t, false);
  t.patcher.ExecScript("INSERT INTO " + copy + "(" + names + ") SELECT " + names + " FROM " +
                           LowerText(t.live_name) + "^",
                       copy);
}

ComPtr<TqelTableMetadata> MergeTableDefinition(TTableEvolution& t, const std::string& copy) {
  ComPtr<TqelTableMetadata> merged = TqelTableMetadata::Create(t.wanted->TableName());
  merged->SetLockEscalation(
      ReadText([&](IqelString** r) { t.wanted->GetLockEscalation(r); }).c_str());
  for (int32_t i = 0; i < t.wanted->GetFieldCount(); ++i) {
    TqelFieldMetadata& f = t.wanted->Field(i);
    merged->AddField(f.Name, f.DataType, f.Size, f.Precision, f.Required, f.Computed,
                     f.DefaultValue);
  }
  for (int32_t i = 0; i < t.wanted->GetIndexCount(); ++i) {
    TqelIndexMetadata& x = t.wanted->Index(i);
    merged->AddIndex(x.Name, x.FieldsText(), x.Filter, x.Clustered, x.Descending, x.Unique);
  }
  ComPtr<TqelTableMetadata> saved = ReadLiveTable(t.patcher, copy);
  for (int32_t i = 0; i < saved->GetFieldCount(); ++i) {
    TqelFieldMetadata& f = saved->Field(i);
    if (merged->IndexOfField(f.Name.c_str()) >= 0) continue;
    merged->AddField(f.Name, f.DataType, f.Size, f.Precision, f.Required, f.Computed,
                     f.DefaultValue);
  }
  for (int32_t i = 0; i < saved->GetIndexCount() && merged->PrimaryKeyIndex() < 0; ++i) {
    TqelIndexMetadata& x = saved->Index(i);
    merged->AddIndex(x.Name, x.FieldsText(), x.Filter, x.Clustered, x.Descending, x.Unique);
  }
  return merged;
}

// Reads a value of the copy for the row-by-row insert, cut to the new column's size.
void CopyValue(IqelFields& source, int32_t from, IqelParams& target, int32_t to,
               TqelFieldMetadata& column) {
  const TFieldType type = column.DataType;
  if (source.IsNull(from)) {
    SetParam(&target, to, type, VarData::Null());
    return;
  }
  if (source.IsBlob(from)) {
    const std::string data = ReadText([&](IqelString** r) { source.GetBlobBytes(from, r); });
    target.SetBlob(to, data.data(), static_cast<int32_t>(data.size()));
    return;
  }
  VarData value;
  source.GetValue(from, value.Out());
  if ((type == TFieldType::kString || type == TFieldType::kWideString) && value.IsText() &&
      column.Size > 0) {
    const std::string text = value.AsString();
    if (static_cast<int32_t>(text.size()) > column.Size)
      value = VarData(text.substr(0, static_cast<size_t>(column.Size)));
  } else if (type == TFieldType::kFloat && source.GetDataType(from) == 11) {
    value = VarData(std::round(VarToDouble(ToVariant(value.Raw())) * 1e10) / 1e10);
  }
  SetParam(&target, to, type, value);
}

void CopyRowsOneByOne(TTableEvolution& t, const std::string& copy,
                      const std::vector<std::string>& columns) {
  IqelConnection* connection = t.patcher.Connection();
  if (!connection->InTransaction()) connection->StartTransaction();
  ComPtr<IqelQuery> source = t.patcher.NewQuery();
  source->SetCacheable(false);
  source->SetSQL(("select * from " + copy).c_str());
  source->Open();
  ComPtr<IqelFields> fields;
  source->GetFields(fields.Receive());
  std::string names, params;
  for (const std::string& c : columns) {
    names += c + ",";
    params += ":" + c + ",";
  }
  names.pop_back();
  params.pop_back();
  ComPtr<IqelQuery> insert = t.patcher.NewQuery();
  insert->SetCacheable(false);
  insert->SetSQL(("insert into " + t.live_name + "(" + names + ") values(" + params + ")").c_str());
  insert->Prepare();
  ComPtr<IqelParams> values;
  insert->GetParams(values.Receive());
  std::vector<int32_t> from;
  std::vector<TqelFieldMetadata*> targets;
  for (const std::string& c : columns) {
    from.push_back(fields->IndexOf(c.c_str()));
    targets.push_back(&t.live->Field(t.live->IndexOfField(c.c_str())));
  }
  t.Notify("Restaurando dados de " + t.live_name + "(0)");
  int64_t count = 0;
  for (; !source->Eof(); source->MoveBy(1)) {
    if (++count % kRowsPerCommit == 0) {
      t.Notify("Restaurando dados de " + t.live_name + "(" + std::to_string(count) + ")");
      connection->CommitRetaining(false);
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      if (from[i] < 0) continue;
      CopyValue(*fields, from[i], *values, static_cast<int32_t>(i), *targets[i]);
    }
    insert->ExecSQL();
  }
  source->Close();
  connection->Commit();
}

// A table of the catalogue whose pointer page is gone (views, external and temporary
// tables have none to lose).
bool LostItsPages(TTableEvolution& t, const std::string& table) {
  return FirstValue(t.patcher,
                    "select count(*) from rdb$relations r where r.rdb$relation_name = upper(:t)"
                    " and r.rdb$relation_type = 0 and r.rdb$view_blr is null"
                    " and r.rdb$external_file is null and not exists (select 1 from rdb$pages p"
                    " where p.rdb$relation_id = r.rdb$relation_id and p.rdb$page_type = 4)",
                    {table}) != "0";
}

// The names of a Firebird catalogue query on the table, trimmed.
std::vector<std::string> CatalogueNames(TTableEvolution& t, const std::string& sql) {
  std::vector<std::string> names;
  ForEachRow(t.patcher, sql, {t.live_name},
             [&](IqelFields& row) { names.push_back(TrimText(ColumnText(&row, 0))); });
  return names;
}

// On Firebird the table's keys and indexes go first, each in a statement of its own: a drop
// cut short is then redone by the next run, where the pages of a table cut in its own drop
// can still be dropped only while it has no index left. Its foreign keys go before its
// keys: one may reference a key of the table itself.
void DropIndexesOfTable(TTableEvolution& t) {
  if (!IsFirebird(t.Dialect())) return;
  const std::string table = LowerText(t.live_name);
  for (const std::string& name : CatalogueNames(
           t, "select rdb$constraint_name from rdb$relation_constraints where "
              "rdb$relation_name = upper(:t) and rdb$constraint_type in "
              "('PRIMARY KEY', 'UNIQUE', 'FOREIGN KEY') order by "
              "iif(rdb$constraint_type = 'FOREIGN KEY', 0, 1), rdb$constraint_name"))
    t.patcher.ExecScript("ALTER TABLE " + table + " DROP CONSTRAINT " + QuotedName(name),
                         t.live_name);
  for (const std::string& name : CatalogueNames(
           t, "select rdb$index_name from rdb$indices where rdb$relation_name = upper(:t) and "
              "coalesce(rdb$system_flag, 0) = 0"))
    t.patcher.ExecScript("DROP INDEX " + QuotedName(name), t.live_name);
}

}  // namespace

void FinishInterruptedDrops(TTableEvolution& t) {
  if (!IsFirebird(t.Dialect())) return;
  std::string state;
  const bool rebuilding = t.patcher.GetActivity(t.live_name, kActivityRestructure, state);
  for (const std::string& table : {t.CopyTableName(), t.live_name}) {
    // A table cut in its own drop is dropped again before anything reads it or takes its
    // pages: read, it would answer pages that are no longer its own.
    const bool cut_in_its_drop = table == t.live_name && rebuilding && state == kDropping &&
                                 TableNameExists(t.patcher.Connection(), table);
    if (!cut_in_its_drop && !LostItsPages(t, table)) continue;
    if (table == t.live_name && !rebuilding)
      throw Exception("Table " + t.live_name +
                      " has lost its pages to a drop cut short and cannot be read");
    t.patcher.ExecScript("DROP TABLE " + LowerText(table), table);
    t.patcher.RemoveExistingTable(table);
    if (cut_in_its_drop) t.patcher.SetActivity(t.live_name, kActivityRestructure, false, kDropped);
  }
}

bool ResumeRebuild(TTableEvolution& t) {
  const std::string copy = t.CopyTableName();
  std::string state;
  if (!t.patcher.GetActivity(t.live_name, kActivityRestructure, state)) return false;
  if (!t.patcher.TableExists(copy)) {
    // The copy goes only once the rows are back: the record is all that is left.
    t.patcher.SetActivity(t.live_name, kActivityRestructure, true, "");
    return false;
  }
  if (state == kCopied && t.patcher.TableExists(t.live_name) &&
      !(RowCount(t, LowerText(t.live_name)) == 0 && RowCount(t, copy) > 0)) {
    // The table holds its rows as they were: the rebuild had changed nothing yet and is
    // undone (a run with the restructure option starts it again from a fresh copy).
    t.Notify(Ansi("Desfazendo re-estruturação interrompida"));
    RestoreConstraints(t);
    t.patcher.ExecScript("DROP TABLE " + copy, copy);
    t.patcher.RemoveExistingTable(copy);
    t.patcher.SetActivity(t.live_name, kActivityRestructure, true, "");
    return false;
  }
  // Only the copy holds the rows: the rebuild is ended, whatever this run's option.
  t.Notify("Re-estruturando (recuperando)");
  RecreateTable(t);
  t.Notify("Restaurando dados");
  RestoreTableData(t);
  return true;
}

bool RestructurePending(TTableEvolution& t) {
  std::string data;
  return t.patcher.GetActivity(t.live_name, kActivityRestructure, data) &&
         t.patcher.TableExists(t.CopyTableName());
}

void SaveTableData(TTableEvolution& t) {
  const std::string copy = t.CopyTableName();
  if (t.patcher.TableExists(copy) && !t.patcher.TableExists(t.live_name)) return;
  std::string data;
  if (t.patcher.GetActivity(t.live_name, kActivityRestructure, data) && t.patcher.TableExists(copy))
    return;
  CopyIntoSaveTable(t, copy);
}

void RecreateTable(TTableEvolution& t) {
  const std::string copy = t.CopyTableName();
  std::string state;
  const bool resumed = t.patcher.GetActivity(t.live_name, kActivityRestructure, state);
  if (!resumed) t.patcher.SetActivity(t.live_name, kActivityRestructure, false, kCopied);
  t.wanted = MergeTableDefinition(t, copy);
  // A table created anew holds nothing but rows of the copy: it is kept, and the restore
  // brings the copy's rows back into it.
  if (state == kRecreated && t.patcher.TableExists(t.live_name)) {
    t.ReloadLive();
    t.rebuilt = true;
    return;
  }
  // The table is dropped only while the copy holds every row it holds.
  if (t.patcher.TableExists(t.live_name) && state != kDropped) {
    int64_t rows = -1, saved = -1;
    try {
      rows = RowCount(t, LowerText(t.live_name));
      saved = RowCount(t, copy);
    } catch (const std::exception&) {
      // The table is gone already (an earlier run dropped it).
    }
    if (rows > 0 && rows != saved)
      throw Exception("Erro excluindo tabela " + t.live_name + ": a cópia " + copy + " tem " +
                      std::to_string(saved) + " linhas e a tabela " + std::to_string(rows));
  }
  if (t.patcher.TableExists(t.live_name) && state != kDropped) SaveAndDropConstraints(t);
  try {
    if (t.patcher.TableExists(t.live_name)) {
      DropIndexesOfTable(t);
      t.patcher.SetActivity(t.live_name, kActivityRestructure, false, kDropping);
    }
    t.patcher.ExecScript("DROP TABLE " + LowerText(t.live_name), t.live_name);
  } catch (const std::exception& e) {
    // Only a table an interrupted run dropped already is no failure.
    if (!t.patcher.TableExists(copy) || TableNameExists(t.patcher.Connection(), t.live_name))
      throw Exception("Erro excluindo tabela " + t.live_name + ":" + e.what());
  }
  t.patcher.RemoveExistingTable(t.live_name);
  t.patcher.SetActivity(t.live_name, kActivityRestructure, false, kDropped);
  t.live = TqelTableMetadata::Create(t.live_name);
  TCompareRequest request;
  request.table_name = t.live_name;
  request.force = true;
  do {
    if (CompareTable(t, *t.wanted, request)) break;
    t.patcher.ExecScript(request.script, "TABELA " + t.live_name);
    if (request.repeat) t.ReloadLive();
    request.force = false;
  } while (request.repeat);
  t.patcher.SetActivity(t.live_name, kActivityRestructure, false, kRecreated);
  t.patcher.AddExistingTable(t.live_name);
  t.ReloadLive();
  t.rebuilt = true;
}

void RestoreTableData(TTableEvolution& t) {
  const std::string copy = t.CopyTableName();
  if (!t.patcher.TableExists(copy)) return;
  t.ReloadLive();
  ComPtr<TqelTableMetadata> saved = ReadLiveTable(t.patcher, copy);
  std::string selects, names;
  std::vector<std::string> columns;
  for (int32_t i = 0; i < t.live->GetFieldCount(); ++i) {
    TqelFieldMetadata& f = t.live->Field(i);
    if (f.Computed || saved->IndexOfField(f.Name.c_str()) < 0) continue;
    const int32_t type = f.GetDataType();
    const bool lob = type == 15 || type == 16 || type == 30 || type == 31;
    std::string expression = lob && t.Dialect() != "MSSQL"
        ? f.Name
        : "cast(" + f.Name + " as " + ColumnTypeText(t.Dialect(), type, f.Size, false) + ")";
    if (!f.DefaultValue.empty()) expression = "coalesce(" + expression + "," + f.DefaultValue + ")";
    selects += expression + ",";
    names += f.Name + ",";
    columns.push_back(f.Name);
  }
  // A table that holds every row of the copy already (a run stopped after the restore,
  // the constraints perhaps made again over them) is not filled again.
  if (!columns.empty() && RowCount(t, LowerText(t.live_name)) != RowCount(t, copy)) {
    selects.pop_back();
    names.pop_back();
    // Rows a stopped restore left behind come back with the whole copy.
    t.patcher.ExecScript("DELETE FROM " + LowerText(t.live_name), t.live_name);
    try {
      t.patcher.ExecScript("INSERT INTO " + t.live_name + "(" + names + ") SELECT " + selects +
                               " FROM " + copy + "^",
                           t.live_name);
    } catch (const std::exception&) {
      IqelConnection* connection = t.patcher.Connection();
      if (connection->InTransaction()) connection->Rollback();
      CopyRowsOneByOne(t, copy, columns);
    }
  }
  const int64_t rows = RowCount(t, LowerText(t.live_name));
  const int64_t saved_rows = RowCount(t, copy);
  if (rows != saved_rows)
    throw Exception("Erro restaurando dados de " + t.live_name + ": " + std::to_string(rows) +
                    " de " + std::to_string(saved_rows) + " linhas");
  RestoreConstraints(t);
  // The index step reads the indexes made again.
  t.ReloadLive();
  t.patcher.ExecScript("DROP TABLE " + copy, copy);
  t.patcher.RemoveExistingTable(copy);
  t.patcher.SetActivity(t.live_name, kActivityRestructure, true, "");
}

}  // namespace qel
