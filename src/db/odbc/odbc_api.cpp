// The driver manager's environment, connections and diagnostics.
#include "db/odbc/odbc_api.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "db/ascii_names.h"
#include "foundation/exception.h"

namespace qel {
namespace {

// A statement handle freed on every way out.
class StatementHandle {
 public:
  explicit StatementHandle(SQLHDBC dbc) {
    CheckOdbc(OdbcCalls().AllocHandle(SQL_HANDLE_STMT, dbc, &stmt_), SQL_HANDLE_DBC, dbc,
              "SQLAllocHandle");
  }
  ~StatementHandle() { OdbcCalls().FreeHandle(SQL_HANDLE_STMT, stmt_); }
  SQLHSTMT Get() const { return stmt_; }

 private:
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

std::string Column(SQLHSTMT stmt, SQLUSMALLINT column) {
  char buffer[1024];
  SQLLEN length = 0;
  const SQLRETURN rc = OdbcCalls().GetData(stmt, column, SQL_C_CHAR, buffer, sizeof buffer, &length);
  if (!SQL_SUCCEEDED(rc) || length == SQL_NULL_DATA) return {};
  return std::string(buffer, static_cast<size_t>(std::min<SQLLEN>(length, sizeof buffer - 1)));
}

// The savepoint of the statement-level rollback (a name no script is expected to use).
constexpr const char* kStatementSavepoint = "qel_statement_svp";

bool OdbcIsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Skips blanks and comments from `at`; false when a comment is left open.
bool SkipOdbcBlanks(std::string_view sql, size_t* at) {
  size_t i = *at;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      const size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else {
      break;
    }
  }
  *at = i;
  return true;
}

}  // namespace

TOdbcStatementKind OdbcStatementKind(std::string_view sql) {
  size_t i = 0;
  if (!SkipOdbcBlanks(sql, &i)) return TOdbcStatementKind::kOther;
  size_t end = i;
  while (end < sql.size() && OdbcIsWordChar(sql[end])) ++end;
  const std::string first = UpperAscii(std::string(sql.substr(i, end - i)));
  if (first == "SAVEPOINT" || first == "RELEASE" || first == "ROLLBACK" || first == "COMMIT" ||
      first == "BEGIN" || first == "START" || first == "END" || first == "ABORT")
    return TOdbcStatementKind::kTransactionControl;
  if (first != "SELECT") return TOdbcStatementKind::kOther;
  // Whatever could call a function (a parenthesis), lock rows (FOR ...), make a table
  // (INTO), add a statement (";") or hide any of these (dollar quotes, escapes) is
  // taken for a change.
  for (i = end; i < sql.size();) {
    if (!SkipOdbcBlanks(sql, &i)) return TOdbcStatementKind::kOther;
    if (i >= sql.size()) break;
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      const size_t close = sql.find(c, i + 1);
      if (close == std::string_view::npos) return TOdbcStatementKind::kOther;
      if (sql.substr(i, close - i).find('\\') != std::string_view::npos) return TOdbcStatementKind::kOther;
      i = close + 1;
    } else if (c == '(' || c == ';' || c == '$' || c == '\\') {
      return TOdbcStatementKind::kOther;
    } else if (OdbcIsWordChar(c)) {
      size_t word_end = i;
      while (word_end < sql.size() && OdbcIsWordChar(sql[word_end])) ++word_end;
      const std::string word = UpperAscii(std::string(sql.substr(i, word_end - i)));
      if (word == "FOR" || word == "INTO") return TOdbcStatementKind::kOther;
      i = word_end;
    } else {
      ++i;
    }
  }
  return TOdbcStatementKind::kPlainSelect;
}

TOdbcCalls& OdbcCalls() {
  static TOdbcCalls calls;
  return calls;
}

bool ESQLerror::ConnectionLost() const {
  // 57P01-57P04: the server ended the session, crashed, or takes no connection yet (it is
  // starting or stopping): what a restart of the database answers.
  return sql_state_.rfind("08", 0) == 0 || sql_state_ == "HYT01" || sql_state_.rfind("57P", 0) == 0;
}

