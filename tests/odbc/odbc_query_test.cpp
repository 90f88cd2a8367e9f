// The ODBC back end's statements on a real PostgreSQL server: named parameters, values
// of every field type both ways, long values, duplicate keys, results kept readable while
// other statements run (on PostgreSQL's connection and on the generic dialect's copied
// cursors), and materialised results.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "db/db_errors.h"
#include "db/odbc/odbc_api.h"
#include "db/odbc/odbc_query.h"
#include "db/odbc/odbc_statement.h"
#include "platform/debug_output.h"
#include "odbc/odbc_connection_fixture.h"
#include "recordset/date_time.h"
#include "recordset/variant_convert.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

// Adds two shortcuts to the connection fixture, so that a test body can show just the calls it is
// about: the order of Prepare, SetValue, Open and ExecSQL stays with each test.
class OdbcQueryTest : public OdbcTest {
 protected:
  // Gives back a query that has its text but is neither prepared nor open. Without a connection it
  // belongs to the fixture's conn_; the tests that open a second connection must pass it, or the
  // query would run on the wrong one.
  ComPtr<IqelQuery> Query(const std::string& sql, IqelConnection* connection = nullptr) {
    ComPtr<IqelQuery> q;
    (connection ? connection : conn_.Get())->NewQuery(q.Receive());
    q->SetSQL(sql.c_str());
    return q;
  }
  // The tests ask for the list after Prepare and then fill it by index.
  static ComPtr<IqelParams> Params(IqelQuery* q) {
    ComPtr<IqelParams> p;
    q->GetParams(p.Receive());
    return p;
  }
};

// One text as written, the text with ? markers that should come out, and the names in order of
// first use. There can be fewer names than markers, since a repeated name is listed once.
struct ParseCase {
  const char* sql;
  const char* text;
  std::vector<std::string> names;
};

// GoogleTest finds this overload by argument type and prints the SQL when a case fails, instead of
// a dump of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.sql; }

class OdbcParamsParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(OdbcParamsParseTest, NamedParametersBecomeMarkers) {
  const TNamedParamsSQL parsed = ParseOdbcParams(GetParam().sql);
  EXPECT_EQ(parsed.text, GetParam().text);
  EXPECT_EQ(parsed.names, GetParam().names);
}

// In the first case :ID and :id become two markers but one name, ID, so plain names are folded to
// upper case and compared without case. The second has ::integer, a PostgreSQL cast that must
// survive, next to a colon inside a string, a quoted identifier and a line comment, none of which
// is a parameter. The third shows that a quoted name keeps its case and its space, and that ''
// does not end a string.
INSTANTIATE_TEST_SUITE_P(
    Texts, OdbcParamsParseTest,
    ::testing::Values(
        ParseCase{"select * from t where id = :ID and n = :id", "select * from t where id = ? and n = ?", {"ID"}},
        ParseCase{"select :a::integer, ':b', \":c\" -- :d\n", "select ?::integer, ':b', \":c\" -- :d\n", {"A"}},
        ParseCase{"select 'it''s :x' /* :y */ from t where c = :\"Mixed Case\"",
                  "select 'it''s :x' /* :y */ from t where c = ?", {"Mixed Case"}},
        ParseCase{"select n::text from t", "select n::text from t", {}}),
    test::NameBy(&ParseCase::sql));

