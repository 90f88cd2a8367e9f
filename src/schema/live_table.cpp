// The live description of a table for the evolution, and the small query helpers of its
// steps.
#include <regex>

#include "foundation/ansi_case.h"
#include "foundation/field_type.h"
#include "recordset/var_data.h"
#include "schema/column_types.h"
#include "schema/patcher_helpers.h"
#include "schema/table_evolution.h"

namespace qel {
namespace {

// PostgreSQL folds unquoted names to lower case, so a name without capitals is given back in
// capitals: "idx_5" becomes "IDX_5". A name that holds a capital, such as "Idx_5", stays as it is.
std::string UpperName(const std::string& name) {
  return name == LowerText(name) ? AnsiUpperCase(name) : name;
}

// The size is 0 unless one of the two character types sets it. A length of 0 means a column
// without a limit, so character varying(30) becomes a kString of 30 and a bare character varying a
// kMemo. A type not listed here ends as kUnknown, not as an error.
TFieldType PostgresType(const std::string& type, int32_t length, int32_t& size) {
  size = 0;
  if (type == "character varying") {
    size = length;
    return length > 0 ? TFieldType::kString : TFieldType::kMemo;
  }
  if (type == "character") {
    size = length;
    return length == 1 ? TFieldType::kString : TFieldType::kFixedChar;
  }
  if (type == "text") return TFieldType::kMemo;
  if (type == "smallint") return TFieldType::kSmallint;
  if (type == "integer") return TFieldType::kInteger;
  if (type == "bigint") return TFieldType::kLargeint;
  if (type == "double precision" || type == "real") return TFieldType::kFloat;
  if (type == "numeric") return TFieldType::kBCD;
  if (type == "boolean") return TFieldType::kBoolean;
  // The prefix test accepts the name with or without its time zone part. It must stay above the
  // test for "time", since "timestamp" starts with that too and would become kTime.
  if (type == "date" || type.rfind("timestamp", 0) == 0) return TFieldType::kDateTime;
  if (type.rfind("time", 0) == 0) return TFieldType::kTime;
  if (type == "bytea") return TFieldType::kBlob;
  return TFieldType::kUnknown;
}

// The server writes a default with its cast ('x'::character varying, '-1'::integer):
// the comparison wants the text a DEFAULT clause of ours would have written.
std::string PostgresDefault(const std::string& text) {
  // Group 1 is the literal with its quotes ('' being a quote inside it), group 2 the type. The
  // whole text has to match, so nextval('s'::regclass) is not taken for a cast and goes back
  // unchanged.
  static const std::regex cast(R"(^\(?('(?:[^']|'')*')\)?::([a-z ]+)(\(\d+\))?$)");
  std::smatch match;
  if (std::regex_match(text, match, cast)) {
    const std::string type = match[2].str();
    // Character, text, date and time literals keep their quotes, the others lose them:
    // 'x'::character varying gives 'x' with quotes, '-1'::integer gives a bare -1.
    const bool textual = type.find("char") != std::string::npos || type == "text" ||
                         type.find("time") != std::string::npos || type == "date";
    const std::string literal = match[1].str();
    return textual ? literal : literal.substr(1, literal.size() - 2);
  }
  if (AnsiSameText(text, "CURRENT_DATE")) return "current_date";
  return text;
}

// Looks only in the current schema, under the name in lower case. A table that does not exist
// gives no rows and so a description without fields, not an error.
void ReadPostgresFields(TDatabasePatcher& patcher, TqelTableMetadata& table) {
  ForEachRow(patcher,
             "select cast(column_name as varchar(128)), cast(data_type as varchar(64)),"
             " coalesce(character_maximum_length, 0), cast(is_nullable as varchar(3)),"
             " cast(column_default as varchar(4000)), cast(is_generated as varchar(6))"
             " from information_schema.columns where table_schema = current_schema()"
             " and table_name = :t order by ordinal_position",
             {LowerText(table.TableName())}, [&](IqelFields& row) {
               int32_t size = 0;
               const TFieldType type =
                   PostgresType(ColumnText(&row, 1), ColumnInteger(&row, 2), size);
               const std::string default_text =
                   row.IsNull(4) ? std::string() : PostgresDefault(ColumnText(&row, 4));
               table.AddField(UpperName(ColumnText(&row, 0)), type, size, 0,
                              ColumnText(&row, 3) == "NO", ColumnText(&row, 5) == "ALWAYS",
                              default_text);
             });
}

// The query gives one row for each column of an index, and its order keeps the rows of an index
// together, primary key first. An expression has no pg_attribute row to join, so it does not
// appear among the columns.
void ReadPostgresIndexes(TDatabasePatcher& patcher, TqelTableMetadata& table) {
  std::string index, columns;
  bool unique = false, descending = false;
  // Hands over the index gathered so far; the empty name before the first row makes the first call
  // do nothing.
  auto add = [&] {
    if (!index.empty()) table.AddIndex(index, columns, "", false, descending, unique);
  };
  ForEachRow(patcher,
             "select cast(i.relname as varchar(128)), case when ix.indisunique or"
             " ix.indisprimary then 1 else 0 end, cast(a.attname as varchar(128)),"
             " cast(ix.indoption[k.n - 1] as integer) & 1"
             " from pg_index ix join pg_class t on t.oid = ix.indrelid"
             " join pg_class i on i.oid = ix.indexrelid"
             " cross join lateral unnest(ix.indkey) with ordinality as k(attnum, n)"
             " join pg_attribute a on a.attrelid = t.oid and a.attnum = k.attnum"
             " where t.relname = :t and pg_table_is_visible(t.oid)"
             " order by ix.indisprimary desc, 1, k.n",
             {LowerText(table.TableName())}, [&](IqelFields& row) {
               const std::string name = UpperName(ColumnText(&row, 0));
               // A new name closes the index before it. Rows (IDX_5, A), (IDX_5, B), (IDX_9, C)
               // add IDX_5 with "A;B" when IDX_9 arrives. The direction is that of the first
               // column, as one flag serves the whole index.
               if (name != index) {
                 add();
                 index = name;
                 columns.clear();
                 unique = ColumnInteger(&row, 1) != 0;
                 descending = ColumnInteger(&row, 3) != 0;
               }
               if (!columns.empty()) columns += ";";
               columns += UpperName(ColumnText(&row, 2));
             });
  // The last index has no following row to close it.
  add();
}

}  // namespace

ComPtr<TqelTableMetadata> ReadLiveTable(TDatabasePatcher& patcher, const std::string& name) {
  ComPtr<TqelTableMetadata> table = TqelTableMetadata::Create(name);
  if (patcher.Dialect() == "POSTGRES") {
    ReadPostgresFields(patcher, *table);
    ReadPostgresIndexes(patcher, *table);
    return table;
  }
  ComPtr<IqelTableMetadata> described;
  patcher.Connection()->GetTableMetadata(name.c_str(), true, described.Receive());
  const int32_t fields = described->GetFieldCount();
  for (int32_t i = 0; i < fields; ++i) {
    ComPtr<IqelFieldMetadata> f;
    described->GetField(i, f.Receive());
    table->AddField(ReadText([&](IqelString** r) { f->GetName(r); }),
                    FieldTypeOfCode(f->GetDataType()), f->GetSize(), f->GetPrecision(),
                    f->GetRequired(), f->GetComputed(),
                    ReadText([&](IqelString** r) { f->GetDefaultValue(r); }));
  }
  const int32_t indexes = described->GetIndexCount();
  for (int32_t i = 0; i < indexes; ++i) {
    ComPtr<IqelIndexMetadata> x;
    described->GetIndex(i, x.Receive());
    table->AddIndex(ReadText([&](IqelString** r) { x->GetName(r); }),
                    ReadText([&](IqelString** r) { x->GetFieldsText(r); }),
                    ReadText([&](IqelString** r) { x->GetFilter(r); }), x->GetClustered(),
                    x->GetDescending(), x->GetUnique());
  }
  table->SetLockEscalation(ReadText([&](IqelString** r) { described->GetLockEscalation(r); }).c_str());
  // Ends the transaction the reading may have left open; one the caller had open is committed with
  // it. The PostgreSQL branch returns earlier and leaves transactions to ForEachRow.
  if (patcher.Connection()->InTransaction()) patcher.Connection()->Commit();
  return table;
}

// Puts a new description in place of the old one, so references into the old one must not be used
// afterwards; DropLiveIndexes copies the index name before its drop for this reason.
void TTableEvolution::ReloadLive() {
  live = ReadLiveTable(patcher, live_name);
}

// The name is hashed in lower case, so the same table gets the same copy name however its name is
// written.
std::string TTableEvolution::CopyTableName() const {
  return "qelsys_dic_" + TDatabasePatcher::NameHash(LowerText(live_name));
}

void ForEachRow(TDatabasePatcher& patcher, const std::string& sql,
                const std::vector<std::string>& params,
                const std::function<void(IqelFields&)>& row) {
  IqelConnection* connection = patcher.Connection();
  // Only a transaction started here is ended here; a caller's own stays open, on success and on
  // failure alike.
  const bool started = !connection->InTransaction();
  if (started) connection->StartTransaction();
  try {
    ComPtr<IqelQuery> query = patcher.NewQuery();
    // Not kept prepared: a prepared statement holds its tables, which the steps drop.
    query->SetCacheable(false);
    query->SetSQL(sql.c_str());
    if (!params.empty()) {
      query->Prepare();
      ComPtr<IqelParams> list;
      query->GetParams(list.Receive());
      // Parameters take the values in order and the last value serves all that remain: values a, b
      // for three parameters give a, b, b.
      for (int32_t i = 0; i < list->GetCount(); ++i)
        SetParam(list.Get(), i, TFieldType::kString,
                 VarData(params[std::min<size_t>(static_cast<size_t>(i), params.size() - 1)]));
    }
    query->Open();
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    // The callback gets the same fields object for each row, so it must copy what it wants to
    // keep.
    for (; !query->Eof(); query->MoveBy(1)) row(*fields);
    query->Close();
  } catch (...) {
    // Asked again because the callback may have ended the transaction itself.
    if (started && connection->InTransaction()) connection->Rollback();
    throw;
  }
  if (started && connection->InTransaction()) connection->Commit();
}

// Reads through all rows but keeps the first. An empty result can mean no row or a null; the
// caller cannot tell them apart.
std::string FirstValue(TDatabasePatcher& patcher, const std::string& sql,
                       const std::vector<std::string>& params) {
  std::string value;
  bool first = true;
  ForEachRow(patcher, sql, params, [&](IqelFields& row) {
    if (first) value = row.IsNull(0) ? std::string() : ColumnText(&row, 0);
    first = false;
  });
  return value;
}

}  // namespace qel