bool ESQLerror::LinkCut() const {
  return sql_state_ == "08S01" || sql_state_ == "08003" || sql_state_ == "08006" || sql_state_ == "57P01";
}

bool ESQLerror::KeyViolation() const {
  // 2601 and 2627: the duplicate-key numbers of the servers that report one natively.
  if (sql_state_ == "23505" || native_error_ == 2601 || native_error_ == 2627) return true;
  // State 23000 covers every integrity rule; drivers that give no native number (or
  // their own) still say which one in the text.
  if (sql_state_ != "23000") return false;
  std::string text = Message();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("duplicate key") != std::string::npos;
}

void CheckOdbc(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, std::string_view what) {
  if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return;
  std::string message;
  std::string state;
  int32_t native = 0;
  if (rc == SQL_INVALID_HANDLE) {
    message = std::string(what) + ": invalid handle";
  } else {
    for (SQLSMALLINT record = 1; record <= 8; ++record) {
      SQLCHAR sql_state[6] = {0};
      SQLINTEGER native_error = 0;
      SQLCHAR text[1024] = {0};
      SQLSMALLINT length = 0;
      if (!SQL_SUCCEEDED(OdbcCalls().GetDiagRec(handle_type, handle, record, sql_state, &native_error,
                                       text, sizeof text, &length)))
        break;
      if (record == 1) {
        state = reinterpret_cast<const char*>(sql_state);
        native = native_error;
      }
      if (!message.empty()) message += "\n";
      message += reinterpret_cast<const char*>(text);
    }
    if (message.empty()) message = std::string(what) + " failed";
  }
  throw ESQLerror(message, state, native);
}

std::string BracedConnectionValue(std::string_view value) {
  // Plain values go as they are (some drivers read a braced data-source name literally).
  const bool plain = value.find_first_of(";{}=") == std::string_view::npos &&
                     (value.empty() || (value.front() != ' ' && value.back() != ' '));
  if (plain) return std::string(value);
  std::string braced = "{";
  for (const char c : value) {
    braced += c;
    if (c == '}') braced += '}';
  }
  return braced + "}";
}

SQLHENV OdbcEnvironment() {
  static SQLHENV env = [] {
    SQLHENV handle = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle)))
      throw ESQLerror("Cannot allocate the ODBC environment");
    CheckOdbc(SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION,
                            reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              SQL_HANDLE_ENV, handle, "SQLSetEnvAttr");
    return handle;
  }();
  return env;
}

TOdbcDatabase::~TOdbcDatabase() {
  try {
    Disconnect();
  } catch (...) {
  }
}

void TOdbcDatabase::Connect() {
  if (Connected()) return;
  SQLHENV env = OdbcEnvironment();
  SQLHDBC dbc = SQL_NULL_HDBC;
  CheckOdbc(OdbcCalls().AllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_HANDLE_ENV, env, "SQLAllocHandle");
  std::string text;
  for (const auto& [name, value] : params_) {
    if (!text.empty()) text += ';';
    text += name + "=" + BracedConnectionValue(value);
  }
  SQLSMALLINT out_length = 0;
  const SQLRETURN rc = OdbcCalls().DriverConnect(
      dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLSMALLINT>(text.size()),
      nullptr, 0, &out_length, SQL_DRIVER_NOPROMPT);
  // The text holds the password: it is cleared before anything can report it.
  std::fill(text.begin(), text.end(), '\0');
  try {
    CheckOdbc(rc, SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
  } catch (...) {
    OdbcCalls().FreeHandle(SQL_HANDLE_DBC, dbc);
    throw;
  }
  dbc_ = dbc;
  ++generation_;
  lost_ = false;
  SQLUINTEGER extensions = 0;
  constexpr SQLUINTEGER kBlockReads = SQL_GD_ANY_COLUMN | SQL_GD_BLOCK | SQL_GD_BOUND;
  block_get_data_ =
      SQL_SUCCEEDED(OdbcCalls().GetInfo(dbc_, SQL_GETDATA_EXTENSIONS, &extensions, sizeof extensions, nullptr)) &&
      (extensions & kBlockReads) == kBlockReads;
  in_transaction_ = false;
  driver_transaction_ = false;
  autocommit_on_ = true;
  ResetStatementSavepoint();
}

bool TOdbcDatabase::Lost() {
  if (!Connected()) return false;
  if (lost_) return true;
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (SQL_SUCCEEDED(OdbcCalls().GetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, sizeof dead, nullptr)) &&
      dead == SQL_CD_TRUE)
    lost_ = true;
  return lost_;
}

