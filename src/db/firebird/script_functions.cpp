/*
 * Supplies a fixed list of SQL helper functions, each a name with the statement that creates it,
 * and finds which of them a database lacks. MissingScriptFunctions reads the names of the
 * functions already there and returns the absent entries in list order. It creates nothing itself;
 * the statements are left for the caller to run.
 */
#include "db/firebird/script_functions.h"

#include <algorithm>

#include "db/firebird/ib_database.h"
#include "db/firebird/ib_sql.h"

namespace qel {

// Texts are varchar(8191) so that the declarations fit whatever the database's character
// set (8191 four-byte characters still fit the engine's 32765-byte limit).
const std::vector<TScriptFunction>& ScriptFunctions() {
  // Built on the first call and kept, so the returned reference stays valid. Names are in upper
  // case because the server stores unquoted names that way. In LASTDAYMONTH the 15th moves by 1 -
  // 15 = -14 days to the 1st, then a month on and a day back.
  static const std::vector<TScriptFunction> functions = {
      {"STRLEN",
       "create function strlen(s varchar(8191)) returns integer as begin "
       "return char_length(s); end"},
      {"PADLEFT",
       "create function padleft(s varchar(8191), n integer, pad varchar(8191)) "
       "returns varchar(8191) as begin return lpad(s, n, pad); end"},
      {"PADRIGHT",
       "create function padright(s varchar(8191), n integer, pad varchar(8191)) "
       "returns varchar(8191) as begin return rpad(s, n, pad); end"},
      {"STRPOS",
       "create function strpos(sub varchar(8191), s varchar(8191)) returns integer as begin "
       "return position(sub in s); end"},
      {"STRREPLACE",
       "create function strreplace(s varchar(8191), a varchar(8191), b varchar(8191)) "
       "returns varchar(8191) as begin return replace(s, a, b); end"},
      {"SUBSTR",
       "create function substr(s varchar(8191), p integer, n integer) returns varchar(8191) "
       "as begin return substring(s from p for n); end"},
      {"ORD",
       "create function ord(c varchar(8191)) returns integer as begin "
       "return ascii_val(c); end"},
      {"CHR",
       "create function chr(n integer) returns varchar(1) as begin "
       "return ascii_char(n); end"},
      {"Z",
       "create function z(x double precision) returns double precision as begin "
       "return coalesce(x, 0); end"},
      {"EXTRACTDATE",
       "create function extractdate(d timestamp) returns date as begin "
       "return cast(d as date); end"},
      {"FIRSTDAYMONTH",
       "create function firstdaymonth(d timestamp) returns date as begin "
       "return dateadd(1 - extract(day from d) day to cast(d as date)); end"},
      {"LASTDAYMONTH",
       "create function lastdaymonth(d timestamp) returns date as begin "
       "return dateadd(-1 day to dateadd(1 month to "
       "dateadd(1 - extract(day from d) day to cast(d as date)))); end"},
  };
  return functions;
}

// Only names are compared, so a function with another body still counts as present.
std::vector<TScriptFunction> MissingScriptFunctions(TIBDatabase& db, TIBTransaction& transaction) {
  std::vector<std::string> present;
  TIBSQL q(db, &transaction);
  // The name column is padded with blanks, which would defeat the comparison without trim.
  // Functions inside packages are left out, since they do not answer to a bare name.
  q.SetSQL(
      "select trim(rdb$function_name) from rdb$functions where rdb$package_name is null");
  q.ExecQuery();
  // ExecQuery already stands on the first row, so Eof is tested before Next and an empty result
  // adds nothing.
  for (; !q.Eof(); q.Next()) present.push_back(q.FieldAsString(0));
  q.Close();
  std::vector<TScriptFunction> missing;
  for (const TScriptFunction& f : ScriptFunctions()) {
    if (std::find(present.begin(), present.end(), f.name) == present.end()) missing.push_back(f);
  }
  return missing;
}

}  // namespace qel
