// One line of the change log, the text an outside replication agent reads to replay a
// data change on another database. The layout is fixed to the byte: numbers in columns
// of fixed width, then either the key values of the changed row or the statement text
// with its parameter values. These are the pure formatting steps; the logger decides
// what to write and the log files decide where.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.h"
#include "foundation/field_type.h"
#include "foundation/variant.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EChangeLogError, Exception);

// The field-type codes a statement parameter may carry into a record.
namespace change_type {
inline constexpr int32_t kString = 1;
inline constexpr int32_t kSmallint = 2;
inline constexpr int32_t kInteger = 3;
inline constexpr int32_t kWord = 4;
inline constexpr int32_t kFloat = 6;
inline constexpr int32_t kCurrency = 7;
inline constexpr int32_t kBCD = 8;
inline constexpr int32_t kDate = 9;
inline constexpr int32_t kTime = 10;
inline constexpr int32_t kDateTime = 11;
inline constexpr int32_t kAutoInc = 14;
inline constexpr int32_t kMemo = 16;
inline constexpr int32_t kFixedChar = 23;
inline constexpr int32_t kWideString = 24;
inline constexpr int32_t kLargeint = 25;
inline constexpr int32_t kOraClob = 31;
}  // namespace change_type

// The decimal digits of |value| left-padded with '0' to the width, the first pad
// character becoming '-' for a negative value; a value with at least as many digits as
// the width is written in full, without a sign.
std::string PadNumber(int64_t value, int32_t width);

// What every record of a statement starts with.
struct TChangeHead {
  char kind = 'i';          // 'i' insert, 'd' delete, 'u' update
  int32_t transaction = 0;  // the caller's transaction number
  int32_t sequence = 0;     // records buffered before this one in the transaction
  int32_t companion = 0;
  int32_t origin_a = 0;
  int32_t origin_b = 0;
};

// "hhnnsszz" of a local date-time: hours, minutes, seconds and hundredths.
std::string ChangeTimeText(double local_time);

// "01", the kind, the time text (8 blanks for statement records), then the numbers.
std::string FormatChangeHead(const TChangeHead& head, const std::string& time_text);

// ";NAME=value" for each key field, in order, each value as FormatKeyValue wrote it.
std::string FormatKeyRest(const std::vector<std::pair<std::string, std::string>>& keys);

// A key value as a key record writes it: integers (and whole decimals) in decimal digits;
// a key of another type as a statement record writes a parameter of that type (texts
// between double quotes, dates between "#", a null as "N" and the code), so that a row is
// found again by a key of any type. |type| is the key column's; kUnknown takes the
// value's own kind. Raises EChangeLogError for a type no record can hold and for a text
// with CR or LF, EConvertError for a value its integer column cannot hold.
std::string FormatKeyValue(TFieldType type, const Variant& value);
// A value of an integer key: a whole number, or a text of decimal digits (blanks around
// them and a "+" allowed); raises EConvertError for anything else.
int64_t ChangeKeyInteger(const Variant& value);
// Whether FormatKeyValue writes values of a key column of that type.
bool KeyTypeWritable(TFieldType type);

// ";<SQL> " + the text (CR and LF made blanks) + " <SQLP> " + the values joined by ","
// with the last character of that part cut.
std::string FormatStatementRest(const std::string& sql, const std::vector<std::string>& values);

// One parameter's value in a statement record, by its field-type code; raises
// EChangeLogError for a text with CR or LF and for a type it cannot write (the statement
// text goes into that message). Double quotes inside a text are doubled, so that a value
// always reads back as one value.
std::string FormatChangeParam(int32_t type_code, const Variant& value, const std::string& sql);

// Raises EChangeLogError for a data-source or table name that cannot name a log file
// safely: empty, with a path separator, "..", or a control character.
void CheckChangeLogName(const std::string& name);

}  // namespace qel
