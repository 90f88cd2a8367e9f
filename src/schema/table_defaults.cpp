// Defaults into existing rows (in key ranges on big tables) and the blank row.
#include "schema/table_defaults.h"

#include <cmath>
#include <cstdio>

#include "foundation/ansi_case.h"
#include "recordset/date_time.h"
#include "schema/column_types.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {

// Writes dictionary defaults into rows where a column is still null, and inserts the blank row of
// a table. ApplyDefaults looks for a unique one-field index: with it the keys are split into
// ranges and updated range by range, without it one UPDATE covers the table. CreateBlankRow builds
// a single INSERT from the dictionary's fields and skips it when the row is there. Both open an
// activity record before they start and close it at the end, so an interrupted step remains
// marked; ApplyDefaults called with recovering then covers each field that has a default.
constexpr int32_t kKeysPerBatch = 3000;
constexpr int32_t kBlankKey = -2000000000;

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (AnsiSameText(n, name)) return true;
  return false;
}

// The single field of the first unique one-field live index that satisfies accept.
template <typename Accept>
std::string SingleKey(TTableEvolution& t, Accept accept) {
  for (int32_t i = 0; i < t.live->GetIndexCount(); ++i) {
    TqelIndexMetadata& index = t.live->Index(i);
    // Indexes over several fields are passed over, since the callers need one field that
    // identifies a row. An empty answer means there is no such key.
    if (index.Unique && index.FieldNames.size() == 1 && accept(index.FieldNames[0]))
      return index.FieldNames[0];
  }
  return "";
}

std::string TodayText() {
  // The floor cuts off the time of day. Month comes before day: 5 March starts with 03/05.
  const TDateParts today = DecodeDateTime(std::floor(Now()));
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", today.month, today.day, today.year);
  return text;
}

std::string DefaultValue(const std::string& dialect, const TdicFieldDef& field) {
  std::string value = field.Default;
  // For these type codes TODAY becomes the current date as a literal, and a text with a slash is
  // put in quotes. Anything else stays as written, so a number or function call is not quoted.
  if (field.Datatype == 9 || field.Datatype == 11) {
    if (AnsiSameText(value, "TODAY")) value = "'" + TodayText() + "'";
    else if (value.find('/') != std::string::npos) value = "'" + value + "'";
    // SQL Server gets single quotes in place of the outer double ones: "01:30" becomes '01:30'.
    if (dialect == "MSSQL" && value.find('"') != std::string::npos && value.size() >= 2)
      value = "'" + value.substr(1, value.size() - 2) + "'";
  } else if (field.Datatype == 1) {
    value = QuotedDefault(value);
  }
  return value;
}

std::vector<int32_t> KeyBoundaries(TTableEvolution& t, const std::string& key) {
  std::vector<int32_t> bounds;
  try {
    int32_t rows = 0, last = 0;
    // Collects the first key, each 3000th after it and the last one. Keys 1 to 7000 without gaps
    // give 1, 3001, 6001 and 7000.
    ForEachRow(t.patcher,
               "select " + key + " from " + t.live_name + " where " + key +
                   " is not null order by " + key,
               {}, [&](IqelFields& row) {
                 last = ColumnInteger(&row, 0);
                 if (rows % kKeysPerBatch == 0) bounds.push_back(last);
                 if (++rows % kKeysPerBatch == 0)
                   t.Notify("Lendo chaves..." + std::to_string(rows));
               });
    // The last key is added unless it is already there, as with a table of one row; otherwise the
    // rows after the last full batch would be missed.
    if (rows > 0 && bounds.back() != last) bounds.push_back(last);
    t.Notify("Lendo todas as chaves");
  } catch (const std::exception&) {
    // A key that cannot be read this way, like an empty table, gives no bounds, and ApplyDefaults
    // then falls back to one UPDATE.
    bounds.clear();
  }
  return bounds;
}

void DefaultBySql(TTableEvolution& t, const std::string& field, const std::string& value) {
  t.Notify("Aplicando Defaults em " + field + " por sql");
  IqelConnection* connection = t.patcher.Connection();
  try {
    // Open work is committed first, so that a rollback below undoes this update alone.
    if (connection->InTransaction()) connection->Commit();
    t.patcher.BeforeStatement();
    connection->StartTransaction();
    ComPtr<IqelQuery> update = t.patcher.NewQuery();
    update->SetSQL(("UPDATE " + t.live_name + " SET " + field + "=" + value + " WHERE " + field +
                    " IS NULL").c_str());
    update->ExecSQL();
    connection->Commit();
  } catch (const std::exception&) {
    // The error goes no further, so the remaining fields still get their defaults. DefaultByRanges
    // lets its errors through.
    if (connection->InTransaction()) connection->Rollback();
  }
}

void DefaultByRanges(TTableEvolution& t, const std::string& field, const std::string& value,
                     const std::string& key, TFieldType key_type,
                     const std::vector<int32_t>& bounds) {
  IqelConnection* connection = t.patcher.Connection();
  if (!connection->InTransaction()) connection->StartTransaction();
  const bool oracle = t.Dialect() == "ORACLE";
  ComPtr<IqelQuery> update = t.patcher.NewQuery();
  update->SetSQL(("UPDATE " + t.live_name + " SET " + field + "=" + value + " WHERE " + key +
                  (oracle ? " BETWEEN :\"prim_s\" AND :\"prim_f\" AND " : " BETWEEN :prim_s AND :prim_f AND ") +
                  field + " IS NULL").c_str());
  // Prepared once; the loop changes just the two bounds, set by position, so the different
  // parameter names for Oracle do not matter there.
  update->Prepare();
  ComPtr<IqelParams> params;
  update->GetParams(params.Receive());
  t.Notify("Aplicando Defaults em " + field);
  for (size_t j = 0; j < bounds.size(); ++j) {
    t.Notify("Aplicando Defaults em " + field + "(" + std::to_string(j + 1) + ")");
    // With bounds 1, 3001, 6001 and 7000 the ranges are 1-1, 1-3001, 3001-6001 and 6001-7000.
    // Neighbours share a key, which does no harm because a row already filled no longer passes IS
    // NULL.
    SetParam(params.Get(), 0, key_type, VarData(bounds[j == 0 ? 0 : j - 1]));
    SetParam(params.Get(), 1, key_type, VarData(bounds[j]));
    t.patcher.BeforeStatement();
    update->ExecSQL();
  }
  // The ranges share one transaction and are committed together.
  connection->Commit();
}

}  // namespace

