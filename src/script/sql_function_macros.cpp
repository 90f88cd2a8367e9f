/*
 * Turns one occurrence of a function macro into the SQL text that its data source's dialect
 * understands. ExpandSqlFunctionMacro is the way in: it makes sure there is a scanner, wraps the
 * argument text in a Call, and hands both to one of four writers, for dates, numbers, strings or
 * conditions. A writer picks a template by macro kind and dialect and pulls its arguments from the
 * Call, either whole or one after another. Reading an argument moves the Call's position forward,
 * so the order of the reads is the order of the arguments. Nothing is kept between occurrences.
 */
#include "script/sql_function_macros.h"

#include <ctime>
#include <memory>

#include "foundation/ansi_case.h"
#include "script/macro_arguments.h"
#include "script/macro_kinds.h"
#include "script/script_error.h"
#include "script/script_scanner.h"

namespace qel {
namespace {

// An exact comparison that minds case, so it relies on the context's promise of an upper-case
// dialect: "mssql" would match none of the names below.
bool Is(std::string_view dialect, std::string_view name) { return dialect == name; }
bool IsMssql(std::string_view d) { return Is(d, "MSSQL"); }
bool IsOracle(std::string_view d) { return Is(d, "ORACLE"); }
bool IsPostgres(std::string_view d) { return Is(d, "POSTGRES") || Is(d, "POSTGRESQL"); }
bool IsDb2OrMysql(std::string_view d) { return Is(d, "DB2") || Is(d, "MYSQL"); }

// Reads the arguments of one occurrence the way its macro wants them.
class Call {
 public:
  // The scanner is dereferenced here, so context.scanner must be set before a Call is built.
  // colon_names comes from TakesColonNames and is passed on to the argument reader.
  Call(int32_t kind, std::string_view argument, const TFunctionMacroContext& context,
       bool colon_names)
      : argument_(argument), context_(context),
        args_(*context.scanner, ScriptKeyword(kind), argument, colon_names) {}

  // Nested macros are resolved here, one argument at a time, before the text is put into a
  // template. Without an expand function the text goes through unchanged.
  std::string Expand(const std::string& text) const {
    return context_.expand ? context_.expand(text) : text;
  }
  // X: the whole argument text, expanded.
  std::string Whole() const { return Expand(std::string(argument_)); }
  // The next argument, expanded.
  std::string Arg() { return Expand(args_.Next()); }
  // The next argument as written.
  std::string Raw() { return args_.Next(); }
  // Gives access to the reader itself, for checks such as AtEnd and TokenCount that must come
  // before an argument is taken.
  TMacroArguments& Args() { return args_; }

