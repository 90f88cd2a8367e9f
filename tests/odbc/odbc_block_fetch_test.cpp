// Results fetched in blocks of bound rows on a real PostgreSQL server: results of many
// blocks (the block grows on the way), NULLs of every type between rows with values, long
// values and texts longer than their column said beside bound columns, and a result read
// in part while other statements of its connection run; dates and timestamps of every
// form read as the driver's own conversion reads them; results of every size about a
// block's, with their row counts and the driver's calls they cost.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "db/odbc/odbc_connection.h"
#include "odbc/odbc_connection_fixture.h"
#include "recordset/date_time.h"
#include "recordset/variant_convert.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

class OdbcBlockFetchTest : public OdbcTest {
 protected:
  static ComPtr<IqelQuery> Open(IqelConnection& connection, const std::string& sql) {
    ComPtr<IqelQuery> q;
    connection.NewQuery(q.Receive());
    q->SetSQL(sql.c_str());
    q->Open();
    return q;
  }
};

// Every 7th row holds NULLs; the others values that tell their row.
constexpr const char* kManyRows =
    "select n,"
    " case when n % 7 <> 0 then cast('row ' || n as varchar(20)) end as name,"
    " case when n % 7 <> 0 then cast(n as bigint) * 1000000000 end as big,"
    " cast(case when n % 7 <> 0 then n * 0.25 end as numeric(15,2)) as price,"
    " case when n % 7 <> 0 then cast(n as double precision) / 8 end as real,"
    " case when n % 7 <> 0 then n % 2 = 0 end as even,"
    " case when n % 7 <> 0 then date '2026-01-01' + n end as day,"
    " case when n % 7 <> 0 then timestamp '2026-01-01' + n * interval '1.001 second' end as stamp,"
    " case when n % 7 <> 0 then time '00:00' + n * interval '1 second' end as at"
    " from generate_series(1, 3000) as n order by n";

void CheckManyRowsRow(IqelFields* f, int64_t n) {
  SCOPED_TRACE("row " + std::to_string(n));
  VarData v;
  f->GetValue(0, v.Out());
  ASSERT_EQ(v.AsInt64(), n);
  if (n % 7 == 0) {
    for (int32_t k = 1; k < f->GetCount(); ++k) EXPECT_TRUE(f->IsNull(k)) << k;
    return;
  }
  for (int32_t k = 1; k < f->GetCount(); ++k) ASSERT_FALSE(f->IsNull(k)) << k;
  f->GetValue(1, v.Out());
  EXPECT_EQ(v.AsString(), "row " + std::to_string(n));
  f->GetValue(2, v.Out());
  EXPECT_EQ(v.AsInt64(), n * 1000000000);
  f->GetValue(3, v.Out());
  EXPECT_DOUBLE_EQ(v.AsDouble(), static_cast<double>(n) * 0.25);
  f->GetValue(4, v.Out());
  EXPECT_DOUBLE_EQ(v.AsDouble(), static_cast<double>(n) / 8);
  f->GetValue(5, v.Out());
  EXPECT_EQ(v.AsBool(), n % 2 == 0);
  f->GetValue(6, v.Out());
  EXPECT_EQ(v.AsDouble(), EncodeDate(2026, 1, 1) + static_cast<double>(n));
  const int64_t ms = n * 1001;
  f->GetValue(7, v.Out());
  EXPECT_NEAR(v.AsDouble(),
              EncodeDate(2026, 1, 1) + static_cast<double>(ms / 86400000) +
                  EncodeTime(static_cast<int>(ms / 3600000 % 24), static_cast<int>(ms / 60000 % 60),
                             static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000)),
              1e-9);
  f->GetValue(8, v.Out());
  EXPECT_NEAR(v.AsDouble(),
              EncodeTime(static_cast<int>(n / 3600), static_cast<int>(n / 60 % 60), static_cast<int>(n % 60), 0),
              1e-9);
}

