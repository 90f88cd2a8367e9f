#include "schema/sql_text.h"

#include <algorithm>
#include <cctype>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "schema/column_types.h"
#include "schema/patcher_helpers.h"
#include "schema/patcher_owned_objects.h"

namespace qel {
namespace {

// Walks a text as SQL: calls outside(at) for every character outside literals, quoted
// names and comments; answers false when a literal, quoted name or comment is left open.
template <typename Outside>
bool WalkSql(const std::string& text, size_t start, Outside outside) {
  size_t at = start;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\'' || c == '"') {
      const size_t close = text.find(c, at + 1);
      if (close == std::string::npos) return false;
      at = close + 1;  // a doubled quote closes and opens again
      continue;
    }
    if (c == '-' && at + 1 < text.size() && text[at + 1] == '-') {
      if (!outside(at)) return true;
      const size_t end = text.find('\n', at);
      at = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      if (!outside(at)) return true;
      const size_t end = text.find("*/", at + 2);
      if (end == std::string::npos) return false;
      at = end + 2;
      continue;
    }
    if (!outside(at)) return true;
    ++at;
  }
  return true;
}

// Stands for a quoted name while the script engine reads a view: "<prefix><n>_".
constexpr const char* kHiddenNamePrefix = "QELSYS_QUOTED_";

bool IsNumber(const std::string& text) {
  size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  size_t digits = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at, ++digits;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    const size_t first = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == first) return false;
  }
  return at == text.size();
}

// A date or time written as the user wrote it ("01/02/2024", "2024-02-01 10:00"),
// possibly in double quotes, as the dictionary's date defaults are.
bool IsDateText(const std::string& text) {
  std::string inner = text;
  if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') {
    inner = inner.substr(1, inner.size() - 2);
  }
  if (inner.empty() || !std::isdigit(static_cast<unsigned char>(inner[0]))) return false;
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == ':' ||
           c == '.' || c == ' ';
  });
}

// A field of an index: a plain name, or one in double quotes without quotes inside.
bool IsIndexItem(const std::string& item) {
  if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
    const std::string inner = item.substr(1, item.size() - 2);
    return !inner.empty() && inner.find('"') == std::string::npos && IsSingleSqlPiece(inner);
  }
  return IsPlainIdentifier(item);
}

[[noreturn]] void Refuse(const std::string& what, const std::string& text) {
  throw EqelRefusedDictionaryText(Ansi("Texto do dicionário recusado (") + what + "): " + text);
}

void CheckName(const std::string& what, const std::string& name) {
  if (!IsPlainIdentifier(name)) Refuse(what, name);
}

bool IsStringType(int32_t data_type) { return data_type == 1 || data_type == 24; }

void CheckField(const std::string& table, const TdicFieldDef& field) {
  const std::string where = table + "." + field.Name;
  CheckName(Ansi("campo de ") + table, field.Name);
  const std::string text = TrimText(field.Default);
  if (text.empty()) return;
  if (HasFlag(field.Flags, kFieldComputed)) {
    if (!IsSingleSqlPiece(text)) Refuse(Ansi("expressão de ") + where, field.Default);
    return;
  }
  // Texts of string columns are made literals; the markers of sequences and blank keys
  // never reach a statement.
  if (IsStringType(field.Datatype & 127) || AnsiStartsText(text, "#sequence") ||
      AnsiSameText(text, "#blank_key")) {
    return;
  }
  const int32_t type = field.Datatype & 127;
  if (IsPlainDefault(text)) return;
  if ((type == 9 || type == 10 || type == 11) && IsDateText(text)) return;
  Refuse(Ansi("valor padrão de ") + where, field.Default);
}

}  // namespace

size_t NextOutsideQuotes(const std::string& text, size_t start, char wanted) {
  size_t found = std::string::npos;
  WalkSql(text, start, [&](size_t at) {
    if (text[at] != wanted) return true;
    found = at;
    return false;
  });
  return found;
}

size_t NextStatementSeparator(const std::string& script, size_t start) {
  return NextOutsideQuotes(script, start, '^');
}

std::string BlankSqlComments(const std::string& text) {
  std::string blanked;
  size_t copied = 0;
  const bool closed = WalkSql(text, 0, [&](size_t at) {
    const bool line = text.compare(at, 2, "--") == 0;
    if (!line && text.compare(at, 2, "/*") != 0) return true;
    const size_t end = line ? text.find('\n', at) : text.find("*/", at + 2);
    blanked += text.substr(copied, at - copied) + " ";
    // A line comment keeps its line end; a block comment left open stays as written.
    copied = end == std::string::npos ? (line ? text.size() : at) : (line ? end : end + 2);
    return true;
  });
  if (!closed) return text;
  return blanked + text.substr(copied);
}

std::string HideQuotedNames(const std::string& text, std::vector<std::string>& names) {
  names.clear();
  std::string hidden;
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const bool line = text.compare(at, 2, "--") == 0;
    const bool block = text.compare(at, 2, "/*") == 0;
    if (c != '\'' && c != '"' && !line && !block) {
      hidden += c;
      ++at;
      continue;
    }
    const size_t close = c == '\'' || c == '"' ? text.find(c, at + 1)
                         : line                 ? text.find('\n', at)
                                                : text.find("*/", at + 2);
    if (close == std::string::npos && !line) {
      names.clear();
      return text;
    }
    const size_t end = close == std::string::npos ? text.size() : close + (block ? 2 : 1);
    if (c == '"') {
      hidden += kHiddenNamePrefix + std::to_string(names.size()) + "_";
      names.push_back(text.substr(at, end - at));
    } else {
      hidden += text.substr(at, end - at);
    }
    at = end;
  }
  return hidden;
}

