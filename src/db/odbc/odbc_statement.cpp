// Statements over the driver manager: named parameters, binding at execution, and rows
// read whole at each fetch, from blocks of bound columns where the driver allows it.
#include "db/odbc/odbc_statement.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "db/ascii_names.h"
#include "foundation/exception.h"
#include "recordset/date_time.h"

namespace qel {
namespace {

// Reads a long value in pieces until the driver has given all of it.
std::string ReadLong(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, bool* is_null) {
  std::string bytes;
  char buffer[16384];
  // With SQL_C_CHAR the driver ends each piece with a terminator, so one byte of the buffer is not
  // data. Binary pieces fill the whole buffer.
  const SQLLEN terminator = c_type == SQL_C_CHAR ? 1 : 0;
  *is_null = false;
  for (;;) {
    SQLLEN length = 0;
    const SQLRETURN rc = OdbcCalls().GetData(stmt, column, c_type, buffer, sizeof buffer, &length);
    // Reached when an earlier piece had no known total and happened to end exactly where the value
    // did; the bytes gathered so far are then the whole value.
    if (rc == SQL_NO_DATA) break;
    CheckOdbc(rc, SQL_HANDLE_STMT, stmt, "SQLGetData");
    if (length == SQL_NULL_DATA) {
      *is_null = true;
      // A null and an empty value both return an empty string, so callers must look at *is_null
      // before they use the result.
      return {};
    }
    const SQLLEN room = static_cast<SQLLEN>(sizeof buffer) - terminator;
    // The length reported is what was left before this call, not what was copied. A text of 40000
    // bytes reports 40000, then 23617, then 7234: the first two pieces add 16383 bytes each, and
    // the third fits and ends the loop. A length equal to the room is already complete.
    if (length == SQL_NO_TOTAL || length > room) {
      bytes.append(buffer, static_cast<size_t>(room));
    } else {
      bytes.append(buffer, static_cast<size_t>(length));
      break;
    }
  }
  return bytes;
}

// Returns false for a null. Callers start from a cell that is already null and set its kind only
// on true, so a null needs no further handling.
template <typename T>
bool ReadFixed(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, T* value) {
  SQLLEN length = 0;
  CheckOdbc(OdbcCalls().GetData(stmt, column, c_type, value, sizeof *value, &length), SQL_HANDLE_STMT, stmt,
            "SQLGetData");
  return length != SQL_NULL_DATA;
}

// The time of day as a part of a day: 06:00:00 is 21600000 milliseconds, which gives 0.25.
double DayFraction(int hour, int minute, int second, double milliseconds) {
  return (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + milliseconds) / kMSecsPerDay;
}

// The conversions of the driver's values into cells, the same whether the value was read
// with SQLGetData or from a bound block.
void PutOdbcDate(TOdbcValue& v, const SQL_DATE_STRUCT& d) {
  v.kind = TOdbcValue::kDate;
  v.real = EncodeDate(d.year, d.month, d.day);
}

void PutOdbcTime(TOdbcValue& v, const SQL_TIME_STRUCT& t) {
  v.kind = TOdbcValue::kTime;
  v.real = DayFraction(t.hour, t.minute, t.second, 0);
}

void PutOdbcStamp(TOdbcValue& v, const SQL_TIMESTAMP_STRUCT& s) {
  v.kind = TOdbcValue::kStamp;
  const double day = EncodeDate(s.year, s.month, s.day);
  // ODBC gives the fraction in nanoseconds, so it is divided down and rounded to whole
  // milliseconds: 123456789 becomes 123. For a day of -1 at 06:00 the value below is -1.25, not
  // -0.75.
  const double time = DayFraction(s.hour, s.minute, s.second, std::round(s.fraction / 1e6));
  // Before 30 December 1899 the time of day counts away from zero.
  v.real = day < 0 ? day - time : day + time;
}

// `v.bytes` holds the decimal's digits, the value's one exact form (read as money).
void PutOdbcDecimal(TOdbcValue& v) { v.kind = TOdbcValue::kDecimal; }

// A cell emptied for a value from a bound block; its text keeps its room.
void ClearOdbcCell(TOdbcValue& v) {
  v.kind = TOdbcValue::kNull;
  v.bytes.clear();
  v.integer = 0;
  v.real = 0;
}

// Blocks begin with a few rows (a select by key brings one) and grow eightfold while a
// fetch fills them, up to kMaxBlockRows rows or kMaxBlockBytes of bound data. Character
// columns declared wider than kMaxBoundText are read with SQLGetData.
constexpr SQLULEN kFirstBlockRows = 8;
// With both limits far off, blocks go 8, 64, 512 rows. Wide rows meet the byte limit first; see
// FetchBlock.
constexpr SQLULEN kMaxBlockRows = 512;
constexpr size_t kMaxBlockBytes = 64 * 1024;
constexpr SQLULEN kMaxBoundText = 1024;

}  // namespace

// The type chosen here decides how ReadCell reads a column and whether PlanBlock can bind it, so a
// new type has to be handled in both. Types not listed become kUnknown and are read as text.
TFieldType OdbcFieldType(SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT decimals) {
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_GUID: return TFieldType::kString;
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR: return TFieldType::kMemo;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return TFieldType::kBlob;
    case SQL_TINYINT:
    case SQL_SMALLINT: return TFieldType::kSmallint;
    case SQL_INTEGER: return TFieldType::kInteger;
    case SQL_BIGINT: return TFieldType::kLargeint;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      // Eighteen digits fit a 64-bit integer. By size and decimals, (18,0) becomes kLargeint,
      // (10,2) and (18,4) become kBCD and keep their exact digits, while (20,0) and (10,6) become
      // kFloat and are read as doubles.
      if (decimals == 0 && size <= 18) return TFieldType::kLargeint;
      return decimals <= 4 && size <= 18 ? TFieldType::kBCD : TFieldType::kFloat;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: return TFieldType::kFloat;
    case SQL_BIT: return TFieldType::kBoolean;
    case SQL_TYPE_DATE:
    case SQL_DATE: return TFieldType::kDate;
    case SQL_TYPE_TIME:
    case SQL_TIME: return TFieldType::kTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return TFieldType::kDateTime;
    default: return TFieldType::kUnknown;
  }
}