TEST_F(OdbcBlockFetchTest, ResultOfManyBlocksKeepsEveryRowAndType) {
  ComPtr<IqelQuery> q = Open(*conn_.Get(), kManyRows);
  ComPtr<IqelFields> f = Fields(q.Get());
  const std::vector<TFieldType> types = {TFieldType::kInteger, TFieldType::kString, TFieldType::kLargeint,
                                         TFieldType::kBCD,     TFieldType::kFloat,  TFieldType::kBoolean,
                                         TFieldType::kDate,    TFieldType::kDateTime, TFieldType::kTime};
  ASSERT_EQ(f->GetCount(), static_cast<int32_t>(types.size()));
  for (size_t k = 0; k < types.size(); ++k) EXPECT_EQ(f->GetDataType(static_cast<int32_t>(k)), FieldTypeCode(types[k]));
  int64_t n = 0;
  for (int guard = 0; !q->Eof() && guard < 4000; ++guard, q->MoveBy(1)) {
    CheckManyRowsRow(f.Get(), ++n);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(n, 3000);
  // Run again on the same statement (its block grown by the first run).
  q->First();
  n = 0;
  for (int guard = 0; !q->Eof() && guard < 4000; ++guard, q->MoveBy(1)) {
    CheckManyRowsRow(f.Get(), ++n);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(n, 3000);
}

// Rows of NULLs of every type around a row of values: no value is left over from another
// row of the block.
TEST_F(OdbcBlockFetchTest, NullOfEveryTypeBetweenRowsWithValues) {
  ComPtr<IqelQuery> q = Open(
      *conn_.Get(),
      "select k, a, b, c, d, e, f, g, h, i, j, l, m, o, p, r, s from (values"
      " (1, null::smallint, null::integer, null::bigint, null::double precision, null::numeric(15,2),"
      "  null::numeric(10,0), null::boolean, null::date, null::time, null::timestamp, null::varchar(10),"
      "  null::char(5), null::varchar, null::text, null::bytea, null::uuid),"
      " (2, 7::smallint, -8, 9000000000, 2.5, 12.34, 1234567890, true, date '1899-12-29',"
      "  time '23:59:58', timestamp '1899-12-29 06:00:00', 'ten chars!', 'ab', repeat('w', 300),"
      "  'memo', '\\x00ff'::bytea, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid),"
      " (3, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null,"
      "  null)) as v(k, a, b, c, d, e, f, g, h, i, j, l, m, o, p, r, s) order by k");
  ComPtr<IqelFields> f = Fields(q.Get());
  const int32_t count = f->GetCount();
  ASSERT_EQ(count, 17);
  for (int64_t k = 1; k <= 3; ++k, q->MoveBy(1)) {
    SCOPED_TRACE("row " + std::to_string(k));
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(Value(f.Get(), 0).AsInt64(), k);
    for (int32_t c = 1; c < count; ++c) EXPECT_EQ(f->IsNull(c), k != 2) << c;
    if (k != 2) continue;
    EXPECT_EQ(Value(f.Get(), 1).AsInt64(), 7);
    EXPECT_EQ(Value(f.Get(), 2).AsInt64(), -8);
    EXPECT_EQ(Value(f.Get(), 3).AsInt64(), 9000000000);
    EXPECT_EQ(Value(f.Get(), 4).AsDouble(), 2.5);
    EXPECT_DOUBLE_EQ(Value(f.Get(), 5).AsDouble(), 12.34);
    EXPECT_EQ(Value(f.Get(), 6).AsInt64(), 1234567890);
    EXPECT_TRUE(Value(f.Get(), 7).AsBool());
    EXPECT_EQ(Value(f.Get(), 8).AsDouble(), EncodeDate(1899, 12, 29));
    EXPECT_NEAR(Value(f.Get(), 9).AsDouble(), EncodeTime(23, 59, 58, 0), 1e-9);
    // Before 30 December 1899 the time of day counts away from zero.
    EXPECT_NEAR(Value(f.Get(), 10).AsDouble(), -1.25, 1e-9);
    EXPECT_EQ(Value(f.Get(), 11).AsString(), "ten chars!");
    EXPECT_EQ(Value(f.Get(), 12).AsString(), "ab");
    EXPECT_EQ(Value(f.Get(), 13).AsString(), std::string(300, 'w'));
    ComPtr<IqelString> bytes;
    EXPECT_EQ(f->GetBlobBytes(14, bytes.Receive()), 4);
    EXPECT_EQ(ToStdString(bytes.Get()), "memo");
    EXPECT_EQ(f->GetBlobBytes(15, bytes.Receive()), 2);
    EXPECT_EQ(ToStdString(bytes.Get()), std::string("\x00\xff", 2));
    EXPECT_EQ(Value(f.Get(), 16).AsString(), "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11");  // as the driver writes it
  }
  EXPECT_TRUE(q->Eof());
}

// Long texts and bytes, and texts of a column without a length (the driver says 255
// characters) up to several times longer, beside columns read from the block; in the
// system's own character set.
TEST_F(OdbcBlockFetchTest, LongValuesBesideBoundColumns) {
  ComPtr<IqelQuery> q = Open(*conn_.Get(),
                             "select n, repeat('L\xe9', 10000 + n) as memo, cast('s' || n as varchar(10)) as short,"
                             " cast(repeat('v\xc7', n * 20) as varchar) as unbounded,"
                             " cast(n * 1.5 as numeric(15,2)) as price, decode(repeat('00ff', n), 'hex') as bytes"
                             " from generate_series(1, 40) as n order by n");
  ComPtr<IqelFields> f = Fields(q.Get());
  int64_t n = 0;
  for (int guard = 0; !q->Eof() && guard < 50; ++guard, q->MoveBy(1)) {
    ++n;
    SCOPED_TRACE("row " + std::to_string(n));
    EXPECT_EQ(Value(f.Get(), 0).AsInt64(), n);
    std::string memo;
    for (int64_t i = 0; i < 10000 + n; ++i) memo += "L\xe9";
    ComPtr<IqelString> bytes;
    EXPECT_EQ(f->GetBlobBytes(1, bytes.Receive()), static_cast<int32_t>(memo.size()));
    EXPECT_TRUE(ToStdString(bytes.Get()) == memo);
    EXPECT_EQ(Value(f.Get(), 2).AsString(), "s" + std::to_string(n));
    std::string unbounded;
    for (int64_t i = 0; i < n * 20; ++i) unbounded += "v\xc7";
    EXPECT_EQ(Value(f.Get(), 3).AsString(), unbounded);
    EXPECT_DOUBLE_EQ(Value(f.Get(), 4).AsDouble(), static_cast<double>(n) * 1.5);
    std::string binary;
    for (int64_t i = 0; i < n; ++i) binary += std::string("\x00\xff", 2);
    EXPECT_EQ(f->GetBlobBytes(5, bytes.Receive()), static_cast<int32_t>(binary.size()));
    EXPECT_TRUE(ToStdString(bytes.Get()) == binary);
  }
  EXPECT_EQ(n, 40);
}

// The value the back end makes of the driver's timestamp (or date, at midnight).
double DriverStampValue(const SQL_TIMESTAMP_STRUCT& s) {
  TDateTime day = 0;
  if (!TryEncodeDate(s.year, s.month, s.day, day)) {
    ADD_FAILURE() << "the driver's date " << s.year << "-" << s.month << "-" << s.day;
    return 0;
  }
  const double time =
      (s.hour * 3600000.0 + s.minute * 60000.0 + s.second * 1000.0 + std::round(s.fraction / 1e6)) / kMSecsPerDay;
  return day < 0 ? day - time : day + time;
}

// Dates and timestamps read from blocks of bound rows, in the forms the server writes
// them (fractions of every length, before 1899-12-30, the first year, infinities, time
// zones): each value as the driver converts it when asked for it alone.
TEST_F(OdbcBlockFetchTest, DatesAndStampsOfEveryFormAsTheDriverConvertsThem) {
  const char* sql =
      "select k, d, s, z from (values"
      " (1, date '2026-01-31', timestamp '2026-01-31 12:34:56', timestamptz '2026-01-31 12:34:56+02'),"
      " (2, date '1899-12-29', timestamp '2026-01-31 12:34:56.7', timestamptz '2026-01-31 12:34:56.5-03:30'),"
      " (3, date '0001-01-01', timestamp '2026-01-31 12:34:56.789', null),"
      " (4, date '0044-03-15', timestamp '2026-01-31 12:34:56.7895', null),"
      " (5, date '2026-05-01', timestamp '2026-01-31 23:59:59.999999', timestamptz 'infinity'),"
      " (6, null, timestamp '1899-12-29 06:00:00.25', null),"
      " (7, date '2000-02-29', timestamp '0044-03-15 10:00:00', null),"
      " (8, date '1970-01-01', timestamp 'infinity', null),"
      " (9, date '9999-12-31', timestamp '0001-01-01 00:00:00.000001', null),"
      " (10, date '2026-12-31', null, null)"
      ") as v(k, d, s, z) order by k";
  // What the driver makes of each value, read one row at a time on a handle of its own.
  std::vector<std::vector<double>> expected;
  std::vector<std::vector<bool>> nulls;
  {
    auto* odbc = static_cast<TqelODBCConnection*>(conn_.Get());
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, odbc->Database().Handle(), &stmt)));
    std::string text = sql;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS)));
    for (int guard = 0; guard < 20 && SQL_SUCCEEDED(SQLFetch(stmt)); ++guard) {
      std::vector<double> row;
      std::vector<bool> row_nulls;
      for (SQLUSMALLINT c = 2; c <= 4; ++c) {
        SQL_TIMESTAMP_STRUCT s{};
        SQLLEN length = 0;
        if (c == 2) {
          SQL_DATE_STRUCT d{};
          ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, c, SQL_C_TYPE_DATE, &d, sizeof d, &length)));
          s = {d.year, d.month, d.day, 0, 0, 0, 0};
        } else {
          ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, c, SQL_C_TYPE_TIMESTAMP, &s, sizeof s, &length)));
        }
        row_nulls.push_back(length == SQL_NULL_DATA);
        row.push_back(length == SQL_NULL_DATA ? 0 : DriverStampValue(s));
      }
      expected.push_back(row);
      nulls.push_back(row_nulls);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  }
  ASSERT_EQ(expected.size(), 10u);
  ComPtr<IqelQuery> q = Open(*conn_.Get(), sql);
  ComPtr<IqelFields> f = Fields(q.Get());
  EXPECT_EQ(f->GetDataType(1), FieldTypeCode(TFieldType::kDate));
  EXPECT_EQ(f->GetDataType(2), FieldTypeCode(TFieldType::kDateTime));
  EXPECT_EQ(f->GetDataType(3), FieldTypeCode(TFieldType::kDateTime));
  size_t row = 0;
  for (int guard = 0; !q->Eof() && guard < 20; ++guard, q->MoveBy(1), ++row) {
    SCOPED_TRACE("row " + std::to_string(row + 1));
    ASSERT_LT(row, expected.size());
    for (int32_t c = 1; c <= 3; ++c) {
      ASSERT_EQ(f->IsNull(c), nulls[row][static_cast<size_t>(c - 1)]) << c;
      if (!f->IsNull(c)) {
        EXPECT_EQ(Value(f.Get(), c).AsDouble(), expected[row][static_cast<size_t>(c - 1)]) << c;
      }
    }
  }
  EXPECT_EQ(row, 10u);
  // The plain values themselves.
  EXPECT_EQ(expected[0][0], EncodeDate(2026, 1, 31));
  EXPECT_NEAR(expected[2][1], EncodeDate(2026, 1, 31) + EncodeTime(12, 34, 56, 789), 1e-9);
  EXPECT_NEAR(expected[5][1], -1.25 - 250.0 / kMSecsPerDay, 1e-9);
}

