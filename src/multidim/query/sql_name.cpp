// Names are made from the text itself where it fits, so that the generated script reads
// like its query; a text too long for 30 characters becomes "F_" and a checksum of the
// text, and collisions are told apart by "_0", "_1", ... suffixes.
#include "multidim/query/sql_name.h"

#include <string>

#include "foundation/ansi_case.h"
#include "foundation/crc32.h"
#include "multidim/query/session.h"
#include "multidim/query/sql_reserved_words.h"

namespace qel {

namespace {

constexpr size_t kMaxNameLength = 30;

bool IsIdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Every character of the upper-cased text but blanks, each one that is no identifier
// character as "_"; the checksum takes the characters as written. Only the low byte of
// the running value feeds the next step, so the checksum takes at most 256 values.
std::string BuildName(const std::string& upper, uint32_t& checksum) {
  std::string name;
  name.reserve(upper.size());
  checksum = 0xFFFFFFFFu;
  for (const char c : upper) {
    if (c == ' ') continue;
    name.push_back(IsIdentifierChar(c) ? c : '_');
    checksum = UpdateCRC32(static_cast<uint8_t>(c), checksum & 0xFF);
  }
  return name;
}

}  // namespace

std::string TranslateToSqlName(TMDSession& session, std::string_view text) {
  const std::string upper = AnsiUpperCase(text);
  std::string name;
  if (session.FindName(upper, name)) return name;
  uint32_t checksum = 0;
  name = BuildName(upper, checksum);
  if (name.size() > kMaxNameLength) name = "F_" + std::to_string(checksum);
  if (!name.empty() && ((name[0] >= '0' && name[0] <= '9') || name[0] == '_')) {
    name.insert(0, "F_");
  } else if (IsSqlReservedWord(name)) {
    name.insert(0, "F_");
  }
  std::string result = name;
  for (int32_t suffix = 0; session.NameUsed(result); ++suffix) {
    // A suffix on a long name takes the place of its last characters.
    const std::string tail = "_" + std::to_string(suffix);
    result = name.substr(0, kMaxNameLength - tail.size()) + tail;
  }
  session.KeepName(upper, result);
  return result;
}

std::string TranslateIfTable(TMDSession& session, std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  return TranslateToSqlName(session, text);
}

}  // namespace qel