// The database keeps the address of running_ from here on, so the statement must stay where it is
// in memory until the destructor or Forget takes the mark back.
TOdbcStatement::TOdbcStatement(TOdbcDatabase& database) : database_(&database) {
  database_->AddRunningMark(&running_);
}

TOdbcStatement::~TOdbcStatement() {
  // Forget has already removed the mark, and the database may be gone by now, so database_ must
  // not be touched.
  if (forgotten_) return;
  database_->RemoveRunningMark(&running_);
  if (stmt_ != SQL_NULL_HSTMT && !Stale()) OdbcCalls().FreeHandle(SQL_HANDLE_STMT, stmt_);
}

// Lets go of a stale handle without a call to the driver. The text, its parsed form and the
// parameter values stay, so the next Allocate and PrepareHandle can set the statement up again.
void TOdbcStatement::DropStale() {
  if (!Stale()) return;
  ForgetHandleState();
  stmt_ = SQL_NULL_HSTMT;
  prepared_ = false;
  open_ = false;
  eof_ = true;
}

// Cuts the statement off from its database for good, again without freeing the handle. The check
// of forgotten_ makes a second call harmless to the mark, which is removed once.
void TOdbcStatement::Forget() {
  if (!forgotten_) database_->RemoveRunningMark(&running_);
  forgotten_ = true;
  ForgetHandleState();
  stmt_ = SQL_NULL_HSTMT;
  prepared_ = false;
  open_ = false;
  eof_ = true;
}

// The cursor and the handle go before the text does, as both belong to the old one. Parameters are
// rebuilt from the names found in the text, so values set earlier are lost and have to be set
// after this call.
void TOdbcStatement::SetSQL(const std::string& sql) {
  Close();
  UnPrepare();
  sql_ = sql;
  parsed_ = ParseOdbcParams(sql);
  kind_ = OdbcStatementKind(parsed_.text);
  params_.clear();
  for (const std::string& name : parsed_.names) params_.push_back(TOdbcParam{name, TFieldType::kUnknown, {}});
  columns_.clear();
}

// Connects on first need and keeps a handle that is still good. The generation is noted with the
// new handle, which ties it to the connection it was made on.
void TOdbcStatement::Allocate() {
  DropStale();
  if (stmt_ != SQL_NULL_HSTMT) return;
  if (!database_->Connected()) database_->Connect();
  CheckOdbc(OdbcCalls().AllocHandle(SQL_HANDLE_STMT, database_->Handle(), &stmt_), SQL_HANDLE_DBC,
            database_->Handle(), "SQLAllocHandle");
  generation_ = database_->Generation();
}

// A server that restarted since the connection was lent cut it under the first statement
// of the use: nothing of the use reached the server, so the statement runs once more on
// a connection opened anew. Never once a statement of the use ran: it may have written.
void TOdbcStatement::Prepare() {
  DropStale();
  if (prepared_) return;
  // Read before the attempt, so that the catch below judges the connection as it was when
  // preparing began.
  const bool unused = database_->Unused();
  try {
    PrepareOnce();
  } catch (const ESQLerror& e) {
    if (!unused || !database_->ReopenAfterCutLink(e)) throw;
    PrepareOnce();
    // Preparing ran nothing: the use's first execution is still to come.
    database_->MarkUnused();
  }
}