// A result of many blocks read in part, other statements of the connection run (a change
// among them), the rest read: on PostgreSQL's connection and through the generic
// dialect's copied cursors.
class BlockCursorTest : public OdbcBlockFetchTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BlockCursorTest, ResultReadInPartStaysReadableWhileOthersRun) {
  Exec("create table if not exists t_block_cursor (id integer primary key)");
  Exec("delete from t_block_cursor");
  ComPtr<IqelConnection> c = OpenOdbc(GetParam());
  c->StartTransaction();
  ComPtr<IqelQuery> a =
      Open(*c.Get(), "select n, cast('a' || n as varchar(12)) from generate_series(1, 2000) as n order by n");
  int64_t n = 0;
  auto read = [&](int64_t until) {
    ComPtr<IqelFields> f = Fields(a.Get());
    for (int guard = 0; !a->Eof() && n < until && guard < 3000; ++guard, a->MoveBy(1)) {
      ++n;
      ASSERT_EQ(Value(f.Get(), 0).AsInt64(), n);
      ASSERT_EQ(Value(f.Get(), 1).AsString(), "a" + std::to_string(n));
    }
  };
  read(100);
  ComPtr<IqelQuery> insert;
  c->NewQuery(insert.Receive());
  insert->SetSQL("insert into t_block_cursor (id) values (1)");
  insert->ExecSQL();
  ComPtr<IqelQuery> b = Open(*c.Get(), "select n from generate_series(1, 600) as n");
  int64_t b_rows = 0;
  for (int guard = 0; !b->Eof() && guard < 700; ++guard, b->MoveBy(1)) ++b_rows;
  EXPECT_EQ(b_rows, 600);
  read(2000);
  EXPECT_EQ(n, 2000);
  EXPECT_TRUE(a->Eof());
  c->Commit();
  EXPECT_EQ(CommittedIds("t_block_cursor"), "1");
}

