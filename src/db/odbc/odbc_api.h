// A thin layer of our own over the ODBC driver manager's C calls (unixODBC): the process's
// environment handle, one database connection with its single counted driver transaction
// (autocommit off while it runs), and the error class that carries the driver's SQL
// state and native error number. Statements are in odbc_statement.h.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db_errors.h"

namespace qel {

// A failure reported by the driver manager or a driver: the driver's message, its
// five-letter SQL state and its native error number.
class ESQLerror : public EDatabaseError {
 public:
  ESQLerror(const std::string& message, std::string sql_state = {}, int32_t native_error = 0)
      : EDatabaseError(message, "ESQLerror"),
        sql_state_(std::move(sql_state)),
        native_error_(native_error) {}

  const std::string& SqlState() const { return sql_state_; }
  int32_t NativeError() const { return native_error_; }
  // SQL state class 08 (connection exception) or a driver's "communication link" state.
  bool ConnectionLost() const;
  // The link broke under the statement (08S01, 08003, 08006) or the server ended the
  // session (57P01): what a server restart leaves to the first statement that meets it.
  bool LinkCut() const;
  // SQL state 23505 (unique violation), the native number of a duplicate key, or state
  // 23000 with a text that names a duplicate key.
  bool KeyViolation() const;

 private:
  std::string sql_state_;
  int32_t native_error_;
};

// The driver manager's calls the back end makes (all but the environment's), in one
// process-wide table: the real calls, unless a test has put a recording stand-in in place.
struct TOdbcCalls {
  decltype(&::SQLAllocHandle) AllocHandle = &::SQLAllocHandle;
  decltype(&::SQLFreeHandle) FreeHandle = &::SQLFreeHandle;
  decltype(&::SQLDriverConnect) DriverConnect = &::SQLDriverConnect;
  decltype(&::SQLDisconnect) Disconnect = &::SQLDisconnect;
  decltype(&::SQLSetConnectAttr) SetConnectAttr = &::SQLSetConnectAttr;
  decltype(&::SQLGetConnectAttr) GetConnectAttr = &::SQLGetConnectAttr;
  decltype(&::SQLGetInfo) GetInfo = &::SQLGetInfo;
  decltype(&::SQLEndTran) EndTran = &::SQLEndTran;
  decltype(&::SQLExecDirect) ExecDirect = &::SQLExecDirect;
  decltype(&::SQLPrepare) Prepare = &::SQLPrepare;
  decltype(&::SQLExecute) Execute = &::SQLExecute;
  decltype(&::SQLBindParameter) BindParameter = &::SQLBindParameter;
  decltype(&::SQLNumResultCols) NumResultCols = &::SQLNumResultCols;
  decltype(&::SQLDescribeCol) DescribeCol = &::SQLDescribeCol;
  decltype(&::SQLFetch) Fetch = &::SQLFetch;
  decltype(&::SQLGetData) GetData = &::SQLGetData;
  decltype(&::SQLBindCol) BindCol = &::SQLBindCol;
  decltype(&::SQLSetStmtAttr) SetStmtAttr = &::SQLSetStmtAttr;
  decltype(&::SQLSetPos) SetPos = &::SQLSetPos;
  decltype(&::SQLRowCount) RowCount = &::SQLRowCount;
  decltype(&::SQLFreeStmt) FreeStmt = &::SQLFreeStmt;
  decltype(&::SQLCancel) Cancel = &::SQLCancel;
  decltype(&::SQLTables) Tables = &::SQLTables;
  decltype(&::SQLGetDiagRec) GetDiagRec = &::SQLGetDiagRec;
};
TOdbcCalls& OdbcCalls();

// Raises ESQLerror with the diagnostics of the handle when the return code is a failure.
void CheckOdbc(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, std::string_view what);

// A value for a connection string: one holding ";", "=", a brace or blanks at its ends is
// wrapped in braces (a closing brace doubled), so that nothing inside it can add an entry.
std::string BracedConnectionValue(std::string_view value);

// The hash of a statement text, by which connections keep their prepared statements.
inline size_t OdbcTextHash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// What a statement may do to a transaction, read from its text: a plain select (one
// statement beginning with SELECT, with no parenthesis, locking or INTO clause, so no
// function call: it changes nothing), a savepoint or transaction statement, or anything
// else (which may change data).
enum class TOdbcStatementKind { kPlainSelect, kOther, kTransactionControl };
TOdbcStatementKind OdbcStatementKind(std::string_view sql);

// The process's ODBC 3 environment, made at first use.
SQLHENV OdbcEnvironment();

// One connection to a data source.
class TOdbcDatabase {
 public:
  TOdbcDatabase() = default;
  TOdbcDatabase(const TOdbcDatabase&) = delete;
  TOdbcDatabase& operator=(const TOdbcDatabase&) = delete;
  ~TOdbcDatabase();