// Reports the work to the database as a plain select whatever the text is, because preparing an
// insert or update writes nothing. ExecuteOnce reports the real kind.
void TOdbcStatement::PrepareOnce() {
  Allocate();
  database_->BeforeStatement(TOdbcStatementKind::kPlainSelect);
  try {
    PrepareHandle();
  } catch (...) {
    database_->StatementFailed();
    throw;
  }
  // A prepared statement changes nothing.
  database_->StatementSucceeded(TOdbcStatementKind::kPlainSelect);
}

// The old block goes first, since its arrays were laid out for the columns of an earlier result.
// prepared_ is set only once the driver has taken the text, so after a failure the next run
// prepares again.
void TOdbcStatement::PrepareHandle() {
  DropBlock();
  ForgetHandleState();
  CheckOdbc(OdbcCalls().Prepare(stmt_, reinterpret_cast<SQLCHAR*>(parsed_.text.data()),
                       static_cast<SQLINTEGER>(parsed_.text.size())),
            SQL_HANDLE_STMT, stmt_, "SQLPrepare");
  prepared_ = true;
}

// One run on the handle: prepare if that is still to do, bind, execute. ExecuteOnce wraps it with
// the reports to the database, and Execute decides whether it may run a second time.
void TOdbcStatement::ExecuteHandle() {
  DropStale();
  if (!prepared_) {
    Allocate();
    PrepareHandle();
  }
  BindParams();
  // The mark covers just the driver's execute call. It must be cleared by MarkDone before
  // CheckOdbc, which may throw: a failed run would otherwise stay marked as running.
  TOdbcDatabase::MarkRunning(running_, stmt_);
  const SQLRETURN rc = OdbcCalls().Execute(stmt_);
  const bool cancel_reached = database_->MarkDone(running_, stmt_);
  CheckOdbc(rc, SQL_HANDLE_STMT, stmt_, "SQLExecute");
  if (cancel_reached) {
    // The request came as the run ended: its result is gone, the run counts as cancelled.
    OdbcCalls().FreeStmt(stmt_, SQL_CLOSE);
    throw ESQLerror("Operation canceled", "HY008", 0);
  }
}

// Gives the handle itself back, not just its cursor; the next Prepare or Execute allocates a new
// one. DropStale comes first so that a handle of an earlier connection is not passed to the
// driver.
void TOdbcStatement::UnPrepare() {
  DropStale();
  Close();
  if (stmt_ != SQL_NULL_HSTMT) {
    OdbcCalls().FreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
  }
  ForgetHandleState();
  prepared_ = false;
}

// Reads the shape of the result after a run. A statement that returns no rows has no columns, and
// Execute takes an empty columns_ as the sign of that. PlanBlock comes last because it works from
// the types found here.
void TOdbcStatement::Describe() {
  SQLSMALLINT count = 0;
  CheckOdbc(OdbcCalls().NumResultCols(stmt_, &count), SQL_HANDLE_STMT, stmt_, "SQLNumResultCols");
  columns_.assign(static_cast<size_t>(count), TOdbcColumn{});
  for (SQLSMALLINT i = 0; i < count; ++i) {
    TOdbcColumn& c = columns_[static_cast<size_t>(i)];
    SQLCHAR name[256] = {0};
    SQLSMALLINT name_length = 0;
    SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
    CheckOdbc(OdbcCalls().DescribeCol(stmt_, static_cast<SQLUSMALLINT>(i + 1), name, sizeof name,
                             &name_length, &c.sql_type, &c.size, &c.decimals, &nullable),
              SQL_HANDLE_STMT, stmt_, "SQLDescribeCol");
    c.name = reinterpret_cast<const char*>(name);
    if (database_->FoldedNamesUpper && IsFoldedName(c.name)) c.name = UpperAscii(std::move(c.name));
    // A driver that cannot tell counts as nullable; a column is taken as required only when the
    // driver says so.
    c.nullable = nullable != SQL_NO_NULLS;
    c.type = OdbcFieldType(c.sql_type, c.size, c.decimals);
  }
  row_.assign(columns_.size(), TOdbcValue{});
  described_ = true;
  binding_changed_ = false;
  PlanBlock();
}