// The value goes in as param_type, is cast by the server to the type in cast, and must be reported
// as field_type; the two field types may differ.
struct RoundTripCase {
  const char* name;
  const char* cast;
  TFieldType param_type;
  VarData value;
  TFieldType field_type;
  std::string text;  // VarToText of what comes back
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class OdbcRoundTripTest : public OdbcQueryTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Sends the value through a server-side cast, so the column's type is the one the case names and
// not one guessed from the parameter. The value is then checked twice: read from the open query's
// field, and read from a materialised copy of a second run.
TEST_P(OdbcRoundTripTest, ValueComesBackInItsType) {
  const RoundTripCase& c = GetParam();
  ComPtr<IqelQuery> q = Query(std::string("select cast(:V as ") + c.cast + ") as v");
  q->Prepare();
  ComPtr<IqelParams> p = Params(q.Get());
  ASSERT_EQ(p->GetCount(), 1);
  // Index 0 is the sole parameter, which the count above has just made sure of.
  p->SetValue(0, FieldTypeCode(c.param_type), c.value.In());
  q->Open();
  ASSERT_FALSE(q->Eof());
  ComPtr<IqelFields> f = Fields(q.Get());
  EXPECT_EQ(f->GetDataType(0), FieldTypeCode(c.field_type));
  EXPECT_EQ(VarToText(ToVariant(Value(f.Get(), 0).Raw())), c.text);
  // The record-buffer form agrees with the value (what materialised copies keep).
  ComPtr<IqelData> copy;
  // The query is run afresh, so that the copy is made from a result of which nothing has been read
  // yet. The parameter is not set again: the bound value has to last over Close and Open.
  q->Close();
  q->Open();
  q->Materialize(copy.Receive());
  VarData copied;
  copy->GetFieldValue(0, copied.Out());
  // Blob columns are left out here, as this comparison is meant for plain values.
  if (!f->IsBlob(0)) {
    EXPECT_EQ(VarToText(ToVariant(copied.Raw())), c.text);
  }
}

// The literal "\xc7" "a" is split because a hex escape takes every hex digit after it, and an
// unsplit \xc7a would be one oversized character. Bigint sends 1 << 40, which is 1099511627776 and
// beyond 32 bits, so a narrowed value would show. Money goes in as currency but comes back as
// kBCD, the type reported for a numeric(18,4) column. IntegerFromText hands over the text "17"
// under an integer type and expects a number back.
INSTANTIATE_TEST_SUITE_P(
    Types, OdbcRoundTripTest,
    ::testing::Values(
        RoundTripCase{"Text", "varchar(40)", TFieldType::kString, VarData("O'Brien \xc7" "a"),
                      TFieldType::kString, "O'Brien \xc7" "a"},
        RoundTripCase{"Integer", "integer", TFieldType::kInteger, VarData(int32_t{-42}),
                      TFieldType::kInteger, "-42"},
        RoundTripCase{"IntegerFromText", "integer", TFieldType::kInteger, VarData("17"),
                      TFieldType::kInteger, "17"},
        RoundTripCase{"Bigint", "bigint", TFieldType::kLargeint, VarData(int64_t{1} << 40),
                      TFieldType::kLargeint, "1099511627776"},
        RoundTripCase{"Float", "double precision", TFieldType::kFloat, VarData(1234.5),
                      TFieldType::kFloat, "1234.5"},
        RoundTripCase{"Money", "numeric(18,4)", TFieldType::kCurrency, VarData::Currency(-1234567.8912),
                      TFieldType::kBCD, "-1234567.8912"},
        RoundTripCase{"BooleanAsLetter", "boolean", TFieldType::kBoolean, VarData(true),
                      TFieldType::kBoolean, "True"},
        RoundTripCase{"Date", "date", TFieldType::kDate, VarData::Date(EncodeDate(2026, 3, 1)),
                      TFieldType::kDate, VarToText(Variant::Date(EncodeDate(2026, 3, 1)))},
        RoundTripCase{"Stamp", "timestamp", TFieldType::kDateTime,
                      VarData::Date(EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 59, 0)),
                      TFieldType::kDateTime,
                      VarToText(Variant::Date(EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 59, 0)))},
        RoundTripCase{"Time", "time", TFieldType::kTime, VarData::Date(EncodeTime(10, 20, 30, 0)),
                      TFieldType::kTime, VarToText(Variant::Date(EncodeTime(10, 20, 30, 0)))},
        RoundTripCase{"Null", "integer", TFieldType::kInteger, VarData::Null(), TFieldType::kInteger,
                      VarToText(Variant::Null())}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// Exact decimals both ways: a money parameter given as text reaches the server digit for
// digit, a double only when it says which decimal it stands for; a numeric read that the
// money field cannot hold is refused with the field and the value, never wrapped or rounded.
struct DecimalCase {
  const char* name;
  const char* sql;
  TFieldType param_type;
  VarData value;
  std::string text;   // what comes back, when it may
  // An empty error means that the value must come back as text; otherwise the statement must throw
  // and text is not looked at.
  std::string error;  // else a part of the error
};

void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.name; }

