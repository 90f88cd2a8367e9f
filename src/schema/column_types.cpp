// Column type texts and default texts of the table evolution.
#include "schema/column_types.h"

#include <cstdio>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "schema/patcher_helpers.h"
#include "schema/sql_text.h"

namespace qel {
namespace {

// The enumerator values index the array in Pick, so their order must match Pick's parameter order.
// A further dialect also needs a text there, or the index runs past the end of the array.
enum TDialect { kFirebird, kOracle, kMssql, kPostgres };

// Firebird is matched by prefix, so a name with a suffix still counts, while the other dialects
// must match exactly in upper case. An unknown name throws here, before any type text is chosen.
TDialect DialectOf(const std::string& dialect) {
  if (IsFirebird(dialect)) return kFirebird;
  if (dialect == "ORACLE") return kOracle;
  if (dialect == "MSSQL") return kMssql;
  if (dialect == "POSTGRES") return kPostgres;
  throw Exception("Driver not supported");
}

// The limit for a plain VARCHAR differs per dialect: size 300 gives VARCHAR(300) on SQL Server,
// TEXT on PostgreSQL, and a text blob or CLOB on Firebird and Oracle unless keep_varchar is set.
// The flag changes nothing on SQL Server and PostgreSQL.
std::string StringType(TDialect dialect, int32_t size, bool keep_varchar) {
  const std::string varchar = "VARCHAR(" + std::to_string(size) + ")";
  switch (dialect) {
    case kFirebird:
      return size < 256 || keep_varchar ? varchar : "BLOB SUB_TYPE 1 SEGMENT SIZE 80";
    case kOracle: return size < 256 || keep_varchar ? varchar : "CLOB";
    case kMssql: return size < 8001 ? varchar : "varchar(MAX)";
    // A size of 0 or less becomes TEXT here, and so does 255, which Firebird and Oracle still
    // declare as VARCHAR(255).
    case kPostgres: return size > 0 && size < 255 ? varchar : "TEXT";
  }
  return varchar;
}

// One text per dialect, in the order Firebird, Oracle, SQL Server, PostgreSQL.
std::string Pick(TDialect dialect, const char* firebird, const char* oracle, const char* mssql,
                 const char* postgres) {
  const char* texts[] = {firebird, oracle, mssql, postgres};
  return texts[dialect];
}

// A date default written as the user's date ("dd/mm/yyyy", or already "yyyy-mm-dd") as
// the server reads it; "" when the text is no date.
std::string IsoDate(const std::string& text) {
  int day = 0, month = 0, year = 0;
  char tail = 0;
  // The trailing %c makes leftover text visible: "2024-01-15" converts three values and is
  // accepted, while "2024-01-15 10:00" converts four and is refused. "15/01/2024" stops the first
  // format after one value, so the second one overwrites all three numbers.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) == 3 ||
      std::sscanf(text.c_str(), "%2d/%2d/%4d%c", &day, &month, &year, &tail) == 3) {
    // A text of the right shape with impossible numbers, such as "15/13/2024", also yields "", and
    // the caller then keeps the default it already had.
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1) return "";
    char out[40];  // room for any int the compiler cannot rule out
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", year, month, day);
    return out;
  }
  return "";
}

}  // namespace

bool IsFirebird(const std::string& dialect) { return dialect.rfind("FIREBIRD", 0) == 0; }

std::string LowerText(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = AnsiLowerChar(c);
  return lower;
}

// A prefix test, so whatever follows "#sequence" in the default is accepted; the blank key below
// must match as a whole.
bool IsSequenceDefault(const std::string& text) { return AnsiStartsText(text, "#sequence"); }

bool IsBlankKeyDefault(const std::string& text) { return AnsiSameText(text, "#blank_key"); }

std::string QuotedDefault(const std::string& text) {
  return IsStringLiteral(text) ? text : StringLiteral(text);
}