INSTANTIATE_TEST_SUITE_P(Dialects, BlockCursorTest, ::testing::Values("pg", "pg_odbc"),
                         test::ParamName());

// Results of every size about a block's (none, one, a block less one, a block, a block and
// one, many), one prepared statement run again and again, its block growing on the way:
// each row read once, the end found after the last, and the rows counted as the driver
// counts them, on PostgreSQL's connection (which reads a short first block as the whole
// result) and on the generic dialect's (which asks the driver after every execution).
class BlockSizesTest : public OdbcBlockFetchTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BlockSizesTest, EveryRowOnceAndTheRowsCounted) {
  ComPtr<IqelConnection> c = OpenOdbc(GetParam());
  ComPtr<IqelQuery> q;
  c->NewQuery(q.Receive());
  q->SetSQL("select n, cast('r' || n as varchar(12)) from generate_series(1, :N) as n order by n");
  q->Prepare();
  for (const int32_t rows : {1, 0, 7, 8, 9, 3, 20, 64, 65, 100, 0, 512, 513, 2}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    ComPtr<IqelParams> params;
    q->GetParams(params.Receive());
    params->SetValue(0, FieldTypeCode(TFieldType::kInteger), VarData(rows).In());
    q->Open();
    EXPECT_EQ(q->RowsAffected(), rows);
    ComPtr<IqelFields> f = Fields(q.Get());
    int32_t n = 0;
    for (int guard = 0; !q->Eof() && guard < 600; ++guard, q->MoveBy(1)) {
      ++n;
      ASSERT_EQ(Value(f.Get(), 0).AsInt64(), n);
      ASSERT_EQ(Value(f.Get(), 1).AsString(), "r" + std::to_string(n));
    }
    EXPECT_EQ(n, rows);
    q->MoveBy(1);
    EXPECT_TRUE(q->Eof());
    EXPECT_TRUE(f->IsNull(0));
    EXPECT_EQ(q->RowsAffected(), rows);
    q->Close();
  }
  // A statement without a result still counts what it changed.
  Exec("create table if not exists t_block_sizes (id integer primary key)");
  Exec("delete from t_block_sizes");
  c->StartTransaction();
  ComPtr<IqelQuery> insert;
  c->NewQuery(insert.Receive());
  insert->SetSQL("insert into t_block_sizes select n from generate_series(1, 11) as n");
  insert->ExecSQL();
  EXPECT_EQ(insert->RowsAffected(), 11);
  c->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Dialects, BlockSizesTest, ::testing::Values("pg", "pg_odbc"),
                         test::ParamName());