class OdbcDecimalTest : public OdbcQueryTest, public ::testing::WithParamInterface<DecimalCase> {};

// Each case ends in one of two ways, and both are checked. If a value arrives although an error
// was expected, the comparison with "" fails and shows what came back. The refusal may come from
// SetValue, Open or the read of the field, so all of them stand inside the try.
TEST_P(OdbcDecimalTest, ExactOrRefusedByName) {
  const DecimalCase& c = GetParam();
  try {
    ComPtr<IqelQuery> q = Query(c.sql);
    q->Prepare();
    Params(q.Get())->SetValue(0, FieldTypeCode(c.param_type), c.value.In());
    q->Open();
    ASSERT_FALSE(q->Eof());
    const std::string got = VarToText(ToVariant(Value(Fields(q.Get()).Get(), 0).Raw()));
    EXPECT_EQ(c.error, "") << "came back as " << got;
    EXPECT_EQ(got, c.text);
  } catch (const Exception& e) {
    // This check is needed besides the next one: searching for an empty string succeeds at
    // position 0, so an unexpected exception would otherwise pass.
    EXPECT_NE(c.error, "") << e.Message();
    EXPECT_NE(e.Message().find(c.error), std::string::npos) << e.Message();
  }
}

// The outer cast makes the server write out its own digits, so these cases test how the parameter
// was sent without a numeric being read back. The other two texts return the numeric itself and so
// test reading.
constexpr char kAsText[] = "select cast(cast(:V as numeric(18,4)) as varchar(40)) as amount";
constexpr char kAsMoney4[] = "select cast(:V as numeric(18,4)) as amount";
constexpr char kAsMoney2[] = "select cast(:V as numeric(18,2)) as amount";

// Near 12345678901234 neighbouring doubles lie 1/512 (about 0.002) apart, too coarse for four
// places, while near 123456789012 the step is 1/65536 and the fourth place can still be told. The
// same step explains the last case. 9999999999999999.99 counted in ten-thousandths is
// 99999999999999999900, above the signed 64-bit limit of 9223372036854775807. The value -0.01 has
// a whole part of zero, so its sign is lost if it is taken from the whole part alone.
INSTANTIATE_TEST_SUITE_P(
    Values, OdbcDecimalTest,
    ::testing::Values(
        DecimalCase{"MoneyTextStoredExactly", kAsText, TFieldType::kCurrency,
                    VarData("12345678901234.5678"), "12345678901234.5678", ""},
        DecimalCase{"MoneyDoubleThatSaysItsDecimal", kAsText, TFieldType::kCurrency,
                    VarData::Currency(123456789012.3456), "123456789012.3456", ""},
        DecimalCase{"MoneyDoubleThatCannotSay", kAsText, TFieldType::kCurrency,
                    VarData::Currency(12345678901234.5678),
                    "", "of the parameter V does not fit an exact decimal of 4 places"},
        DecimalCase{"MoneyTextPastFourPlaces", kAsText, TFieldType::kCurrency, VarData("1.23456"),
                    "", "The value 1.23456 of the parameter V does not fit"},
        DecimalCase{"MoneyTextNoNumber", kAsText, TFieldType::kCurrency, VarData("abc"),
                    "", "The value abc of the parameter V does not fit"},
        DecimalCase{"ReadLargestThatFits", kAsMoney4, TFieldType::kString,
                    VarData("99999999999.9999"), "99999999999.9999", ""},
        DecimalCase{"ReadSmallNegative", kAsMoney2, TFieldType::kString, VarData("-0.01"), "-0.01", ""},
        DecimalCase{"ReadPast64BitsRefused", kAsMoney2, TFieldType::kString,
                    VarData("9999999999999999.99"),
                    "", "The value 9999999999999999.99 of the field AMOUNT (a decimal of 2 places) cannot be held exactly"},
        DecimalCase{"ReadPastTheDoubleRefused", kAsMoney4, TFieldType::kString,
                    VarData("12345678901234.5678"),
                    "", "The value 12345678901234.5678 of the field AMOUNT (a decimal of 4 places) cannot be held exactly"}),
    [](const ::testing::TestParamInfo<DecimalCase>& info) { return info.param.name; });

