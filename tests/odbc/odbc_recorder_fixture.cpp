/*
 * Replaces the table of ODBC calls with functions that work in memory, so the connection and query
 * code can be tested without a driver or a server. A statement's text is logged, together with its
 * bound values if it was prepared, and is then matched against the prepared answers; Fetch,
 * GetData and the describing calls read from the answer found. Log and answers hang on one global
 * recorder, because plain function pointers carry no object of their own. The recorder has to
 * exist before a connection is opened through the table and until its last call.
 */
#include "odbc/odbc_recorder_fixture.h"

#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "db/data_source.h"
#include "db/db_errors.h"
#include "db/odbc/odbc_api.h"
#include "db/odbc/odbc_connection.h"

namespace qel::test {
namespace {

// Holds the addresses given at binding, not the values. As in ODBC, they are read when the
// statement is executed, so the caller's buffers must still be alive then.
struct BoundParam {
  SQLSMALLINT c_type = 0;
  SQLSMALLINT sql_type = 0;
  SQLPOINTER data = nullptr;
  SQLLEN* indicator = nullptr;
};

// One struct serves for every handle type; environments and connections simply leave the statement
// fields unused.
struct Handle {
  SQLSMALLINT type = 0;
  // A statement's text, parameters and the result it serves.
  std::string sql;
  std::vector<BoundParam> params;
  // Not owned: points into the recorder's answers. Null before a run, after a failed one and after
  // SQL_CLOSE.
  const CannedResult* result = nullptr;
  // -1 means before the first row, so that the first Fetch lands on row 0.
  long row = -1;
  std::vector<size_t> offsets;  // per column, bytes of the current value already read
  // The failure of the last call on this handle.
  std::string state;
  int32_t native = 0;
  std::string message;
};

struct Recorder {
  std::mutex lock;
  std::vector<std::string> log;
  // Each answer has its own heap block, so a statement's pointer to it stays valid when a later
  // Answer makes the vector grow.
  std::vector<std::pair<std::string, std::unique_ptr<CannedResult>>> rules;
  // Served to a statement that no rule matches.
  CannedResult empty;
};

// Set while a recorder lives. There can be just one at a time, as the replaced calls all reach
// their log through it.
Recorder* current = nullptr;
TOdbcCalls real_calls;

Handle* H(SQLHANDLE handle) { return static_cast<Handle*>(handle); }

void Record(std::string line) {
  std::lock_guard<std::mutex> hold(current->lock);
  current->log.push_back(std::move(line));
}

bool StartsWithNoCase(const std::string& text, const std::string& start) {
  if (text.size() < start.size()) return false;
  for (size_t i = 0; i < start.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(start[i])))
      return false;
  return true;
}

// Searches from the newest rule to the oldest, so a test can override an earlier answer with a
// later one. The reference is used after the lock is released; this works because answers stay in
// place until the recorder is destroyed. Do not call it with the lock held, as std::mutex cannot
// be locked twice by one thread.
const CannedResult& ResultFor(const std::string& sql) {
  std::lock_guard<std::mutex> hold(current->lock);
  for (auto it = current->rules.rbegin(); it != current->rules.rend(); ++it)
    if (StartsWithNoCase(sql, it->first)) return *it->second;
  return current->empty;
}

// Doubles quotes as SQL does: O'Brien is logged as 'O''Brien'.
std::string Quoted(const char* data, size_t length) {
  std::string out = "'";
  for (size_t i = 0; i < length; ++i) {
    out += data[i];
    if (data[i] == '\'') out += '\'';
  }
  return out + "'";
}

// Writes a bound value much like an SQL literal, so that a test can compare a whole logged line.
// The form depends on the C type and, for characters, on the SQL type too: a decimal sent as text
// appears without quotes, and a long text carries the mark LONG, so tests can see which binding
// was chosen.
std::string ValueText(const BoundParam& p) {
  const SQLLEN length = p.indicator ? *p.indicator : SQL_NTS;
  // Tested before the data is touched, since a null has no value to read.
  if (length == SQL_NULL_DATA) return "NULL";
  char buffer[64];
  switch (p.c_type) {
    case SQL_C_CHAR: {
      const char* text = static_cast<const char*>(p.data);
      const size_t n = length == SQL_NTS ? std::strlen(text) : static_cast<size_t>(length);
      const std::string quoted = Quoted(text, n);
      if (p.sql_type == SQL_LONGVARCHAR) return "LONG " + quoted;
      if (p.sql_type == SQL_NUMERIC || p.sql_type == SQL_DECIMAL) return std::string(text, n);
      return quoted;
    }
    case SQL_C_BINARY: {
      std::string out = "x'";
      const auto* bytes = static_cast<const unsigned char*>(p.data);
      for (SQLLEN i = 0; i < length; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", bytes[i]);
        out += buffer;
      }
      return out + "'";
    }
    case SQL_C_SBIGINT:
      return std::to_string(*static_cast<const int64_t*>(p.data));
    case SQL_C_DOUBLE:
      // Fifteen digits print 0.1 as 0.1, where seventeen would show its binary rounding.
      std::snprintf(buffer, sizeof buffer, "%.15g", *static_cast<const double*>(p.data));
      return buffer;
    case SQL_C_TYPE_DATE: {
      const auto* d = static_cast<const SQL_DATE_STRUCT*>(p.data);
      std::snprintf(buffer, sizeof buffer, "DATE '%04d-%02u-%02u'", d->year, d->month, d->day);
      return buffer;
    }
    case SQL_C_TYPE_TIME: {
      const auto* t = static_cast<const SQL_TIME_STRUCT*>(p.data);
      std::snprintf(buffer, sizeof buffer, "TIME '%02u:%02u:%02u'", t->hour, t->minute, t->second);
      return buffer;
    }
    case SQL_C_TYPE_TIMESTAMP: {
      const auto* s = static_cast<const SQL_TIMESTAMP_STRUCT*>(p.data);
      // ODBC counts the fraction in nanoseconds; divided by 1000000 it gives milliseconds, so
      // 123000000 is logged as .123.
      std::snprintf(buffer, sizeof buffer, "TIMESTAMP '%04d-%02u-%02u %02u:%02u:%02u.%03u'", s->year,
                    s->month, s->day, s->hour, s->minute, s->second, s->fraction / 1000000u);
      return buffer;
    }
    default:
      // An unexpected C type shows up in the log, where a comparison will notice it.
      return "?c_type=" + std::to_string(p.c_type);
  }
}

// Serves the canned result (or failure) of the statement's text.
SQLRETURN Run(Handle* stmt) {
  // Shared by direct, prepared and catalog statements, which differ only in how they set the text.
  stmt->result = &ResultFor(stmt->sql);
  stmt->row = -1;
  // A non-empty SQLSTATE is what marks an answer as a failure. Its details are copied to the
  // handle, from where GetDiagRec reads them.
  if (!stmt->result->sql_state.empty()) {
    stmt->state = stmt->result->sql_state;
    stmt->native = stmt->result->native_error;
    stmt->message = stmt->result->message;
    // A failed statement has no result, so NumResultCols answers 0 and Fetch finds no data.
    stmt->result = nullptr;
    return SQL_ERROR;
  }
  stmt->offsets.assign(stmt->result->columns.size(), 0);
  return SQL_SUCCESS;
}

// The parent handle is ignored. The caller owns the new handle until FreeHandle deletes it.
SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE, SQLHANDLE* out) {
  auto* handle = new Handle;
  handle->type = type;
  *out = handle;
  return SQL_SUCCESS;
}

