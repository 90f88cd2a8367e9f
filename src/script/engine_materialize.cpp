// Materializing a script's last statement into the table the caller named: its rows
// inserted (or, on a SQL Server connection that changed nothing yet, selected into a new
// table) instead of served.
#include "script/script_engine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "foundation/log_files.h"
#include "recordset/var_data.h"
#include "script/script_command.h"

namespace qel {

// Columns are paired by name between the target table's metadata and the statement's own fields,
// and the translated statement is then wrapped as a subquery that feeds the table. False means
// that nothing was written, because the target has no metadata or shares no column with the
// statement. The direct path drops and recreates the table and commits around it, so it is taken
// only while the connection has no changes of its own; otherwise rows are inserted within the
// current transaction. Parameter values are copied from the command's query to each wrapping query
// by position, after that query is prepared.
bool TqelCustomScriptEngine::MaterializeLastStatement(TqelCommand& command) {
  const auto start = std::chrono::steady_clock::now();
  IqelConnection* connection = Connection();
  command.BindParameters(true);
  ComPtr<IqelTableMetadata> metadata;
  GetTableMetadata(materialize_table_, metadata);
  if (!metadata) return false;
  const bool direct = dialect_ == "MSSQL" && !connection->GetModified();
  auto copy_params = [&command](IqelQuery& target) {
    ComPtr<IqelParams> from;
    ComPtr<IqelParams> to;
    command.Query()->GetParams(from.Receive());
    target.GetParams(to.Receive());
    if (!from || !to) return;
    for (int32_t i = 0; i < from->GetCount() && i < to->GetCount(); ++i) {
      VarData value;
      from->GetValue(i, value.Out());
      to->SetValue(i, from->GetDataType(i), value.In());
    }
  };
  ComPtr<IqelFields> source_fields;
  command.Query()->GetFields(source_fields.Receive());
  // A back end that describes a statement's columns only once it ran (ODBC) learns them
  // from a run of the same statement that reads no row.
  ComPtr<IqelQuery> described;
  if (!source_fields || source_fields->GetCount() == 0) {
    const std::string prepared = ReadText([&](IqelString** r) { command.Query()->GetSQL(r); });
    connection->NewQuery(described.Receive());
    described->SetSQL(("select * from (" + prepared + ") tbl where 1=0").c_str());
    described->Prepare();
    copy_params(*described);
    described->Open();
    described->GetFields(source_fields.Receive());
  }
  std::string names;
  std::string items;
  const int32_t count = metadata->GetFieldCount();
  // The target's fields lead: a target column the statement lacks is left out of the insert, and a
  // statement column the target lacks is dropped.
  for (int32_t i = 0; i < count; ++i) {
    ComPtr<IqelFieldMetadata> field;
    metadata->GetField(i, field.Receive());
    const std::string name = ReadText([&](IqelString** r) { field->GetName(r); });
    const int32_t at = source_fields ? source_fields->IndexOf(name.c_str()) : -1;
    if (at < 0) continue;
    std::string item = name;
    // Too long a text would not fit an existing column, so it is cut: a target size of 20 against
    // a source of 50 selects the first 20 characters under the same name. The direct path needs no
    // cut, as its new table takes the source's sizes.
    if (!direct && field->GetDataType() == 1 && field->GetSize() < source_fields->GetSize(at)) {
      item = SubstringSql(name, "1", std::to_string(field->GetSize())) + " AS " + name;
    }
    if (!names.empty()) {
      names += ",";
      items += ",";
    }
    names += name;
    items += item;
  }
  if (names.empty()) return false;
  std::string expanded = command.ExpandedText();
  std::string lower = expanded;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("order") != std::string::npos) {
    const size_t select = lower.find("select");
    if (select != std::string::npos) {
      // Offset 7 is just past the word select and the character after it. SQL Server refuses an
      // ordered subquery without a row limit, and the text must be changed before
      // TranslateStatement reads it.
      expanded.insert(select + 7, " first 100000000 ");
      command.SetExpandedText(expanded);
    }
  }
  const std::string sql = command.TranslateStatement();
  ComPtr<IqelQuery> query;
  connection->NewQuery(query.Receive());
  WriteLog(1, "OPENING_INTO");
  if (direct) {
    try {
      connection->ExecuteDDL(("drop table " + materialize_table_).c_str());
    } catch (const std::exception&) {
    }
    try {
      query->SetSQL(("select " + items + " into " + materialize_table_ + " from (" + sql + ") tbl")
                        .c_str());
      query->Prepare();
      copy_params(*query);
      // Nothing may come between this commit and the run except the run itself; both the failure
      // path and the normal one then start a transaction, so the caller always gets the connection
      // back inside one.
      connection->CommitRetaining(false);
      query->ExecSQL();
    } catch (...) {
      connection->StartTransaction();
      throw;
    }
    connection->StartTransaction();
  } else {
    // The two lists are built in step, so each selected item lands in the column named at the same
    // place.
    query->SetSQL(("insert into " + materialize_table_ + " (" + names + ")select " + items +
                   " from (" + sql + ") tbl")
                      .c_str());
    query->Prepare();
    copy_params(*query);
    query->ExecSQL();
  }
  const std::string query_sql = ReadText([&](IqelString** r) { query->GetSQL(r); });
  WriteLog(1, [&] {
    return "MATERIALIZE_TO_TABLE:" + query_sql + " TIME:" +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
  });
  // Set only once the rows are in the table; an exception before this leaves the flag as it was.
  materialized_ = true;
  return true;
}

}  // namespace qel