// Both values are far beyond the 8000 bytes at which a string parameter turns into a memo. The
// phrase has 15 bytes, so the loop stops at 4667 copies, 70005 bytes, and the length is therefore
// compared with text.size() and not with 70000.
TEST_F(OdbcQueryTest, LongTextAndBytesRoundTrip) {
  std::string text;
  while (text.size() < 70000) text += "O'Brien \xc7" "a \xe9t\xe9 ";
  std::string bytes(70000, '\0');
  // Runs through all 256 byte values again and again, so zero bytes, quotes and backslashes are
  // included and a value cut at the first zero byte would be noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 256);
  ComPtr<IqelQuery> q = Query("select cast(:M as text) as m, cast(:B as bytea) as b");
  q->Prepare();
  ComPtr<IqelParams> p = Params(q.Get());
  p->SetValue(0, FieldTypeCode(TFieldType::kString), VarData(text).In());  // past 8000: a memo
  EXPECT_EQ(p->GetDataType(0), FieldTypeCode(TFieldType::kMemo));
  p->SetValue(1, FieldTypeCode(TFieldType::kBlob), VarData(bytes).In());
  q->Open();
  ComPtr<IqelFields> f = Fields(q.Get());
  EXPECT_EQ(f->GetDataType(0), FieldTypeCode(TFieldType::kMemo));
  EXPECT_EQ(f->GetDataType(1), FieldTypeCode(TFieldType::kBlob));
  EXPECT_TRUE(f->IsBlob(0) && f->IsBlob(1));
  ComPtr<IqelString> got;
  EXPECT_EQ(f->GetBlobBytes(0, got.Receive()), static_cast<int32_t>(text.size()));
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 70 KB strings.
  EXPECT_TRUE(ToStdString(got.Get()) == text);
  EXPECT_EQ(f->GetBlobBytes(1, got.Receive()), static_cast<int32_t>(bytes.size()));
  EXPECT_TRUE(ToStdString(got.Get()) == bytes);
}

// GetBlobValue picks its form by length: 10 bytes come as text, 300 bytes as an interface, and so
// does an empty blob. A caller has to test the kind of the value before using it, and cannot take
// "short" to include "empty". The exact limit between 10 and 300 is not fixed by this test.
TEST_F(OdbcQueryTest, ShortBlobIsTextLongOrEmptyIsAStream) {
  ComPtr<IqelQuery> q = Query("select cast(repeat('x', 10) as bytea), cast(repeat('y', 300) as bytea), ''::bytea");
  q->Open();
  ComPtr<IqelFields> f = Fields(q.Get());
  VarData v;
  f->GetBlobValue(0, v.Out());
  EXPECT_TRUE(v.IsText());
  EXPECT_EQ(v.AsString(), std::string(10, 'x'));
  f->GetBlobValue(1, v.Out());
  EXPECT_TRUE(v.IsInterface());
  f->GetBlobValue(2, v.Out());
  EXPECT_TRUE(v.IsInterface());
}

// The refusal comes from SetValue itself, before the statement is run, and the message names the
// parameter so that the caller can find it among several.
TEST_F(OdbcQueryTest, BlobParameterGivenANumberIsRefusedByName) {
  ComPtr<IqelQuery> q = Query("select cast(:DATA as bytea)");
  q->Prepare();
  ComPtr<IqelParams> p = Params(q.Get());
  try {
    p->SetValue(0, FieldTypeCode(TFieldType::kBlob), VarData(int32_t{5}).In());
    // FAIL records the failure and returns from the test; it throws no exception here, so the
    // catch below does not hide it.
    FAIL() << "a number became a blob";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid value for MEMO/BLOB parameter DATA");
  }
}

