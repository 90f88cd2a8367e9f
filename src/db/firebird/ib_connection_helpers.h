// What the files of the Firebird connection share: a statement of the back end's own and
// the small text helpers of its logs and catalogue reads.
#pragma once

#include <cstdint>
#include <string>

#include "db/firebird/ib_database.h"
#include "db/firebird/ib_sql.h"
#include "foundation/log_files.h"

namespace qel {
namespace ib_connection_detail {

inline std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

inline std::string Elapsed(int64_t start) { return std::to_string(ElapsedMilliseconds(start)); }

// Runs one statement of this back end's own (no parameters but those given).
class Statement {
 public:
  Statement(TIBDatabase& db, TIBTransaction& tr, const std::string& sql) : sql_(db, &tr) {
    sql_.SetSQL(sql);
  }
  TIBSQL* operator->() { return &sql_; }
  TIBSQL& operator*() { return sql_; }

 private:
  TIBSQL sql_;
};

}  // namespace ib_connection_detail
}  // namespace qel