SQLRETURN FreeHandle(SQLSMALLINT, SQLHANDLE handle) {
  delete H(handle);
  return SQL_SUCCESS;
}

SQLRETURN DriverConnect(SQLHDBC dbc, SQLHWND, SQLCHAR* text, SQLSMALLINT length, SQLCHAR*, SQLSMALLINT,
                        SQLSMALLINT*, SQLUSMALLINT) {
  const std::string line =
      "connect " + std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  // Logged before the answer is looked up, so a refused connection leaves its line as well.
  Record(line);
  // A rule for "connect <start of the connection string>" may refuse the connection.
  const CannedResult& answer = ResultFor(line);
  if (answer.sql_state.empty()) return SQL_SUCCESS;
  Handle* handle = H(dbc);
  handle->state = answer.sql_state;
  handle->native = answer.native_error;
  handle->message = answer.message;
  return SQL_ERROR;
}

SQLRETURN Disconnect(SQLHDBC) {
  Record("disconnect");
  return SQL_SUCCESS;
}

// ODBC passes integer attributes in the pointer itself, hence the cast instead of a dereference.
// Other attributes are accepted without a line in the log.
SQLRETURN SetConnectAttr(SQLHDBC, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  if (attribute == SQL_ATTR_AUTOCOMMIT)
    Record(reinterpret_cast<SQLULEN>(value) == SQL_AUTOCOMMIT_OFF ? "autocommit off" : "autocommit on");
  return SQL_SUCCESS;
}

