// A recording stand-in for the ODBC driver manager: while an OdbcRecorder lives, the back
// end's ODBC calls (TOdbcCalls) reach it instead of unixODBC. It records what the back
// end sends, as text: each statement run at once or executed with the values of its
// bound parameters, transaction ends and autocommit switches; and it answers canned
// results or failures for statements that begin with a given text. Dialects of databases
// with no server here (MonetDB, Vertica, Oracle, SQL Server) are checked with it.
#pragma once

#include <sql.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_interfaces.h"
#include "foundation/com.h"

namespace qel::test {

struct CannedColumn {
  std::string name;
  SQLSMALLINT sql_type = SQL_VARCHAR;
  SQLULEN size = 40;
  SQLSMALLINT decimals = 0;
};

// What a statement answers: result columns and rows (values as text, nullopt for NULL),
// or a failure with its SQL state, native number and message.
struct CannedResult {
  std::vector<CannedColumn> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  int64_t rows_affected = 0;
  std::string sql_state;  // not empty: the statement fails
  int32_t native_error = 0;
  std::string message;

  static CannedResult Rows(std::vector<CannedColumn> columns,
                           std::vector<std::vector<std::optional<std::string>>> rows = {}) {
    CannedResult result;
    result.columns = std::move(columns);
    result.rows = std::move(rows);
    return result;
  }
  static CannedResult Failure(std::string sql_state, int32_t native_error, std::string message) {
    CannedResult result;
    result.sql_state = std::move(sql_state);
    result.native_error = native_error;
    result.message = std::move(message);
    return result;
  }
};

class OdbcRecorder {
 public:
  OdbcRecorder();
  ~OdbcRecorder();
  OdbcRecorder(const OdbcRecorder&) = delete;
  OdbcRecorder& operator=(const OdbcRecorder&) = delete;

  // Statements whose text begins with `start` (compared without case) answer `result`;
  // the last rule given that matches wins. Others answer no rows. A rule for
  // "connect <start of a connection string>" with a failure refuses that connection.
  void Answer(const std::string& start, CannedResult result);

  // Everything recorded, in order, one line each:
  //   "connect <connection string>"   "disconnect"
  //   "autocommit off" / "autocommit on"   "commit" / "rollback"   "cancel"
  //   "exec <text>"  (run at once)   "execute <text> [<value>, ...]"  (prepared, with values)
  // Values: NULL, numbers, 'text', x'hex', DATE 'yyyy-mm-dd', TIME 'hh:mm:ss',
  // TIMESTAMP 'yyyy-mm-dd hh:mm:ss.fff'; a text bound as a long text is LONG 'text'.
  std::vector<std::string> Log() const;
  // Only the statements ("exec" and "execute" lines, without the word).
  std::vector<std::string> Statements() const;
  void Clear();
  // The log so far, which is then forgotten.
  std::vector<std::string> TakeLog();
};

// A new query of the connection, holding `sql`.
ComPtr<IqelQuery> QueryWithSql(IqelConnection& connection, const std::string& sql);

// A POSTGRES connection opened on the recorder: a test gives its answers, opens, and reads
// back what the connection sent.
class RecordedPostgresTest : public ::testing::Test {
 protected:
  // Opens the connection and forgets what opening it recorded.
  void OpenRecordedPostgres();
  void TearDown() override { conn_.Reset(); }
  void Exec(const std::string& sql, bool fails = false);

  OdbcRecorder recorder_;
  ComPtr<IqelConnection> conn_;
};

}  // namespace qel::test