// Binds one entry per marker of the text, not per parameter: two markers may point to the same
// parameter and then get a Bound each. The driver keeps the addresses given here and reads them at
// execution, so neither bound_ nor the parameters' bytes may move between this call and
// SQLExecute.
void TOdbcStatement::BindParams() {
  if (bound_.size() != parsed_.positions.size()) bound_.assign(parsed_.positions.size(), Bound{});
  for (size_t k = 0; k < parsed_.positions.size(); ++k) {
    const TOdbcParam& p = params_[static_cast<size_t>(parsed_.positions[k])];
    Bound& b = bound_[k];
    // The driver reads the indicator through its address, so a new length or a null is seen at
    // execution even where the binding below is left as it is.
    b.indicator = 0;
    const TOdbcValue& v = p.value;
    SQLSMALLINT c_type = SQL_C_CHAR;
    SQLSMALLINT sql_type = SQL_VARCHAR;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLPOINTER data = nullptr;
    SQLLEN buffer_length = 0;
    switch (v.kind) {
      case TOdbcValue::kNull:
        b.indicator = SQL_NULL_DATA;
        size = 1;
        break;
      case TOdbcValue::kText:
      case TOdbcValue::kDecimal:
        data = const_cast<char*>(v.bytes.data());
        b.indicator = static_cast<SQLLEN>(v.bytes.size());
        buffer_length = b.indicator;
        // An empty text is declared with size 1, but its indicator stays 0, so it arrives as an
        // empty text and not as a null.
        size = std::max<SQLULEN>(v.bytes.size(), 1);
        // A decimal travels as its digits in text and is declared with 38 digits, 10 of them after
        // the point. It does not pass through a double.
        if (v.kind == TOdbcValue::kDecimal) {
          sql_type = SQL_NUMERIC;
          size = 38;
          digits = 10;
        } else if (p.type == TFieldType::kMemo || v.bytes.size() > 8000) {
          sql_type = SQL_LONGVARCHAR;
        }
        break;
      case TOdbcValue::kBinary:
        c_type = SQL_C_BINARY;
        sql_type = SQL_VARBINARY;
        data = const_cast<char*>(v.bytes.data());
        b.indicator = static_cast<SQLLEN>(v.bytes.size());
        buffer_length = b.indicator;
        size = std::max<SQLULEN>(v.bytes.size(), 1);
        break;
      case TOdbcValue::kInteger:
      case TOdbcValue::kBool:
        // Copied into the Bound so that its address is the same at each run, which lets a new
        // value of the same type go out without binding again.
        b.integer = v.integer;
        c_type = SQL_C_SBIGINT;
        // 2147483647 is sent as SQL_INTEGER and 2147483648 as SQL_BIGINT. Going from one to the
        // other between runs binds the parameter again and has the result described again.
        sql_type = v.integer >= INT32_MIN && v.integer <= INT32_MAX ? SQL_INTEGER : SQL_BIGINT;
        data = &b.integer;
        break;
      case TOdbcValue::kFloat:
        b.real = v.real;
        c_type = SQL_C_DOUBLE;
        sql_type = SQL_DOUBLE;
        data = &b.real;
        break;
      case TOdbcValue::kDate:
      case TOdbcValue::kTime:
      case TOdbcValue::kStamp: {
        const TDateParts parts = DecodeDateTime(v.real);
        if (v.kind == TOdbcValue::kDate) {
          b.date = {static_cast<SQLSMALLINT>(parts.year), static_cast<SQLUSMALLINT>(parts.month),
                    static_cast<SQLUSMALLINT>(parts.day)};
          c_type = SQL_C_TYPE_DATE;
          sql_type = SQL_TYPE_DATE;
          size = 10;
          data = &b.date;
        } else if (v.kind == TOdbcValue::kTime) {
          b.time = {static_cast<SQLUSMALLINT>(parts.hour), static_cast<SQLUSMALLINT>(parts.minute),
                    static_cast<SQLUSMALLINT>(parts.second)};
          c_type = SQL_C_TYPE_TIME;
          sql_type = SQL_TYPE_TIME;
          size = 8;
          data = &b.time;
        } else {
          // ODBC wants the fraction in nanoseconds: 250 milliseconds become 250000000. The size of
          // 23 below is the length of a date, a space, a time, a point and three digits: 10 + 1 +
          // 8 + 1 + 3.
          b.stamp = {static_cast<SQLSMALLINT>(parts.year), static_cast<SQLUSMALLINT>(parts.month),
                     static_cast<SQLUSMALLINT>(parts.day), static_cast<SQLUSMALLINT>(parts.hour),
                     static_cast<SQLUSMALLINT>(parts.minute), static_cast<SQLUSMALLINT>(parts.second),
                     static_cast<SQLUINTEGER>(parts.millisecond) * 1000000u};
          c_type = SQL_C_TYPE_TIMESTAMP;
          sql_type = SQL_TYPE_TIMESTAMP;
          size = 23;
          digits = 3;
          data = &b.stamp;
        }
        break;
      }
    }
    // An unchanged binding is kept and saves a driver call; the driver picks up the new value from
    // the same address. For texts this needs the same buffer and the same length, otherwise the
    // parameter is bound again.
    if (b.made && b.c_type == c_type && b.sql_type == sql_type && b.size == size && b.digits == digits &&
        b.data == data && b.buffer_length == buffer_length)
      continue;
    // The types of a result's columns can depend on the types of the parameters, so Execute
    // describes the result again after such a change. A change of size or digits alone does not
    // ask for that.
    if (!b.made || b.c_type != c_type || b.sql_type != sql_type) binding_changed_ = true;
    // Cleared before the call, so that a binding that failed is tried again at the next run and
    // not taken for a good one.
    b.made = false;
    CheckOdbc(OdbcCalls().BindParameter(stmt_, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT, c_type,
                               sql_type, size, digits, data, buffer_length, &b.indicator),
              SQL_HANDLE_STMT, stmt_, "SQLBindParameter");
    b.made = true;
    b.c_type = c_type;
    b.sql_type = sql_type;
    b.size = size;
    b.digits = digits;
    b.data = data;
    b.buffer_length = buffer_length;
  }
}

