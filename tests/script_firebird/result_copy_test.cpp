// Copies of real query results into recordsets, and the references that serve a result
// until their source changes, over results of an embedded Firebird database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firebird/ib_connection_fixture.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/variant_convert.h"
#include "script/recordset_copy.h"
#include "script/result_reference.h"
#include "server/listed_data.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

std::string Text(IqelData& data, const char* field) {
  ComPtr<IqelString> text;
  data.GetFieldAsString(field, text.Receive());
  return ToStdString(text.Get());
}

Variant Value(IqelData& data, const char* field) {
  VarData value;
  data.GetFieldValueByName(field, value.Out());
  return ToVariant(value.Raw());
}

// Reading starts at the current row, not the first, and leaves the data at its end. A caller that
// wants all the rows of data it has already moved calls First beforehand.
std::vector<std::string> Column(IqelData& data, const char* field) {
  std::vector<std::string> values;
  for (; !data.GetEof(); data.Next()) values.push_back(Text(data, field));
  return values;
}

// The cast is unchecked, so this is only for data made by CopyDataToRecordset. A result straight
// from Query must not be passed here.
TqelRecordset& RecordsetOf(const ComPtr<IqelData>& data) {
  return static_cast<TqelRecordsetAdapter*>(data.Get())->Recordset();
}

// Something an attached reference keeps alive, counted.
class Keeper final : public RefCounted, public IUnknown {
 public:
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  // Release returns the references that remain, so a matched AddRef and Release reads the count
  // without changing it. The test's own pointer counts as one.
  int32_t Count() {
    AddRef();
    return Release();
  }
};

class ResultCopyTest : public IBConnectionTest {
 protected:
  void SetUp() override {
    IBConnectionTest::SetUp();
    // Rows 1, 3 and 5 share note 'a' and rows 2 and 4 note 'b', which the grouping test sums
    // apart. From row 2 on some fields are null, so copies meet nulls too.
    Exec("create table sales(id integer not null primary key, qty integer, small smallint,"
         " price numeric(9,2), ratio double precision, at_time time, on_day date,"
         " stamp timestamp, note varchar(20), memo blob sub_type 1, done boolean)");
    Exec("insert into sales values(1, 10, 1, 1.50, 0.25, '10:30:00', '2024-03-09',"
         " '2024-03-09 07:05:09', 'a', 'first memo', true)");
    Exec("insert into sales values(2, 20, 2, 2.50, 0.5, '11:00:00', '2024-03-10', null, 'b',"
         " null, false)");
    Exec("insert into sales values(3, 30, 1, 3.50, 0.75, null, null, null, 'a', null, null)");
    Exec("insert into sales values(4, 40, 2, 4.50, 1.0, null, null, null, 'b', null, null)");
    Exec("insert into sales values(5, 50, 1, 5.50, 1.25, null, null, null, 'a', null, null)");
    // The tests read inside this transaction, which TearDown rolls back before the base fixture's
    // own tear-down.
    conn_->StartTransaction();
  }
  void TearDown() override {
    conn_->Rollback();
    IBConnectionTest::TearDown();
  }
  ComPtr<IqelData> Query(const std::string& sql) {
    ComPtr<IqelQuery> q;
    conn_->PrepareQuery(sql.c_str(), q.Receive());
    q->Open();
    ComPtr<IqelData> data;
    q->Materialize(data.Receive());
    return data;
  }
};

TEST_F(ResultCopyTest, CopiesSixtyFourBitAggregates) {
  ComPtr<IqelData> source = Query("select count(*) as n, sum(qty) as total from sales");
  ASSERT_EQ(source->GetFieldType(0), FieldTypeCode(TFieldType::kLargeint));
  ASSERT_EQ(source->GetFieldType(1), FieldTypeCode(TFieldType::kLargeint));
  ComPtr<IqelData> copy = CopyDataToRecordset(*source);
  TqelRecordset& rs = RecordsetOf(copy);
  ASSERT_EQ(rs.GetRecordCount(), 1);
  EXPECT_EQ(rs.GetFieldDef(0).Format(), 'N');
  EXPECT_EQ(rs.GetFieldDef(0).Size(), 8);
  EXPECT_EQ(rs.GetFieldDef(0).Decimals(), 0);
  // Firebird turns unquoted names into upper case, hence N and TOTAL here. The sum is 10 + 20 + 30
  // + 40 + 50 = 150.
  EXPECT_EQ(VarToInteger(Value(*copy, "N")), 5);
  EXPECT_EQ(VarToInteger(Value(*copy, "TOTAL")), 150);
}

// A 64-bit value beyond what the recordset's integer fields hold is refused by name,
// never cut to 32 bits.
TEST_F(ResultCopyTest, RefusesIntegerBeyondThirtyTwoBits) {
  // rdb$database holds exactly one row, so one value is read. 9000000000 lies above 2147483647,
  // the largest signed 32-bit integer.
  ComPtr<IqelData> source = Query("select cast(9000000000 as bigint) as big from rdb$database");
  try {
    CopyDataToRecordset(*source);
    // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL() << "copied";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error trying to write field BIG at  to N");
  }
}

