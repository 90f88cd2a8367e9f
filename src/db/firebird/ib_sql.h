// The statement component of the Firebird back end: one SQL text with ":name" parameters,
// prepared on a database and run in a transaction, its result read row by row.
//
// Named parameters are replaced by "?" before the text reaches the server; quoted texts,
// quoted names and comments are left alone, names compare without regard to case and a
// name used twice is one parameter set in both places. Parameter values are kept with
// their own type and sent in a message laid out for them, so that the server converts
// them to the types it described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/firebird/ib_database.h"
#include "db/named_params.h"
#include "foundation/variant.h"

namespace qel {

// SQL type codes of the client interface, the nullable bit cleared.
enum : unsigned {
  kSqlVarying = 448,
  kSqlText = 452,
  kSqlDouble = 480,
  kSqlFloat = 482,
  kSqlLong = 496,
  kSqlShort = 500,
  kSqlTimestamp = 510,
  kSqlBlob = 520,
  kSqlArray = 540,
  kSqlTypeTime = 560,
  kSqlTypeDate = 570,
  kSqlInt64 = 580,
  kSqlBoolean = 32764,
  kSqlNull = 32766,
};
// The code the descriptor lists report for a Boolean (the interface's own is above).
constexpr unsigned kDescribedBoolean = 590;

struct TIBColumn {
  std::string name;      // the column's alias, as the server reports it
  std::string field;     // the underlying column's name
  std::string relation;  // its table
  unsigned sql_type = 0; // nullable bit cleared; Booleans as 590
  int32_t sub_type = 0;
  int32_t scale = 0;
  uint32_t length = 0;
  uint32_t charset = 0;
  bool nullable = true;
  uint32_t offset = 0;
  uint32_t null_offset = 0;
};


class TIBSQL {
 public:
  TIBSQL(TIBDatabase& database, TIBTransaction* transaction);
  virtual ~TIBSQL();
  TIBSQL(const TIBSQL&) = delete;
  TIBSQL& operator=(const TIBSQL&) = delete;

  // Raises when the database was freed first.
  TIBDatabase& Database() const;
  // The database is going: forget the server's statement and the database.
  void Orphan();
  TIBTransaction* Transaction() const { return transaction_; }
  void SetTransaction(TIBTransaction* transaction);

  // With parameter checking on (the default) ":name" parameters are recognised.
  bool ParamCheck = true;

  const std::string& SQL() const { return sql_; }
  void SetSQL(const std::string& sql);

  void Prepare();
  bool Prepared() const { return statement_ != nullptr; }
  // Closes the result and lets the server forget the prepared statement.
  void FreeHandle();
  // The statement kind (isc_info_sql_stmt_*), known once prepared.
  unsigned StatementType() const { return statement_type_; }
  bool IsSelect() const;

  // Runs the statement; a select opens its result and stands on the first row.
  void ExecQuery();
  // Moves to the next row; false, and Eof(), after the last one.
  bool Next();
  bool Eof() const { return eof_; }
  bool Open() const { return open_; }
  void Close();
  // Rows changed by the last run, -1 when the server gives no count (a select).
  int64_t RowsAffected() const { return rows_affected_; }

  // Result columns of the prepared statement and the values of the current row.
  size_t FieldCount() const { return fields_.size(); }
  const TIBColumn& Field(size_t i) const { return fields_.at(i); }
  int32_t FieldIndex(const std::string& name) const;
  bool FieldIsNull(size_t i) const;
  const unsigned char* FieldData(size_t i) const { return row_.data() + fields_[i].offset; }
  // The value as the system's Variant (null for a database null; a blob as its bytes).
  Variant FieldAsVariant(size_t i) const;
  std::string FieldAsString(size_t i) const;
  int64_t FieldAsInt64(size_t i) const;  // integers scaled to whole numbers
  double FieldAsDouble(size_t i) const;
  // A scaled integer column (scale -1 to -4) as a currency amount: the value times 10000.
  // A value that the double an answer carries it in cannot hold exactly raises an error
  // that names the column, its places and the value.
  int64_t FieldAsCurrency(size_t i) const;
  ISC_QUAD FieldBlobId(size_t i) const;
  std::string ReadBlob(size_t i) const;