// Runs the statement and stands on its first row, so a caller can read fields at once. The
// previous cursor must be closed first, as a handle with an open cursor cannot be executed again.
void TOdbcStatement::Execute() {
  Close();
  DropStale();
  if (!database_->Connected()) database_->Connect();
  // A write outside a transaction may have committed before its link was cut: only a
  // plain select, or a statement of a transaction (which the server rolls back with the
  // link), runs once more.
  const bool unused = database_->TakeUnused();
  // unused was taken just above, so a later statement of the same use finds it gone and does not
  // get a second run.
  const bool may_run_again =
      unused && (kind_ == TOdbcStatementKind::kPlainSelect || database_->InTransaction());
  try {
    ExecuteOnce();
  } catch (const ESQLerror& e) {
    if (!may_run_again || !database_->ReopenAfterCutLink(e)) throw;
    ExecuteOnce();
  }
  // Where results are read whole at execution, a result fetched in blocks counts its rows
  // from its first block when that block comes back short; otherwise the driver is asked.
  const bool whole = database_->WholeResults;
  if (!whole) ReadRowCount();
  // The description and the bound block are kept from run to run as long as they hold, so repeated
  // executions skip these driver calls.
  if (!described_ || binding_changed_) Describe();
  const bool count_from_block = whole && !columns_.empty() && block_rows_ > 0;
  if (whole && !count_from_block) ReadRowCount();
  // No result set: open_ stays false and eof_ true, as Close left them, and Next returns false.
  if (columns_.empty()) {
    OdbcCalls().FreeStmt(stmt_, SQL_CLOSE);
    return;
  }
  open_ = true;
  eof_ = false;
  // The arrays may still hold rows of the previous run. Zero fetched rows make the first Next
  // fetch a block, and a block_short_ left over would make FetchBlock report the end at once.
  block_fetched_ = 0;
  block_row_ = 0;
  block_short_ = false;
  if (!count_from_block) {
    Next();
    return;
  }
  try {
    Next();
  } catch (...) {
    // The run itself succeeded, so its row count is still read before the fetch error goes on to
    // the caller.
    ReadRowCount();
    throw;
  }
  // A first block that came back short is the whole result.
  if (block_short_ || eof_) {
    // With a block of 8, five rows give 5 without asking the driver, and an empty result gives 0.
    // Exactly 8 rows do not show whether more follow, so then the driver is asked.
    rows_affected_ = static_cast<int64_t>(block_fetched_);
  } else {
    ReadRowCount();
  }
}

void TOdbcStatement::ExecuteOnce() {
  database_->BeforeStatement(kind_);
  try {
    ExecuteHandle();
  } catch (...) {
    database_->StatementFailed();
    throw;
  }
  database_->StatementSucceeded(kind_);
}

// Does not throw: -1 stands for a count the driver could not give.
void TOdbcStatement::ReadRowCount() {
  SQLLEN affected = -1;
  rows_affected_ = SQL_SUCCEEDED(OdbcCalls().RowCount(stmt_, &affected)) ? affected : -1;
}

// Moves to the next row and leaves it in row_. Inside a block this needs no fetch; otherwise
// FetchBlock or a plain SQLFetch brings more.
bool TOdbcStatement::Next() {
  if (!open_ || eof_) return false;
  if (block_rows_ > 0) {
    // Written as a sum because the counts are unsigned: block_fetched_ - 1 would wrap round when
    // nothing has been fetched yet.
    if (block_row_ + 1 < block_fetched_) {
      ++block_row_;
    } else if (!FetchBlock()) {
      eof_ = true;
      // After the end the cells read as nulls, not as the values of the last row. row_ keeps its
      // size, so column indexes stay valid.
      for (TOdbcValue& v : row_) v = TOdbcValue{};
      return false;
    }
    ReadBlockRow();
    return true;
  }
  const SQLRETURN rc = OdbcCalls().Fetch(stmt_);
  if (rc == SQL_NO_DATA) {
    eof_ = true;
    for (TOdbcValue& v : row_) v = TOdbcValue{};
    return false;
  }
  CheckOdbc(rc, SQL_HANDLE_STMT, stmt_, "SQLFetch");
  ReadRow();
  return true;
}