SQLRETURN GetInfo(SQLHDBC, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT, SQLSMALLINT*) {
  // Claims full transaction support. For other questions the caller's variable is left as it was.
  if (type == SQL_TXN_CAPABLE) *static_cast<SQLUSMALLINT*>(value) = SQL_TC_ALL;
  return SQL_SUCCESS;
}

SQLRETURN EndTran(SQLSMALLINT, SQLHANDLE, SQLSMALLINT completion) {
  Record(completion == SQL_COMMIT ? "commit" : "rollback");
  return SQL_SUCCESS;
}

SQLRETURN ExecDirect(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER length) {
  Handle* stmt = H(handle);
  stmt->sql.assign(reinterpret_cast<const char*>(text),
                   length == SQL_NTS ? std::strlen(reinterpret_cast<const char*>(text)) : static_cast<size_t>(length));
  // Logged before the run, so statements that fail appear in the log too.
  Record("exec " + stmt->sql);
  return Run(stmt);
}

// Writes nothing to the log; the text appears once Execute runs it. Old bindings are dropped so
// that a new text does not inherit them.
SQLRETURN Prepare(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER length) {
  Handle* stmt = H(handle);
  stmt->sql.assign(reinterpret_cast<const char*>(text),
                   length == SQL_NTS ? std::strlen(reinterpret_cast<const char*>(text)) : static_cast<size_t>(length));
  stmt->params.clear();
  return SQL_SUCCESS;
}

SQLRETURN BindParameter(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT, SQLSMALLINT c_type,
                        SQLSMALLINT sql_type, SQLULEN, SQLSMALLINT, SQLPOINTER data, SQLLEN,
                        SQLLEN* indicator) {
  Handle* stmt = H(handle);
  // Markers are numbered from 1 and may be bound in any order: binding number 3 first makes three
  // slots, of which the first two wait to be filled.
  if (stmt->params.size() < number) stmt->params.resize(number);
  stmt->params[number - 1u] = BoundParam{c_type, sql_type, data, indicator};
  return SQL_SUCCESS;
}

// With 5 bound as a 64-bit integer, the line reads "execute insert into t values (?) [5]"; without
// parameters the brackets are empty. The values are read at this moment, so each run logs what its
// buffers hold then.
SQLRETURN Execute(SQLHSTMT handle) {
  Handle* stmt = H(handle);
  std::string line = "execute " + stmt->sql + " [";
  for (size_t i = 0; i < stmt->params.size(); ++i) {
    if (i > 0) line += ", ";
    line += ValueText(stmt->params[i]);
  }
  Record(line + "]");
  return Run(stmt);
}

SQLRETURN NumResultCols(SQLHSTMT handle, SQLSMALLINT* count) {
  const CannedResult* result = H(handle)->result;
  *count = result ? static_cast<SQLSMALLINT>(result->columns.size()) : 0;
  return SQL_SUCCESS;
}

// Needs a statement with a result. A name too long for the room is cut, but the full length is
// reported.
SQLRETURN DescribeCol(SQLHSTMT handle, SQLUSMALLINT number, SQLCHAR* name, SQLSMALLINT room,
                      SQLSMALLINT* name_length, SQLSMALLINT* type, SQLULEN* size,
                      SQLSMALLINT* decimals, SQLSMALLINT* nullable) {
  const CannedColumn& c = H(handle)->result->columns[number - 1u];
  std::snprintf(reinterpret_cast<char*>(name), static_cast<size_t>(room), "%s", c.name.c_str());
  *name_length = static_cast<SQLSMALLINT>(c.name.size());
  *type = c.sql_type;
  *size = c.size;
  *decimals = c.decimals;
  *nullable = SQL_NULLABLE;
  return SQL_SUCCESS;
}

SQLRETURN Fetch(SQLHSTMT handle) {
  Handle* stmt = H(handle);
  // With two rows, row goes from -1 to 0 to 1, and the third call answers SQL_NO_DATA without
  // moving on.
  if (!stmt->result || stmt->row + 1 >= static_cast<long>(stmt->result->rows.size())) return SQL_NO_DATA;
  ++stmt->row;
  // Reading in pieces starts anew for each row; otherwise a column read to its end would seem
  // finished in the next one.
  std::fill(stmt->offsets.begin(), stmt->offsets.end(), 0);
  return SQL_SUCCESS;
}