bool TOdbcDatabase::Ping() {
  if (!Connected()) return false;
  try {
    RunOwnStatement("SELECT 1");
    return true;
  } catch (const ESQLerror& e) {
    if (e.ConnectionLost()) lost_ = true;
  } catch (const std::exception&) {
  }
  Lost();
  return false;
}

bool TOdbcDatabase::ReopenAfterCutLink(const ESQLerror& error) {
  // psqlODBC reports a cut link as a general error (HY000, "server closed the connection
  // unexpectedly"), and marks the connection dead: either tells.
  if (!Reopen || !(error.LinkCut() || Lost())) return false;
  // Once only: what the reopening runs itself is no first statement of the use.
  unused_ = false;
  lost_ = true;
  try {
    Reopen();
  } catch (const std::exception&) {
    // The server is not back: the statement's own error tells.
    return false;
  }
  unused_ = false;
  return true;
}

std::string TOdbcDatabase::DbmsName() {
  if (!Connected()) Connect();
  char name[128] = {};
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(OdbcCalls().GetInfo(dbc_, SQL_DBMS_NAME, name, sizeof name, &length))) return {};
  return std::string(name, std::min<size_t>(std::strlen(name), sizeof name - 1));
}

void TOdbcDatabase::Disconnect() {
  if (!Connected()) return;
  if (in_transaction_ && driver_transaction_) OdbcCalls().EndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
  in_transaction_ = false;
  driver_transaction_ = false;
  {
    // A cancel from another thread reaches no handle of the connection while it goes.
    std::lock_guard<std::mutex> hold(running_lock_);
    running_.clear();
    OdbcCalls().Disconnect(dbc_);
    OdbcCalls().FreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HDBC;
  }
  // The driver freed the connection's statements with it: every statement handle made
  // before is stale from now on (also while no new connect has followed: one that failed
  // leaves the statements of the old handle for their owners to drop, never to free).
  ++generation_;
  lost_ = false;
}

void TOdbcDatabase::StartTransaction() {
  if (!Connected()) Connect();
  if (in_transaction_) return;
  may_have_changed_ = false;
  // The driver is asked once per connect.
  if (transactions_checked_ != generation_) {
    SQLUSMALLINT support = 0;
    if (SQL_SUCCEEDED(OdbcCalls().GetInfo(dbc_, SQL_TXN_CAPABLE, &support, sizeof support, nullptr)) &&
        support == SQL_TC_NONE)
      throw ESQLerror("Driver not support transactions");
    transactions_checked_ = generation_;
  }
  // Lazily: selects until the first change run with autocommit on (a connection left
  // with it off by an earlier transaction gets it back; nothing is open on the server
  // between transactions).
  if (LazyTransactionStart) {
    SetAutocommit(true);
  } else {
    CheckOdbc(OdbcCalls().SetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                                reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_HANDLE_DBC, dbc_, "SQLSetConnectAttr");
    autocommit_on_ = false;
  }
  driver_transaction_ = !LazyTransactionStart;
  in_transaction_ = true;
  ResetStatementSavepoint();
}

void TOdbcDatabase::SetAutocommit(bool on) {
  if (autocommit_on_ == on) return;
  CheckOdbc(OdbcCalls().SetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                              reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
            SQL_HANDLE_DBC, dbc_, "SQLSetConnectAttr");
  autocommit_on_ = on;
}