// The parameter is declared a string but holds a boolean. PostgreSQL itself writes a true boolean
// as "true" when it is cast to varchar, so "T" proves that the letter was sent. The five
// characters of the cast leave room for "true" and "false", so another spelling would show up
// whole.
TEST_F(OdbcQueryTest, BooleanParameterReachesTheServerAsTheLetter) {
  ComPtr<IqelQuery> q = Query("select cast(:B as varchar(5))");
  q->Prepare();
  Params(q.Get())->SetValue(0, FieldTypeCode(TFieldType::kString), VarData(true).In());
  q->Open();
  EXPECT_EQ(Value(Fields(q.Get()).Get(), 0).AsString(), "T");
}

// One prepared statement run again and again: each run sends its own values, whatever the
// one before bound (a null, a shorter or longer text, another type).
TEST_F(OdbcQueryTest, RunAgainWithOtherValuesAndTypes) {
  struct Run {
    TFieldType type;
    VarData value;
    // NULL and the empty text are different results here, which is why "" cannot stand for NULL.
    const char* text;  // nullptr: NULL
  };
  // The order is what matters. A null between two integers shows whether a null mark sticks; the
  // step to bigint changes the type; "abc" to "xyz" keeps the length, the next text needs more
  // room, and "" then shows whether an old length is left over. The last three runs change the
  // type each time, ending on the integer type of the first.
  const Run runs[] = {
      {TFieldType::kInteger, VarData(int32_t{5}), "5"},
      {TFieldType::kInteger, VarData::Null(), nullptr},
      {TFieldType::kInteger, VarData(int32_t{7}), "7"},
      {TFieldType::kLargeint, VarData(int64_t{1} << 40), "1099511627776"},
      {TFieldType::kString, VarData("abc"), "abc"},
      {TFieldType::kString, VarData("xyz"), "xyz"},
      {TFieldType::kString, VarData("a longer text"), "a longer text"},
      {TFieldType::kString, VarData(""), ""},
      {TFieldType::kString, VarData::Null(), nullptr},
      {TFieldType::kFloat, VarData(2.5), "2.5"},
      {TFieldType::kDate, VarData::Date(EncodeDate(2026, 3, 1)), "2026-03-01"},
      {TFieldType::kInteger, VarData(int32_t{-3}), "-3"},
  };
  ComPtr<IqelQuery> q = Query("select cast(:V as varchar(40)) as v");
  q->Prepare();
  for (const Run& run : runs) {
    // The trace names the run that failed; a null pointer must not reach it, hence the substitute.
    SCOPED_TRACE(run.text ? run.text : "NULL");
    Params(q.Get())->SetValue(0, FieldTypeCode(run.type), run.value.In());
    q->Open();
    ComPtr<IqelFields> f = Fields(q.Get());
    // The outer cast fixes the column as varchar, so the field type must stay the same however the
    // parameter's type changes.
    EXPECT_EQ(f->GetDataType(0), FieldTypeCode(TFieldType::kString));
    if (run.text) {
      EXPECT_EQ(Value(f.Get(), 0).AsString(), run.text);
    } else {
      EXPECT_TRUE(f->IsNull(0));
    }
    // Closes the result but keeps the prepared statement, which the next run uses again.
    q->Close();
  }
}

// The table outlives the test, so it is created if absent and emptied first; leftover rows would
// make the first insert fail. The second ExecSQL sends the same bound 1 again, and the error must
// arrive as EKeyViolation with a fixed text instead of the server's own message.
TEST_F(OdbcQueryTest, DuplicateKeyAnswersTheKeyViolationText) {
  Exec("create table if not exists t_keys (id integer primary key)");
  Exec("delete from t_keys");
  conn_->StartTransaction();
  ComPtr<IqelQuery> q = Query("insert into t_keys (id) values (:ID)");
  q->Prepare();
  Params(q.Get())->SetValue(0, FieldTypeCode(TFieldType::kInteger), VarData(int32_t{1}).In());
  q->ExecSQL();
  EXPECT_EQ(q->RowsAffected(), 1);
  try {
    q->ExecSQL();
    FAIL() << "a duplicate key was accepted";
  } catch (const EKeyViolation& e) {
    EXPECT_EQ(e.Message(), "Key violation (duplicate key value)");
  }
  // After an error PostgreSQL refuses further statements in the transaction until it is rolled
  // back. The rollback also takes out the row inserted first.
  conn_->Rollback();
}