struct ShapeCase {
  const char* field;
  char letter;
  int32_t size;  // -1: the size the source gives
  int32_t decimals;
};

// GoogleTest finds this by argument type and prints the column name in place of the struct's
// bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.field; }

class CopyShapeTest : public ResultCopyTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(CopyShapeTest, DefinitionFollowsFieldType) {
  const ShapeCase& c = GetParam();
  ComPtr<IqelData> source = Query(std::string("select ") + c.field + " from sales order by id");
  ComPtr<IqelData> copy = CopyDataToRecordset(*source);
  const TQELSymbolDef& def = RecordsetOf(copy).GetFieldDef(0);
  EXPECT_EQ(def.Format(), c.letter);
  EXPECT_EQ(def.Size(), c.size < 0 ? source->GetFieldSize(0) : c.size);
  EXPECT_EQ(def.Decimals(), c.decimals);
}

// Whole numbers get size 8 and no decimals. Numeric and double both get 15 and 7, so the scale of
// 2 that price has in the table is not carried over. A memo shares the letter A with text and is
// told apart by size 0.
INSTANTIATE_TEST_SUITE_P(
    Types, CopyShapeTest,
    ::testing::Values(ShapeCase{"note", 'A', -1, 0}, ShapeCase{"small", 'N', 8, 0},
                      ShapeCase{"qty", 'N', 8, 0}, ShapeCase{"done", 'B', 0, 0},
                      ShapeCase{"ratio", 'N', 15, 7}, ShapeCase{"price", 'N', 15, 7},
                      ShapeCase{"on_day", 'D', 10, 0}, ShapeCase{"at_time", 'T', 8, 0},
                      ShapeCase{"stamp", 'H', 10, 0}, ShapeCase{"memo", 'A', 0, 0}),
    test::NameBy(&ShapeCase::field));

TEST_F(ResultCopyTest, CopiesValuesOfEveryType) {
  ComPtr<IqelData> source = Query(
      "select id, qty, price, ratio, at_time, on_day, stamp, note, memo, done from sales"
      " order by id");
  ComPtr<IqelData> copy = CopyDataToRecordset(*source);
  EXPECT_EQ(RecordsetOf(copy).GetRecordCount(), 5);
  EXPECT_EQ(VarToInteger(Value(*copy, "QTY")), 10);
  EXPECT_DOUBLE_EQ(VarToDouble(Value(*copy, "PRICE")), 1.5);
  EXPECT_DOUBLE_EQ(VarToDouble(Value(*copy, "RATIO")), 0.25);
  EXPECT_DOUBLE_EQ(VarToDateTime(Value(*copy, "AT_TIME")), EncodeTime(10, 30, 0, 0));
  EXPECT_DOUBLE_EQ(VarToDateTime(Value(*copy, "ON_DAY")), EncodeDate(2024, 3, 9));
  // A moment is one number, the day from EncodeDate plus the part of a day from EncodeTime, so
  // their sum is what STAMP must give.
  EXPECT_DOUBLE_EQ(VarToDateTime(Value(*copy, "STAMP")),
                   EncodeDate(2024, 3, 9) + EncodeTime(7, 5, 9, 0));
  EXPECT_EQ(Text(*copy, "NOTE"), "a");
  EXPECT_EQ(Text(*copy, "MEMO"), "first memo");
  EXPECT_TRUE(VarToBoolean(Value(*copy, "DONE")));
  copy->Next();
  EXPECT_DOUBLE_EQ(VarToDateTime(Value(*copy, "AT_TIME")), EncodeTime(11, 0, 0, 0));
  EXPECT_TRUE(Value(*copy, "STAMP").IsEmpty() || Value(*copy, "STAMP").IsNull());
}

