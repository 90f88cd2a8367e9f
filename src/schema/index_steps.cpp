// Index evolution: duplicates, the first missing unique index, then the others.
#include "schema/index_steps.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "schema/column_types.h"
#include "schema/table_compare.h"

namespace qel {
namespace {

std::string FieldsKey(const std::string& fields) {
  std::string key;
  for (char c : fields) {
    if (c == ' ') continue;
    key += c == ';' ? ',' : AnsiUpperChar(c);
  }
  return key;
}

// The items of a field list, split at "," and ";" (leading blanks skipped; a part in
// double quotes may hold separators).
std::vector<std::string> IndexItems(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false, started = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ',' || c == ';')) {
      if (started) items.push_back(item);
      item.clear();
      started = false;
      continue;
    }
    if (!started && c == ' ') continue;
    started = true;
    item += c;
  }
  if (started) items.push_back(item);
  return items;
}

bool HasLiveIndex(TTableEvolution& t, const std::string& name) {
  for (int32_t i = 0; i < t.live->GetIndexCount(); ++i)
    if (AnsiSameText(t.live->Index(i).Name, name)) return true;
  return false;
}

// A live index as it was before a step dropped it.
struct TLiveIndex {
  std::string Name;
  std::vector<std::string> FieldNames;
  bool Unique = false;
  bool Descending = false;
  bool Clustered = false;
  std::string Filter;
};

std::optional<TLiveIndex> LiveIndex(TTableEvolution& t, const std::string& name) {
  for (int32_t i = 0; i < t.live->GetIndexCount(); ++i) {
    TqelIndexMetadata& index = t.live->Index(i);
    if (!AnsiSameText(index.Name, name)) continue;
    return TLiveIndex{index.Name, index.FieldNames, index.Unique, index.Descending,
                      index.Clustered, index.Filter};
  }
  return std::nullopt;
}

bool HasEqualLiveIndex(TTableEvolution& t, TqelIndexMetadata& wanted) {
  for (int32_t i = 0; i < t.live->GetIndexCount(); ++i)
    if (SameIndex(t.live->Index(i), wanted)) return true;
  return false;
}

void DropIndex(TTableEvolution& t, const std::string& name) {
  t.Notify(Ansi("Apagando índice ") + name);
  std::string sql = "DROP INDEX " + LowerText(name);
  if (t.Dialect() == "MSSQL") sql += " ON " + t.live_name;
  t.patcher.ExecScript(sql, t.live_name);
}

void CreateIndex(TTableEvolution& t, const std::string& name, const std::string& fields,
                 const std::string& filter, const std::string& expression, bool clustered,
                 bool descending, bool unique);

// The index the dictionary changes is dropped before the new one is made under its name:
// when the new one cannot be made (a unique index over duplicate rows), the old one is
// made again as it was, so that a failed run leaves the table with the indexes it had.
void PutBack(TTableEvolution& t, const std::string& name, std::optional<TLiveIndex>& old) {
  if (!old) return;
  t.ReloadLive();
  if (HasLiveIndex(t, old->Name)) return;
  std::string fields;
  for (const std::string& field : old->FieldNames) fields += (fields.empty() ? "" : ";") + field;
  try {
    CreateIndex(t, name, fields, old->Filter, "",
                old->Clustered, old->Descending, old->Unique);
  } catch (const std::exception& e) {
    t.patcher.ReportError(t.live_name, Ansi("Erro refazendo índice ") + old->Name + ": " + e.what(),
                          false);
  }
  t.ReloadLive();
}

void CreateIndex(TTableEvolution& t, const std::string& name, const std::string& fields,
                 const std::string& filter, const std::string& expression, bool clustered,
                 bool descending, bool unique) {
  const std::string& dialect = t.Dialect();
  const std::vector<std::string> items = IndexItems(fields);
  if (items.empty())
    throw Exception(Ansi("Erro na criação do índice ") + name +
                    Ansi(". O índice não possui campos definidos."));
  t.Notify(Ansi("Criando índice ") + name);
  for (const std::string& item : items)
    if (item.find(',') != std::string::npos) throw Exception("Bad format of field defs in " + t.live_name);
  std::string columns;
  if (!expression.empty() && IsFirebird(dialect)) {
    columns = " COMPUTED BY (" + expression + ")";
  } else {
    // PostgreSQL, like SQL Server, orders each column; Firebird orders the whole index.
    const bool per_column = descending && (dialect == "MSSQL" || dialect == "POSTGRES");
    for (const std::string& item : items) columns += item + (per_column ? " DESC" : "") + ",";
    columns = "(" + columns.substr(0, columns.size() - 1) + ")";
  }
  const std::string unique_text = unique ? " UNIQUE " : "";
  const std::string option =
      unique && dialect == "MSSQL" ? " WITH (OPTIMIZE_FOR_SEQUENTIAL_KEY = ON) " : "";
  const std::string clustered_text = clustered && dialect == "MSSQL" ? " CLUSTERED " : "";
  const std::string descending_text = descending && IsFirebird(dialect) ? " DESC" : "";
  const std::string base = GeneratedIndexName(t.live_name, name);
  std::optional<TLiveIndex> old = LiveIndex(t, base);
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string index_name = base + (attempt == 0 ? "" : "_" + std::to_string(attempt));
    if (dialect == "POSTGRES") index_name = LowerText(index_name);
    std::string script;
    if (HasLiveIndex(t, index_name))
      script = "?DROP INDEX " + index_name + (dialect == "MSSQL" ? " ON " + t.live_name : "") +
               "^\r\n";
    script += "CREATE " + unique_text + clustered_text + descending_text + " INDEX " +
              index_name + " ON " + LowerText(t.live_name) + " " + columns + filter;
    const std::string object = "INDICE (" + columns + ") EM " + t.live_name;
    try {
      try {
        t.patcher.ExecScript(script + option, object);
      } catch (const std::exception&) {
        if (option.empty()) throw;
        t.patcher.ExecScript(script, object);
      }
      return;
    } catch (const std::exception& e) {
      failure = *e.what() ? e.what() : Ansi("ERRO CRIANDO ÍNDICE: ") + script;
    }
  }
  PutBack(t, name, old);
  throw Exception(failure);
}