// The driver's calls a result costs on PostgreSQL's connection, counted around the real
// ones: a result that ends inside its first block costs one fetch and no row count, read
// to its end or not; one that fills its first block asks the driver for its count, and
// ends with the fetch that brings nothing.
int fetch_calls = 0;
int row_count_calls = 0;

SQLRETURN CountedFetch(SQLHSTMT stmt) {
  ++fetch_calls;
  return ::SQLFetch(stmt);
}

SQLRETURN CountedRowCount(SQLHSTMT stmt, SQLLEN* count) {
  ++row_count_calls;
  return ::SQLRowCount(stmt, count);
}

TEST_F(OdbcBlockFetchTest, ShortFirstBlockCostsOneFetchAndNoRowCount) {
  struct Case {
    int32_t rows;
    int fetches_to_end;
    int row_counts;
  };
  const Case cases[] = {{0, 1, 0}, {1, 1, 0}, {5, 1, 0}, {8, 2, 1}, {12, 2, 1}};
  ComPtr<IqelQuery> q;
  conn_->NewQuery(q.Receive());
  q->SetSQL("select n from generate_series(1, :N) as n");
  q->Prepare();
  struct Counting {
    TOdbcCalls saved = OdbcCalls();
    Counting() {
      OdbcCalls().Fetch = &CountedFetch;
      OdbcCalls().RowCount = &CountedRowCount;
    }
    ~Counting() { OdbcCalls() = saved; }
  } counting;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    // Each run on a statement of its own: the block starts small.
    q->UnPrepare();
    ComPtr<IqelParams> params;
    q->GetParams(params.Receive());
    params->SetValue(0, FieldTypeCode(TFieldType::kInteger), VarData(c.rows).In());
    fetch_calls = row_count_calls = 0;
    q->Open();
    EXPECT_EQ(fetch_calls, 1);
    int32_t n = 0;
    for (int guard = 0; !q->Eof() && guard < 20; ++guard, q->MoveBy(1)) ++n;
    EXPECT_EQ(n, c.rows);
    EXPECT_EQ(q->RowsAffected(), c.rows);
    EXPECT_EQ(fetch_calls, c.fetches_to_end);
    EXPECT_EQ(row_count_calls, c.row_counts);
    q->Close();
  }
}

}  // namespace
}  // namespace qel::test