// Here, unlike for a duplicate key, the server's wording is passed on, together with SQLSTATE
// 23502, the standard code for a null in a required column. The text is searched in English, so
// the server has to send its messages in that language.
TEST_F(OdbcQueryTest, DriverErrorsCarryTheServersTextAndState) {
  Exec("create table if not exists t_required (id integer, name varchar(10) not null)");
  ComPtr<IqelQuery> q = Query("insert into t_required (id, name) values (1, null)");
  try {
    q->ExecSQL();
    FAIL() << "a null went into a required column";
  } catch (const ESQLerror& e) {
    EXPECT_NE(std::string(e.what()).find("violates not-null constraint"), std::string::npos) << e.what();
    EXPECT_EQ(e.SqlState(), "23502");
  }
}

TEST_F(OdbcQueryTest, RowsMovedCountedAndFirstRunsAgain) {
  ComPtr<IqelQuery> q = Query("select n from generate_series(1, 3) as n");
  q->Open();
  ComPtr<IqelFields> f = Fields(q.Get());
  EXPECT_EQ(Value(f.Get(), 0).AsInt64(), 1);
  q->MoveBy(1);
  EXPECT_EQ(Value(f.Get(), 0).AsInt64(), 2);
  q->MoveBy(5);
  EXPECT_TRUE(q->Eof());
  // The series has just three rows, yet the count is 6, which equals the moves asked for, 1 + 5.
  // It is therefore no measure of the rows delivered once a move has run past the end.
  EXPECT_EQ(q->GetRowsFetched(), 6);
  // Going back from Eof must bring the first row again, and the fields object taken before the
  // moves must show it.
  q->First();
  EXPECT_FALSE(q->Eof());
  EXPECT_EQ(Value(f.Get(), 0).AsInt64(), 1);
}

// SetSQL was given no line break, but GetSQL answers with CR LF added, so code that compares
// statement texts has to allow for it.
TEST_F(OdbcQueryTest, SqlTextEndsWithALineBreak) {
  ComPtr<IqelQuery> q = Query("select 1");
  EXPECT_EQ(ReadText([&](IqelString** r) { q->GetSQL(r); }), "select 1\r\n");
}

// Query A is read part-way, statement B runs on the same connection; A's remaining rows
// are still there, on PostgreSQL's own connection and through the generic dialect's
// copied cursors, where First runs A again.
class OlderCursorTest : public OdbcQueryTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OlderCursorTest, StaysReadableAfterASecondStatement) {
  std::vector<std::string> debug_texts;
  // The sink may be called from another thread, so both the sink and the check at the end take
  // this lock.
  std::mutex debug_lock;
  const platform::DebugSink previous = platform::SetDebugSink([&](const std::string& text) {
    std::lock_guard guard(debug_lock);
    debug_texts.push_back(text);
  });
  // Puts the old sink back however the test ends, also after an exception. Locals are destroyed in
  // reverse order: the queries and the connection go first, then this object, and the captured
  // texts and lock last, so the sink never writes to dead variables.
  struct Restore {
    const platform::DebugSink& sink;
    ~Restore() { platform::SetDebugSink(sink); }
  } restore{previous};
  ComPtr<IqelConnection> c = OpenOdbc(GetParam());
  c->StartTransaction();
  ComPtr<IqelQuery> a = Query("select n from generate_series(1, 5) as n order by n", c.Get());
  a->Open();
  // A now stands on row 2 with its rows 3 to 5 still to come when B starts; this is the state that
  // a second statement could destroy.
  a->MoveBy(1);
  ComPtr<IqelQuery> b = Query("select 100", c.Get());
  b->Open();
  EXPECT_EQ(Value(Fields(b.Get()).Get(), 0).AsInt64(), 100);
  std::vector<int64_t> rest;
  // The limit of ten rounds turns a cursor that never reaches its end into a failed comparison
  // instead of a test that hangs.
  for (int guard = 0; !a->Eof() && guard < 10; ++guard, a->MoveBy(1))
    rest.push_back(Value(Fields(a.Get()).Get(), 0).AsInt64());
  EXPECT_EQ(rest, (std::vector<int64_t>{2, 3, 4, 5}));
  a->First();
  EXPECT_EQ(Value(Fields(a.Get()).Get(), 0).AsInt64(), 1);
  c->Commit();
  // A copied cursor tells the debugger output which statement it read into memory.
  if (std::string(GetParam()) == "pg_odbc") {
    std::lock_guard guard(debug_lock);
    const auto copied = std::count_if(debug_texts.begin(), debug_texts.end(), [](const std::string& text) {
      return text.starts_with("MATERIALIZE_CURSOR:select n from generate_series(1, 5)");
    });
    // At least one copy is asked for, not exactly one, because First runs A again and may report
    // another.
    EXPECT_GE(copied, 1) << "texts: " << debug_texts.size();
  }
}