// Ends the result but keeps the handle, its preparation and its bound block for the next run.
// Calling it again does nothing more.
void TOdbcStatement::Close() {
  if (open_ && stmt_ != SQL_NULL_HSTMT && !Stale()) OdbcCalls().FreeStmt(stmt_, SQL_CLOSE);
  open_ = false;
  eof_ = true;
}

// Goes from left to right on purpose: many drivers let SQLGetData read columns only in rising
// order.
void TOdbcStatement::ReadRow() {
  for (size_t i = 0; i < columns_.size(); ++i) ReadCell(i);
}

// Reads one cell with SQLGetData, for the row of a plain fetch or for the block row SQLSetPos
// stands on. The cell is made null first and gets a kind only when a value came.
void TOdbcStatement::ReadCell(size_t i) {
  const SQLUSMALLINT column = static_cast<SQLUSMALLINT>(i + 1);
  TOdbcValue& v = row_[i];
  v = TOdbcValue{};
  bool is_null = false;
  switch (columns_[i].type) {
    case TFieldType::kSmallint:
    case TFieldType::kInteger:
    case TFieldType::kLargeint: {
      int64_t value = 0;
      if (ReadFixed(stmt_, column, SQL_C_SBIGINT, &value)) {
        v.kind = TOdbcValue::kInteger;
        v.integer = value;
      }
      break;
    }
    case TFieldType::kFloat: {
      double value = 0;
      if (ReadFixed(stmt_, column, SQL_C_DOUBLE, &value)) {
        v.kind = TOdbcValue::kFloat;
        v.real = value;
      }
      break;
    }
    case TFieldType::kBoolean: {
      unsigned char value = 0;
      if (ReadFixed(stmt_, column, SQL_C_BIT, &value)) {
        v.kind = TOdbcValue::kBool;
        v.integer = value ? 1 : 0;
      }
      break;
    }
    case TFieldType::kBCD: {
      // Read as text to keep the exact digits, which a double could not hold for each decimal.
      std::string digits = ReadLong(stmt_, column, SQL_C_CHAR, &is_null);
      if (!is_null) {
        v.bytes = std::move(digits);
        PutOdbcDecimal(v);
      }
      break;
    }
    case TFieldType::kDate: {
      SQL_DATE_STRUCT d{};
      if (ReadFixed(stmt_, column, SQL_C_TYPE_DATE, &d)) PutOdbcDate(v, d);
      break;
    }
    case TFieldType::kTime: {
      SQL_TIME_STRUCT t{};
      if (ReadFixed(stmt_, column, SQL_C_TYPE_TIME, &t)) PutOdbcTime(v, t);
      break;
    }
    case TFieldType::kDateTime: {
      SQL_TIMESTAMP_STRUCT s{};
      if (ReadFixed(stmt_, column, SQL_C_TYPE_TIMESTAMP, &s)) PutOdbcStamp(v, s);
      break;
    }
    case TFieldType::kBlob: {
      std::string bytes = ReadLong(stmt_, column, SQL_C_BINARY, &is_null);
      if (!is_null) {
        v.kind = TOdbcValue::kBinary;
        v.bytes = std::move(bytes);
      }
      break;
    }
    // Covers strings, memos and unknown types, all read as text of whatever length.
    default: {
      std::string text = ReadLong(stmt_, column, SQL_C_CHAR, &is_null);
      if (!is_null) {
        v.kind = TOdbcValue::kText;
        v.bytes = std::move(text);
      }
      break;
    }
  }
}

// ---- blocks of bound rows ----

void TOdbcStatement::DropBlock() {
  if (block_bound_ && stmt_ != SQL_NULL_HSTMT && !Stale()) {
    // Nothing of the driver may point into the arrays once they are gone or laid out anew.
    OdbcCalls().FreeStmt(stmt_, SQL_UNBIND);
    // Next falls back to fetching single rows once the block is gone. With a larger array size
    // left on the handle, each SQLFetch would still move by a whole block and rows would be
    // skipped.
    OdbcCalls().SetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{1}), 0);
    OdbcCalls().SetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    OdbcCalls().SetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
  }
  block_bound_ = false;
  // Zero is what tells Next to fetch a row at a time.
  block_rows_ = 0;
  block_fetched_ = 0;
  block_row_ = 0;
  block_short_ = false;
  block_columns_.clear();
}