void ApplyDefaults(TTableEvolution& t, const std::vector<std::string>& fields, bool recovering) {
  // After an interrupted run the list of columns is gone, so recovering goes on with an empty one.
  if (fields.empty() && !recovering) return;
  t.patcher.SetActivity(t.live_name, kActivityDefaults, false, "aplicando defaults");
  const std::string key = SingleKey(t, [](const std::string&) { return true; });
  TFieldType key_type = TFieldType::kInteger;
  if (!key.empty()) {
    const int32_t at = t.live->IndexOfField(key.c_str());
    // The bounds are read as integers but passed with the key column's own type.
    if (at >= 0) key_type = FieldTypeOfCode(t.live->Field(at).GetDataType());
  }
  IqelConnection* connection = t.patcher.Connection();
  if (connection->InTransaction()) connection->Commit();
  const TdicTableDef definition = t.patcher.Dictionary().Tables.GetTableDef();
  bool bounds_read = false;
  std::vector<int32_t> bounds;
  for (const TdicFieldDef& field : definition.Fields) {
    if (field.Default.empty() || HasFlag(field.Flags, kFieldComputed)) continue;
    if (!recovering && !Listed(fields, field.Name)) continue;
    // Reading the keys walks the whole table, so it is done once, for the first field that needs
    // it, and reused for the others.
    if (!key.empty() && !bounds_read) {
      bounds = KeyBoundaries(t, key);
      bounds_read = true;
    }
    // These defaults stand for no fixed value that one UPDATE could give to many rows.
    if (IsBlankKeyDefault(field.Default) || IsSequenceDefault(field.Default)) continue;
    const std::string value = DefaultValue(t.Dialect(), field);
    if (key.empty() || bounds.empty()) DefaultBySql(t, field.Name, value);
    else DefaultByRanges(t, field.Name, value, key, key_type, bounds);
  }
  // An error from DefaultByRanges skips this line and leaves the record open for recovery.
  t.patcher.SetActivity(t.live_name, kActivityDefaults, true, "");
}

void CreateBlankRow(TTableEvolution& t) {
  TdicTablesDef& tables = t.patcher.Dictionary().Tables;
  if (!tables.CreateBlank()) return;
  t.patcher.SetActivity(t.live_name, kActivityBlankRow, false, "criando brancos");
  // The key is chosen from the live indexes, so the description must be current before SingleKey
  // reads it.
  t.ReloadLive();
  const TdicTableDef definition = tables.GetTableDef();
  const std::string key = SingleKey(t, [&](const std::string& name) {
    for (const TdicFieldDef& f : definition.Fields)
      if (AnsiSameText(f.Name, name)) return f.Datatype == 3;
    return false;
  });
  std::string columns, values;
  auto add = [&](const std::string& name, const std::string& value) {
    columns += name + ",";
    values += value + ",";
  };
  for (const TdicFieldDef& f : definition.Fields) {
    // The word is cut to the field's size: size 4 gives 'INDE'. A negative size counts as 0, since
    // the cast would otherwise turn it into a huge length.
    const std::string undefined = "'" + std::string("INDEFINIDO").substr(0, static_cast<size_t>(std::max(f.Size, 0))) + "'";
    // Fields whose default is the blank key get the same number as the key itself. Fields that
    // match no branch are left out of the INSERT.
    if (IsBlankKeyDefault(f.Default) || AnsiSameText(f.Name, key)) {
      add(f.Name, std::to_string(kBlankKey));
    } else if (HasFlag(f.Flags, kFieldRequired)) {
      if (!f.Default.empty()) add(f.Name, f.Datatype == 1 ? QuotedDefault(f.Default) : f.Default);
      else if (f.Datatype == 1) add(f.Name, undefined);
    } else if ((HasFlag(f.Flags, kFieldBlankKey) || HasFlag(f.Flags, kFieldBlankValue)) &&
               f.Datatype == 1) {
      add(f.Name, undefined);
    }
  }
  // Without a key there is no way to see whether the row exists, so none is inserted.
  if (!columns.empty() && !key.empty()) {
    columns.pop_back();
    values.pop_back();
    IqelConnection* connection = t.patcher.Connection();
    // A transaction that was already open is left for its owner to commit.
    const bool started = !connection->InTransaction();
    if (started) connection->StartTransaction();
    // The number in the text must stay equal to kBlankKey, or the row would not be found and would
    // be inserted again.
    const std::string found = FirstValue(
        t.patcher, "SELECT " + key + " FROM " + t.live_name + " WHERE " + key + "=-2000000000");
    if (found.empty()) {
      t.patcher.BeforeStatement();
      ComPtr<IqelQuery> insert = t.patcher.NewQuery();
      insert->SetSQL(("INSERT INTO " + t.live_name + "(" + columns + ") VALUES (" + values + ")").c_str());
      insert->ExecSQL();
    }
    if (started && connection->InTransaction()) connection->Commit();
  }
  t.patcher.SetActivity(t.live_name, kActivityBlankRow, true, "");
}

}  // namespace qel