// The values are the dialect names handed to OpenOdbc, and they name the test cases too.
INSTANTIATE_TEST_SUITE_P(Dialects, OlderCursorTest, ::testing::Values("pg", "pg_odbc"),
                         test::ParamName());

// B stands at index 1 in the clone but at index 0 in the other query. Assigning by name gives 3 *
// 10 = 30, whereas assigning by position would take A's value and give 20. A has no counterpart in
// the second query and must not disturb the assignment.
TEST_F(OdbcQueryTest, ParametersCloneAndAssignByName) {
  ComPtr<IqelQuery> q = Query("select cast(:A as integer) + cast(:B as integer)");
  q->Prepare();
  ComPtr<IqelParams> p = Params(q.Get());
  p->SetValue(0, FieldTypeCode(TFieldType::kInteger), VarData(int32_t{2}).In());
  p->SetValue(1, FieldTypeCode(TFieldType::kInteger), VarData(int32_t{3}).In());
  ComPtr<IqelParams> clone;
  p->CloneParams(clone.Receive());
  EXPECT_EQ(clone->GetCount(), 2);
  // The lower-case "b" finds :B, so the lookup ignores case.
  EXPECT_EQ(clone->IndexOf("b"), 1);
  ComPtr<IqelQuery> other = Query("select cast(:B as integer) * 10");
  other->Prepare();
  Params(other.Get())->AssignFrom(clone.Get());
  other->Open();
  EXPECT_EQ(Value(Fields(other.Get()).Get(), 0).AsInt64(), 30);
}

// A ";" list of names answers the values of those parameters in the listed order.
TEST_F(OdbcQueryTest, ParameterValuesByNameList) {
  ComPtr<IqelQuery> q = Query("select cast(:A as integer) + cast(:B as integer), cast(:C as varchar(10))");
  q->Prepare();
  ComPtr<IqelParams> p = Params(q.Get());
  p->SetValue(0, FieldTypeCode(TFieldType::kInteger), VarData(int32_t{2}).In());
  p->SetValue(1, FieldTypeCode(TFieldType::kInteger), VarData(int32_t{3}).In());
  p->SetValue(2, FieldTypeCode(TFieldType::kString), VarData(std::string("x")).In());
  VarData list;
  // The list runs against the order of the statement and mixes case, so neither statement order
  // nor an exact match of case could give "x" first and 2 second.
  p->GetValueByName("c;A", list.Out());
  const Variant values = ToVariant(*list.In());
  ASSERT_TRUE(values.IsArray());
  ASSERT_EQ(values.AsArray().size(), 2u);
  EXPECT_EQ(VarToText(values.AsArray()[0]), "x");
  EXPECT_EQ(VarToInteger(values.AsArray()[1]), 2);
  VarData one;
  // A single name gives the plain value, not an array of one.
  p->GetValueByName("B", one.Out());
  EXPECT_EQ(VarToInteger(ToVariant(*one.In())), 3);
  // One unknown name fails the whole list, even after a known one, and the empty name behind a
  // trailing ";" counts as unknown.
  for (const char* missing : {"A;Z", "Z", "A;"}) {
    VarData ignored;
    EXPECT_THROW(p->GetValueByName(missing, ignored.Out()), EDatabaseError) << missing;
  }
}

}  // namespace
}  // namespace qel::test