std::string ShowQuotedNames(const std::string& text, const std::vector<std::string>& names) {
  std::string shown = text;
  for (size_t n = names.size(); n-- > 0;) {
    const std::string mark = kHiddenNamePrefix + std::to_string(n) + "_";
    for (size_t at = 0; (at = AnsiUpperCase(shown).find(mark, at)) != std::string::npos;) {
      shown.replace(at, mark.size(), names[n]);
      at += names[n].size();
    }
  }
  return shown;
}

std::string UnquotePlainNames(const std::string& hidden, const std::vector<std::string>& names,
                              bool lower_case) {
  std::vector<std::string> plain(names.size());
  for (size_t n = 0; n < names.size(); ++n) {
    const std::string inner = names[n].size() > 2 ? names[n].substr(1, names[n].size() - 2) : "";
    if (!IsPlainIdentifier(inner)) continue;
    const bool folded = lower_case ? LowerText(inner) == inner : AnsiUpperCase(inner) == inner;
    plain[n] = folded ? inner : names[n];
  }
  std::string shown = hidden;
  for (size_t n = names.size(); n-- > 0;) {
    if (plain[n].empty() || plain[n] == names[n]) continue;
    const std::string mark = kHiddenNamePrefix + std::to_string(n) + "_";
    for (size_t at = 0; (at = shown.find(mark, at)) != std::string::npos;) {
      shown.replace(at, mark.size(), plain[n]);
      at += plain[n].size();
    }
  }
  return shown;
}

std::string UpperOutsideQuotes(const std::string& text) {
  std::string upper = text;
  WalkSql(text, 0, [&](size_t at) {
    // A comment reaches here by its first character alone and stays as written.
    if (text.compare(at, 2, "--") != 0 && text.compare(at, 2, "/*") != 0)
      upper[at] = AnsiUpperChar(text[at]);
    return true;
  });
  return upper;
}

bool IsStringLiteral(const std::string& text) {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return false;
  for (size_t at = 1; at + 1 < text.size(); ++at) {
    if (text[at] != '\'') continue;
    if (at + 2 >= text.size() || text[at + 1] != '\'') return false;
    ++at;
  }
  return true;
}

std::string StringLiteral(const std::string& text) {
  std::string literal = "'";
  for (const char c : text) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  return literal + "'";
}

bool IsSingleSqlPiece(const std::string& text) {
  bool single = true;
  const bool closed = WalkSql(text, 0, [&](size_t at) {
    const char c = text[at];
    if (c == '^' || c == ';' || (c == '-' && at + 1 < text.size() && text[at + 1] == '-') ||
        (c == '/' && at + 1 < text.size() && text[at + 1] == '*')) {
      single = false;
    }
    return single;
  });
  return closed && single;
}

bool IsPlainDefault(const std::string& text) {
  static const char* const kWords[] = {
      "null", "current_date", "current_time", "current_timestamp", "localtime",
      "localtimestamp", "current_user", "user", "now", "today", "sysdate", "getdate()",
      "true", "false"};
  if (IsNumber(text) || IsStringLiteral(text)) return true;
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](const char* word) { return AnsiSameText(text, word); });
}

void CheckDictionaryTexts(TdicDatabaseDef& dictionary) {
  TdicTablesDef& tables = dictionary.Tables;
  for (const std::string& table : tables.GetTableNames()) {
    CheckName("tabela", table);
    tables.SetTableName(table);
    const TdicTableDef definition = tables.GetTableDef();
    if (!definition.LockEscalation.empty()) CheckName("lock escalation de " + table, definition.LockEscalation);
    for (const TdicFieldDef& field : definition.Fields) CheckField(table, field);
    for (const TdicIndexDef& index : definition.Indexes) {
      std::string item;
      bool quoted = false;
      for (const char c : index.Fields + ";") {
        if (c == '"') quoted = !quoted;
        if (quoted || (c != ',' && c != ';')) {
          item += c;
          continue;
        }
        item = TrimText(item);
        if (!item.empty() && !IsIndexItem(item)) Refuse(Ansi("campo do índice ") + index.Name, item);
        item.clear();
      }
      if (quoted) Refuse(Ansi("campos do índice ") + index.Name, index.Fields);
      if (!IsSingleSqlPiece(index.Filter)) Refuse(Ansi("filtro do índice ") + index.Name, index.Filter);
    }
    for (const TdicTriggerDef& trigger : definition.Triggers) CheckName("trigger de " + table, trigger.Name);
    for (const TdicCheckDef& check : definition.Checks) CheckName("check de " + table, check.Name);
  }
  for (int32_t i = 0; i < dictionary.Views.Count(); ++i) {
    const TdicSimpleDef view = dictionary.Views.GetView(i);
    CheckName("view", view.Name);
    for (const TdicCheckDef& check : view.Checks) CheckName("check de " + view.Name, check.Name);
  }
  for (int32_t i = 0; i < dictionary.Procedures.Count(); ++i) {
    CheckName("procedure", dictionary.Procedures.GetProc(i).Name);
  }
}

}  // namespace qel