// Cells are stored as text and converted to whatever C type is asked for, so one canned answer
// serves several ways of reading. Fetch must have succeeded before, since row is used as an index.
SQLRETURN GetData(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT c_type, SQLPOINTER target,
                  SQLLEN room, SQLLEN* length) {
  Handle* stmt = H(handle);
  const std::optional<std::string>& cell =
      stmt->result->rows[static_cast<size_t>(stmt->row)][number - 1u];
  if (!cell) {
    *length = SQL_NULL_DATA;
    return SQL_SUCCESS;
  }
  const std::string& text = *cell;
  switch (c_type) {
    case SQL_C_SBIGINT: *static_cast<int64_t*>(target) = std::atoll(text.c_str()); break;
    case SQL_C_DOUBLE: *static_cast<double*>(target) = std::atof(text.c_str()); break;
    case SQL_C_BIT: *static_cast<unsigned char*>(target) = text == "1" ? 1 : 0; break;
    case SQL_C_TYPE_DATE: {
      auto* d = static_cast<SQL_DATE_STRUCT*>(target);
      int y = 0, m = 0, day = 0;
      std::sscanf(text.c_str(), "%d-%d-%d", &y, &m, &day);
      *d = {static_cast<SQLSMALLINT>(y), static_cast<SQLUSMALLINT>(m), static_cast<SQLUSMALLINT>(day)};
      break;
    }
    case SQL_C_TYPE_TIMESTAMP: {
      auto* s = static_cast<SQL_TIMESTAMP_STRUCT*>(target);
      int y = 0, m = 0, day = 0, h = 0, mi = 0, sec = 0;
      // A cell with a date alone fills three numbers, and the time stays at its initial zeros.
      std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &m, &day, &h, &mi, &sec);
      *s = {static_cast<SQLSMALLINT>(y), static_cast<SQLUSMALLINT>(m), static_cast<SQLUSMALLINT>(day),
            static_cast<SQLUSMALLINT>(h), static_cast<SQLUSMALLINT>(mi), static_cast<SQLUSMALLINT>(sec), 0};
      break;
    }
    default: {  // characters or bytes, in pieces when they do not fit
      // For ten characters and a room of 8, the first call copies 7 plus the terminator, reports
      // length 10 and SQL_SUCCESS_WITH_INFO; the second copies 3, reports 3 and SQL_SUCCESS; the
      // third gets SQL_NO_DATA. The length is what was left before the call, so a caller can size
      // its buffer from the first piece. Binary data takes no terminator and uses the whole room.
      size_t& offset = stmt->offsets[number - 1u];
      if (offset > 0 && offset >= text.size()) return SQL_NO_DATA;
      const size_t left = text.size() - offset;
      const size_t terminator = c_type == SQL_C_CHAR ? 1 : 0;
      const size_t fits = std::min(left, static_cast<size_t>(room) - terminator);
      std::memcpy(target, text.data() + offset, fits);
      if (terminator) static_cast<char*>(target)[fits] = '\0';
      *length = static_cast<SQLLEN>(left);
      offset += fits;
      if (offset == 0) offset = 1;  // an empty value was read
      return fits < left ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
    }
  }
  *length = 8;
  return SQL_SUCCESS;
}

// Blocks of bound rows are not recorded: the recorder's driver reads rows one at a time
// (it names no SQLGetData extensions), and refuses what only blocks need.
SQLRETURN BindCol(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) { return SQL_ERROR; }
SQLRETURN SetStmtAttr(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_ERROR; }
SQLRETURN SetPos(SQLHSTMT, SQLSETPOSIROW, SQLUSMALLINT, SQLUSMALLINT) { return SQL_ERROR; }

// Answers -1 when there is no result, the value ODBC uses for an unknown count.
SQLRETURN RowCount(SQLHSTMT handle, SQLLEN* count) {
  const CannedResult* result = H(handle)->result;
  *count = result ? static_cast<SQLLEN>(result->rows_affected) : -1;
  return SQL_SUCCESS;
}

SQLRETURN FreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
  // Closing drops just the result. Text and bindings stay, so the statement can be executed again.
  if (option == SQL_CLOSE) H(handle)->result = nullptr;
  return SQL_SUCCESS;
}

SQLRETURN Cancel(SQLHSTMT) {
  Record("cancel");
  return SQL_SUCCESS;
}

// The filter arguments are ignored; a test supplies the list with an answer for "tables".
SQLRETURN Tables(SQLHSTMT handle, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT,
                 SQLCHAR*, SQLSMALLINT) {
  Handle* stmt = H(handle);
  stmt->sql = "tables";
  Record("tables");
  return Run(stmt);
}

