// Operations that combine recordsets through the interfaces: finding rows by key values,
// appending another cursor's rows by field name, adding fields by type code, and joining
// two recordsets on key fields.
#include "recordset/merge_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recordset/adapter_fixtures.h"
#include "stream/failure_text.h"
#include "recordset/recordset_adapter.h"

namespace qel {
namespace {

using testing::AdapterOver;
using testing::Column;
using testing::FailureOf;
using testing::FieldNames;
using testing::MakeRecordset;
using testing::RowsData;
using testing::TextOf;
using testing::ValueOf;

namespace code = field_type_code;

using Texts = std::vector<std::string>;

// A: ID, NAME with rows (1, um) (2, dois) (3, tres).
ComPtr<TqelRecordsetAdapter> Names() {
  auto recordset = MakeRecordset({{"ID", 'N', 8}, {"NAME", 'A', 10}}, "t.a.names");
  recordset->AppendValues({Variant(1), Variant("um")});
  recordset->AppendValues({Variant(2), Variant("dois")});
  recordset->AppendValues({Variant(3), Variant("tres")});
  return AdapterOver(std::move(recordset));
}

// B: ID, VALUE with rows (3, 30) (1, 10) (1, 11).
ComPtr<TqelRecordsetAdapter> Values() {
  // The rows are made to test a join with Names: ID 1 is there twice, ID 2 is missing, and the
  // order differs from that of Names. The lower-case id shows that field names match whatever
  // their case.
  auto recordset = MakeRecordset({{"id", 'N', 8}, {"VALUE", 'N', 15, 2}}, "t.b.values");
  recordset->AppendValues({Variant(3), Variant(30.5)});
  recordset->AppendValues({Variant(1), Variant(10.0)});
  recordset->AppendValues({Variant(1), Variant(11.0)});
  return AdapterOver(std::move(recordset));
}

// Locate takes the highest index of each array, not its length, hence the two subtractions: one
// key goes in as 0. key_count says how many leading keys are compared, and the tests pass -1 to
// compare the whole list.
bool LocateBy(IqelWriteData& data, const std::vector<const char*>& fields,
              const std::vector<VarData>& values, int32_t key_count) {
  std::vector<TqelVarData> raw;
  for (const VarData& value : values) raw.push_back(value.Raw());
  return data.Locate(fields.data(), static_cast<int32_t>(fields.size()) - 1, raw.data(),
                     static_cast<int32_t>(raw.size()) - 1, key_count);
}

// One key list serves both sides here, so the key must exist in left and in right. The 0 is the
// highest index of the one-element array.
ComPtr<IqelWriteData> Join(IqelWriteData& left, IqelWriteData& right, const char* key,
                           bool matched_only) {
  const char* keys[] = {key};
  ComPtr<IqelWriteData> result;
  left.MergeJoin(&right, keys, 0, matched_only, result.Receive());
  return result;
}

// --- Locate ---

TEST(LocateTest, FindsTheFirstRowWithTheKeyValues) {
  const ComPtr<TqelRecordsetAdapter> data = Names();
  EXPECT_TRUE(LocateBy(*data, {"NAME"}, {VarData("dois")}, -1));
  EXPECT_EQ(TextOf(*data, "ID"), "2");
  // The double 3.0 finds the integer ID 3 and id finds ID: keys are matched by value and names
  // without regard to case.
  EXPECT_TRUE(LocateBy(*data, {"id", "NAME"}, {VarData(3.0), VarData("tres")}, -1));
  EXPECT_EQ(TextOf(*data, "ID"), "3");
  // Only the first key counts with a key count of 1.
  EXPECT_TRUE(LocateBy(*data, {"ID", "NAME"}, {VarData("1"), VarData("no such")}, 1));
  EXPECT_EQ(TextOf(*data, "NAME"), "um");
}

// Both key values exist, but 1 is in the first row and dois in the second, and a match needs them
// in the same row. Bookmarks count rows from 0, so the cursor was put on the row of ID 2 and must
// still be there after the search.
TEST(LocateTest, AMissingRowLeavesTheCursor) {
  const ComPtr<TqelRecordsetAdapter> data = Names();
  data->GotoBookmark("1");
  EXPECT_FALSE(LocateBy(*data, {"ID", "NAME"}, {VarData(int32_t{1}), VarData("dois")}, -1));
  EXPECT_EQ(TextOf(*data, "ID"), "2");
  // A null key is no wildcard. It finds nothing here because no row has a null ID.
  EXPECT_FALSE(LocateBy(*data, {"ID"}, {VarData::Null()}, -1));
}

TEST(LocateTest, NullKeysFindNullFields) {
  const ComPtr<TqelRecordsetAdapter> data = Names();
  // Null matches null in a search, unlike an SQL comparison with =, so the row added here is found
  // by its missing NAME.
  data->Recordset().AppendValues({Variant(4), Variant::Null()});
  EXPECT_TRUE(LocateBy(*data, {"NAME"}, {VarData::Null()}, -1));
  EXPECT_EQ(TextOf(*data, "ID"), "4");
}

// A wrong field name raises an exception instead of returning false, so it cannot be taken for a
// row that is not there.
TEST(LocateTest, AnUnknownKeyFieldIsRefused) {
  const ComPtr<TqelRecordsetAdapter> data = Names();
  EXPECT_EQ(FailureOf([&] { LocateBy(*data, {"NOPE"}, {VarData(int32_t{1})}, -1); }),
            "Exception: Field NOPE not found");
}

// --- AppendData ---

TEST(AppendDataTest, CopiesRowsByFieldNameLeavingMissingFieldsNull) {
  const ComPtr<TqelRecordsetAdapter> target =
      AdapterOver(MakeRecordset({{"ID", 'N', 8}, {"NAME", 'A', 10}, {"WHEN", 'D'}}));
  // The source has its fields in another order, one that the target lacks, and a name in lower
  // case. A copy by position would put x into ID; by name, EXTRA is dropped and WHEN, which the
  // source lacks, stays null.
  ComPtr<RowsData> source(new RowsData({{"EXTRA", code::kString, 5}, {"name", code::kString, 10},
                                        {"ID", code::kInteger}},
                                       {{Variant("x"), Variant("um"), Variant(1)},
                                        {Variant("y"), Variant("dois"), Variant(2)}}));
  target->AppendData(source.Get());
  EXPECT_EQ(target->GetRecordCount(), 2);
  EXPECT_EQ(Column(*target, "ID"), (Texts{"1", "2"}));
  EXPECT_EQ(Column(*target, "NAME"), (Texts{"um", "dois"}));
  EXPECT_EQ(Column(*target, "WHEN"), (Texts{"", ""}));

  ComPtr<IqelWriteData> self;
  // The source has been read through once by the call above. Its two rows must arrive again, which
  // makes 4, so its cursor at the end may not stop a second append.
  target->AppendDataChained(source.Get(), self.Receive());
  // The adapter has more than one interface, so both pointers must be of the same interface type
  // before they are compared.
  EXPECT_EQ(self.Get(), static_cast<IqelWriteData*>(target.Get()));
  EXPECT_EQ(target->GetRecordCount(), 4);
  EXPECT_EQ(TextOf(*target, "ID"), "1");  // back on the first row
}

TEST(AppendDataTest, TakesAnotherAdaptersBlobsAndNestedValues) {
  const ComPtr<TqelRecordsetAdapter> source =
      AdapterOver(MakeRecordset({{"M", 'A', 0}, {"I", 'I', 0}}));
  // The length 2 is given because the blob begins with a zero byte, where a plain C string would
  // end and leave an empty value.
  source->Recordset().AppendValues({Variant("memo"), Variant(std::string("\0\1", 2))});
  const ComPtr<TqelRecordsetAdapter> target =
      AdapterOver(MakeRecordset({{"M", 'A', 0}, {"I", 'I', 0}}));
  target->AppendData(source.Get());
  EXPECT_EQ(TextOf(*target, "M"), "memo");
  EXPECT_EQ(TextOf(*target, "I"), std::string("\0\1", 2));
}

// --- AddField ---

struct AddFieldCase {
  int32_t type_code;
  int32_t size;
  char letter;
  int32_t expected_size;
  int32_t decimals;
};

// The size counts for kString alone: kInteger asked for with 9 and kBlob with 40 both give a field
// of size 0.
TEST(AddFieldTest, TypeCodesGiveTheseFields) {
  const AddFieldCase cases[] = {
      {code::kString, 30, 'A', 30, 0}, {code::kInteger, 9, 'N', 0, 0}, {code::kBoolean, 0, 'B', 0, 0},
      {code::kFloat, 0, 'N', 0, 8},    {code::kDate, 0, 'D', 0, 0},    {code::kDateTime, 0, 'H', 0, 0},
      {code::kTime, 0, 'T', 0, 0},     {code::kCurrency, 0, 'M', 0, 0}, {code::kBlob, 40, 'I', 0, 0},
      {code::kLongText, 0, 'A', 0, 0}, {0x80 | code::kString, 12, 'A', 12, 0},
  };
  for (const AddFieldCase& c : cases) {
    // A fresh recordset for each case keeps the new field at index 1, behind ID.
    const ComPtr<TqelRecordsetAdapter> data = AdapterOver(MakeRecordset({{"ID", 'N', 8}}));
    data->AddField("NEW", "", c.type_code, c.size);
    ASSERT_EQ(data->GetFieldCount(), 2) << c.type_code;
    const TQELSymbolDef& def = data->Recordset().GetFieldDef(1);
    EXPECT_EQ(def.Name(), "NEW");
    EXPECT_EQ(def.Format(), c.letter) << c.type_code;
    EXPECT_EQ(def.Size(), c.expected_size) << c.type_code;
    EXPECT_EQ(def.Decimals(), c.decimals) << c.type_code;
    // The mask takes the 0x80 bit off the last case, whose field reports plain kString.
    EXPECT_EQ(data->GetFieldType(1), c.type_code & 0x7F) << c.type_code;
  }
}

TEST(AddFieldTest, ADateTimeFieldKeepsItsTime) {
  const ComPtr<TqelRecordsetAdapter> data = AdapterOver(MakeRecordset({{"ID", 'N', 8}}));
  data->AddField("AT", "", code::kDateTime, 0);
  data->Append();
  // A date value counts days and holds the time as a fraction, so .75 is 18:00. Comparing the
  // whole number below shows that the fraction was not cut off.
  data->SetFieldValueByName("AT", VarData::Date(45000.75).In());
  data->Post();
  EXPECT_EQ(ValueOf(*data, "AT").AsDouble(), 45000.75);
}

TEST(AddFieldTest, UnknownCodesAreRefused) {
  const ComPtr<TqelRecordsetAdapter> data = AdapterOver(MakeRecordset({{"ID", 'N', 8}}));
  for (int32_t unknown : {0, 2, 8, 12}) {
    EXPECT_EQ(FailureOf([&] { data->AddField("X", "", unknown, 0); }),
              "Exception: Unsupported field type " + std::to_string(unknown));
  }
  // A refused code must be turned down before the structure changes: after four attempts ID is
  // still the one field.
  EXPECT_EQ(data->GetFieldCount(), 1);
}

// A new field changes the row layout of a recordset that already has rows, so the old values have
// to be carried over to it, and the tags with them.
TEST(AddFieldTest, RowsAndTagsStayWhenAFieldIsAdded) {
  const ComPtr<TqelRecordsetAdapter> data = Names();
  data->Recordset().Tags().SetTag("T", "v");
  data->AddField("TOTAL", "ID * 2", code::kFloat, 0);
  EXPECT_EQ(FieldNames(*data), (Texts{"ID", "NAME", "TOTAL"}));
  EXPECT_EQ(Column(*data, "NAME"), (Texts{"um", "dois", "tres"}));
  EXPECT_EQ(data->Recordset().Tags().GetTag("T"), "v");
  const TQELSymbolDef& total = data->Recordset().GetFieldDef(2);
  // The expression is kept as its text, and the flag below marks the field as calculated from it.
  EXPECT_EQ(total.CalcExpression(), "ID * 2");
  EXPECT_NE(total.Flags() & kSymbolCalculated, 0);
}

// --- MergeJoin ---

TEST(MergeJoinTest, NamesRepeatedFieldsWithTheirCount) {
  // The id of the right side repeats ID once case is ignored, so it becomes id_1 and keeps its own
  // spelling. NAME and VALUE occur once and keep their names.
  const ComPtr<TqelRecordsetAdapter> a = Names();
  const ComPtr<TqelRecordsetAdapter> b = Values();
  const ComPtr<IqelWriteData> joined = Join(*a, *b, "ID", false);
  ASSERT_TRUE(joined);
  EXPECT_EQ(FieldNames(*joined), (Texts{"ID", "NAME", "id_1", "VALUE"}));
  // Types and sizes come over with the fields: VALUE has decimals and stays a float, and NAME is
  // still 10 long.
  EXPECT_EQ(joined->GetFieldType(3), code::kFloat);
  EXPECT_EQ(joined->GetFieldSize(1), 10);

  // Joined once more, the next ID is ID_2, not a second ID_1.
  const ComPtr<IqelWriteData> again = Join(*joined, *b, "ID", false);
  // The count runs for each name on its own: id occurs for the third time and gets 2, while VALUE
  // occurs for the second time and gets 1.
  EXPECT_EQ(FieldNames(*again), (Texts{"ID", "NAME", "id_1", "VALUE", "id_2", "VALUE_1"}));
}

// ID 1 matches the right rows with 10 and 11. The first in the right side's row order wins, so the
// row count stays that of the left side. ID 2 has no match and gets nulls in all the right fields,
// including the key id_1.
TEST(MergeJoinTest, EveryLeftRowGivesOneRowWithTheFirstMatch) {
  const ComPtr<TqelRecordsetAdapter> a = Names();
  const ComPtr<TqelRecordsetAdapter> b = Values();
  const ComPtr<IqelWriteData> joined = Join(*a, *b, "ID", false);
  EXPECT_EQ(joined->GetRecordCount(), 3);
  EXPECT_EQ(Column(*joined, "NAME"), (Texts{"um", "dois", "tres"}));
  EXPECT_EQ(Column(*joined, "VALUE"), (Texts{"10", "", "30.5"}));
  EXPECT_EQ(Column(*joined, "id_1"), (Texts{"1", "", "3"}));
}

// Row dois goes, but a repeated match still gives one row. The result has 2 rows, where an SQL
// inner join would give 3, with um once for 10 and once for 11.
TEST(MergeJoinTest, MatchedOnlyLeavesOutRowsWithoutMatch) {
  const ComPtr<TqelRecordsetAdapter> a = Names();
  const ComPtr<TqelRecordsetAdapter> b = Values();
  const ComPtr<IqelWriteData> joined = Join(*a, *b, "ID", true);
  EXPECT_EQ(Column(*joined, "NAME"), (Texts{"um", "tres"}));
  EXPECT_EQ(Column(*joined, "VALUE"), (Texts{"10", "30.5"}));
}

TEST(MergeJoinTest, JoinsOnKeysOfDifferentNames) {
  const ComPtr<TqelRecordsetAdapter> a = Names();
  auto codes = MakeRecordset({{"CODE", 'N', 8}, {"LABEL", 'A', 0}});
  codes->AppendValues({Variant(2), Variant("segundo")});
  const ComPtr<TqelRecordsetAdapter> b = AdapterOver(std::move(codes));
  const char* left[] = {"ID"};
  const char* right[] = {"CODE"};
  ComPtr<IqelWriteData> joined;
  // Each key list is followed by its own highest index, and the keys are paired by position: ID
  // with CODE. No name repeats, so CODE gets no number. LABEL was made as an A of size 0, which is
  // why it reports long text below.
  a->MergeJoinKeys(b.Get(), left, 0, right, 0, true, joined.Receive());
  EXPECT_EQ(FieldNames(*joined), (Texts{"ID", "NAME", "CODE", "LABEL"}));
  EXPECT_EQ(joined->GetFieldType(3), code::kLongText);
  EXPECT_EQ(Column(*joined, "LABEL"), (Texts{"segundo"}));
}

TEST(MergeJoinTest, KeyListsMustMatchAndExist) {
  const ComPtr<TqelRecordsetAdapter> a = Names();
  const ComPtr<TqelRecordsetAdapter> b = Values();
  const char* two[] = {"ID", "NAME"};
  const char* one[] = {"ID"};
  ComPtr<IqelWriteData> joined;
  // The highest indexes 1 and 0 stand for two keys against one.
  EXPECT_EQ(FailureOf([&] { a->MergeJoinKeys(b.Get(), two, 1, one, 0, false, joined.Receive()); }),
            "Exception: Left and Right join fields must have the same length");
  // NAME exists on the left but not on the right, and NOPE on neither side. Both cases give the
  // same message, which does not tell the side.
  EXPECT_EQ(FailureOf([&] { Join(*a, *b, "NAME", false); }),
            "Exception: Error in MergeJoin. Field NAME not found");
  EXPECT_EQ(FailureOf([&] { Join(*a, *b, "NOPE", false); }),
            "Exception: Error in MergeJoin. Field NOPE not found");
  // The first call was given this pointer and failed, and it must not leave a half-made result in
  // it.
  EXPECT_FALSE(joined);
}

}  // namespace
}  // namespace qel