// Chooses a buffer type and width for each column. A c_type left at 0 marks a column that is not
// bound and that ReadBlockRow reads with SQLGetData. This mixes both ways in one block, so it is
// done only for drivers that allow SQLGetData there.
void TOdbcStatement::PlanBlock() {
  DropBlock();
  if (!database_->BlockGetData() || columns_.empty()) return;
  block_columns_.assign(columns_.size(), BlockColumn{});
  bool any_bound = false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const TOdbcColumn& c = columns_[i];
    BlockColumn& b = block_columns_[i];
    switch (c.type) {
      case TFieldType::kSmallint:
      case TFieldType::kInteger:
      case TFieldType::kLargeint: b = {SQL_C_SBIGINT, sizeof(int64_t), 0}; break;
      case TFieldType::kFloat: b = {SQL_C_DOUBLE, sizeof(double), 0}; break;
      case TFieldType::kBoolean: b = {SQL_C_BIT, sizeof(unsigned char), 0}; break;
      case TFieldType::kDate: b = {SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT), 0}; break;
      case TFieldType::kTime: b = {SQL_C_TYPE_TIME, sizeof(SQL_TIME_STRUCT), 0}; break;
      case TFieldType::kDateTime: b = {SQL_C_TYPE_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT), 0}; break;
      case TFieldType::kBCD:
        // At most 18 digits: room for a sign, a point, a leading zero and the terminator.
        b = {SQL_C_CHAR, static_cast<SQLLEN>(c.size) + 4, 0};
        break;
      case TFieldType::kString:
        // Texts arrive in a single-byte character set: a column's size is its bytes.
        if (c.size > 0 && c.size <= kMaxBoundText) b = {SQL_C_CHAR, static_cast<SQLLEN>(c.size) + 1, 0};
        break;
      // Memos, blobs and unknown types stay unbound, as do strings of size 0 or wider than the
      // limit.
      default: break;
    }
    any_bound = any_bound || b.c_type != 0;
  }
  // With nothing to bind, a block would still need SQLGetData for each cell, so plain fetches are
  // used.
  if (!any_bound) {
    block_columns_.clear();
    return;
  }
  try {
    BindBlock(kFirstBlockRows);
  } catch (const EDatabaseError&) {
    // The driver takes no blocks for this statement: a row at a time.
    DropBlock();
  }
}

// Lays the block out column by column: all rows of the first bound column, then those of the next.
// The old rows are overwritten, so it may be called only when they have been read. The new
// addresses reach the driver before the next fetch.
void TOdbcStatement::BindBlock(SQLULEN rows) {
  const size_t columns = block_columns_.size();
  size_t words = 0;
  for (BlockColumn& b : block_columns_) {
    if (b.c_type == 0) continue;
    b.offset = words * sizeof(uint64_t);
    // Rounds each column up to whole 8-byte words, so that the next one starts aligned: 11 bytes
    // by 8 rows take 88 bytes or 11 words, and 1 byte by 327 rows takes 41 words.
    words += (static_cast<size_t>(b.width) * rows + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  }
  // Set before the first driver call, so that DropBlock also undoes a binding that failed halfway.
  block_bound_ = true;
  block_data_.assign(words, 0);
  // One length per cell, unbound columns included: column i, row r is at i * rows + r, the index
  // ReadBlockRow uses.
  block_lengths_.assign(columns * rows, 0);
  block_status_.assign(rows, SQL_ROW_NOROW);
  auto set = [&](SQLINTEGER attribute, SQLPOINTER value) {
    CheckOdbc(OdbcCalls().SetStmtAttr(stmt_, attribute, value, 0), SQL_HANDLE_STMT, stmt_, "SQLSetStmtAttr");
  };
  set(SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_BIND_BY_COLUMN)));
  set(SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows));
  set(SQL_ATTR_ROWS_FETCHED_PTR, &block_fetched_);
  set(SQL_ATTR_ROW_STATUS_PTR, block_status_.data());
  char* data = reinterpret_cast<char*>(block_data_.data());
  for (size_t i = 0; i < columns; ++i) {
    const BlockColumn& b = block_columns_[i];
    if (b.c_type == 0) continue;
    CheckOdbc(OdbcCalls().BindCol(stmt_, static_cast<SQLUSMALLINT>(i + 1), b.c_type, data + b.offset, b.width,
                                  &block_lengths_[i * rows]),
              SQL_HANDLE_STMT, stmt_, "SQLBindCol");
  }
  block_rows_ = rows;
}

