// Batched inserts: one INSERT ... VALUES statement carrying the rows of several calls.
#include "script/script_command.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "db/change_logger.h"
#include "db/data_source.h"
#include "db/db_errors.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/component_interfaces.h"
#include "foundation/elapsed.h"
#include "foundation/log_files.h"
#include "foundation/byte_stream.h"
#include "foundation/stream_adapters.h"
#include "foundation/trimmed.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "recordset/date_time.h"
#include "recordset/expression_parser.h"
#include "recordset/variant_convert.h"
#include "script/ascii_no_case.h"
#include "script/connection_fields.h"
#include "script/execute_retry.h"
#include "script/filters.h"
#include "script/macro_evaluator.h"
#include "script/method_call.h"
#include "script/recordset_copy.h"
#include "script/script_engine.h"
#include "script/script_error.h"
#include "script/script_scanner.h"
#include "script/script_text.h"
#include "script/sql_translator.h"
#include "script/statement_parser.h"
#include "stream/ole_stream_adapter.h"

namespace qel {

// ---- Batched inserts ---------------------------------------------------------------------

namespace {

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// The position just after the word at `at` when the text has it there (without case) and it
// ends there; npos otherwise.
size_t AfterWord(const std::string& text, size_t at, std::string_view word) {
  if (text.size() - std::min(at, text.size()) < word.size()) return std::string::npos;
  if (!StartsWithNoCase(std::string_view(text).substr(at), word)) return std::string::npos;
  const size_t end = at + word.size();
  if (end < text.size() && IsNameChar(text[end])) return std::string::npos;
  return end;
}

size_t SkipBlanks(const std::string& text, size_t at) {
  while (at < text.size() && static_cast<unsigned char>(text[at]) <= ' ') ++at;
  return at;
}

// The bracket that closes the one at `open`, skipping quoted texts; npos when none.
size_t ClosingBracket(const std::string& text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const size_t close = text.find(c, i + 1);
      if (close == std::string::npos) return std::string::npos;
      i = close;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string::npos;
}

// Every ":name" of the text (name compared without case, whole names only) gets the suffix;
// quoted texts are values and stay as they are.
std::string RenameParameter(const std::string& text, const std::string& name,
                            const std::string& suffix) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\'' || text[i] == '"') {
      // A doubled quote inside closes and reopens the text, which comes to the same.
      size_t close = text.find(text[i], i + 1);
      close = close == std::string::npos ? text.size() : close + 1;
      out.append(text, i, close - i);
      i = close;
      continue;
    }
    if (text[i] == ':' && AfterWord(text, i + 1, name) != std::string::npos) {
      out += ':';
      out.append(text, i + 1, name.size());
      out += suffix;
      i += 1 + name.size();
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string BatchInsertSql(const std::string& sql, const std::vector<std::string>& params,
                           int32_t rows) {
  size_t at = AfterWord(sql, SkipBlanks(sql, 0), "insert");
  if (at == std::string::npos) return {};
  at = AfterWord(sql, SkipBlanks(sql, at), "into");
  if (at == std::string::npos) return {};
  at = SkipBlanks(sql, at);
  const size_t table = at;
  while (at < sql.size() && (IsNameChar(sql[at]) || sql[at] == '.' || sql[at] == '"')) ++at;
  if (at == table) return {};
  at = SkipBlanks(sql, at);
  if (at < sql.size() && sql[at] == '(') {
    const size_t close = ClosingBracket(sql, at);
    if (close == std::string::npos) return {};
    at = SkipBlanks(sql, close + 1);
  }
  at = AfterWord(sql, at, "values");
  if (at == std::string::npos) return {};
  const size_t open = SkipBlanks(sql, at);
  if (open >= sql.size() || sql[open] != '(') return {};
  const size_t close = ClosingBracket(sql, open);
  if (close == std::string::npos) return {};
  const std::string list = sql.substr(open, close - open + 1);
  std::string out = sql.substr(0, open);
  for (int32_t row = 0; row < rows; ++row) {
    std::string item = list;
    for (const std::string& name : params) {
      item = RenameParameter(item, name, "_" + std::to_string(row));
    }
    if (row > 0) out += ",";
    out += item;
  }
  out += sql.substr(close + 1);
  return out;
}

}  // namespace qel
