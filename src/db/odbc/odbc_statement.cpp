// Statements over the driver manager: named parameters, binding at execution, and rows
// read whole at each fetch.
#include "db/odbc/odbc_statement.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "db/ascii_names.h"
#include "foundation/exception.h"
#include "recordset/date_time.h"

namespace qel {
namespace {

// Reads a long value in pieces until the driver has given all of it.
std::string ReadLong(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, bool* is_null) {
  std::string bytes;
  char buffer[16384];
  const SQLLEN terminator = c_type == SQL_C_CHAR ? 1 : 0;
  *is_null = false;
  for (;;) {
    SQLLEN length = 0;
    const SQLRETURN rc = OdbcCalls().GetData(stmt, column, c_type, buffer, sizeof buffer, &length);
    if (rc == SQL_NO_DATA) break;
    CheckOdbc(rc, SQL_HANDLE_STMT, stmt, "SQLGetData");
    if (length == SQL_NULL_DATA) {
      *is_null = true;
      return {};
    }
    const SQLLEN room = static_cast<SQLLEN>(sizeof buffer) - terminator;
    if (length == SQL_NO_TOTAL || length > room) {
      bytes.append(buffer, static_cast<size_t>(room));
    } else {
      bytes.append(buffer, static_cast<size_t>(length));
      break;
    }
  }
  return bytes;
}

template <typename T>
bool ReadFixed(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, T* value) {
  SQLLEN length = 0;
  CheckOdbc(OdbcCalls().GetData(stmt, column, c_type, value, sizeof *value, &length), SQL_HANDLE_STMT, stmt,
            "SQLGetData");
  return length != SQL_NULL_DATA;
}

double DayFraction(int hour, int minute, int second, double milliseconds) {
  return (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + milliseconds) / kMSecsPerDay;
}

}  // namespace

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

TOdbcStatement::~TOdbcStatement() {
  if (stmt_ != SQL_NULL_HSTMT && !Stale()) OdbcCalls().FreeHandle(SQL_HANDLE_STMT, stmt_);
}

void TOdbcStatement::DropStale() {
  if (!Stale()) return;
  ForgetHandleState();
  stmt_ = SQL_NULL_HSTMT;
  prepared_ = false;
  open_ = false;
  eof_ = true;
}

void TOdbcStatement::Forget() {
  ForgetHandleState();
  stmt_ = SQL_NULL_HSTMT;
  prepared_ = false;
  open_ = false;
  eof_ = true;
}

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

void TOdbcStatement::Allocate() {
  DropStale();
  if (stmt_ != SQL_NULL_HSTMT) return;
  if (!database_->Connected()) database_->Connect();
  CheckOdbc(OdbcCalls().AllocHandle(SQL_HANDLE_STMT, database_->Handle(), &stmt_), SQL_HANDLE_DBC,
            database_->Handle(), "SQLAllocHandle");
  generation_ = database_->Generation();
}

void TOdbcStatement::Prepare() {
  DropStale();
  if (prepared_) return;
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

void TOdbcStatement::PrepareHandle() {
  ForgetHandleState();
  CheckOdbc(OdbcCalls().Prepare(stmt_, reinterpret_cast<SQLCHAR*>(parsed_.text.data()),
                       static_cast<SQLINTEGER>(parsed_.text.size())),
            SQL_HANDLE_STMT, stmt_, "SQLPrepare");
  prepared_ = true;
}

void TOdbcStatement::ExecuteHandle() {
  DropStale();
  if (!prepared_) {
    Allocate();
    PrepareHandle();
  }
  BindParams();
  database_->Running(stmt_, true);
  const SQLRETURN rc = OdbcCalls().Execute(stmt_);
  database_->Running(stmt_, false);
  CheckOdbc(rc, SQL_HANDLE_STMT, stmt_, "SQLExecute");
}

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
    c.nullable = nullable != SQL_NO_NULLS;
    c.type = OdbcFieldType(c.sql_type, c.size, c.decimals);
  }
  row_.assign(columns_.size(), TOdbcValue{});
  described_ = true;
  binding_changed_ = false;
}

void TOdbcStatement::BindParams() {
  if (bound_.size() != parsed_.positions.size()) bound_.assign(parsed_.positions.size(), Bound{});
  for (size_t k = 0; k < parsed_.positions.size(); ++k) {
    const TOdbcParam& p = params_[static_cast<size_t>(parsed_.positions[k])];
    Bound& b = bound_[k];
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
        size = std::max<SQLULEN>(v.bytes.size(), 1);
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
        b.integer = v.integer;
        c_type = SQL_C_SBIGINT;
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
    if (b.made && b.c_type == c_type && b.sql_type == sql_type && b.size == size && b.digits == digits &&
        b.data == data && b.buffer_length == buffer_length)
      continue;
    if (!b.made || b.c_type != c_type || b.sql_type != sql_type) binding_changed_ = true;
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

void TOdbcStatement::Execute() {
  Close();
  DropStale();
  if (!database_->Connected()) database_->Connect();
  database_->BeforeStatement(kind_);
  try {
    ExecuteHandle();
  } catch (...) {
    database_->StatementFailed();
    throw;
  }
  database_->StatementSucceeded(kind_);
  SQLLEN affected = -1;
  rows_affected_ = SQL_SUCCEEDED(OdbcCalls().RowCount(stmt_, &affected)) ? affected : -1;
  if (!described_ || binding_changed_) Describe();
  if (columns_.empty()) {
    OdbcCalls().FreeStmt(stmt_, SQL_CLOSE);
    return;
  }
  open_ = true;
  eof_ = false;
  Next();
}

bool TOdbcStatement::Next() {
  if (!open_ || eof_) return false;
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

void TOdbcStatement::Close() {
  if (open_ && stmt_ != SQL_NULL_HSTMT && !Stale()) OdbcCalls().FreeStmt(stmt_, SQL_CLOSE);
  open_ = false;
  eof_ = true;
}

void TOdbcStatement::ReadRow() {
  for (size_t i = 0; i < columns_.size(); ++i) {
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
        std::string digits = ReadLong(stmt_, column, SQL_C_CHAR, &is_null);
        if (!is_null) {
          v.kind = TOdbcValue::kDecimal;
          v.real = std::strtod(digits.c_str(), nullptr);
          v.bytes = std::move(digits);
        }
        break;
      }
      case TFieldType::kDate: {
        SQL_DATE_STRUCT d{};
        if (ReadFixed(stmt_, column, SQL_C_TYPE_DATE, &d)) {
          v.kind = TOdbcValue::kDate;
          v.real = EncodeDate(d.year, d.month, d.day);
        }
        break;
      }
      case TFieldType::kTime: {
        SQL_TIME_STRUCT t{};
        if (ReadFixed(stmt_, column, SQL_C_TYPE_TIME, &t)) {
          v.kind = TOdbcValue::kTime;
          v.real = DayFraction(t.hour, t.minute, t.second, 0);
        }
        break;
      }
      case TFieldType::kDateTime: {
        SQL_TIMESTAMP_STRUCT s{};
        if (ReadFixed(stmt_, column, SQL_C_TYPE_TIMESTAMP, &s)) {
          v.kind = TOdbcValue::kStamp;
          const double day = EncodeDate(s.year, s.month, s.day);
          const double time = DayFraction(s.hour, s.minute, s.second, std::round(s.fraction / 1e6));
          // Before 30 December 1899 the time of day counts away from zero.
          v.real = day < 0 ? day - time : day + time;
        }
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
}

}  // namespace qel