void TOdbcDatabase::BeginDriverTransaction() {
  if (!in_transaction_ || driver_transaction_ || !Connected()) return;
  SetAutocommit(false);
  driver_transaction_ = true;
}

void TOdbcDatabase::Commit() { EndTransaction(SQL_COMMIT); }
void TOdbcDatabase::Rollback() { EndTransaction(SQL_ROLLBACK); }

void TOdbcDatabase::EndTransaction(SQLSMALLINT completion) {
  may_have_changed_ = false;
  if (!in_transaction_ || !Connected()) return;
  if (!driver_transaction_) {
    // Only plain selects ran, each committed by itself: nothing to end on the server.
    in_transaction_ = false;
    ResetStatementSavepoint();
    return;
  }
  const SQLRETURN rc = OdbcCalls().EndTran(SQL_HANDLE_DBC, dbc_, completion);
  in_transaction_ = false;
  driver_transaction_ = false;
  ResetStatementSavepoint();
  if (AllowAutoCommit || LazyTransactionStart) {
    // A failure here leaves the flag as it was: the next start sets it again.
    if (SQL_SUCCEEDED(OdbcCalls().SetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                                                 reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0)))
      autocommit_on_ = true;
  }
  CheckOdbc(rc, SQL_HANDLE_DBC, dbc_, "SQLEndTran");
}

void TOdbcDatabase::ExecuteDirect(const std::string& sql) {
  if (!Connected()) Connect();
  const TOdbcStatementKind kind = OdbcStatementKind(sql);
  BeforeStatement(kind);
  try {
    RunOwnStatement(sql);
  } catch (...) {
    StatementFailed();
    throw;
  }
  StatementSucceeded(kind);
}

void TOdbcDatabase::RunOwnStatement(const std::string& sql, TReach reach) {
  unused_ = false;
  StatementHandle stmt(dbc_);
  const bool cancellable = reach == TReach::kCancellable;
  if (cancellable) Running(stmt.Get(), true);
  const SQLRETURN rc = OdbcCalls().ExecDirect(stmt.Get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                                     static_cast<SQLINTEGER>(sql.size()));
  if (cancellable) Running(stmt.Get(), false);
  CheckOdbc(rc, SQL_HANDLE_STMT, stmt.Get(), "SQLExecDirect");
}

void TOdbcDatabase::ResetStatementSavepoint() {
  savepoint_set_ = false;
  savepoint_innermost_ = false;
  changed_since_savepoint_ = false;
}

void TOdbcDatabase::BeforeStatement(TOdbcStatementKind kind) {
  if (kind == TOdbcStatementKind::kOther) may_have_changed_ = true;
  if (LazyTransactionStart && kind != TOdbcStatementKind::kPlainSelect) BeginDriverTransaction();
  if (!OwnStatementRollback || !in_transaction_ || !changed_since_savepoint_ || !Connected()) return;
  const std::string set = std::string("SAVEPOINT ") + kStatementSavepoint;
  // Released and set again while it is the innermost, so that they never pile up.
  RunOwnStatement(savepoint_innermost_ ? std::string("RELEASE SAVEPOINT ") + kStatementSavepoint + ";" + set
                                       : set,
                  TReach::kUncancellable);
  savepoint_set_ = true;
  savepoint_innermost_ = true;
  changed_since_savepoint_ = false;
}

void TOdbcDatabase::StatementSucceeded(TOdbcStatementKind kind) {
  if (!OwnStatementRollback || !in_transaction_ || kind == TOdbcStatementKind::kPlainSelect) return;
  changed_since_savepoint_ = true;
  // Another savepoint may now be inside it, or it may be gone.
  if (kind == TOdbcStatementKind::kTransactionControl) savepoint_innermost_ = false;
}

void TOdbcDatabase::StatementFailed() {
  if (!OwnStatementRollback || !in_transaction_ || !Connected()) return;
  // Nothing but plain selects ran since the savepoint (or since the transaction began,
  // when none was needed): going back to it loses nothing but the failed statement.
  try {
    if (savepoint_set_) {
      RunOwnStatement(std::string("ROLLBACK TO SAVEPOINT ") + kStatementSavepoint, TReach::kUncancellable);
      savepoint_innermost_ = true;
    } else if (driver_transaction_) {
      OdbcCalls().EndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    }
    // else: a plain select that ran with autocommit on failed alone.
  } catch (...) {
    // The connection is gone: its own failure tells.
  }
  changed_since_savepoint_ = false;
}