 private:
  // A view, not a copy: the caller's text must outlive the Call. Whole reads it directly and so
  // does not depend on how many arguments were already taken.
  std::string_view argument_;
  // Held by reference, so the context must live as long as the Call. ExpandSqlFunctionMacro passes
  // its own local copy for this reason.
  const TFunctionMacroContext& context_;
  // Holds the reading position that Arg and Raw share: after one Raw, the next Arg answers the
  // second argument.
  TMacroArguments args_;
};

// PostgreSQL has no iif: the same choice as a case expression.
std::string Choice(const std::string& test, const std::string& chosen, const std::string& other) {
  // A test that comes out unknown because of a null selects the else branch, as it does with iif.
  return "case when " + test + " then " + chosen + " else " + other + " end";
}

// Removes every single quote, so a date unit may be written as 'month' or as month and reaches the
// templates as the bare word.
std::string Unquoted(std::string text) {
  std::erase(text, '\'');
  return text;
}

// Pads with one zero: 7 gives "07" and 12 gives "12".
std::string TwoDigits(int32_t n) {
  std::string text = std::to_string(n);
  return text.size() < 2 ? "0" + text : text;
}

// Each call reads the clock anew, so a caller that needs several values of the same moment must
// keep the returned struct.
TMacroClock ReadClock(const TFunctionMacroContext& context) {
  return context.clock ? context.clock() : SystemMacroClock();
}

// The offset is written into the SQL as a plain number, taken when the macro is expanded. With an
// offset of 120 and type DATE the text is "CAST(SWITCHOFFSET( SYSUTCDATETIME(), 120 ) AS DATE)",
// the date on a clock two hours east of UTC.
std::string SwitchOffset(const TFunctionMacroContext& context, std::string_view type) {
  return "CAST(SWITCHOFFSET( SYSUTCDATETIME(), " +
         std::to_string(ReadClock(context).utc_offset_minutes) + " ) AS " + std::string(type) +
         ")";
}

std::string TimeLiteral(const TFunctionMacroContext& context) {
  // Read once, so hour, minute and second belong to the same moment; three readings could straddle
  // a full minute.
  const TMacroClock clock = ReadClock(context);
  const char separator = Is(context.dialect, "DB2") ? '.' : ':';
  // At 9:05:07 this gives "09:05:07", or "09.05.07" for DB2.
  const std::string t = TwoDigits(clock.hour) + separator + TwoDigits(clock.minute) + separator +
                        TwoDigits(clock.second);
  // The engines of the InterBase family convert a time of day only to a time.
  const char* type = IsOracle(context.dialect)             ? "' as date)"
                     : IsInterBaseFamily(context.dialect) ? "' as time)"
                                                            : "' as timestamp)";
  // The time of day becomes a constant in the statement: running the same expanded text later
  // still gives the time of the expansion.
  return "cast('" + t + type;
}

std::string WeekFormula(const std::string& x) {
  // Adds the day of the year, counted from 0, to the weekday of 1 January, counted from Sunday as
  // 0, so weeks turn on Sundays and 1 January is in week 1. When 1 January is a Sunday, 8 January
  // gives 7 + 0 = 7, then 7/7 + 0.5 = 1.5, which the cast rounds to week 2. x is written twice and
  // is therefore evaluated twice by the server.
  return "CAST((EXTRACT(YEARDAY FROM " + x +
         ")+EXTRACT(WEEKDAY FROM CAST(\"1/1/\" || EXTRACT(YEAR FROM " + x +
         ") AS DATE)))/7 + 0.5 AS INT)";
}

// Counts from b to c, so the result is positive when c is the later one. The units are fixed
// lengths and not calendar steps: 45 days in "month" give floor(45/30) = 1. As floor rounds down,
// half a day backwards gives -1 in "day".
std::string DateDifference(const std::string& part, const std::string& b, const std::string& c) {
  const std::string d = "cast(" + c + " as timestamp)-cast(" + b + " as timestamp)";
  const std::string days = "cast(" + d + " as numeric(15,7))";
  // The starting value also serves a unit that none of the names below match: the plain difference
  // goes out, without floor.
  std::string result = d;
  if (AnsiSameText(part, "year")) result = "floor(" + days + "/360)";
  else if (AnsiSameText(part, "quarter")) result = "floor(" + days + "/90)";
  else if (AnsiSameText(part, "month")) result = "floor(" + days + "/30)";
  else if (AnsiSameText(part, "day")) result = "floor(" + days + ")";
  else if (AnsiSameText(part, "hour")) result = "floor(" + days + "*24)";
  else if (AnsiSameText(part, "minute")) result = "floor(" + days + "*1440)";
  else if (AnsiSameText(part, "second")) result = "floor(" + days + "*86400)";
  // Either date being null makes the whole result null.
  return "iif(((" + c + " is null) or (" + b + " is null )), null, " + result + ")";
}

// The same counting on a PostgreSQL server, which has no DateDiff: the difference in
// seconds, divided by the unit's length (years of 360 days, quarters of 90, months of 30).
std::string PostgresDateDifference(const std::string& part, const std::string& b,
                                   const std::string& c) {
  // There is no null test as in DateDifference: a null date makes the subtraction, and with it the
  // whole expression, null.
  const std::string seconds =
      "extract(epoch from (cast(" + c + " as timestamp)-cast(" + b + " as timestamp)))";
  // The seconds of a day, which serve "day" and also a unit that matches none of the names below.
  const char* unit = "86400";
  if (AnsiSameText(part, "year")) unit = "31104000";
  else if (AnsiSameText(part, "quarter")) unit = "7776000";
  else if (AnsiSameText(part, "month")) unit = "2592000";
  else if (AnsiSameText(part, "hour")) unit = "3600";
  else if (AnsiSameText(part, "minute")) unit = "60";
  else if (AnsiSameText(part, "second")) unit = "1";
  // 36 hours in "day" are 129600/86400 = 1.5, which floor turns into 1. The cast gives a whole
  // number type, as floor alone would not.
  return "cast(floor(" + seconds + "/" + unit + ") as integer)";
}

// The macros whose arguments may be parameter references such as ":total".
bool TakesColonNames(int32_t kind) {
  // These are the kinds whose writers split their arguments with Arg. The kinds left out take the
  // whole text or no argument. A new macro that reads single arguments must be added here if they
  // may be parameter references.
  switch (kind) {
    case kMacroDateAdd: case kMacroDateDiff: case kMacroNullToN: case kMacroMaxNum:
    case kMacroMinNum: case kMacroDiv: case kMacroMod: case kMacroRound: case kMacroTrunc:
    case kMacroSqrt: case kMacroFloor: case kMacroCeil: case kMacroAbs: case kMacroSign:
    case kMacroCompare: case kMacroSubstring: case kMacroSubstr: case kMacroLPad:
    case kMacroRPad: case kMacroStrPos: case kMacroChr: case kMacroNullToS: case kMacroIifD:
    case kMacroIifN: case kMacroIifS: case kMacroIf:
      return true;
    default:
      return false;
  }
}

std::string DateAndTime(int32_t kind, Call& call, const TFunctionMacroContext& context) {
  const std::string_view d = context.dialect;
  const bool ms = IsMssql(d);
  switch (kind) {
    case kMacroNow:
      // Parameter mode is tested before the dialect, so after #CALL the same reference goes out
      // for each database.
      if (context.parameter_mode) return ":SYS.NOW";
      return ms ? SwitchOffset(context, "DATETIME") : "CURRENT_TIMESTAMP";
    case kMacroDate:
      if (context.parameter_mode) return ":SYS.DATE";
      // 'TODAY' converts to today's date at midnight, so the result is a timestamp without a time
      // of day.
      if (IsInterBaseFamily(d) && IsFirebirdPrefixed(d)) return "cast('TODAY' as timestamp)";
      return SwitchOffset(context, "DATE");
    case kMacroTime:
      return TimeLiteral(context);
    case kMacroDay:
      return ms ? "Day(" + call.Whole() + ")" : "EXTRACT(DAY FROM " + call.Whole() + ")";
    case kMacroMonth:
      return ms ? "Month(" + call.Whole() + ")" : "EXTRACT(MONTH FROM " + call.Whole() + ")";
    case kMacroYear:
      return ms ? "Year(" + call.Whole() + ")" : "EXTRACT(YEAR FROM " + call.Whole() + ")";
    case kMacroHour:
      return ms ? "DatePart(hour, " + call.Whole() + ")" : "Extract(hour from " + call.Whole() + ")";
    case kMacroMinute:
      return ms ? "DatePart(minute, " + call.Whole() + ")"
                : "Extract(minute from " + call.Whole() + ")";
    case kMacroSecond:
      return ms ? "DatePart(second, " + call.Whole() + ")"
                : "Extract(second from " + call.Whole() + ")";
    case kMacroExtractDate:
      return ms ? "Convert( date, " + call.Whole() + " )" : "ExtractDate(" + call.Whole() + ")";
    case kMacroFirstDayMonth: {
      // Expanded once into a variable because the SQL Server form uses the text twice.
      const std::string x = call.Whole();
      // Steps back by the day number less one: for 17 March, (17-1)*-1 = -16 days leads to 1
      // March. The outer cast drops the time of day.
      return ms ? "cast(dateadd(dd,(day(" + x + ")-1)*-1,(" + x + ")) as date)"
                : "FirstDayMonth(" + x + ")";
    }
    case kMacroLastDayMonth:
      return ms ? "eomonth(" + call.Whole() + ")" : "LastDayMonth(" + call.Whole() + ")";
    case kMacroWeek:
      if (ms) return "DatePart(week," + call.Whole() + ")";
      if (IsOracle(d)) return "to_char(" + call.Whole() + ",'WW')";
      if (IsInterBaseFamily(d)) return WeekFormula(call.Whole());
      if (IsPostgres(d)) return "EXTRACT(WEEK FROM " + call.Whole() + ")";
      if (IsDb2OrMysql(d)) return "Week(" + call.Whole() + ")";
      // A dialect without a form of its own gets empty text here, not an error.
      return {};
    case kMacroWeekDay:
      // SQL Server counts weekdays from 1; with its default setting, where Sunday is 1, taking one
      // away gives Sunday 0 to Saturday 6. The result follows the session's DATEFIRST setting.
      if (ms) return "DatePart(weekday," + call.Whole() + ")-1";
      if (IsOracle(d)) return "to_char(" + call.Whole() + ",'D')";
      if (IsInterBaseFamily(d) || IsPostgres(d)) return "EXTRACT(WEEKDAY FROM " + call.Whole() + ")";
      if (IsDb2OrMysql(d)) return "WeekDay(" + call.Whole() + ")";
      return {};
    case kMacroDateAdd: {
      // Read with Raw because the unit is a word of the SQL syntax and not a value, so it must not
      // go through macro expansion.
      const std::string part = Unquoted(call.Raw());
      const std::string b = call.Arg();
      const std::string c = call.Arg();
      return "DateAdd(" + part + "," + b + "," + c + ")";
    }
    case kMacroDateDiff: {
      const std::string part = Unquoted(call.Raw());
      const std::string b = call.Arg();
      const std::string c = call.Arg();
      if (Is(d, "POSTGRES")) return PostgresDateDifference(part, b, c);
      if (ms || IsPostgres(d)) return "DateDiff(" + part + "," + b + "," + c + ")";
      if (IsInterBaseFamily(d) || IsOracle(d)) return DateDifference(part, b, c);
      // A dialect that matched none of the tests above, DB2 or MYSQL for instance, is refused
      // here.
      RaiseScriptError("Macro not implemented in this database");
    }
    default:
      return {};
  }
}

std::string Numbers(int32_t kind, Call& call, const TFunctionMacroContext& context) {
  const std::string_view d = context.dialect;
  switch (kind) {
    case kMacroNullToZ:
      return Is(d, "INTRBASE") ? "z(" + call.Whole() + ")" : "coalesce(" + call.Whole() + ",0)";
    case kMacroNullToN: {
      // Kept in a variable first: C++ does not fix the order in which two Arg calls within one
      // expression run, and the arguments could change places.
      const std::string a = call.Arg();
      return "coalesce(" + a + "," + call.Arg() + ")";
    }
    case kMacroMaxNum:
    case kMacroMinNum: {
      const std::string a = call.Arg();
      const std::string b = call.Arg();
      // When a value is null the comparison is unknown and b is chosen: null and 5 give 5, while 5
      // and null give null.
      const std::string test = a + (kind == kMacroMaxNum ? ">" : "<") + b;
      if (IsPostgres(d)) return Choice(test, a, b);
      return "iif(" + test + " , " + a + " , " + b + " )";
    }
    case kMacroDiv: {
      const std::string a = call.Arg();
      const std::string b = call.Arg();
      // A divisor of 0 or null fails the test and gives null, so the division is not reached: 7
      // and 2 give 3, 7 and 0 give null.
      return "(case when " + b + "<>0 then floor(" + a + "/" + b + ") else null end)";
    }
    case kMacroMod: {
      const std::string a = call.Arg();
      return "mod(" + a + "," + call.Arg() + ")";
    }
    case kMacroRound: {
      const std::string a = call.Arg();
      const std::string b = call.Arg();
      // On SQL Server a null first argument is rounded as 0; elsewhere it is passed on as it is.
      return IsMssql(d) ? "round(coalesce(" + a + ",0)," + b + ")" : "round(" + a + "," + b + ")";
    }
    case kMacroTrunc: {
      const std::string a = call.Arg();
      // The number of decimals is optional and defaults to 0. AtEnd has to be asked before Arg,
      // which would otherwise read past the last argument.
      const std::string b = call.Args().AtEnd() ? std::string("0") : call.Arg();
      // The third argument of SQL Server's round makes it cut off instead of rounding:
      // round(2.79,1,1) gives 2.7.
      return IsMssql(d) ? "round(" + a + "," + b + ",1)" : "trunc(" + a + "," + b + ")";
    }
    case kMacroSqrt:
      // The square root is written as the power 0.5; only the name of the power function differs.
      return (IsInterBaseFamily(d) || IsOracle(d) ? "power(" : "pow(") + call.Arg() + ",0.5)";
    case kMacroFloor:
      return "floor(" + call.Arg() + ")";
    case kMacroCeil:
      return (IsMssql(d) ? "ceiling(" : "ceil(") + call.Arg() + ")";
    case kMacroAbs:
      return "abs(" + call.Arg() + ")";
    case kMacroSign:
      return "sign(" + call.Arg() + ")";
    case kMacroCompare: {
      const std::string a = call.Arg();
      const std::string b = call.Arg();
      // This form treats two nulls as equal and a null and a value as different. The plain "="
      // used for the other dialects is unknown as soon as one side is null.
      if (Is(d, "FIREBIRD") || Is(d, "FIREBIRD21")) return "(" + a + " IS NOT DISTINCT FROM " + b + ")";
      return "(" + a + "=" + b + ")";
    }
    default:
      return {};
  }
}

std::string Strings(int32_t kind, Call& call, const TFunctionMacroContext& context) {
  const std::string_view d = context.dialect;
  switch (kind) {
    case kMacroStrCat:
      // The InterBase family adds numbers with "+" and joins texts only with "||".
      return IsInterBaseFamily(d) ? "||" : "+";
    case kMacroStrTrue:
    case kMacroTrue:
      return "'T'";
    case kMacroStrFalse:
    case kMacroFalse:
      return "'F'";
    case kMacroStrLen:
      return std::string(StrLenFunction(d)) + "(" + call.Whole() + ")";
    case kMacroSubstring:
    case kMacroSubstr: {
      // Checked before the dialects part, so that the INTRBASE form, which passes the argument
      // text on without splitting it, is covered as well.
      if (call.Args().TokenCount() < 5)
        RaiseScriptError("Syntax error in #SUBSTRING statement. Incomplete parameters");
      if (Is(d, "INTRBASE")) return "SubStr(" + call.Whole() + ")";
      const std::string a = call.Arg();
      const std::string b = call.Arg();
      const std::string c = call.Arg();
      if (IsOracle(d)) return "SUBSTR(" + a + "," + b + "," + c + ")";
      if (IsMssql(d)) return "SUBSTRING(" + a + "," + b + "," + c + ")";
      return "SUBSTRING(" + a + " FROM " + b + " FOR " + c + ")";
    }
    case kMacroLPad: {
      const std::string a = call.Arg();
      const std::string b = call.Arg();
      const std::string c = call.Arg();
      if (IsInterBaseFamily(d)) return "padleft(" + a + "," + b + "," + c + ")";
      if (IsMssql(d)) return "replicate(" + c + "," + b + " - DATALENGTH( " + a + "))||" + a;
      return "LPAD(" + a + "," + b + "," + c + ")";
    }
    case kMacroRPad: {
      const std::string a = call.Arg();
      const std::string b = call.Arg();
      const std::string c = call.Arg();
      const bool pad = Is(d, "INTRBASE") || Is(d, "FIREBIRD");
      return (pad ? "padright(" : "RPAD(") + a + "," + b + "," + c + ")";
    }
    case kMacroStrPos: {
      const std::string a = call.Arg();
      const std::string b = call.Arg();
      return (IsInterBaseFamily(d) ? "strpos(" : "charindex(") + a + "," + b + ")";
    }
    case kMacroStrReplace:
      return (IsMssql(d) ? "replace(" : "strreplace(") + call.Whole() + ")";
    case kMacroOrd:
      return (IsMssql(d) ? "ASCII( " : "ORD( ") + call.Whole() + ")";
    case kMacroChr:
      return (IsMssql(d) ? "char(" : "chr(") + call.Arg() + ")";
    case kMacroNullToS: {
      std::string first = call.Arg();
      if (IsMssql(d)) first = "cast(" + first + " as varchar)";
      std::string second = call.Arg();
      // Compared after expansion, so a macro that expands to an empty literal is caught too.
      // Either kind of quotes counts, and the literal is given an explicit type.
      if (second == "\"\"" || second == "''") second = "cast(" + second + " as varchar(254))";
      return "coalesce(" + first + "," + second + ")";
    }
    default:
      return {};
  }
}

std::string Conditions(int32_t kind, Call& call, const TFunctionMacroContext& context) {
  const std::string_view d = context.dialect;
  // Each condition macro has the same three arguments, a test value and two results, so they are
  // read here in order, ahead of the choice of template.
  const std::string a = call.Arg();
  const std::string b = call.Arg();
  const std::string c = call.Arg();
  switch (kind) {
    case kMacroIifD:
      if (IsMssql(d)) return "cast(iif(" + a + " is not null, " + b + " , " + c + " ) as datetime)";
      return "cast(case when " + a + " is not null then " + b + " else " + c + " end as timestamp)";
    case kMacroIifN:
      // A null test value selects c just as 0 does. The outer cast gives the result one numeric
      // type, whichever branch is taken.
      if (IsPostgres(d)) return "cast(" + Choice(a + "<>0 and " + a + " is not null", b, c) + " as DOUBLE PRECISION)";
      return "cast(iif(" + a + "<>0 and " + a + " is not null , " + b + " , " + c +
             " ) as DOUBLE PRECISION)";
    case kMacroIifS: {
      // The templates below ask whether a is empty, so the results appear in reverse: c belongs to
      // the empty text and b to a text with content.
      const std::string f(StrLenFunction(d));
      if (IsMssql(d))
        return "iif ((" + f + "(" + a + ")=0 ) or ( " + a + " is null ) , " + c + " , " + b + " )";
      return "case when " + f + "(" + a + ")=0 then " + c + " else " + b + " end";
    }
    case kMacroIf:
      if (Is(d, "INTRBASE")) return "iif(" + a + "," + b + "," + c + ")";
      if (IsPostgres(d)) return Choice(a, b, c);
      return "iif( " + a + " , " + b + " , " + c + ")";
    default:
      return {};
  }
}

}  // namespace

TMacroClock SystemMacroClock() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct and not the C library's shared one, so threads can read
  // the clock at the same time.
  std::tm local{};
  localtime_r(&now, &local);
  TMacroClock clock;
  // tm_gmtoff is in seconds east of UTC and includes daylight time: 7200 gives 120, and -12600
  // gives -210.
  clock.utc_offset_minutes = static_cast<int32_t>(local.tm_gmtoff / 60);
  clock.hour = local.tm_hour;
  clock.minute = local.tm_min;
  clock.second = local.tm_sec;
  return clock;
}