TEST_F(ResultCopyTest, CopiesFromTheCurrentRowOn) {
  ComPtr<IqelData> source = Query("select id from sales order by id");
  source->Next();
  source->Next();
  ComPtr<IqelData> copy = CopyDataToRecordset(*source);
  EXPECT_EQ(Column(*copy, "ID"), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_TRUE(source->GetEof());
}

TEST_F(ResultCopyTest, SourceAtItsEndGivesFieldsWithoutRows) {
  ComPtr<IqelData> source = Query("select id, note from sales where id < 0");
  ComPtr<IqelData> copy = CopyDataToRecordset(*source);
  EXPECT_EQ(RecordsetOf(copy).GetRecordCount(), 0);
  EXPECT_EQ(copy->GetFieldCount(), 2);
  EXPECT_TRUE(copy->GetEof());
}

TEST_F(ResultCopyTest, UnsupportedTypeIsNamed) {
  Exec("create table arrays(id integer, vals integer[3])");
  // Firebird makes a new table usable once its creation is committed, so the commit comes before
  // the query is prepared.
  conn_->CommitRetaining(true);
  ComPtr<IqelQuery> q;
  conn_->PrepareQuery("select vals from arrays", q.Receive());
  q->Open();
  ComPtr<IqelData> source;
  try {
    q->Materialize(source.Receive());
  } catch (const Exception&) {
    GTEST_SKIP() << "the back end does not materialize array columns";
  }
  try {
    CopyDataToRecordset(*source);
    FAIL() << "copied";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Field type not supported in output of VALS 0");
  }
}

TEST_F(ResultCopyTest, OrdersAndGroupsByTheSourcesFieldLists) {
  // The second argument of TListedData is the order and the third the grouping list. Note
  // descending puts the b rows 2 and 4 first, and id settles the order within equal notes.
  ComPtr<IqelData> ordered(
      new TListedData(Query("select id, note from sales order by id"), "note desc, id", ""));
  ComPtr<IqelData> copy = CopyDataToRecordset(*ordered);
  EXPECT_EQ(Column(*copy, "ID"), (std::vector<std::string>{"2", "4", "1", "3", "5"}));

  // The sum keeps the field name QTY: note a gives 10 + 30 + 50 = 90 and note b 20 + 40 = 60.
  // Spaces around the names in the list make no difference.
  ComPtr<IqelData> grouped(new TListedData(Query("select note, qty from sales order by id"),
                                            "note", " note , sum(qty)"));
  copy = CopyDataToRecordset(*grouped);
  copy->First();
  EXPECT_EQ(Column(*copy, "QTY"), (std::vector<std::string>{"90", "60"}));
}

// --- References ---

class ReferenceTest : public ResultCopyTest {
 protected:
  TqelChangeHandlers handlers_;  // what the command keeps
  const int command_ = 0;        // the command's identity in notifications
  // Only the addresses of command_ and parent_ are passed to Notify. That both hold 0 makes no
  // difference.
  const int parent_ = 0;
};

TEST_F(ReferenceTest, FollowsItsOwnCommandsMoves) {
  ComPtr<IqelData> cursor = Query("select id from sales order by id");
  ComPtr<TqelReferencedCommand> ref(new TqelReferencedCommand(handlers_, &command_, cursor, {}));
  // The notice names the reference's own command, so the reference stays on the shared cursor and
  // sees its next move.
  handlers_.Notify(&command_, TChangeAction::kMove);
  cursor->Next();
  EXPECT_TRUE(ref->Attached());
  EXPECT_EQ(Text(*ref, "ID"), "2");
}

TEST_F(ReferenceTest, CopiesWhenAParentMoves) {
  ComPtr<IqelData> cursor = Query("select id from sales order by id");
  cursor->Next();
  ComPtr<TqelReferencedCommand> ref(new TqelReferencedCommand(handlers_, &command_, cursor, {}));
  // The sender is not the reference's own command, so the remaining rows are copied while the
  // cursor still stands on row 2, and the reference leaves the handler list.
  handlers_.Notify(&parent_, TChangeAction::kMove);
  EXPECT_FALSE(ref->Attached());
  EXPECT_TRUE(handlers_.Empty());
  EXPECT_EQ(Column(*ref, "ID"), (std::vector<std::string>{"2", "3", "4", "5"}));
}

// Closing a command announces a rerun first: the reference keeps every row it had and
// lets go of the engine.
TEST_F(ReferenceTest, KeepsItsRowsWhenTheCommandCloses) {
  ComPtr<Keeper> engine(new Keeper);
  ComPtr<IqelData> cursor = Query("select id from sales order by id");
  ComPtr<TqelReferencedCommand> ref(
      new TqelReferencedCommand(handlers_, &command_, cursor, ComPtr<IUnknown>(engine.Get())));
  EXPECT_EQ(engine->Count(), 2);
  handlers_.Notify(&command_, TChangeAction::kRerun);
  // With the test's hold on the cursor gone too, the rows below can come only from what the
  // reference kept.
  cursor = nullptr;
  EXPECT_EQ(engine->Count(), 1);
  EXPECT_EQ(Column(*ref, "ID"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(ReferenceTest, ListGoneWithoutNoticeLeavesItDetached) {
  ComPtr<TqelReferencedCommand> ref;
  {
    // The list is destroyed at the closing brace with the reference still on it and no notice
    // sent. The reference must then hold no link to it, yet still give all five rows.
    TqelChangeHandlers handlers;
    ref = new TqelReferencedCommand(handlers, &command_, Query("select id from sales"), {});
  }
  EXPECT_FALSE(ref->Attached());
  EXPECT_EQ(Column(*ref, "ID").size(), 5u);
}

TEST_F(ReferenceTest, FailedCopyReachesTheNotifier) {
  ComPtr<IqelData> cursor = Query("select cast(9000000000 as bigint) as big from rdb$database");
  ComPtr<TqelReferencedCommand> ref(new TqelReferencedCommand(handlers_, &command_, cursor, {}));
  // Copying 9000000000 throws inside the handler. Notify lets that through to its caller, and the
  // reference must be off its command even so.
  EXPECT_THROW(handlers_.Notify(&command_, TChangeAction::kRerun), Exception);
  EXPECT_FALSE(ref->Attached());
}

}  // namespace
}  // namespace qel::test