  // Connection-string entries, name and value (the value is braced when joined). "DSN"
  // is the data-source name.
  void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
  // The object's name (for logs), never part of the connection string.
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& Name() const { return name_; }
  void Connect();
  void Disconnect();
  bool Connected() const { return dbc_ != SQL_NULL_HDBC; }
  SQLHDBC Handle() const { return dbc_; }
  // Counts connects and disconnects: a statement handle made under another number went
  // with its connection (the driver freed it), and is never handed to the driver again.
  uint64_t Generation() const { return generation_; }
  // The driver reads any column of any row of a fetched block with SQLGetData, bound or
  // not (asked once per connect): results may then be fetched in blocks of bound rows.
  bool BlockGetData() const { return block_get_data_; }
  // The server's product name as the driver reports it ("" when it does not say).
  std::string DbmsName();
  // Whether the link to the server is gone: the driver says so (after a call that met a
  // broken link), or a ping found it so. Cleared by the next connect.
  bool Lost();
  // Sends a statement of no effect; one that fails for a lost link marks the connection
  // lost. False when it failed.
  bool Ping();

  // Nothing of the connection's present use reached the server yet: marked when the pool
  // lends the connection (after its check), cleared by the first statement sent. Taking
  // the mark clears it.
  void MarkUnused() { unused_ = true; }
  bool Unused() const { return unused_; }
  bool TakeUnused() { return std::exchange(unused_, false); }
  // Set by the connection that owns this one: opens it anew after a cut link, with its
  // session set up again and a transaction begun where one was; raises when it cannot.
  std::function<void()> Reopen;
  // A statement of an unused connection met a cut link (its error's state says so, or the
  // driver marks the connection dead): nothing of the use reached the server, so the
  // connection is opened anew for the statement to run once more. False (the error
  // stands) for any other error, or when the connection cannot be reopened.
  bool ReopenAfterCutLink(const ESQLerror& error);

  // The one driver transaction: Start turns autocommit off (nesting is not counted);
  // Commit and Rollback end it, and turn autocommit back on when AllowAutoCommit is set.
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const { return in_transaction_; }
  // Something other than a plain select ran since the transaction began: it may have
  // changed data (a select that calls a function, locks rows or makes a table counts).
  bool MayHaveChanged() const { return may_have_changed_; }
  bool AllowAutoCommit = false;
  // With LazyTransactionStart (a server whose transactions read committed: every
  // statement sees what was committed before it, in a transaction or not) a transaction
  // leaves autocommit on while it runs only plain selects, and turns it off (the driver
  // then begins the server's transaction) before the first statement that may change
  // something: a transaction that only read ends without a word to the server, and its
  // selects cost one round trip each, with no BEGIN and COMMIT around them.
  bool LazyTransactionStart = false;
  // The server's transaction may be open: autocommit is off inside ours.
  bool DriverTransaction() const { return driver_transaction_; }

  // The driver reads each result whole at execution (psqlODBC without declare/fetch): a
  // block of bound rows comes back short only at the result's end, which then needs no
  // further SQLFetch, and the driver's row count of a statement with a result is the
  // number of its rows, so that a result whose first block came back short needs no
  // SQLRowCount.
  bool WholeResults = false;
  // The server folds unquoted names to lower case (PostgreSQL): a result column whose name
  // has no upper-case letter is named in upper case, as unquoted names are elsewhere.
  bool FoldedNamesUpper = false;