// Drops each live index the test picks (by its position), reading the table again after
// each drop; a drop that fails is reported and the index stays.
void DropLiveIndexes(TTableEvolution& t, bool& changed, const std::function<bool(int32_t)>& picked) {
  for (int32_t i = 0; i < t.live->GetIndexCount();) {
    const std::string name = t.live->Index(i).Name;
    if (!picked(i)) {
      ++i;
      continue;
    }
    try {
      DropIndex(t, name);
      changed = true;
      t.ReloadLive();
    } catch (const std::exception&) {
      t.patcher.ReportError(t.live_name, Ansi("Erro apagando índice ") + name + " em " + t.live_name,
                            false);
      ++i;
    }
  }
}

void DropDuplicates(TTableEvolution& t, bool& changed) {
  DropLiveIndexes(t, changed, [&](int32_t i) {
    if (!AnsiStartsText(t.live->Index(i).Name, "IDX_")) return false;
    for (int32_t j = 0; j < t.live->GetIndexCount(); ++j) {
      if (j != i && SameIndex(t.live->Index(i), t.live->Index(j))) return true;
    }
    return false;
  });
}

// Whether the name is one the patcher gives its indexes: "IDX_", the hash's digits and
// perhaps "_" and the digit of a later attempt.
bool IsGeneratedIndexName(const std::string& name) {
  if (!AnsiStartsText(name, "IDX_") || name.size() < 5) return false;
  size_t at = 4;
  while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) ++at;
  if (at == 4) return false;
  if (at == name.size()) return true;
  return at + 2 == name.size() && name[at] == '_' && std::isdigit(static_cast<unsigned char>(name[at + 1]));
}

// An index the patcher made for the dictionary that the dictionary no longer lists goes (a
// unique one would go on refusing rows); indexes of other names are left alone.
void DropUnlisted(TTableEvolution& t, bool& changed) {
  std::vector<std::string> wanted;
  for (int32_t i = 0; i < t.wanted->GetIndexCount(); ++i) {
    // PostgreSQL's first unique index is made under its name in lower case.
    const std::string& name = t.wanted->Index(i).Name;
    wanted.push_back(GeneratedIndexName(t.live_name, name));
    wanted.push_back(GeneratedIndexName(t.live_name, LowerText(name)));
  }
  DropLiveIndexes(t, changed, [&](int32_t i) {
    const std::string& name = t.live->Index(i).Name;
    const bool listed = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
      return AnsiStartsText(name, w) && (name.size() == w.size() || name[w.size()] == '_');
    });
    return !listed && IsGeneratedIndexName(name);
  });
}

std::string ComputedExpression(TTableEvolution& t, TqelIndexMetadata& index) {
  const std::vector<std::string> items = IndexItems(index.FieldsText());
  const std::string first = items.empty() ? "" : items.front();
  const int32_t at = t.wanted->IndexOfField(first.c_str());
  if (at < 0) throw Exception("Campo " + first + Ansi(" referenciado no índice não encontrado"));
  TqelFieldMetadata& field = t.wanted->Field(at);
  if (!field.Computed) return "";
  return TranslateExpression(t.patcher, field.DefaultValue);
}

}  // namespace

std::string GeneratedIndexName(const std::string& live_table, const std::string& index_name) {
  std::string name = index_name;
  std::replace(name.begin(), name.end(), '^', '_');
  return "IDX_" + TDatabasePatcher::NameHash(live_table + "_" + name);
}

bool SameIndex(TqelIndexMetadata& a, TqelIndexMetadata& b) {
  return FieldsKey(a.FieldsText()) == FieldsKey(b.FieldsText()) && a.Unique == b.Unique &&
         a.Descending == b.Descending && a.Clustered == b.Clustered &&
         a.Filter.empty() == b.Filter.empty();
}

void EvolveIndexes(TTableEvolution& t) {
  bool changed = false;
  DropDuplicates(t, changed);
  DropUnlisted(t, changed);
  TqelTableMetadata& wanted = *t.wanted;
  int32_t first_unique = -1;
  for (int32_t i = 0; i < wanted.GetIndexCount() && first_unique < 0; ++i) {
    TqelIndexMetadata& index = wanted.Index(i);
    if (!index.Unique || HasEqualLiveIndex(t, index)) continue;
    first_unique = i;
    std::string name = index.Name;
    if (t.Dialect() == "POSTGRES") name = LowerText(name);
    CreateIndex(t, name, index.FieldsText(), index.Filter, "", index.Clustered,
                index.Descending, true);
    changed = true;
  }
  for (int32_t i = 0; i < wanted.GetIndexCount(); ++i) {
    TqelIndexMetadata& index = wanted.Index(i);
    if (i == first_unique || HasEqualLiveIndex(t, index)) continue;
    const std::string expression = ComputedExpression(t, index);
    try {
      CreateIndex(t, index.Name, index.FieldsText(), index.Filter, expression, index.Clustered,
                  index.Descending, index.Unique);
    } catch (const std::exception& e) {
      throw Exception(Ansi("Erro criando índice na tabela ") + wanted.TableName() + "(" +
                      index.FieldsText() + "):" + e.what());
    }
    changed = true;
  }
  if (changed) t.ReloadLive();
}

}  // namespace qel