// Only these exact names count; they decide the templates for most of the macros above.
bool IsInterBaseFamily(std::string_view dialect) {
  return dialect == "INTRBASE" || dialect == "FIREBIRD" || dialect == "FIREBIRD21";
}

bool IsFirebirdPrefixed(std::string_view dialect) {
  // Wider than IsInterBaseFamily: "FIREBIRD30" passes here but is not in the family, so the two
  // tests cannot stand in for each other.
  return dialect.size() >= 8 && AnsiSameText(dialect.substr(0, 8), "FIREBIRD");
}

std::string_view StrLenFunction(std::string_view dialect) {
  // Each answer is a string literal, so the returned view stays valid for the whole run of the
  // program.
  if (IsMssql(dialect)) return "len";
  if (IsOracle(dialect)) return "length";
  if (Is(dialect, "FIREBIRD21") || Is(dialect, "POSTGRES")) return "char_length";
  return "strlen";
}

bool IsSqlFunctionMacro(int32_t kind) {
  // Keep this list in step with ExpandSqlFunctionMacro: a kind added only here would fall to
  // Strings there and come back as empty text.
  switch (kind) {
    case kMacroNow: case kMacroDate: case kMacroTime: case kMacroDay: case kMacroMonth:
    case kMacroYear: case kMacroHour: case kMacroMinute: case kMacroSecond:
    case kMacroExtractDate: case kMacroFirstDayMonth: case kMacroLastDayMonth: case kMacroWeek:
    case kMacroWeekDay: case kMacroDateAdd: case kMacroDateDiff:
    case kMacroNullToZ: case kMacroNullToN: case kMacroMaxNum: case kMacroMinNum: case kMacroDiv:
    case kMacroMod: case kMacroRound: case kMacroTrunc: case kMacroSqrt: case kMacroFloor:
    case kMacroCeil: case kMacroAbs: case kMacroSign: case kMacroCompare:
    case kMacroStrCat: case kMacroStrTrue: case kMacroStrFalse: case kMacroTrue: case kMacroFalse:
    case kMacroStrLen: case kMacroSubstring: case kMacroSubstr: case kMacroLPad: case kMacroRPad:
    case kMacroStrPos: case kMacroStrReplace: case kMacroOrd: case kMacroChr: case kMacroNullToS:
    case kMacroIifD: case kMacroIifN: case kMacroIifS: case kMacroIf:
      return true;
    default:
      return false;
  }
}