  // Statement-level rollback done here, for a driver whose own (a savepoint before every
  // statement, one more round trip each) is turned off: inside a transaction a failed
  // statement undoes itself only. A savepoint is set before a statement only when
  // something that may have changed data ran since the last one, so a run of plain
  // selects costs nothing extra; a failure while no savepoint was needed yet rolls the
  // (so far unchanged) transaction back and the next statement begins a new one.
  bool OwnStatementRollback = false;
  // Called around every statement sent to the server: BeforeStatement before anything of
  // it reaches the driver (a prepare counts as a plain select), then exactly one of the
  // other two.
  void BeforeStatement(TOdbcStatementKind kind);
  void StatementSucceeded(TOdbcStatementKind kind);
  void StatementFailed();

  // Runs one statement text at once on a statement handle of its own.
  void ExecuteDirect(const std::string& sql);
  // The catalogue's user tables (and views when asked), sorted by name.
  std::vector<std::string> TableNames(bool include_views);
  // Asks the driver to cancel the statements running on the connection (from any thread).
  void Cancel();
  // A statement tells while it runs, so that Cancel can reach it.
  void Running(SQLHSTMT statement, bool running);

  // The same for a statement that runs again and again, without the lock at each run: its
  // mark, added once, holds its handle while it runs. Cancel takes a running handle by
  // putting a stand-in into its mark while it calls SQLCancel (under the lock), and a
  // statement that finds the stand-in when it is done waits for the lock: no other call
  // reaches the handle while SQLCancel does. Cancel gives the handle back flagged, so
  // that the statement learns that a cancel reached it.
  using TRunningMark = std::atomic<SQLHSTMT>;
  void AddRunningMark(TRunningMark* mark);
  void RemoveRunningMark(TRunningMark* mark);
  static void MarkRunning(TRunningMark& mark, SQLHSTMT statement) { mark.store(statement); }
  // True when a cancel reached the handle while the statement ran: even when the run
  // itself succeeded, the driver manager has then taken its result away.
  bool MarkDone(TRunningMark& mark, SQLHSTMT statement) {
    SQLHSTMT expected = statement;
    if (mark.compare_exchange_strong(expected, SQL_NULL_HSTMT)) return false;
    WaitForCancel(mark);
    return true;
  }

 private:
  void EndTransaction(SQLSMALLINT completion);
  void SetAutocommit(bool on);
  // Turns autocommit off inside a lazily started transaction.
  void BeginDriverTransaction();
  void ResetStatementSavepoint();
  // Runs a statement of this layer's own (no statement-level bookkeeping). The savepoint's
  // own statements run out of Cancel's reach: one cancelled on PostgreSQL would leave the
  // transaction aborted with no savepoint to go back to, every later statement refused.
  enum class TReach { kCancellable, kUncancellable };
  void RunOwnStatement(const std::string& sql, TReach reach = TReach::kCancellable);
  void WaitForCancel(TRunningMark& mark);

  std::vector<std::pair<std::string, std::string>> params_;
  std::string name_;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  uint64_t generation_ = 0;
  bool lost_ = false;
  bool unused_ = false;
  uint64_t transactions_checked_ = 0;  // the connect whose driver said it has transactions
  bool block_get_data_ = false;
  bool in_transaction_ = false;
  bool driver_transaction_ = false;
  bool autocommit_on_ = true;  // the ODBC default of a new connection
  // The statement savepoint: set in this transaction, the innermost savepoint (so that it
  // may be released and set again), and whether data may have changed since it was set
  // (or since the transaction began).
  bool savepoint_set_ = false;
  bool savepoint_innermost_ = false;
  bool changed_since_savepoint_ = false;
  bool may_have_changed_ = false;
  std::mutex running_lock_;
  std::vector<SQLHSTMT> running_;
  std::vector<TRunningMark*> running_marks_;
};

}  // namespace qel