  // Blobs by id in the statement's transaction.
  std::string ReadBlob(ISC_QUAD id) const;
  ISC_QUAD WriteBlob(const std::string& bytes) const;

  // Parameters: one per distinct name, in the order the names first appear.
  size_t ParamCount() const { return params_.size(); }
  const std::string& ParamName(size_t i) const { return params_.at(i).name; }
  int32_t ParamIndex(const std::string& name) const;
  // The type the server described for the parameter (its first use).
  const TIBColumn& ParamColumn(size_t i) const { return params_.at(i).described; }
  bool ParamIsNull(size_t i) const { return params_.at(i).kind == ParamKind::kNull; }
  // The value set, as the system's Variant (a blob set by id reads as null).
  Variant ParamAsVariant(size_t i) const;
  void SetParamNull(size_t i);
  void SetParamString(size_t i, std::string value);
  void SetParamInt64(size_t i, int64_t value, int32_t scale = 0);
  void SetParamDouble(size_t i, double value);
  // A money amount as ten-thousandths, from a double or exactly from a decimal's text;
  // one that does not fit an exact decimal of 4 places is refused by name and value.
  void SetParamCurrency(size_t i, double value);
  void SetParamCurrency(size_t i, std::string_view text);
  void SetParamDate(size_t i, double date_time);
  void SetParamTime(size_t i, double date_time);
  void SetParamTimestamp(size_t i, double date_time);
  void SetParamBoolean(size_t i, bool value);
  void SetParamBlobId(size_t i, ISC_QUAD id);
  // Converts the value to a parameter value by its own kind.
  void SetParamVariant(size_t i, const Variant& value);

 private:
  enum class ParamKind : uint8_t {
    kNull, kString, kInt64, kDouble, kDate, kTime, kTimestamp, kBoolean, kBlobId
  };
  struct Param {
    std::string name;
    TIBColumn described;
    ParamKind kind = ParamKind::kNull;
    int64_t int_value = 0;
    int32_t scale = 0;
    double double_value = 0;
    std::string text;
    ISC_QUAD blob{};
    ISC_DATE date = 0;
    ISC_TIME time = 0;
  };
  struct SlotType {
    unsigned type = 0;
    int32_t sub_type = 0;
    int32_t scale = 0;
    uint32_t length = 0;
    uint32_t charset = 0;
    bool operator==(const SlotType&) const = default;
  };

  void RequirePrepared();
  Param& ParamAt(size_t i);
  void RequireFinite(size_t i, double value);
  [[noreturn]] void RefuseCurrency(size_t i, const std::string& value);
  [[noreturn]] void RefuseScaled(size_t i, const std::string& value, int32_t places);
  static std::optional<int32_t> ScaledPlaces(const Param& p);
  void Describe();
  void BuildInputMessage();
  void ReleaseInputMetadata();
  void RaiseFailure(FbStatus& status);

  TIBDatabase* database_;
  TIBTransaction* transaction_;
  std::string sql_;
  TNamedParamsSQL parsed_;
  Firebird::IStatement* statement_ = nullptr;
  Firebird::IResultSet* cursor_ = nullptr;
  Firebird::IMessageMetadata* out_meta_ = nullptr;
  Firebird::IMessageMetadata* in_meta_ = nullptr;
  unsigned statement_type_ = 0;
  std::vector<TIBColumn> fields_;
  std::vector<unsigned char> row_;
  std::vector<Param> params_;
  std::vector<SlotType> in_slots_;
  std::vector<SlotType> wanted_slots_;  // room kept for the next binding's slot types
  std::vector<uint32_t> in_offsets_, in_null_offsets_;
  std::vector<unsigned char> in_buffer_;
  bool open_ = false;
  bool eof_ = true;
  bool single_row_ = false;
  int64_t rows_affected_ = -1;
  mutable FbStatus status_;
};

}  // namespace qel
