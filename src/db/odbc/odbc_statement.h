// One ODBC statement of a TOdbcDatabase: a text with ":name" parameters (sent to the
// driver with "?" markers), parameter values kept until execution and bound then, the
// result's columns described with their system field types, and the current row read
// whole into memory at each fetch (long values in pieces), so that fields can be read in
// any order and more than once. Where the driver allows it, rows are fetched in blocks
// into bound column arrays, and only long values (and values longer than their column
// said) are read with SQLGetData.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/named_params.h"
#include "db/odbc/odbc_api.h"
#include "foundation/field_type.h"
#include "recordset/var_data.h"

namespace qel {

// The split of a text with named parameters for the driver (db/named_params.h); a "::"
// (a PostgreSQL cast) is no parameter.
inline TNamedParamsSQL ParseOdbcParams(const std::string& sql) { return ParseNamedParams(sql, true); }

struct TOdbcColumn {
  std::string name;
  SQLSMALLINT sql_type = 0;
  SQLULEN size = 0;
  SQLSMALLINT decimals = 0;
  bool nullable = true;
  TFieldType type = TFieldType::kUnknown;
};

// The system's field type of a described column.
TFieldType OdbcFieldType(SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT decimals);

// One value of the current row or of a parameter.
struct TOdbcValue {
  enum Kind : uint8_t { kNull, kText, kBinary, kInteger, kFloat, kDecimal, kDate, kTime, kStamp, kBool };
  Kind kind = kNull;
  std::string bytes;   // kText, kBinary, kDecimal (its digits)
  int64_t integer = 0;  // kInteger, kBool
  double real = 0;      // kFloat; days since 1899-12-30 for kDate, kTime, kStamp
};

struct TOdbcParam {
  std::string name;
  TFieldType type = TFieldType::kUnknown;
  TOdbcValue value;
};

class TOdbcStatement {
 public:
  explicit TOdbcStatement(TOdbcDatabase& database);
  TOdbcStatement(const TOdbcStatement&) = delete;
  TOdbcStatement& operator=(const TOdbcStatement&) = delete;
  ~TOdbcStatement();

  void SetSQL(const std::string& sql);
  const std::string& SQL() const { return sql_; }
  void Prepare();
  void UnPrepare();
  bool Prepared() const { return prepared_ && !Stale(); }
  // The connection is going: the handle is dropped without a call to the driver, and the
  // statement stays usable only for its destruction.
  void Forget();

  // Runs the statement; a result is opened and its first row read (Eof when none).
  void Execute();
  bool Next();
  void Close();
  bool Open() const { return open_; }
  bool Eof() const { return eof_; }
  int64_t RowsAffected() const { return rows_affected_; }

  std::vector<TOdbcParam>& Params() { return params_; }
  const std::vector<TOdbcColumn>& Columns() const { return columns_; }
  const TOdbcValue& Cell(size_t column) const { return row_[column]; }

 private:
  void Allocate();
  // The handle was made on an earlier connect of the database (the driver freed it then).
  bool Stale() const { return stmt_ != SQL_NULL_HSTMT && generation_ != database_->Generation(); }
  void DropStale();
  void Describe();
  // The driver's count of the rows the statement affected (or of its result's rows).
  void ReadRowCount();
  void BindParams();
  // Prepare's and Execute's work on the driver, inside the database's statement-level
  // rollback.
  void PrepareOnce();
  void ExecuteOnce();
  // SQLPrepare and SQLExecute.
  void PrepareHandle();
  void ExecuteHandle();
  void ReadRow();
  void ReadCell(size_t column);
  // Fetching in blocks: the columns' bindings are planned once per description; the block
  // starts small and grows while fetches fill it.
  void PlanBlock();
  void DropBlock();
  void BindBlock(SQLULEN rows);
  bool FetchBlock();
  void ReadBlockRow();

  TOdbcDatabase* database_;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  TOdbcDatabase::TRunningMark running_{SQL_NULL_HSTMT};  // for Cancel
  bool forgotten_ = false;
  uint64_t generation_ = 0;
  std::string sql_;
  TNamedParamsSQL parsed_;
  TOdbcStatementKind kind_ = TOdbcStatementKind::kOther;
  bool prepared_ = false;
  bool open_ = false;
  bool eof_ = true;
  int64_t rows_affected_ = -1;
  std::vector<TOdbcParam> params_;
  std::vector<TOdbcColumn> columns_;
  std::vector<TOdbcValue> row_;
  // What the bound parameters point at while a statement runs, and how each was last
  // bound on the handle: a binding the driver already holds is not made again (it reads
  // the values at execution).
  struct Bound {
    SQLLEN indicator = 0;
    int64_t integer = 0;
    double real = 0;
    SQL_DATE_STRUCT date{};
    SQL_TIME_STRUCT time{};
    SQL_TIMESTAMP_STRUCT stamp{};
    bool made = false;
    SQLSMALLINT c_type = 0;
    SQLSMALLINT sql_type = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLPOINTER data = nullptr;
    SQLLEN buffer_length = 0;
  };
  std::vector<Bound> bound_;
  struct BlockColumn {
    SQLSMALLINT c_type = 0;  // 0: read with SQLGetData
    SQLLEN width = 0;        // bytes of one row's value
    size_t offset = 0;       // of the column's array in block_data_
  };
  std::vector<BlockColumn> block_columns_;
  std::vector<uint64_t> block_data_;   // the bound arrays, one after the other
  std::vector<SQLLEN> block_lengths_;  // column by column, block_rows_ each
  std::vector<SQLUSMALLINT> block_status_;
  SQLULEN block_rows_ = 0;     // rows one fetch may bring; 0: a row at a time, read with SQLGetData
  SQLULEN block_fetched_ = 0;  // rows the last fetch brought
  SQLULEN block_row_ = 0;      // the current row in the block
  bool block_short_ = false;   // the last fetch brought fewer rows than the block holds
  bool block_bound_ = false;   // bindings and block attributes may be set on the handle
  // The result's columns are described once per prepared handle, again only when the
  // parameters' types changed since (a statement's result has one shape for one set of
  // types); a change stays noted until a description follows it.
  bool described_ = false;
  bool binding_changed_ = false;
  // The handle's own state forgotten; with the handle gone (or to be prepared again after
  // DropBlock) nothing of it points into this statement's arrays.
  void ForgetHandleState() {
    described_ = false;
    binding_changed_ = false;
    bound_.clear();
    block_bound_ = false;
    block_rows_ = 0;
    block_columns_.clear();
  }
};

}  // namespace qel
