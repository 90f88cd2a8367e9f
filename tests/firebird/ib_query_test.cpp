// Statements through the interfaces: the type table with its field types and record-buffer
// layout, parameters by type code, and the dataset indexer over real results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "db/dataset_indexer.h"
#include "db/params.h"
#include "stream/ole_stream_adapter.h"
#include "firebird/ib_connection_fixture.h"
#include "recordset/date_time.h"
#include "recordset/variant_convert.h"
#include "stream/ole_stream.h"

namespace qel::test {
namespace {

// Runs queries, parameters, fields and materialized results through COM-style interfaces against a
// Firebird database. The fixture creates the table types, then starts a transaction that its
// tear-down rolls back. Rows are stored by Prepare, GetParams, SetValue and ExecSQL, and read by
// Prepare, Open and GetFields; MoveBy moves the query on while the same fields object shows the
// new row. InsertRows supplies one filled row and one of nulls to the tests that read types back.
// Materialize turns an open query into a data set with its own cursor and bookmarks. Refused input
// surfaces as an Exception.
class IBQueryTest : public IBConnectionTest {
 protected:
  void SetUp() override {
    IBConnectionTest::SetUp();
    // The scaled columns lead to different field types later: n92 with two places becomes kBCD,
    // n186 with six places becomes kFloat, and n180 without places becomes kLargeint.
    Exec("create table types(id integer not null primary key, s smallint, i integer, b bigint,"
         " n92 numeric(9,2), n186 numeric(18,6), n180 decimal(18,0), d double precision,"
         " f float, dt date, tm time, ts timestamp, c char(10), v varchar(10),"
         " memo blob sub_type 1, bin blob sub_type 0, flag boolean, yn char(1))");
    // The tests work inside this transaction, and Scalar reads their rows back through the same
    // connection, so none of them has to commit.
    conn_->StartTransaction();
  }
  void TearDown() override {
    conn_->Rollback();
    IBConnectionTest::TearDown();
  }
  // Returns an owning pointer; Receive passes the address that PrepareQuery fills. Names written
  // as :id in the SQL are later found through GetParams and IndexOf.
  ComPtr<IqelQuery> Prepare(const std::string& sql) {
    ComPtr<IqelQuery> q;
    conn_->PrepareQuery(sql.c_str(), q.Receive());
    return q;
  }
  // Stores two rows with one prepared statement: id 1 with a value in each column, id 2 with null
  // in all the others. Tests compare against these literals, so a change here must be repeated in
  // the case table and in the indexer test.
  void InsertRows() {
    auto q = Prepare(
        "insert into types values(:id,:s,:i,:b,:n92,:n186,:n180,:d,:f,:dt,:tm,:ts,:c,:v,:memo,"
        ":bin,:flag,:yn)");
    ComPtr<IqelParams> p;
    q->GetParams(p.Receive());
    // Passes a type code beside the value, which says how to read it: 9 goes with the day number
    // for dt, 10 with the fraction of a day for tm, and 11 with both together for ts. Names may be
    // given in lower case.
    auto set = [&](const char* name, int32_t code, const VarData& value) {
      p->SetValue(p->IndexOf(name), code, value.In());
    };
    set("id", 3, VarData(int32_t{1}));
    set("s", 2, VarData(int32_t{-7}));
    set("i", 3, VarData(int32_t{123456}));
    set("b", 25, VarData(int64_t{9000000000LL}));
    set("n92", 7, VarData::Currency(1234567.89));
    set("n186", 6, VarData(123456789012.123456));
    set("n180", 25, VarData(int64_t{123456789012345678LL}));
    set("d", 6, VarData(0.25));
    set("f", 6, VarData(1.5));
    set("dt", 9, VarData::Date(45000));
    set("tm", 10, VarData::Date(0.5));
    set("ts", 11, VarData::Date(45000.25));
    set("c", 1, VarData("abc"));
    set("v", 1, VarData("xyz"));
    set("memo", 16, VarData(std::string(1000, 'm')));
    set("flag", 5, VarData("true"));
    set("yn", 5, VarData(true));
    // The explicit length is needed because the first byte is zero; built from the literal alone,
    // the string would be empty.
    const std::string bin("\x00\x01\x02", 3);
    p->SetBlob(p->IndexOf("bin"), bin.data(), 3);
    q->ExecSQL();
    set("id", 3, VarData(int32_t{2}));
    // id is left out because its column is not null. The nulls go in with code 1 whatever the
    // column's type, so without a value the code need not match the column.
    for (const char* name : {"s", "i", "b", "n92", "n186", "n180", "d", "f", "dt", "tm", "ts",
                             "c", "v", "memo", "bin", "flag", "yn"})
      set(name, 1, VarData::Null());
    q->ExecSQL();
  }
};

// The expected answer for one column of the filled row; the null row reuses the list for its
// column names.
struct TypeCase {
  const char* column;
  TFieldType type;
  // V counts its closing zero, giving 4 for xyz, while C counts ten padded characters and has no
  // closing zero.
  int32_t bytes;          // what GetData writes
  std::string expected;   // those bytes
};

// Takes a length rather than stopping at a zero, so binary values compare in full.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
// Copies the value as it lies in memory, which on a little-endian machine is low byte first:
// Le<int16_t>(-7) gives F9 FF.
template <typename T>
std::string Le(T v) { return Bytes(&v, sizeof v); }

TEST_F(IBQueryTest, TypeTableAndRecordLayout) {
  InsertRows();
  auto q = Prepare("select * from types order by id");
  q->Open();
  ComPtr<IqelFields> f;
  q->GetFields(f.Receive());
  // Currency is the amount times 10000, so 1234567.89 gives 12345678900. DT is a day count shifted
  // by 693594: 45000 becomes 738594. TM is milliseconds since midnight, half a day being 43200000.
  // TS is a double in milliseconds: 738594 days of 86400000 each, plus 21600000 for the quarter
  // day.
  const std::vector<TypeCase> cases = {
      {"S", TFieldType::kSmallint, 2, Le<int16_t>(-7)},
      {"I", TFieldType::kInteger, 4, Le<int32_t>(123456)},
      {"B", TFieldType::kLargeint, 8, Le<int64_t>(9000000000LL)},
      {"N92", TFieldType::kBCD, 8, Le<int64_t>(12345678900LL)},
      {"N186", TFieldType::kFloat, 8, Le<double>(123456789012.123456)},
      {"N180", TFieldType::kLargeint, 8, Le<int64_t>(123456789012345678LL)},
      {"D", TFieldType::kFloat, 8, Le<double>(0.25)},
      {"F", TFieldType::kFloat, 8, Le<double>(1.5)},
      {"DT", TFieldType::kDate, 4, Le<int32_t>(45000 + 693594)},
      {"TM", TFieldType::kTime, 4, Le<int32_t>(43200000)},
      {"TS", TFieldType::kDateTime, 8, Le<double>((45000.0 + 693594) * 86400000.0 + 21600000.0)},
      {"C", TFieldType::kString, 10, "abc       "},
      {"V", TFieldType::kString, 4, std::string("xyz\0", 4)},
      {"FLAG", TFieldType::kBoolean, 1, std::string("\x01", 1)},
      {"YN", TFieldType::kString, 1, "T"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.column);
    const int32_t i = f->IndexOf(c.column);
    ASSERT_GE(i, 0);
    EXPECT_EQ(FieldTypeOfCode(f->GetDataType(i)), c.type);
    char buffer[64];
    // The filler makes visible which bytes GetData has written and which it has left alone.
    std::memset(buffer, '#', sizeof buffer);
    f->GetData(i, buffer, sizeof buffer);
    EXPECT_EQ(Bytes(buffer, static_cast<size_t>(c.bytes)), c.expected);
    // The byte after the value must still be filler, so no terminator follows the ten characters
    // of C and no padding follows the closing zero of V.
    EXPECT_EQ(buffer[c.bytes], '#');
  }
  // The blob columns are missing from the case table because their content is read with
  // GetBlobValue instead of GetData.
  const int32_t memo = f->IndexOf("MEMO"), bin = f->IndexOf("BIN");
  EXPECT_EQ(FieldTypeOfCode(f->GetDataType(memo)), TFieldType::kMemo);
  EXPECT_EQ(FieldTypeOfCode(f->GetDataType(bin)), TFieldType::kBlob);
  EXPECT_TRUE(f->IsBlob(memo));
  EXPECT_TRUE(f->IsBlob(bin));
  VarData v;
  // Three bytes stay below the stream limit, so this blob comes back as a string with its zero
  // byte intact.
  f->GetBlobValue(bin, v.Out());
  EXPECT_EQ(v.AsString(), std::string("\x00\x01\x02", 3));
  f->GetBlobValue(memo, v.Out());
  ASSERT_TRUE(v.IsInterface());  // 255 bytes and more leave as a stream
  ComPtr<IOleStream> stream;
  ASSERT_EQ(v.AsInterface()->QueryInterface(IID_IOleStream,
                                            reinterpret_cast<void**>(stream.Receive())), S_OK);
  // The buffer is larger than the memo, so the count in got shows where the data ended: 1000 bytes
  // out of a possible 2000.
  char text[2000];
  uint32_t got = 0;
  stream->Read(text, sizeof text, &got);
  EXPECT_EQ(got, 1000u);
  // GetRequired follows the not null declaration: id has it, s does not.
  EXPECT_TRUE(f->GetRequired(f->IndexOf("ID")));
  EXPECT_FALSE(f->GetRequired(f->IndexOf("S")));
  // The size is the declared length of varchar(10), not the three characters stored in the row.
  EXPECT_EQ(f->GetSize(f->IndexOf("V")), 10);
  try {
    f->GetValueByName("NOPE", v.Out());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Field NOPE not found");
  }

  // The fields object is not fetched again; it now answers for the row of nulls.
  q->MoveBy(1);
  for (const TypeCase& c : cases) {
    const int32_t i = f->IndexOf(c.column);
    EXPECT_TRUE(f->IsNull(i));
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    f->GetData(i, buffer, sizeof buffer);
    // For a null, GetData clears the first byte and leaves the second untouched, even for an
    // eight-byte type. The buffer has no mark of its own for null, so a caller has to ask IsNull.
    EXPECT_EQ(Bytes(buffer, 2), std::string("\0#", 2)) << c.column;
  }
  q->MoveBy(1);
  EXPECT_TRUE(q->Eof());
}

// SetValue itself refuses the integer, before the statement is run. Code 16 accepts text, as in
// InsertRows, or a stream, as in the next test.
TEST_F(IBQueryTest, BlobParameterFromUnusableValueFails) {
  auto q = Prepare("insert into types(id, memo) values(1, :memo)");
  ComPtr<IqelParams> p;
  q->GetParams(p.Receive());
  const VarData number(int32_t{5});
  try {
    p->SetValue(0, 16, number.In());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid value for MEMO/BLOB parameter MEMO");
  }
}

TEST_F(IBQueryTest, MemoParameterReadsAWholeStreamFromItsStart) {
  auto memory = std::make_unique<TMemoryStream>();
  const std::string text(5000, 's');
  memory->Write(text.data(), static_cast<int64_t>(text.size()));  // left at its end
  // The adapter takes over the memory stream, and this pointer keeps the adapter alive through
  // both SetValue and ExecSQL.
  ComPtr<TqelStreamAdapter> adapter(new TqelStreamAdapter(std::move(memory)));
  auto q = Prepare("insert into types(id, memo) values(1, :memo)");
  ComPtr<IqelParams> p;
  q->GetParams(p.Receive());
  const VarData value = VarData::Interface(static_cast<IOleStream*>(adapter.Get()));
  p->SetValue(0, 16, value.In());
  q->ExecSQL();
  // The stream stood at position 5000, where a read from the current position would deliver
  // nothing; the full length shows that reading began at 0.
  EXPECT_EQ(Scalar(conn_.Get(), "select char_length(memo) from types"), "5000");
}

// A Boolean reaches a statement as a script hands it over (the text "T"/"F" with a text
// field kind), as a Boolean value or as null; a BOOLEAN parameter of the server takes
// each as the truth it names, and a char(1) one keeps "T"/"F".
struct BooleanCase {
  const char* name;
  // The code given to SetValue. The text T and null are both tried with 1 and with 5, and either
  // code must lead to the same answer.
  int32_t field_kind;
  VarData value;
  const char* as_boolean;  // cast(:p as boolean), read back as text; "" for null
  const char* as_char;     // :p into a char(1) column, "null" for null; nullptr: not tried
};

// googletest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const BooleanCase& c, std::ostream* os) { *os << c.name; }

class BooleanParameterTest : public IBQueryTest,
                             public ::testing::WithParamInterface<BooleanCase> {};

TEST_P(BooleanParameterTest, ReachesTheServerAsItsTruth) {
  const BooleanCase& c = GetParam();
  // The cast makes the server treat :p as a BOOLEAN, and rdb$database holds a single row, so there
  // is one answer to read.
  auto q = Prepare("select cast(:p as boolean) from rdb$database");
  ComPtr<IqelParams> p;
  q->GetParams(p.Receive());
  p->SetValue(0, c.field_kind, c.value.In());
  q->Open();
  ComPtr<IqelFields> f;
  q->GetFields(f.Receive());
  VarData read;
  f->GetValue(0, read.Out());
  // Null is turned into an empty string, which keeps it apart from the texts True and False.
  EXPECT_EQ(read.IsNull() ? std::string() : VarToText(ToVariant(read.Raw())), c.as_boolean);
  // Skipped for TextTrueLower, whose four letters are longer than the char(1) column.
  if (c.as_char == nullptr) return;

  auto insert = Prepare("insert into types(id, yn) values(1, :yn)");
  insert->GetParams(p.Receive());
  p->SetValue(0, c.field_kind, c.value.In());
  insert->ExecSQL();
  // coalesce replaces a stored null by the word null, so that outcome can be compared as text too.
  EXPECT_EQ(Scalar(conn_.Get(), "select coalesce(trim(yn), 'null') from types"), c.as_char);
}

// A long text parameter reaches the statement as a stream.
TEST_F(IBQueryTest, BooleanParameterFromAStreamOfText) {
  auto memory = std::make_unique<TMemoryStream>();
  memory->Write("T", 1);
  ComPtr<TqelStreamAdapter> adapter(new TqelStreamAdapter(std::move(memory)));
  auto q = Prepare("select cast(:p as boolean) from rdb$database");
  ComPtr<IqelParams> p;
  q->GetParams(p.Receive());
  const VarData value = VarData::Interface(static_cast<IOleStream*>(adapter.Get()));
  // The code is that of a memo while the server's parameter is a BOOLEAN, so the stream's text has
  // to be read before its truth can be found.
  p->SetValue(0, 16, value.In());
  q->Open();
  ComPtr<IqelFields> f;
  q->GetFields(f.Receive());
  VarData read;
  f->GetValue(0, read.Out());
  EXPECT_EQ(VarToText(ToVariant(read.Raw())), "True");
}

// The lambda uses the case name as the test's suffix, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, BooleanParameterTest,
    ::testing::Values(BooleanCase{"TextT", 1, VarData("T"), "True", "T"},
                      BooleanCase{"TextF", 1, VarData("F"), "False", "F"},
                      BooleanCase{"TextTrueLower", 1, VarData("true"), "True", nullptr},
                      BooleanCase{"BooleanKindText", 5, VarData("T"), "True", "T"},
                      BooleanCase{"BooleanValue", 5, VarData(true), "True", "T"},
                      BooleanCase{"BooleanFalse", 5, VarData(false), "False", "F"},
                      BooleanCase{"Null", 1, VarData::Null(), "", "null"},
                      BooleanCase{"BooleanNull", 5, VarData::Null(), "", "null"}),
    [](const ::testing::TestParamInfo<BooleanCase>& info) { return info.param.name; });

TEST_F(IBQueryTest, AssignFromLeavesMissingNamesAlone) {
  auto source = TqelParams::Create(std::make_unique<TParams>());
  source->Params().Add("ID", TFieldType::kInteger).value = Variant(int32_t{7});
  source->Params().Add("OTHER", TFieldType::kString).value = Variant("x");
  auto q = Prepare("insert into types(id, v) values(:id, :v)");
  ComPtr<IqelParams> p;
  q->GetParams(p.Receive());
  const VarData v("kept");
  p->SetValue(p->IndexOf("V"), 1, v.In());
  // Matching goes by name: ID is taken from the source, OTHER has no counterpart here and is
  // passed over, and V, absent from the source, keeps its earlier value. The stored row therefore
  // reads 7kept.
  p->AssignFrom(source.Get());
  VarData id;
  p->GetValue(p->IndexOf("ID"), id.Out());
  EXPECT_EQ(id.AsInt64(), 7);
  q->ExecSQL();
  EXPECT_EQ(Scalar(conn_.Get(), "select id || v from types"), "7kept");
}

TEST_F(IBQueryTest, FirstRunsAgainOnlyAfterRowsWereFetched) {
  InsertRows();
  auto q = Prepare("select id from types order by id");
  q->Open();
  q->First();
  // Open already stands on the first row, but the counter starts at 0 and rises with the moves
  // after it; at 0, First has nothing to go back over.
  EXPECT_EQ(q->GetRowsFetched(), 0);
  q->MoveBy(1);
  EXPECT_EQ(q->GetRowsFetched(), 1);
  // After a move the query must return to the first row, so the value read below is 1 again and
  // not 2.
  q->First();
  ComPtr<IqelFields> f;
  q->GetFields(f.Receive());
  VarData v;
  f->GetValue(0, v.Out());
  EXPECT_EQ(v.AsInt64(), 1);
  // The query runs forward only: it refuses bookmarks and refuses to leave that mode. Bookmarks
  // are served by the materialized data instead.
  EXPECT_THROW(q->SetBookmark("1"), Exception);
  EXPECT_THROW(q->SetUniDirectional(false), Exception);
}

TEST_F(IBQueryTest, IndexerCopiesEveryTypeAndServesBookmarks) {
  InsertRows();
  auto q = Prepare("select * from types order by id");
  q->Open();
  ComPtr<IqelData> data;
  // Copying reads the query to its end, so q is at Eof afterwards while data stands on its own
  // first row.
  q->Materialize(data.Receive());
  EXPECT_TRUE(q->Eof());
  ASSERT_FALSE(data->GetEof());
  // Reads from the row data stands on at the time of the call, so the same lambda serves after
  // Next and GotoBookmark.
  auto value = [&](const char* name) {
    VarData v;
    data->GetFieldValue(data->GetFieldIndex(name), v.Out());
    return v;
  };
  EXPECT_EQ(value("b").AsInt64(), 9000000000LL);
  EXPECT_EQ(value("N180").AsInt64(), 123456789012345678LL);
  EXPECT_EQ(value("N92").Type(), var_code::kCurrency);
  EXPECT_DOUBLE_EQ(value("N92").AsDouble(), 1234567.89);
  EXPECT_DOUBLE_EQ(value("F").AsDouble(), 1.5);
  // The float column is held as an eight-byte double, as it also is in the record buffer.
  EXPECT_EQ(data->GetFieldSize(data->GetFieldIndex("F")), 8);
  // Dates come back as the day numbers that were stored, without the shift used in the record
  // buffer.
  EXPECT_DOUBLE_EQ(value("DT").AsDouble(), 45000);
  EXPECT_DOUBLE_EQ(value("TM").AsDouble(), 0.5);
  EXPECT_DOUBLE_EQ(value("TS").AsDouble(), 45000.25);
  EXPECT_EQ(value("C").AsString(), "abc       ");
  EXPECT_EQ(value("V").AsString(), "xyz");
  EXPECT_TRUE(value("FLAG").AsBool());
  EXPECT_TRUE(value("MEMO").IsInterface());
  VarData by_name;
  // Asking by name yields text, here 123456 as a string, whereas GetFieldValue keeps a type such
  // as currency.
  data->GetFieldValueByName("I", by_name.Out());
  EXPECT_TRUE(by_name.IsText());
  EXPECT_EQ(by_name.AsString(), "123456");

  // The mark is taken on the first row and used below to come back from the end of the data.
  const std::string mark = ReadText([&](IqelString** r) { data->GetBookmark(r); });
  data->Next();
  EXPECT_TRUE(value("S").IsNull());
  EXPECT_TRUE(value("MEMO").IsNull());
  data->Next();
  EXPECT_TRUE(data->GetEof());
  EXPECT_THROW(value("ID"), Exception);
  data->GotoBookmark(mark.c_str());
  EXPECT_FALSE(data->GetEof());
  EXPECT_EQ(value("ID").AsInt64(), 1);
  // A mark that is no number is an error, unlike a number beyond the rows.
  EXPECT_THROW(data->GotoBookmark("x"), Exception);
  data->GotoBookmark("99");  // outside the rows: nothing changes
  EXPECT_EQ(value("ID").AsInt64(), 1);
  IqelData* nested = nullptr;
  EXPECT_THROW(data->GetNestedData("x", &nested), Exception);
}

// An empty result starts at its end: reading a field fails and First cannot leave that state, yet
// the columns are still known.
TEST_F(IBQueryTest, IndexerOfEmptyResult) {
  auto q = Prepare("select id, memo from types");
  q->Open();
  ComPtr<IqelData> data;
  q->Materialize(data.Receive());
  EXPECT_TRUE(data->GetEof());
  VarData v;
  try {
    data->GetFieldValue(0, v.Out());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Trying to fetch an EOF recordset");
  }
  data->First();
  EXPECT_TRUE(data->GetEof());
  EXPECT_EQ(data->GetFieldCount(), 2);
}

// Scaled numbers wider than 32 bits keep their decimal type and exact value; one that the
// system's money field cannot hold exactly is refused, by name, instead of rounded.
TEST_F(IBQueryTest, WideScaledNumbersStayExactOrAreRefused) {
  Exec("create table money(id integer, n152 numeric(15,2), n182 numeric(18,2),"
       " d184 decimal(18,4), n92 numeric(9,2))");
  Exec("insert into money values(1, 0.29, -1234567890123.45, 12345678.9012, -0.05)");
  Exec("insert into money values(2, 12345678901.23, 9999999999999999.99, 0, 0)");
  auto q = Prepare("select n152, n182, d184, n92 from money order by id");
  q->Open();
  ComPtr<IqelFields> f;
  q->GetFields(f.Receive());
  struct ExactCase {
    int32_t column;
    int64_t amount;  // times 10000
    const char* text;
  };
  // The second amount has exactly 15 significant digits, the most that the refusal message below
  // allows. The last one is negative and below one: -0.05 times 10000 is -500.
  for (const ExactCase& c : {ExactCase{0, 2900, "0.29"}, ExactCase{1, -12345678901234500, "-1234567890123.45"},
                             ExactCase{2, 123456789012, "12345678.9012"}, ExactCase{3, -500, "-0.05"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FieldTypeOfCode(f->GetDataType(c.column)), TFieldType::kBCD);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    f->GetData(c.column, buffer, sizeof buffer);
    // Eight bytes of value followed by one of filler, so the amount and its width are checked
    // together.
    EXPECT_EQ(Bytes(buffer, 9), Le<int64_t>(c.amount) + "#");
    VarData v;
    f->GetValue(c.column, v.Out());
    EXPECT_EQ(v.Type(), var_code::kCurrency);
    EXPECT_EQ(std::llround(v.AsDouble() * 10000.0), c.amount);
    EXPECT_EQ(VarToText(ToVariant(v.Raw())), c.text);
  }
  q->MoveBy(1);
  // 12345678901.23 still fits; 9999999999999999.99 does not (nor does its currency amount
  // fit 64 bits).
  char buffer[16];
  f->GetData(0, buffer, sizeof buffer);
  EXPECT_EQ(Bytes(buffer, 8), Le<int64_t>(123456789012300LL));
  // The value has 18 significant digits against a limit of 15. GetData and GetValue must refuse it
  // with this same text.
  const std::string refused =
      "The value 9999999999999999.99 of the field N182 (a decimal of 2 places) cannot be held exactly: answers "
      "carry numbers as doubles, exact to 15 significant digits";
  try {
    f->GetData(1, buffer, sizeof buffer);
    // ADD_FAILURE records the failure and goes on, so GetValue is still tried if GetData lets the
    // value through.
    ADD_FAILURE() << "rounded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), refused);
  }
  try {
    VarData v;
    f->GetValue(1, v.Out());
    ADD_FAILURE() << "rounded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), refused);
  }
}

// A date, time or time stamp parameter given as text is read as the parameter list reads
// it; a text that names no date is refused, never stored as day 0.
TEST_F(IBQueryTest, DateParametersGivenAsText) {
  auto q = Prepare("insert into types(id, dt, tm, ts) values(:id, :dt, :tm, :ts)");
  ComPtr<IqelParams> p;
  q->GetParams(p.Receive());
  auto set = [&](const char* name, int32_t code, const VarData& value) {
    p->SetValue(p->IndexOf(name), code, value.In());
  };
  set("id", 3, VarData(int32_t{1}));
  set("dt", 9, VarData("2024-03-09"));
  set("tm", 10, VarData("07:05:09"));
  set("ts", 11, VarData("2024-03-09 07:05:09"));
  q->ExecSQL();
  // The casts write a time with four decimals, so 07:05:09 reads back as 07:05:09.0000.
  EXPECT_EQ(Scalar(conn_.Get(), "select cast(dt as varchar(30)) || ' ' || cast(tm as varchar(30))"
                                " || ' ' || cast(ts as varchar(30)) from types where id = 1"),
            "2024-03-09 07:05:09.0000 2024-03-09 07:05:09.0000");
  for (const auto& [name, code] : {std::pair{"dt", 9}, std::pair{"tm", 10}, std::pair{"ts", 11}}) {
    SCOPED_TRACE(name);
    // The refusal comes from SetValue, before the statement is run again.
    EXPECT_THROW(set(name, code, VarData("not a date")), Exception);
  }
  // Day 0 of the date numbers is 30 December 1899, the date looked for here.
  EXPECT_EQ(Scalar(conn_.Get(), "select count(*) from types where dt = '1899-12-30'"), "0");
}

}  // namespace
}  // namespace qel::test
