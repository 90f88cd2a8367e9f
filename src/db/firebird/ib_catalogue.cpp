// The catalogue behind table names and metadata: the names of tables and views, and a
// table's columns (defaults, required and computed ones) and indexes, loaded when first
// asked for; a name is looked for in upper case, as given, and in lower case.
#include "db/firebird/ib_connection.h"

#include <cctype>
#include <map>
#include <string>

#include "db/ascii_names.h"
#include "db/firebird/ib_connection_helpers.h"
#include "db/table_metadata.h"

namespace qel {

using ib_connection_detail::Trim;

namespace {

std::string LowerAscii(std::string text) {
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 is where
  // char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Opens a catalogue query whose one parameter is the name it looks for.
ComPtr<IqelFields> OpenForName(IqelQuery& query, const VarData& name) {
  // The value must be bound before Open, since the query selects by it.
  ComPtr<IqelParams> params;
  query.GetParams(params.Receive());
  params->SetValue(0, 1, name.In());
  query.Open();
  ComPtr<IqelFields> fields;
  query.GetFields(fields.Receive());
  return fields;
}

}  // namespace

// The first argument is ignored: relations flagged as system ones are left out whatever it says.
// RDB$VIEW_BLR is null for a plain table, so that test drops the views.
void TqelIBConnection::GetTableNames(bool, bool include_views, IqelString** result) {
  std::string sql = "Select RDB$RELATION_NAME from RDB$RELATIONS  where ";
  if (!include_views) sql += "RDB$VIEW_BLR is NULL and ";
  sql += " RDB$SYSTEM_FLAG = 0 ORDER BY RDB$RELATION_NAME";
  auto q = Query(sql);
  q->Open();
  ComPtr<IqelFields> fields;
  q->GetFields(fields.Receive());
  TqelTableNames names;
  while (!q->Eof()) {
    VarData v;
    fields->GetValue(0, v.Out());
    names.push_back(Trim(v.AsString()));
    q->MoveBy(1);
  }
  PutTableNames(names, result);
}

bool TqelIBConnection::TableExists(const char* table) { return TableNameExists(this, TextArg(table)); }

void TqelIBConnection::GetTableMetadata(const char* table, bool with_indexes,
                                        IqelTableMetadata** result) {
  auto metadata = TqelTableMetadata::Create(std::string(TextArg(table)));
  // Both hooks hold a bare pointer to this connection, so they may run only while it is alive.
  metadata->OnLoadFields = [this](TqelTableMetadata& m) { LoadFieldMetadata(m); };
  metadata->OnLoadIndexes = [this](TqelTableMetadata& m) { LoadIndexMetadata(m); };
  metadata->SetLoadIndexes(with_indexes);
  *result = ComPtr<IqelTableMetadata>(metadata.Get()).Detach();
}

// Tries up to three spellings and stops at the first that yields a column: "Orders" is tried as
// ORDERS, Orders, orders. If none does, the metadata stays without fields and no error is raised.
void TqelIBConnection::LoadFieldMetadata(TqelTableMetadata& metadata) {
  const std::string table = metadata.TableName();
  for (const std::string& candidate : {UpperAscii(table), table, LowerAscii(table)}) {
    struct Extra {
      std::string default_text;
      bool not_null = false;
      bool computed = false;
    };
    std::map<std::string, Extra> extras;
    // This part only enriches the columns: if it fails, they are still added below, with no
    // default text and the required flag the statement reports.
    try {
      // For a computed column the coalesce puts its expression where the default would stand;
      // LoadIndexMetadata relies on that to match expression indexes to columns.
      auto q = Query(
          " select rf.rdb$field_name, coalesce(f.rdb$computed_source,rf.rdb$default_source), "
          "rf.rdb$null_flag,f.rdb$computed_source  from rdb$relation_fields rf left join "
          "rdb$fields f on rf.rdb$field_source=f.rdb$field_name  where rf.rdb$relation_name=:t ");
      ComPtr<IqelFields> f = OpenForName(*q, VarData(candidate));
      while (!q->Eof()) {
        VarData name, def, flag;
        f->GetValue(0, name.Out());
        f->GetValue(1, def.Out());
        f->GetValue(2, flag.Out());
        Extra e;
        e.default_text = Trim(def.AsString());
        // The stored source includes the keyword, so "default 0" becomes "0". The prefix is eight
        // characters with its blank, and a shorter text simply fails the comparison.
        if (UpperAscii(e.default_text.substr(0, 8)) == "DEFAULT ")
          e.default_text = e.default_text.substr(8);
        e.not_null = !flag.IsNull() && flag.AsInt64() == 1;
        e.computed = !f->IsNull(3);
        // Trimmed because the lookup below needs the exact column name.
        extras[Trim(name.AsString())] = e;
        q->MoveBy(1);
      }
    } catch (const Exception&) {
    }
    // The columns as a statement over the table describes them.
    try {
      // The quotes make the name case-sensitive, which is what tells the three spellings apart.
      // The query is not opened, as only its column descriptions are wanted; a failure for an
      // unknown table is swallowed and the next spelling gets its turn.
      auto q = Query("select * from \"" + candidate + "\" where 1=0");
      ComPtr<IqelFields> f;
      q->GetFields(f.Receive());
      for (int32_t i = 0; i < f->GetCount(); ++i) {
        const std::string name = ReadText([&](IqelString** r) { f->GetName(i, r); });
        const TFieldType type = FieldTypeOfCode(f->GetDataType(i));
        int32_t size = 0;
        // Only strings take their size from the statement; the other listed types have fixed
        // sizes, and a type not listed gets 0.
        switch (type) {
          case TFieldType::kString: size = f->GetSize(i); break;
          case TFieldType::kSmallint:
          case TFieldType::kWord: size = 2; break;
          case TFieldType::kInteger:
          case TFieldType::kDate:
          case TFieldType::kTime: size = 4; break;
          case TFieldType::kFloat:
          case TFieldType::kCurrency:
          case TFieldType::kDateTime:
          case TFieldType::kLargeint: size = 8; break;
          case TFieldType::kBCD: size = 34; break;
          default: break;
        }
        auto e = extras.find(name);
        if (e != extras.end())
          metadata.AddField(name, type, size, 0, e->second.not_null || f->GetRequired(i),
                            e->second.computed, e->second.default_text);
        else
          metadata.AddField(name, type, size, 0, f->GetRequired(i), false, "");
      }
    } catch (const Exception&) {
    }
    // Columns found settle the spelling. The view flag is an extra: if its query fails or finds no
    // row, the flag is left alone and the columns stand.
    if (metadata.GetFieldCount() > 0) {
      try {
        auto q = Query("select case when rdb$view_blr is null then 0 else 1 end from rdb$relations "
                       "where rdb$relation_name=:t");
        ComPtr<IqelFields> f = OpenForName(*q, VarData(candidate));
        if (!q->Eof()) {
          VarData view;
          f->GetValue(0, view.Out());
          metadata.SetIsView(view.AsInt64() == 1);
        }
      } catch (const Exception&) {
      }
      return;
    }
  }
}

// Unlike the column loader, this one catches nothing, so a failed query reaches the caller.
void TqelIBConnection::LoadIndexMetadata(TqelTableMetadata& metadata) {
  const std::string table = metadata.TableName();
  for (const std::string& candidate : {UpperAscii(table), table, LowerAscii(table)}) {
    auto q = Query(
        "select trim(rdb$index_name),rdb$unique_flag,rdb$index_type,rdb$expression_source from "
        "rdb$indices i where rdb$relation_name=:table_name");
    ComPtr<IqelFields> f = OpenForName(*q, VarData(candidate));
    while (!q->Eof()) {
      VarData name, unique, type, expression;
      f->GetValue(0, name.Out());
      f->GetValue(1, unique.Out());
      f->GetValue(2, type.Out());
      f->GetBlobValue(3, expression.Out());
      std::string fields_text;
      if (f->IsNull(3)) {
        auto s = Query(
            "select trim(s.rdb$field_name) from rdb$index_segments s where "
            "s.rdb$index_name=:idx_name order by s.rdb$field_position");
        ComPtr<IqelFields> sf = OpenForName(*s, name);
        while (!s->Eof()) {
          VarData field;
          sf->GetValue(0, field.Out());
          // Segments CUSTOMER and DAY build "CUSTOMER;DAY;", and the last semicolon is cut off
          // after the loop.
          fields_text += field.AsString() + ";";
          s->MoveBy(1);
        }
        if (!fields_text.empty()) fields_text.pop_back();
      } else {
        // An expression index has no column segments to list, so it is credited to the first
        // computed column with the same source text, ignoring ASCII case: "(price*qty)" matches
        // "(PRICE*QTY)", but different spacing does not. Without a match the index is still added,
        // with an empty field list.
        const std::string source = UpperAscii(expression.AsString());
        for (int32_t k = 0; k < metadata.GetFieldCount(); ++k) {
          TqelFieldMetadata& field = metadata.Field(k);
          if (field.GetComputed() &&
              UpperAscii(ReadText([&](IqelString** r) { field.GetDefaultValue(r); })) == source) {
            fields_text = ReadText([&](IqelString** r) { field.GetName(r); });
            break;
          }
        }
      }
      // In Firebird an index type of 1 means descending. Null in either flag column counts as
      // false, so such an index is ascending or not unique.
      metadata.AddIndex(name.AsString(), fields_text, "", false,
                        !type.IsNull() && type.AsInt64() == 1,
                        !unique.IsNull() && unique.AsInt64() == 1);
      q->MoveBy(1);
    }
    // A table without indexes runs through all three spellings before the loop ends.
    if (metadata.GetIndexCount() > 0) return;
  }
}

}  // namespace qel