std::string ExpandSqlFunctionMacro(int32_t kind, std::string_view argument,
                                   const TFunctionMacroContext& context) {
  // Declared before the Call so that it is destroyed after it, since the Call's argument reader
  // was built on this scanner.
  std::unique_ptr<TScriptScanner> own_scanner;
  // A copy, because the caller's context is const and may lack a scanner; the Call and the writers
  // refer to this copy.
  TFunctionMacroContext local = context;
  if (!local.scanner) {
    own_scanner = CreateScriptScanner();
    local.scanner = own_scanner.get();
  }
  Call call(kind, argument, local, TakesColonNames(kind));
  switch (kind) {
    case kMacroNow: case kMacroDate: case kMacroTime: case kMacroDay: case kMacroMonth:
    case kMacroYear: case kMacroHour: case kMacroMinute: case kMacroSecond:
    case kMacroExtractDate: case kMacroFirstDayMonth: case kMacroLastDayMonth: case kMacroWeek:
    case kMacroWeekDay: case kMacroDateAdd: case kMacroDateDiff:
      return DateAndTime(kind, call, local);
    case kMacroNullToZ: case kMacroNullToN: case kMacroMaxNum: case kMacroMinNum: case kMacroDiv:
    case kMacroMod: case kMacroRound: case kMacroTrunc: case kMacroSqrt: case kMacroFloor:
    case kMacroCeil: case kMacroAbs: case kMacroSign: case kMacroCompare:
      return Numbers(kind, call, local);
    case kMacroIifD: case kMacroIifN: case kMacroIifS: case kMacroIf:
      return Conditions(kind, call, local);
    default:
      // Takes the string macros and also any kind not named above, for which Strings answers empty
      // text.
      return Strings(kind, call, local);
  }
}

}  // namespace qel