// Only the string types look at size and keep_varchar; every other type has a fixed text per
// dialect.
std::string ColumnTypeText(const std::string& dialect_name, int32_t data_type, int32_t size,
                           bool keep_varchar) {
  const TDialect dialect = DialectOf(dialect_name);
  // The mask drops the bits above the low seven, so 129 is declared exactly like 1.
  switch (data_type & 127) {
    case 1: case 24: return StringType(dialect, size, keep_varchar);
    case 2: case 3: case 4: case 14: return Pick(dialect, "INTEGER", "INTEGER", "INT", "INT4");
    case 25: return Pick(dialect, "BIGINT", "NUMBER(19)", "BIGINT", "INT8");
    case 5: return "CHAR(1)";
    case 6: case 7: return Pick(dialect, "DOUBLE PRECISION", "DOUBLE PRECISION", "FLOAT", "FLOAT8");
    case 8: return Pick(dialect, "DOUBLE PRECISION", "INTEGER", "FLOAT", "FLOAT8");
    // A Firebird DATE holds no time of day: times and date-times get the types that do.
    case 9: return Pick(dialect, "DATE", "DATE", "DATETIME", "TIMESTAMPTZ");
    case 10: return Pick(dialect, "TIME", "DATE", "DATETIME", "TIMESTAMPTZ");
    case 11: return Pick(dialect, "TIMESTAMP", "DATE", "DATETIME", "TIMESTAMPTZ");
    case 12: case 13: case 15: case 17: case 21:
      return Pick(dialect, "BLOB", "BLOB", "varbinary(MAX)", "BYTEA");
    case 16: return Pick(dialect, "BLOB SUB_TYPE 1 SEGMENT SIZE 80", "CLOB", "varchar(MAX)", "TEXT");
    case 18: return Pick(dialect, "BLOB SUB_TYPE 1 SEGMENT SIZE 80", "CLOB", "text", "TEXT");
    case 23: return "CHAR";
    // Types 30 and 31 exist only for Oracle; on the other dialects the break leads to the
    // exception at the end.
    case 30: if (dialect == kOracle) return "BLOB"; break;
    case 31: if (dialect == kOracle) return "CLOB"; break;
    default: break;
  }
  throw Exception("Data type not supported");
}

// The text is built from the trimmed default first, and the date rules at the end may then replace
// it, working from the default as it was written. The order of the steps therefore decides which
// rule wins.
std::string ColumnDefaultText(const std::string& dialect, const TdicFieldDef& field,
                              int32_t data_type) {
  std::string text = TrimText(field.Default);
  // Firebird has no branch here because it keeps the word itself, which is put in quotes further
  // down for types 9 and 11.
  if (AnsiSameText(text, "today") || AnsiSameText(text, "'today'")) {
    if (dialect == "ORACLE") text = "sysdate";
    else if (dialect == "POSTGRES") text = "current_date";
    else if (dialect == "MSSQL") text = "getdate()";
  }
  if (!text.empty() && !IsBlankKeyDefault(text)) {
    // A sequence default yields no DEFAULT clause at all, so the column is declared without one.
    if (IsSequenceDefault(text)) {
      text.clear();
    } else if (data_type == 1) {
      text = QuotedDefault(text);
    } else if ((data_type == 9 || data_type == 11) && AnsiSameText(text, "today")) {
      text = "'" + text + "'";
    }
  }
  const bool quoted = field.Default.find('"') != std::string::npos;
  auto unquoted = [&] {
    return field.Default.size() >= 2 ? field.Default.substr(1, field.Default.size() - 2) : "";
  };
  // PostgreSQL gets the date in ISO order: 15/01/2024 becomes '2024-01-15'. When IsoDate returns
  // "", as it does for the word today, the text chosen above (current_date) stays.
  if (data_type == 9 && dialect == "POSTGRES" && !field.Default.empty()) {
    const std::string date = IsoDate(quoted ? unquoted() : field.Default);
    if (!date.empty()) text = "'" + date + "'";
  }
  if (data_type == 9 && dialect != "MSSQL" && quoted) text = "'" + unquoted() + "'";
  return text;
}

}  // namespace qel