SQLRETURN GetDiagRec(SQLSMALLINT, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* state,
                     SQLINTEGER* native, SQLCHAR* text, SQLSMALLINT room, SQLSMALLINT* length) {
  const Handle* h = H(handle);
  // There is one record per failure, so a caller that loops over the records stops at the second.
  if (record != 1 || h->state.empty()) return SQL_NO_DATA;
  // Five characters of SQLSTATE and the terminator.
  std::snprintf(reinterpret_cast<char*>(state), 6, "%s", h->state.c_str());
  *native = h->native;
  std::snprintf(reinterpret_cast<char*>(text), static_cast<size_t>(room), "%s", h->message.c_str());
  *length = static_cast<SQLSMALLINT>(h->message.size());
  return SQL_SUCCESS;
}

}  // namespace

OdbcRecorder::OdbcRecorder() {
  current = new Recorder;
  TOdbcCalls& calls = OdbcCalls();
  // The table is saved before the first entry is replaced, as the destructor needs the genuine
  // calls to put back.
  real_calls = calls;
  calls.AllocHandle = AllocHandle;
  calls.FreeHandle = FreeHandle;
  calls.DriverConnect = DriverConnect;
  calls.Disconnect = Disconnect;
  calls.SetConnectAttr = SetConnectAttr;
  calls.GetInfo = GetInfo;
  calls.EndTran = EndTran;
  calls.ExecDirect = ExecDirect;
  calls.Prepare = Prepare;
  calls.Execute = Execute;
  calls.BindParameter = BindParameter;
  calls.NumResultCols = NumResultCols;
  calls.DescribeCol = DescribeCol;
  calls.Fetch = Fetch;
  calls.GetData = GetData;
  calls.BindCol = BindCol;
  calls.SetStmtAttr = SetStmtAttr;
  calls.SetPos = SetPos;
  calls.RowCount = RowCount;
  calls.FreeStmt = FreeStmt;
  calls.Cancel = Cancel;
  calls.Tables = Tables;
  calls.GetDiagRec = GetDiagRec;
}

// Connections made through the recorder must be closed before this runs: their handles are this
// file's own objects, and the replaced calls need the log that is deleted here.
OdbcRecorder::~OdbcRecorder() {
  OdbcCalls() = real_calls;
  delete current;
  current = nullptr;
}

void OdbcRecorder::Answer(const std::string& start, CannedResult result) {
  std::lock_guard<std::mutex> hold(current->lock);
  current->rules.emplace_back(start, std::make_unique<CannedResult>(std::move(result)));
}

std::vector<std::string> OdbcRecorder::Log() const {
  std::lock_guard<std::mutex> hold(current->lock);
  return current->log;
}

// The space in "exec " keeps it from matching "execute ", so the two tests cannot be confused.
// Lines such as "commit" are left out, and prepared statements keep their list of values in
// brackets.
std::vector<std::string> OdbcRecorder::Statements() const {
  std::vector<std::string> out;
  for (const std::string& line : Log()) {
    if (line.rfind("exec ", 0) == 0) out.push_back(line.substr(5));
    else if (line.rfind("execute ", 0) == 0) out.push_back(line.substr(8));
  }
  return out;
}

void OdbcRecorder::Clear() {
  std::lock_guard<std::mutex> hold(current->lock);
  current->log.clear();
}

// Copies and empties the log under one lock, so no line can slip in between, as it could with Log
// followed by Clear.
std::vector<std::string> OdbcRecorder::TakeLog() {
  std::lock_guard<std::mutex> hold(current->lock);
  return std::exchange(current->log, {});
}

ComPtr<IqelQuery> QueryWithSql(IqelConnection& connection, const std::string& sql) {
  ComPtr<IqelQuery> query;
  connection.NewQuery(query.Receive());
  query->SetSQL(sql.c_str());
  return query;
}

void RecordedPostgresTest::OpenRecordedPostgres() {
  conn_ = ComPtr<IqelConnection>(new TqelPOSTGRESConnection());
  TDataSourceInfo info;
  info.Database = "recorded";
  // SetUp is reached through the ODBC base class and has to come before OpenDatabase, which
  // connects with these parameters.
  static_cast<TqelODBCConnection*>(conn_.Get())
      ->SetUp("POSTGRES", "rec", OdbcConnectionParams("POSTGRES", info), 0);
  conn_->OpenDatabase();
  // Drops the lines that connecting has logged, so a test starts with an empty log; the prepared
  // answers remain.
  recorder_.Clear();
}

// With fails set, the statement must throw EDatabaseError, and a statement that succeeds fails the
// test.
void RecordedPostgresTest::Exec(const std::string& sql, bool fails) {
  ComPtr<IqelQuery> q = QueryWithSql(*conn_.Get(), sql);
  if (fails) {
    EXPECT_THROW(q->ExecSQL(), EDatabaseError) << sql;
  } else {
    q->ExecSQL();
  }
}

}  // namespace qel::test