bool TOdbcStatement::FetchBlock() {
  // A short block was the result's last.
  if (block_short_ && database_->WholeResults) return false;
  // A result that filled the last block gets a larger one (kept for the statement's
  // later executions).
  if (block_fetched_ == block_rows_) {
    size_t row_bytes = 0;
    for (const BlockColumn& b : block_columns_) row_bytes += static_cast<size_t>(b.width);
    // Rows of 200 bytes allow 327, so blocks go 8, 64, 327. Rows of 10000 bytes would allow 6, but
    // the lower bound keeps 8 and the block does not grow.
    const SQLULEN most = std::clamp<SQLULEN>(kMaxBlockBytes / std::max<size_t>(row_bytes, 1), kFirstBlockRows,
                                             kMaxBlockRows);
    if (block_rows_ < most) BindBlock(std::min(block_rows_ * 8, most));
  }
  // Reset only after the check for growth, which needs the old count. At SQL_NO_DATA it stays 0,
  // and Execute takes that as the size of an empty result.
  block_fetched_ = 0;
  block_row_ = 0;
  const SQLRETURN rc = OdbcCalls().Fetch(stmt_);
  if (rc == SQL_NO_DATA) return false;
  CheckOdbc(rc, SQL_HANDLE_STMT, stmt_, "SQLFetch");
  // SQLFetch can succeed for the block while single rows failed, so each row's status is looked at
  // before any of them is handed out.
  for (SQLULEN r = 0; r < block_fetched_; ++r)
    if (block_status_[r] == SQL_ROW_ERROR) CheckOdbc(SQL_ERROR, SQL_HANDLE_STMT, stmt_, "SQLFetch");
  block_short_ = block_fetched_ < block_rows_;
  return block_fetched_ > 0;
}

// Fills row_ from the arrays in a first pass, then reads the remaining cells with SQLGetData in a
// second one. The cursor is thus placed at most once per row, and not at all when each value is in
// the block.
void TOdbcStatement::ReadBlockRow() {
  const char* data = reinterpret_cast<const char*>(block_data_.data());
  // Long columns, and texts longer than their column said, are read with SQLGetData.
  auto by_get_data = [&](size_t i) {
    const BlockColumn& b = block_columns_[i];
    if (b.c_type != SQL_C_CHAR) return b.c_type == 0;
    const SQLLEN length = block_lengths_[i * block_rows_ + block_row_];
    // The width includes the terminator. A column of 20 characters has a width of 21: a length of
    // 20 is complete in the block, while 25 was cut and is read again. A null has a negative
    // length of its own and is not caught here.
    return length == SQL_NO_TOTAL || length > b.width - 1;
  };
  bool get_data = false;
  for (size_t i = 0; i < block_columns_.size(); ++i) {
    TOdbcValue& v = row_[i];
    const BlockColumn& b = block_columns_[i];
    if (by_get_data(i)) {
      get_data = true;
      continue;
    }
    ClearOdbcCell(v);
    const SQLLEN length = block_lengths_[i * block_rows_ + block_row_];
    if (length == SQL_NULL_DATA) continue;
    // Column offset plus row times width: with offset 64 and width 8, row 3 starts at byte 88.
    const char* cell = data + b.offset + block_row_ * static_cast<size_t>(b.width);
    switch (b.c_type) {
      case SQL_C_SBIGINT:
        v.kind = TOdbcValue::kInteger;
        std::memcpy(&v.integer, cell, sizeof v.integer);
        break;
      case SQL_C_DOUBLE:
        v.kind = TOdbcValue::kFloat;
        std::memcpy(&v.real, cell, sizeof v.real);
        break;
      case SQL_C_BIT:
        v.kind = TOdbcValue::kBool;
        v.integer = *cell ? 1 : 0;
        break;
      case SQL_C_TYPE_DATE: {
        SQL_DATE_STRUCT d;
        std::memcpy(&d, cell, sizeof d);
        PutOdbcDate(v, d);
        break;
      }
      case SQL_C_TYPE_TIME: {
        SQL_TIME_STRUCT t;
        std::memcpy(&t, cell, sizeof t);
        PutOdbcTime(v, t);
        break;
      }
      case SQL_C_TYPE_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT s;
        std::memcpy(&s, cell, sizeof s);
        PutOdbcStamp(v, s);
        break;
      }
      default:
        // Takes the length the driver gave and does not look for the terminator, so a zero byte
        // inside a text is kept.
        v.bytes.assign(cell, static_cast<size_t>(length));
        if (columns_[i].type == TFieldType::kBCD) {
          PutOdbcDecimal(v);
        } else {
          v.kind = TOdbcValue::kText;
        }
        break;
    }
  }
  if (!get_data) return;
  // The driver reads the rows of a block with SQLGetData once the cursor stands on them.
  CheckOdbc(OdbcCalls().SetPos(stmt_, static_cast<SQLSETPOSIROW>(block_row_ + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE),
            SQL_HANDLE_STMT, stmt_, "SQLSetPos");
  for (size_t i = 0; i < block_columns_.size(); ++i)
    if (by_get_data(i)) ReadCell(i);
}

}  // namespace qel