std::vector<std::string> TOdbcDatabase::TableNames(bool include_views) {
  if (!Connected()) Connect();
  StatementHandle stmt(dbc_);
  std::string types = include_views ? "'TABLE','VIEW'" : "'TABLE'";
  CheckOdbc(OdbcCalls().Tables(stmt.Get(), nullptr, 0, nullptr, 0, nullptr, 0,
                      reinterpret_cast<SQLCHAR*>(types.data()), static_cast<SQLSMALLINT>(types.size())),
            SQL_HANDLE_STMT, stmt.Get(), "SQLTables");
  std::vector<std::string> names;
  for (;;) {
    const SQLRETURN rc = OdbcCalls().Fetch(stmt.Get());
    if (rc == SQL_NO_DATA) break;
    CheckOdbc(rc, SQL_HANDLE_STMT, stmt.Get(), "SQLFetch");
    const std::string type = Column(stmt.Get(), 4);
    if (type == "SYSTEM TABLE") continue;
    names.push_back(Column(stmt.Get(), 3));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void TOdbcDatabase::Running(SQLHSTMT statement, bool running) {
  std::lock_guard<std::mutex> hold(running_lock_);
  if (running) {
    running_.push_back(statement);
  } else {
    running_.erase(std::remove(running_.begin(), running_.end(), statement), running_.end());
  }
}

namespace {

// What a running mark holds while Cancel calls SQLCancel on its handle.
char cancelling_stand_in;
SQLHSTMT CancellingStandIn() { return static_cast<SQLHSTMT>(&cancelling_stand_in); }

// A running handle that a cancel has reached has its lowest bit set in its mark (handles
// are aligned).
constexpr uintptr_t kCancelReached = 1;
SQLHSTMT CancelReached(SQLHSTMT statement) {
  return reinterpret_cast<SQLHSTMT>(reinterpret_cast<uintptr_t>(statement) | kCancelReached);
}
SQLHSTMT MarkedHandle(SQLHSTMT marked) {
  return reinterpret_cast<SQLHSTMT>(reinterpret_cast<uintptr_t>(marked) & ~kCancelReached);
}

}  // namespace

void TOdbcDatabase::AddRunningMark(TRunningMark* mark) {
  std::lock_guard<std::mutex> hold(running_lock_);
  running_marks_.push_back(mark);
}

void TOdbcDatabase::RemoveRunningMark(TRunningMark* mark) {
  std::lock_guard<std::mutex> hold(running_lock_);
  running_marks_.erase(std::remove(running_marks_.begin(), running_marks_.end(), mark), running_marks_.end());
}

void TOdbcDatabase::WaitForCancel(TRunningMark& mark) {
  // Cancel holds the lock until its SQLCancel has returned.
  std::lock_guard<std::mutex> wait(running_lock_);
  mark.store(SQL_NULL_HSTMT);
}

void TOdbcDatabase::Cancel() {
  std::lock_guard<std::mutex> hold(running_lock_);
  for (SQLHSTMT statement : running_) OdbcCalls().Cancel(statement);
  for (TRunningMark* mark : running_marks_) {
    SQLHSTMT marked = mark->load();
    if (marked == SQL_NULL_HSTMT || marked == CancellingStandIn()) continue;
    // Taken only while it still runs.
    if (!mark->compare_exchange_strong(marked, CancellingStandIn())) continue;
    OdbcCalls().Cancel(MarkedHandle(marked));
    // Given back flagged, unless the statement is done and waits for the lock.
    SQLHSTMT stand_in = CancellingStandIn();
    mark->compare_exchange_strong(stand_in, CancelReached(MarkedHandle(marked)));
  }
}

}  // namespace qel
