/*
 * Puts a recordset through appending, rewriting, deleting, sharing, nesting and read-only use,
 * checking the values read back and, where layout matters, the exact bytes of its two streams. The
 * data stream holds the rows, each a null bitmap with a length byte in front and then the values
 * that are not null; the directory stream holds an offset and a length per row. A row opened with
 * Append stays pending until Post, UpdateRow or a cursor move writes it. Tests that read back
 * memo, blob or nested values call SetLoadBlobs(true) before moving to the row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "foundation/stream_adapters.h"
#include "recordset/date_time.h"
#include "stream/ole_stream_adapter.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/recordset_fixtures.h"
#include "recordset/var_data.h"

namespace qel {
namespace {

using testing::Bytes;
using testing::ContractRegistryStub;
using testing::DataBytes;
using testing::DirectoryBytes;
using testing::FieldShape;
using testing::Int16Bytes;
using testing::LengthBytes;
using testing::MakeRecordset;
using testing::RowsData;

// A directory record is the row's byte offset in the data stream followed by its byte length.
// Expected directories join these in row order, which need not be the order of the offsets.
std::string Entry(uint32_t offset, uint32_t length) {
  return LengthBytes(offset) + LengthBytes(length);
}

// --- Appending ---

TEST(RecordsetRows, AppendedRowOfAnIntegerAndAText) {
  auto recordset = MakeRecordset({{"N", 'N', 8}, {"A", 'A', 10}});
  recordset->Append();
  recordset->SetFieldValue(0, Variant(7));
  // The field is defined as "A", so finding it by "a" shows that names are matched without regard
  // to case.
  recordset->SetFieldValueByName("a", Variant("abc"));
  recordset->Post();
  // The first byte says the bitmap is 4 bytes long, and a set bit marks a null field: 0xFC has
  // bits 0 and 1 clear, so both fields are present. The integer takes 4 bytes, the text a 4-byte
  // length and 3 characters: 1 + 4 + 4 + 4 + 3 = 16.
  EXPECT_EQ(DataBytes(*recordset), Bytes({0x04, 0xFC, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00,
                                          0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}));
  EXPECT_EQ(DirectoryBytes(*recordset), Entry(0, 16));
  EXPECT_EQ(recordset->GetRecNo(), 0);
  EXPECT_EQ(recordset->GetRecordCount(), 1);
}

TEST(RecordsetRows, RowWithEveryFieldNullIsTheBitmapAlone) {
  auto recordset = MakeRecordset({{"N", 'N', 8}, {"A", 'A', 10}});
  recordset->Append();
  // Setting the field and nulling it again still counts as a change, so Post writes the row. A new
  // row that nobody touched would be dropped instead.
  recordset->SetFieldValue(0, Variant(1));
  recordset->SetFieldNull(0);
  recordset->Post();
  // Whole-row appends write a row even when no value is given. Missing values, Null and a default
  // Variant all end as set bits in the bitmap.
  recordset->AppendValues({});
  recordset->AppendValues({Variant::Null(), Variant()});
  const std::string bitmap = Bytes({4, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(DataBytes(*recordset), bitmap + bitmap + bitmap);
  EXPECT_EQ(DirectoryBytes(*recordset), Entry(0, 5) + Entry(5, 5) + Entry(10, 5));
}

// The whole-row roads (values as Variants, values as they cross the server-object
// interfaces) write the same bytes as the field-by-field road, whose bitmap is the row's
// TBits: across the 4-byte steps of the bitmap, with every third field null.
class WholeRowBitmap : public ::testing::TestWithParam<int> {};

TEST_P(WholeRowBitmap, MatchesTheFieldByFieldRow) {
  const int count = GetParam();
  std::vector<FieldShape> shapes;
  for (int i = 0; i < count; ++i) shapes.push_back({"F" + std::to_string(i), 'N', 8});
  auto by_field = MakeRecordset(shapes);
  auto by_variant = MakeRecordset(shapes);
  auto by_var_data = MakeRecordset(shapes);
  for (int row = 0; row < 3; ++row) {
    std::vector<Variant> variants;
    std::vector<VarData> var_data;
    by_field->Append();
    // The last row gives one value fewer than there are fields: the last field is null.
    const int given = row == 2 && count > 1 ? count - 1 : count;
    for (int i = 0; i < given; ++i) {
      // The nulls shift by one field from row to row: fields 0, 3, 6 in row 0, then 2, 5, 8 in row
      // 1, then 1, 4, 7 in row 2. Over the three rows each field is null at least once.
      const bool null = (i + row) % 3 == 0;
      variants.push_back(null ? Variant::Null() : Variant(i * 10 + row));
      var_data.push_back(null ? VarData::Null() : VarData(static_cast<int32_t>(i * 10 + row)));
      if (null) {
        // With a single field, row 0 consists of this null alone, since (0 + 0) % 3 is 0.
        // SetFieldNull must therefore mark the new row as changed, or Post would write nothing
        // while the other two roads write a bitmap.
        by_field->SetFieldNull(i);
      } else {
        by_field->SetFieldValue(i, Variant(i * 10 + row));
      }
    }
    by_field->Post();
    by_variant->AppendValues(variants);
    by_var_data->AppendVarDataValues(var_data);
  }
  EXPECT_EQ(DataBytes(*by_variant), DataBytes(*by_field));
  EXPECT_EQ(DataBytes(*by_var_data), DataBytes(*by_field));
  EXPECT_EQ(DirectoryBytes(*by_var_data), DirectoryBytes(*by_field));
}

// A 4-byte step of the bitmap covers 32 fields, so the counts sit just below, on and just above
// that boundary, and on and above the next one at 64.
INSTANTIATE_TEST_SUITE_P(FieldCounts, WholeRowBitmap, ::testing::Values(1, 2, 31, 32, 33, 64, 65),
                         ::testing::PrintToStringParamName());

// Whole rows of values as they cross the server-object interfaces are measured and
// written in one piece when every value lies ready, and value by value (through the
// Variant where it must) otherwise; both roads, from the output's kept values and from
// held ones, write exactly what the Variant road writes, and a refused row writes nothing.
struct VarDataRowCase {
  // Used as the trace label, so a failure inside the shared loop tells which case it came from.
  const char* what;
  std::vector<FieldShape> fields;
  std::vector<VarData> values;
};

// The table gives inputs only. What they should produce is taken from the Variant road at run
// time, so a new case needs no expected bytes or message, but a change that alters all the roads
// alike would pass unnoticed here.
std::vector<VarDataRowCase> VarDataRowCases() {
  // Half a day is exact in binary, so the date cases carry a time part without adding a rounding
  // difference between the roads.
  const double day = EncodeDate(2024, 2, 29) + 0.5;
  return {
      {"no values", {{"N", 'N', 8}, {"A", 'A', 10}}, {}},
      {"integers of every width",
       {{"I", 'N', 8}, {"S", 'N', 4}, {"B", 'N', 2}, {"L", 'N', 9}},
       {VarData(int32_t{-7}), VarData::Integer(var_code::kSmallint, -2),
        VarData::Integer(var_code::kByte, 200), VarData(int64_t{2147483647})}},
      {"numbers into decimals and money",
       {{"F", 'N', 15, 2}, {"G", 'N', 15, 2}, {"H", 'N', 15, 2}, {"M", 'M', 15, 2},
        {"P", 'N', 15, 2}, {"Q", 'N', 15, 2}},
       {VarData(1.25), VarData::Real(var_code::kSingle, 0.1), VarData(int32_t{3}),
        VarData::Currency(12.5), VarData(int64_t{1} << 40), VarData::Integer(var_code::kByte, 9)}},
      {"Booleans and dates",
       {{"B", 'B'}, {"C", 'B'}, {"D", 'D', 10}, {"T", 'T', 8}, {"H", 'H', 10}},
       {VarData(true), VarData(false), VarData::Date(day), VarData::Date(day),
        VarData(day)}},
      {"texts short, long, empty and at the boundary",
       {{"A", 'A', 10}, {"W", 'A', 10}, {"M", 'A', 0}, {"E", 'A', 0}, {"I", 'I', 0}},
       {VarData("abc"), VarData(std::string(64, 'w')), VarData(std::string(70000, 'm')),
        VarData(""), VarData(std::string("b\0in", 4))}},
      {"nulls among values",
       {{"N", 'N', 8}, {"A", 'A', 10}, {"F", 'N', 15, 2}, {"E", 'N', 8}},
       {VarData::Null(), VarData("x"), VarData(), VarData(int32_t{4})}},
      {"fewer values than fields", {{"N", 'N', 8}, {"A", 'A', 10}, {"F", 'N', 15, 2}},
       {VarData(int32_t{1})}},
      // Values the in-place road leaves to the Variant, after and before ready ones.
      {"texts into numbers and numbers into texts",
       {{"N", 'N', 8}, {"I", 'N', 8}, {"A", 'A', 10}, {"F", 'N', 15, 2}},
       {VarData(int32_t{5}), VarData("12"), VarData(int32_t{34}), VarData(2.5)}},
      {"a Boolean into a number",
       {{"A", 'A', 10}, {"B", 'N', 8}, {"F", 'N', 15, 2}},
       {VarData("y"), VarData(true), VarData(0.5)}},
      // Refused by both roads, with the same message, and nothing written.
      {"a 64-bit integer past 32 bits",
       {{"A", 'A', 10}, {"N", 'N', 8}, {"B", 'N', 8}},
       {VarData("y"), VarData(int64_t{1} << 33), VarData(int32_t{1})}},
  };
}

// Feeds the Variant road from the same raw values as the other two, so that one table row
// describes the input of all three.
std::vector<Variant> AsVariants(const std::vector<VarData>& values) {
  std::vector<Variant> variants;
  for (const VarData& value : values) variants.push_back(RecordsetValueOf(value.Raw()));
  return variants;
}

// A vector of raw structs selects the span overload of AppendVarDataValues, while a vector of
// VarData goes through the other one; both need covering.
std::vector<TqelVarData> AsHeld(const std::vector<VarData>& values) {
  std::vector<TqelVarData> held;
  for (const VarData& value : values) held.push_back(value.Raw());
  return held;
}

// The outcome of one road: the bytes of both streams, or the error it raised.
std::string RowRoadOutcome(TqelRecordset& recordset, const std::function<void()>& append) {
  // A refusal is turned into text that holds the message, the row count and both streams. Two
  // roads then compare equal only if they fail with the same words and leave the same contents
  // behind.
  try {
    append();
  } catch (const Exception& error) {
    return "error: " + error.Message() + " rows " + std::to_string(recordset.GetRecordCount()) +
           " " + DataBytes(recordset) + DirectoryBytes(recordset);
  }
  // The separator keeps the two streams apart, so bytes moved from the end of one to the start of
  // the other cannot give the same string.
  return DataBytes(recordset) + "|" + DirectoryBytes(recordset);
}

TEST(RecordsetRows, WholeRowsOfInterfaceValuesWriteTheVariantRoadsBytes) {
  // The table is returned by value and lives until the loop ends, so the row reference stays valid
  // throughout the body.
  for (const VarDataRowCase& row : VarDataRowCases()) {
    SCOPED_TRACE(row.what);
    auto by_variant = MakeRecordset(row.fields);
    auto by_var_data = MakeRecordset(row.fields);
    auto by_held = MakeRecordset(row.fields);
    const std::vector<Variant> variants = AsVariants(row.values);
    const std::vector<TqelVarData> held = AsHeld(row.values);
    // Twice, so that the second row lands after the first in both streams.
    for (int repeat = 0; repeat < 2; ++repeat) {
      // The Variant road runs first in each round because its outcome is the yardstick for the
      // other two. All three recordsets have seen the same appends by then, so their offsets can
      // be compared directly.
      const std::string expected =
          RowRoadOutcome(*by_variant, [&] { by_variant->AppendValues(variants); });
      EXPECT_EQ(RowRoadOutcome(*by_var_data, [&] { by_var_data->AppendVarDataValues(row.values); }),
                expected);
      EXPECT_EQ(RowRoadOutcome(*by_held,
                               [&] { by_held->AppendVarDataValues(std::span<const TqelVarData>(held)); }),
                expected);
    }
    // The text of a successful outcome leaves out the row count, so it is compared separately
    // here.
    EXPECT_EQ(by_var_data->GetRecordCount(), by_variant->GetRecordCount());
    EXPECT_EQ(by_held->GetRecordCount(), by_variant->GetRecordCount());
  }
}

TEST(RecordsetRows, ARefusedWholeRowWritesNothing) {
  const std::vector<FieldShape> fields = {{"N", 'N', 8}, {"A", 'A', 10}, {"F", 'N', 15, 2}};
  auto recordset = MakeRecordset(fields);
  recordset->AppendVarDataValues(std::vector<VarData>{VarData(int32_t{1}), VarData("a"), VarData(1.5)});
  // Both streams are kept, because a partly written row could show in the data, in the directory
  // or in both.
  const std::string before = DataBytes(*recordset) + DirectoryBytes(*recordset);
  // A ready value first, then one the Variant road refuses.
  const std::vector<VarData> refused = {VarData(int32_t{2}), VarData("b"), VarData("not a number")};
  try {
    recordset->AppendVarDataValues(refused);
    // Reached only when the append raises nothing; without it, a value wrongly accepted would skip
    // the check of the message and let the test go on.
    ADD_FAILURE() << "the text was taken as a number";
  } catch (const Exception& error) {
    // The message gives the field, the structure and, as its last letter, the format of the field
    // that refused the value.
    EXPECT_EQ(error.Message(), "Error trying to write field F at " +
                                   recordset->GetStructureName() + " to N");
  }
  EXPECT_EQ(recordset->GetRecordCount(), 1);
  EXPECT_EQ(DataBytes(*recordset) + DirectoryBytes(*recordset), before);
  // A further append shows that the refusal left no half-filled state. Reading "c" from the last
  // row proves that the "b" of the refused row did not slip in.
  recordset->AppendVarDataValues(std::vector<VarData>{VarData(int32_t{3}), VarData("c"), VarData(2.5)});
  EXPECT_EQ(recordset->GetRecordCount(), 2);
  recordset->Last();
  EXPECT_EQ(recordset->GetFieldValue(1).AsString(), "c");
}

TEST(RecordsetRows, AnUnchangedNewRowIsNotWritten) {
  auto recordset = MakeRecordset({{"N", 'N', 8}});
  recordset->Append();
  // Nothing was set since Append, so Post drops the pending row instead of storing a row of nulls.
  recordset->Post();
  EXPECT_EQ(recordset->GetRecordCount(), 0);
  recordset->Append();
  recordset->SetFieldValue(0, Variant(3));
  recordset->SetRecNo(5);  // moving on posts the new row
  EXPECT_EQ(recordset->GetRecordCount(), 1);
}

TEST(RecordsetRows, EmptyTextMakesAFieldNull) {
  auto recordset = MakeRecordset({{"A", 'A', 10}, {"M", 'A', 0}});
  recordset->Append();
  recordset->SetFieldValue(0, Variant(""));
  recordset->SetFieldValue(1, Variant(""));
  recordset->Post();
  recordset->First();
  EXPECT_TRUE(recordset->IsFieldNull(0));
  EXPECT_TRUE(recordset->IsFieldNull(1));
}

TEST(RecordsetRows, BlobFromAStreamInterface) {
  auto recordset = MakeRecordset({{"I", 'I', 0}, {"B", 'B'}, {"E", 'I', 0}});
  TMemoryStream content;
  content.WriteBuffer("T\0z", 3);
  const auto stream = StreamToIStream(content);
  TMemoryStream nothing;
  const auto empty = StreamToIStream(nothing);
  // One stream serves both values and is used again for the next row, so a read must give the
  // whole content whatever position an earlier write or read left. The third value is missing and
  // becomes null.
  recordset->AppendValues({Variant::Interface(stream.Get()), Variant::Interface(stream.Get())});
  recordset->Append();
  // An empty stream still gives a present value of length zero, not a null.
  recordset->SetBlobFromStream(2, empty.Get());
  recordset->WriteField(0, Variant::Interface(stream.Get()));
  recordset->Post();
  // The first bitmap is 0xFC, fields 0 and 1 present. The second is 0xFA, binary 11111010, so
  // field 1 is null and fields 0 and 2 are present. The B field holds the 16-bit true, not the
  // content of the stream.
  EXPECT_EQ(DataBytes(*recordset), Bytes({4, 0xFC, 0xFF, 0xFF, 0xFF}) + LengthBytes(3) +
                                       std::string("T\0z", 3) + Int16Bytes(0xFFFF) +
                                       Bytes({4, 0xFA, 0xFF, 0xFF, 0xFF}) + LengthBytes(3) +
                                       std::string("T\0z", 3) + LengthBytes(0));
}

TEST(RecordsetRows, ValuesFromTheOperatingSystemsStreamInterface) {
  auto inner = MakeRecordset({{"Q", 'N', 8}});
  inner->AppendValues({Variant(4)});
  auto stream_of = [](const std::string& bytes) {
    auto memory = std::make_unique<TMemoryStream>();
    memory->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // The memory stream is moved into the adapter, so the returned interface pointer is what keeps
    // the bytes alive for the rest of the test.
    return MakeOleStream(std::move(memory));
  };
  const auto text = stream_of(std::string("Tx\0y", 4));
  // The text of an R field must be a saved recordset; this one carries its own definitions, since
  // the outer field names no structure.
  const auto form = stream_of(inner->SaveToStringWithDefs());
  auto recordset = MakeRecordset({{"M", 'A', 0}, {"B", 'B'}, {"R", 'R', 0}});
  recordset->AppendValues({Variant::Interface(text.Get()), Variant::Interface(text.Get()),
                           Variant::Interface(form.Get())});
  recordset->Append();
  // The second row takes the same streams through WriteField, so the loop below can expect equal
  // values from both ways of writing. Field 1 is left null here.
  recordset->WriteField(0, Variant::Interface(text.Get()));
  recordset->WriteField(2, Variant::Interface(form.Get()));
  recordset->Post();
  // Must come before the loop moves to the rows: blob values are read along with a row only while
  // this is on.
  recordset->SetLoadBlobs(true);
  for (recordset->First(); !recordset->GetEof(); recordset->Next()) {
    // The length of 4 is given explicitly because the text has a zero byte inside; a plain literal
    // would end at it on both sides of the comparison.
    EXPECT_EQ(recordset->GetFieldValue(0), Variant(std::string("Tx\0y", 4)));
    EXPECT_EQ(recordset->GetFieldValue(2), Variant(inner->SaveToStringWithDefs()));
  }
  recordset->First();
  EXPECT_EQ(recordset->GetFieldData(1), Int16Bytes(0xFFFF));
  std::string content;
  // The stream has been read several times by now, yet the whole content must come back again.
  EXPECT_TRUE(TqelRecordset::ReadStreamInterface(text.Get(), content));
  EXPECT_EQ(content, std::string("Tx\0y", 4));
}

// --- Values that do not fit ---

TEST(RecordsetRows, AppendValuesNamesTheFieldThatFailsAndWritesNothing) {
  auto recordset = MakeRecordset({{"ID", 'N', 8}, {"QTD", 'N', 8}}, "lib.obj.m");
  try {
    recordset->AppendValues({Variant(1), Variant("many")});
    ADD_FAILURE();
  } catch (const Exception& e) {
    // A whole-row append replaces the conversion error with one that names the field and
    // structure. SetFieldValue, by contrast, lets the conversion's own message through.
    EXPECT_STREQ(e.what(), "Error trying to write field QTD at lib.obj.m to N");
  }
  EXPECT_EQ(recordset->GetRecordCount(), 0);
  EXPECT_EQ(DataBytes(*recordset), "");
}

// A decimal text its double cannot hold, or with more places than the field keeps, is
// refused with the field and the value, also from a whole row; one the double holds is
// stored as before.
TEST(RecordsetRows, DecimalTextsADoubleHoldsAreStoredOthersRefusedByValue) {
  auto recordset = MakeRecordset({{"ID", 'N', 8}, {"AMOUNT", 'N', 18, 4}}, "lib.obj.m");
  try {
    // Neighbouring doubles near 1.2e13 lie 2^-9, about 0.002, apart, so the fourth decimal place
    // cannot survive. Unlike a plain conversion error, this message reaches the caller without
    // being reworded for the row.
    recordset->AppendValues({Variant(1), Variant("12345678901234.5678")});
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Value 12345678901234.5678 for field AMOUNT has more digits than a "
                           "floating-point number holds");
  }
  EXPECT_EQ(recordset->GetRecordCount(), 0);
  try {
    recordset->AppendValues({Variant(1), Variant("0.123456789")});
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Value 0.123456789 for field AMOUNT has more than 4 decimal places");
  }
  EXPECT_EQ(recordset->GetRecordCount(), 0);
  // Near 1.2e10 doubles lie about 0.000002 apart, which is fine enough for four places. An
  // exponent is accepted, and the trailing zeros of 0.12340000 do not count as places, although
  // eight are written.
  for (const char* text : {"12345678901.2345", "-0.0001", "1e3", "0.12340000"})
    recordset->AppendValues({Variant(2), Variant(text)});
  ASSERT_EQ(recordset->GetRecordCount(), 4);
  recordset->First();
  // Exact equality is intended: the stored double must be the one the compiler picks for the same
  // decimal text.
  EXPECT_EQ(recordset->GetFieldValue(1).AsDouble(), 12345678901.2345);
  recordset->Last();
  EXPECT_EQ(recordset->GetFieldValue(1).AsDouble(), 0.1234);
}

struct ValueErrorCase {
  const char* name;
  FieldShape field;
  Variant value;
  const char* message;
};

// GoogleTest finds this overload through the namespace and prints the case name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const ValueErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class UnfitValue : public ::testing::TestWithParam<ValueErrorCase> {};

TEST_P(UnfitValue, FailsAndLeavesTheRowAsItWas) {
  const ValueErrorCase& c = GetParam();
  // A single field is enough, since the error is expected at SetFieldValue itself, before anything
  // is posted.
  auto recordset = MakeRecordset({c.field});
  recordset->Append();
  try {
    recordset->SetFieldValue(0, c.value);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  // This looks at the pending row: the conversion has to fail before the field is touched, so it
  // stays null as Append left it.
  EXPECT_TRUE(recordset->IsFieldNull(0));
}

// Any object that is neither a stream nor a data cursor.
class PlainObject final : public RefCounted, public IUnknown {
 public:
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    // Answering to IUnknown alone makes both the stream and the cursor lookup fail, which leads
    // callers to their unsupported-interface errors.
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      // By the COM rule, the caller receives its own reference and will release it.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
};

Variant PlainInterface() {
  // Created on the first call and held until the program ends, so the object is there whenever the
  // parameter table is built and stays valid for every case that uses it.
  static ComPtr<PlainObject> object(new PlainObject);
  return Variant::Interface(object.Get());
}

// The decimal cases each cross one limit. For a field of 18 digits with 2 places,
// -12345678901234567.5 has 17 digits before the point, and the two places make that 19.
// 9999999999999999.99 stays within 18, but doubles of that size are 2 apart. Money allows four
// places although its field defines none, so 1.00001 fails on its fifth.
INSTANTIATE_TEST_SUITE_P(
    Values, UnfitValue,
    ::testing::Values(
        ValueErrorCase{
            "TextIntoInteger", {"F", 'N', 8}, Variant("x1"), "'x1' is not a valid integer value"},
        ValueErrorCase{"TextIntoNumber",
                       {"F", 'N', 8, 2},
                       Variant("1,5"),
                       "'1,5' is not a valid floating point value"},
        ValueErrorCase{"NumberIntoMemo",
                       {"F", 'A', 0},
                       Variant(5),
                       "Error writing stream at qelStream.VarToData. Could not convert Variant to "
                       "String or Interface"},
        ValueErrorCase{"ObjectIntoText",
                       {"F", 'A', 10},
                       PlainInterface(),
                       "Unsuported interface at qelStream.VarToData."},
        ValueErrorCase{"ObjectIntoBlob",
                       {"F", 'I', 0},
                       PlainInterface(),
                       "Unsuported interface at qelStream.VarToData."},
        ValueErrorCase{"TextIntoDate",
                       {"F", 'D', 10},
                       Variant("31/12/2000"),
                       "'31/12/2000' is not a valid date and time"},
        ValueErrorCase{
            "DateOutOfRange", {"F", 'H', 10}, Variant::Date(1e9), "Invalid date-time value"},
        ValueErrorCase{"DecimalPastTheDouble",
                       {"F", 'N', 18, 2},
                       Variant("9999999999999999.99"),
                       "Value 9999999999999999.99 for field F has more digits than a "
                       "floating-point number holds"},
        ValueErrorCase{"DecimalPastThePlaces",
                       {"F", 'N', 18, 2},
                       Variant("0.005"),
                       "Value 0.005 for field F has more than 2 decimal places"},
        ValueErrorCase{"DecimalPastTheDigits",
                       {"F", 'N', 18, 2},
                       Variant("-12345678901234567.5"),
                       "Value -12345678901234567.5 for field F has more than 18 digits"},
        ValueErrorCase{"MoneyPastThePlaces",
                       {"F", 'M', 8},
                       Variant("1.00001"),
                       "Value 1.00001 for field F has more than 4 decimal places"},
        ValueErrorCase{"MoneyPastTheDouble",
                       {"F", 'M', 8},
                       Variant("-12345678901234.5678"),
                       "Value -12345678901234.5678 for field F has more digits than a "
                       "floating-point number holds"}),
    [](const ::testing::TestParamInfo<ValueErrorCase>& info) { return info.param.name; });

TEST(RecordsetRows, WriteFieldIndexOutOfBounds) {
  auto recordset = MakeRecordset({{"F", 'N', 8}}, "lib.obj.m");
  // With one field the valid index is 0, so these are the nearest values outside on either side.
  // No row was appended, so the index check has to come before any need for one.
  for (int index : {-1, 1}) {
    try {
      recordset->WriteField(index, Variant(1));
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Field index out of bounds (" + std::to_string(index) +
                                           ") in TqelRecordset.WriteField at lib.obj.m");
    }
  }
}

TEST(RecordsetRows, WriteFieldStoresTextUnconverted) {
  auto recordset = MakeRecordset({{"A", 'A', 3}, {"M", 'I', 0}, {"N", 'N', 8}});
  recordset->SetLoadBlobs(true);
  recordset->Append();
  // The size of 3 is not enforced: the text is stored whole, neither cut nor refused.
  recordset->WriteField(0, Variant("longer than three"));
  recordset->WriteField(1, Variant(2.5));
  recordset->WriteField(2, Variant("4"));
  recordset->Post();
  recordset->First();
  EXPECT_EQ(recordset->GetFieldValue(0), Variant("longer than three"));
  EXPECT_EQ(recordset->GetFieldValue(1), Variant("2.5"));
  EXPECT_EQ(recordset->GetFieldValue(2), Variant(4));
}

TEST(RecordsetRows, TextsLongerThanTheRowReaderTakesAreRefused) {
  auto recordset = MakeRecordset({{"A", 'A', 10}});
  try {
    // The longest text accepted in this field is 65535 bytes, so this is one too many. The T.O.M
    // in the message is the structure name MakeRecordset gives when none is passed.
    recordset->AppendValues({Variant(std::string(65536, 'x'))});
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error trying to write field A at T.O.M to A");
  }
  recordset->Append();
  // SetFieldData takes the raw bytes without checking their length, so the refusal comes only at
  // Post.
  recordset->SetFieldData(0, std::string(65536, 'x'));
  EXPECT_THROW(recordset->Post(), EqelRecordsetError);
  EXPECT_EQ(recordset->GetRecordCount(), 0);
  // The failed Post leaves the row pending, so the field can be corrected and the same row posted
  // without another Append.
  recordset->SetFieldData(0, std::string(65535, 'x'));
  recordset->Post();
  recordset->First();
  EXPECT_EQ(recordset->GetFieldValue(0).AsString().size(), 65535u);
}

// --- Rewriting rows ---

std::unique_ptr<TqelRecordset> Names(std::initializer_list<const char*> names) {
  auto recordset = MakeRecordset({{"ID", 'N', 8}, {"NAME", 'A', 40}});
  int id = 1;
  for (const char* name : names) recordset->AppendValues({Variant(id++), Variant(name)});
  recordset->Refresh();
  return recordset;
}

// Walks the cursor to the end and leaves it there, so a caller that goes on editing must choose a
// row again. A row still pending is posted by the first move.
std::vector<std::string> ReadNames(TqelRecordset& recordset) {
  std::vector<std::string> names;
  for (recordset.First(); !recordset.GetEof(); recordset.Next()) {
    names.push_back(recordset.GetFieldValue(1).AsString());
  }
  return names;
}

TEST(RecordsetRows, GrowingARowMovesTheRowsAfterIt) {
  auto recordset = Names({"ab", "cd", "ef"});
  recordset->SetRecNo(1);
  recordset->SetFieldValue(1, Variant("longer"));
  recordset->UpdateRow();
  // The middle row grows from 15 to 19 bytes, so the third moves from offset 30 to 34 and the
  // stream from 45 to 49 bytes.
  EXPECT_EQ(DirectoryBytes(*recordset), Entry(0, 15) + Entry(15, 19) + Entry(34, 15));
  EXPECT_EQ(ReadNames(*recordset), (std::vector<std::string>{"ab", "longer", "ef"}));
  EXPECT_EQ(recordset->DataStream().Size(), 49);

  // Reading the names left the cursor past the last row. The row now shrinks from 19 to 14 bytes,
  // and the rest must close up, with no gap left.
  recordset->SetRecNo(1);
  recordset->SetFieldValue(1, Variant("x"));
  recordset->UpdateRow();
  EXPECT_EQ(DirectoryBytes(*recordset), Entry(0, 15) + Entry(15, 14) + Entry(29, 15));
  EXPECT_EQ(ReadNames(*recordset), (std::vector<std::string>{"ab", "x", "ef"}));
  EXPECT_EQ(recordset->DataStream().Size(), 44);
}

TEST(RecordsetRows, WithoutDataShiftAGrownRowMovesToTheEnd) {
  auto recordset = Names({"ab", "cd", "ef"});
  recordset->SetNoDataShift(true);
  const std::string before = DataBytes(*recordset);
  recordset->SetRecNo(1);
  recordset->SetFieldValue(1, Variant("longer"));
  recordset->UpdateRow();
  // The three rows filled 45 bytes, so the longer one is written at offset 45 while the third
  // stays at 30. The directory keeps the row order although the offsets no longer rise.
  EXPECT_EQ(DirectoryBytes(*recordset), Entry(0, 15) + Entry(45, 19) + Entry(30, 15));
  EXPECT_EQ(DataBytes(*recordset).substr(0, 45), before);  // the old bytes stay, unreferenced
  recordset->SetRecNo(2);
  recordset->SetFieldValue(1, Variant("e"));
  recordset->UpdateRow();
  // A shorter row is rewritten where it stands: 14 bytes fit into the old 15, so the offset stays
  // 30 and one byte is left unused.
  EXPECT_EQ(DirectoryBytes(*recordset), Entry(0, 15) + Entry(45, 19) + Entry(30, 14));
  EXPECT_EQ(ReadNames(*recordset), (std::vector<std::string>{"ab", "longer", "e"}));
}

TEST(RecordsetRows, UpdatingKeepsBlobsNotReadWithTheRow) {
  auto recordset = MakeRecordset({{"ID", 'N', 8}, {"MEMO", 'A', 0}, {"DATA", 'I', 0}});
  recordset->AppendValues({Variant(1), Variant("first memo"), Variant("bytes")});
  recordset->AppendValues({Variant(2), Variant("second"), Variant::Null()});
  // The row is read without its blobs. The update must therefore fetch the memo from the old row's
  // bytes, as treating it as unset would store a null.
  recordset->First();
  recordset->SetFieldValue(0, Variant(100000));
  recordset->SetFieldValue(2, Variant("new"));
  recordset->UpdateRow();
  recordset->SetLoadBlobs(true);
  recordset->First();
  EXPECT_EQ(recordset->GetFieldValue(0), Variant(100000));
  EXPECT_EQ(recordset->GetFieldValue(1), Variant("first memo"));
  EXPECT_EQ(recordset->GetFieldValue(2), Variant("new"));
  // The first row became two bytes shorter, "new" for "bytes", so the second one moved. Reading it
  // checks that its directory record moved with it.
  recordset->Next();
  EXPECT_EQ(recordset->GetFieldValue(1), Variant("second"));
  EXPECT_TRUE(recordset->IsFieldNull(2));
}

TEST(RecordsetRows, UpdateRowOfAPendingRowPostsIt) {
  auto recordset = Names({"a"});
  recordset->Append();
  recordset->SetFieldValue(1, Variant("b"));
  // The pending row has no stored bytes to replace, so it is added after "a" instead of
  // overwriting that row.
  recordset->UpdateRow();
  EXPECT_EQ(ReadNames(*recordset), (std::vector<std::string>{"a", "b"}));
}

// --- Deleting rows ---

TEST(RecordsetRows, DeletingTheLastRowLeavesTheNewLastRowCurrent) {
  auto recordset = Names({"a", "b", "c"});
  recordset->Last();
  recordset->DeleteRow();
  EXPECT_EQ(recordset->GetRecordCount(), 2);
  EXPECT_EQ(recordset->GetRecNo(), 1);
  EXPECT_EQ(recordset->GetFieldValue(1), Variant("b"));
  // From here a deletion leaves the cursor at the end, although "a" is still there, where the
  // deletion before stepped back to the new last row.
  recordset->SetKeepCursorAfterDelete(false);
  recordset->DeleteRow();
  EXPECT_TRUE(recordset->GetEof());
  recordset->First();
  recordset->DeleteRow();
  EXPECT_EQ(recordset->GetRecordCount(), 0);
  // Deleting from an empty recordset does nothing and raises nothing; the record number stays at
  // -1.
  recordset->DeleteRow();
  EXPECT_EQ(recordset->GetRecNo(), -1);
  recordset->AppendValues({Variant(9), Variant("again")});
  EXPECT_EQ(ReadNames(*recordset), (std::vector<std::string>{"again"}));
}

TEST(RecordsetRows, DeletingAMiddleRowRemovesItsBytes) {
  auto recordset = Names({"a", "bb", "c"});
  recordset->SetRecNo(1);
  recordset->DeleteRow();
  // The rows took 14, 15 and 14 bytes. Once the middle one is gone, the third slides from offset
  // 29 to 14.
  EXPECT_EQ(DirectoryBytes(*recordset), Entry(0, 14) + Entry(14, 14));
  EXPECT_EQ(recordset->DataStream().Size(), 28);
  EXPECT_EQ(ReadNames(*recordset), (std::vector<std::string>{"a", "c"}));
}

TEST(RecordsetRows, WithoutDataShiftDeletingKeepsTheBytes) {
  auto recordset = Names({"a", "bb", "c"});
  recordset->SetNoDataShift(true);
  recordset->SetRecNo(1);
  recordset->DeleteRow();
  // Only the directory record is removed: the third row stays at 29, and the stream keeps its 43
  // bytes.
  EXPECT_EQ(DirectoryBytes(*recordset), Entry(0, 14) + Entry(29, 14));
  EXPECT_EQ(recordset->DataStream().Size(), 43);
  EXPECT_EQ(ReadNames(*recordset), (std::vector<std::string>{"a", "c"}));
}

TEST(RecordsetRows, DeletingAPendingRowDropsIt) {
  auto recordset = Names({"a"});
  recordset->Append();
  recordset->SetFieldValue(1, Variant("b"));
  recordset->DeleteRow();
  // With the pending row dropped there is nothing to write, and Post must not bring it back.
  recordset->Post();
  EXPECT_EQ(ReadNames(*recordset), (std::vector<std::string>{"a"}));
}

TEST(RecordsetRows, ClearDataAndReset) {
  auto recordset = Names({"a", "b"});
  recordset->Tags().SetTag("T", "1");
  // Rows, tags and storage go, but the field definitions stay, so the recordset can be filled
  // again at once.
  recordset->ClearData();
  EXPECT_EQ(recordset->GetRecordCount(), 0);
  EXPECT_EQ(recordset->GetRecNo(), -1);
  EXPECT_EQ(recordset->Tags().GetCount(), 0);
  EXPECT_EQ(recordset->GetStorageSize(), 0);
  EXPECT_EQ(recordset->GetFieldCount(), 2);
  recordset->Reset();
  // No Append is needed: after Reset, a value can be set and posted as a new row.
  recordset->SetFieldValue(1, Variant("new"));
  recordset->Post();
  EXPECT_EQ(ReadNames(*recordset), (std::vector<std::string>{"new"}));
}

// --- Sharing data ---

TEST(RecordsetRows, ASharingRecordsetKeepsReadingTheOldRows) {
  auto source = Names({"a", "b", "c"});
  TqelRecordset copy;
  // The second argument asks for shared streams, the third for the source's definitions as well.
  copy.CopyFrom(*source, true, true);
  EXPECT_EQ(&copy.DataStream(), &source->DataStream());
  source->First();
  source->DeleteRow();
  // The first change ends the sharing. The two sides must have separate streams by then, or the
  // deletion would also take the row from the copy.
  EXPECT_NE(&copy.DataStream(), &source->DataStream());
  EXPECT_EQ(ReadNames(copy), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ReadNames(*source), (std::vector<std::string>{"b", "c"}));
}

TEST(RecordsetRows, ChangingTheSharingSideLeavesTheSourceAlone) {
  auto source = Names({"a", "b"});
  source->Tags().SetTag("K", "v");
  TqelRecordset copy;
  copy.CopyFrom(*source, true, true);
  EXPECT_EQ(copy.Tags().GetTag("K"), "v");
  copy.First();
  copy.SetFieldValue(1, Variant("changed"));
  // Here the sharing side makes the change, which checks the separation from the other direction,
  // for a rewritten row and an added one.
  copy.UpdateRow();
  copy.AppendValues({Variant(3), Variant("c")});
  EXPECT_EQ(ReadNames(copy), (std::vector<std::string>{"changed", "b", "c"}));
  EXPECT_EQ(ReadNames(*source), (std::vector<std::string>{"a", "b"}));
}

TEST(RecordsetRows, SharedDataOutlivesItsSource) {
  TqelRecordset first;
  TqelRecordset second;
  {
    auto source = Names({"a", "b"});
    first.CopyFrom(*source, true, true);
    // Without definitions this recordset could not interpret the rows, so the next line gives it
    // its own copy while the source still exists.
    second.CopyFrom(first, true, false);  // shares with the same owner
    second.SetFieldDefsCopy(*source->GetFieldDefs());
    second.CopyFrom(first, true, false);
  }
  EXPECT_EQ(ReadNames(first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadNames(second), (std::vector<std::string>{"a", "b"}));
  // Clearing one of the two remaining sharers must not empty the streams the other still reads.
  first.ClearData();
  EXPECT_EQ(ReadNames(second), (std::vector<std::string>{"a", "b"}));
}

TEST(RecordsetRows, CopyWithoutSharingOrDefinitions) {
  auto source = Names({"a"});
  auto target = MakeRecordset({{"ID", 'N', 8}, {"NAME", 'A', 40}}, "X.Y.Z");
  // The target keeps its own structure name and reads the copied rows through its own definitions,
  // which works because they match those of the source.
  target->CopyFrom(*source, false, false);
  EXPECT_NE(&target->DataStream(), &source->DataStream());
  EXPECT_EQ(target->GetStructureName(), "X.Y.Z");
  EXPECT_EQ(ReadNames(*target), (std::vector<std::string>{"a"}));
}

TEST(RecordsetRows, GetTakesOverStreamsTagsAndDefinitions) {
  auto source = Names({"a", "b"});
  source->Tags().SetTag("K", "v");
  TqelRecordset target;
  // A move, not a copy: the source is left without rows, tags or definitions, as the checks below
  // show.
  target.Get(*source);
  EXPECT_EQ(target.GetStructureName(), "T.O.M");
  EXPECT_EQ(target.Tags().GetTag("K"), "v");
  EXPECT_EQ(target.GetRecNo(), 0);
  EXPECT_EQ(ReadNames(target), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(source->GetRecordCount(), 0);
  EXPECT_EQ(source->GetFieldCount(), 0);
  EXPECT_EQ(source->GetFieldDefs(), nullptr);
  EXPECT_EQ(source->Tags().GetCount(), 0);
  try {
    // The emptied source is now invalid. It must be rejected before the target gives up its
    // contents, which is why two rows are still expected afterwards.
    target.Get(*source);
    ADD_FAILURE();
  } catch (const EqelRecordsetError& e) {
    EXPECT_STREQ(e.what(), "Invalid source in TqelRecordset.Get");
  }
  EXPECT_EQ(target.GetRecordCount(), 2);
}

// --- Nested recordsets ---

TEST(RecordsetRows, NestedTextOfAnotherStructureIsConvertedByFieldNames) {
  ContractRegistryStub registry;
  registry.Add("lib.item.row", {{"CODE", 'N', 8}, {"DESCR", 'A', 20}, {"QTD", 'N', 8}});
  auto outer = MakeRecordset({{"ID", 'N', 8}, {"ITEMS", 'R', 0, 0, "lib.item.row"}});
  // The order differs from the contract's, one field is unknown to it and QTD is missing, so
  // copying by position would put the text into CODE.
  auto inner = MakeRecordset({{"DESCR", 'A', 30}, {"CODE", 'N', 8}, {"EXTRA", 'B'}}, "x.y.z");
  inner->AppendValues({Variant("pen"), Variant(7), Variant(true)});
  outer->Append();
  outer->WriteField(1, Variant(inner->SaveToStringWithDefs()));
  outer->Post();

  outer->SetLoadBlobs(true);
  outer->First();
  // Reading back under the contract structure shows that the converted form was stored, not the
  // one passed in.
  TqelRecordset nested(TStructureKind::kParameters);
  nested.SetStructure("lib.item.row");
  nested.LoadFromString(outer->GetFieldValue(1).AsString());
  ASSERT_EQ(nested.GetRecordCount(), 1);
  nested.First();
  EXPECT_EQ(nested.GetFieldValueByName("CODE"), Variant(7));
  EXPECT_EQ(nested.GetFieldValueByName("DESCR"), Variant("pen"));
  // Field 2 is QTD, which the inner recordset had no value for.
  EXPECT_TRUE(nested.IsFieldNull(2));
}

TEST(RecordsetRows, NestedTextOfTheSameStructureIsKeptAsItIs) {
  ContractRegistryStub registry;
  registry.Add("lib.item.row", {{"CODE", 'N', 8}});
  TqelRecordset inner(TStructureKind::kParameters);
  inner.SetStructure("lib.item.row");
  inner.AppendValues({Variant(1)});
  const std::string form = inner.SaveToString();
  // When the structure already matches, the text must come back byte for byte, without being
  // rebuilt.
  EXPECT_EQ(TqelRecordset::ConvertRecordsetString(form, "lib.item.row"), form);
  EXPECT_EQ(TqelRecordset::ConvertRecordsetString(form, ""), form);
}

TEST(RecordsetRows, ADataCursorBecomesANestedRecordsetOfItsOwnFields) {
  // The cursor describes its own columns, and definitions are derived from them: a string keeps
  // its length of 12, an integer becomes an N field of size 8, currency gets two decimals and a
  // date becomes a D field.
  ComPtr<RowsData> data(
      new RowsData({{"NAME", field_type_code::kString, 12},
                    {"QTD", field_type_code::kInteger},
                    {"PRICE", field_type_code::kCurrency},
                    {"WHEN", field_type_code::kDate}},
                   {{Variant("a"), Variant(1), Variant::Currency(2.5), Variant::Date(36526)},
                    {Variant("b"), Variant::Null(), Variant::Currency(1), Variant::Date(1)}}));
  auto outer = MakeRecordset({{"SUB", 'R', 0}});
  outer->AppendValues({Variant::Interface(data.Get())});
  outer->SetLoadBlobs(true);
  outer->First();
  const std::string form = outer->GetFieldValue(0).AsString();
  EXPECT_EQ(static_cast<uint8_t>(form[1]), 3);  // definitions, and the total length as prefix

  TqelRecordset nested;
  // No structure is set beforehand, so the four fields checked next can come only from the
  // definitions inside the form.
  nested.LoadFromString(form);
  ASSERT_EQ(nested.GetFieldCount(), 4);
  EXPECT_EQ(nested.GetFieldDef(0).Format(), 'A');
  EXPECT_EQ(nested.GetFieldDef(0).Size(), 12);
  EXPECT_EQ(nested.GetFieldDef(1).Format(), 'N');
  EXPECT_EQ(nested.GetFieldDef(1).Size(), 8);
  EXPECT_EQ(nested.GetFieldDef(2).Decimals(), 2);
  EXPECT_EQ(nested.GetFieldDef(3).Format(), 'D');
  ASSERT_EQ(nested.GetRecordCount(), 2);
  nested.Last();
  EXPECT_EQ(nested.GetFieldValue(0), Variant("b"));
  EXPECT_TRUE(nested.IsFieldNull(1));
  EXPECT_EQ(nested.GetFieldValue(2), Variant(1.0));
  EXPECT_EQ(nested.GetFieldValue(3), Variant::Date(1));
}

TEST(RecordsetRows, ADataCursorWithATimeFieldCannotBeNested) {
  ComPtr<RowsData> data(new RowsData({{"AT", field_type_code::kTime}}, {}));
  auto outer = MakeRecordset({{"SUB", 'R', 0}});
  outer->Append();
  try {
    // The cursor has no rows, so it is the column type alone that is refused, before any value is
    // looked at.
    outer->WriteField(0, Variant::Interface(data.Get()));
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Field type not supported in output of AT");
  }
}

TEST(RecordsetRows, AnEmptyCursorOfAContractStructureIsAnEmptyValue) {
  ContractRegistryStub registry;
  registry.Add("lib.item.row", {{"CODE", 'N', 8}});
  ComPtr<RowsData> data(new RowsData({{"CODE", field_type_code::kInteger}}, {}));
  auto outer = MakeRecordset({{"ID", 'N', 8}, {"SUB", 'R', 0, 0, "lib.item.row"}});
  outer->AppendValues({Variant(1), Variant::Interface(data.Get())});
  // The bitmap 0xFC marks both fields as present: the whole-row append stores the empty cursor as
  // a value of length zero.
  EXPECT_EQ(DataBytes(*outer), Bytes({4, 0xFC, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}) + LengthBytes(0));
  outer->Append();
  outer->WriteField(1, Variant::Interface(data.Get()));
  // WriteField treats the same empty cursor differently and leaves the field null.
  EXPECT_TRUE(outer->IsFieldNull(1));
}

// A form `levels` deep of a structure the registry does not know, each row's CHILD
// holding the level below.
std::string NestedForm(int levels) {
  std::string form;
  // Built from the inside out: each pass wraps the form made so far, so level 0 is the innermost
  // row and has no child, and the outermost V is levels - 1.
  for (int level = 0; level < levels; ++level) {
    auto node = MakeRecordset({{"V", 'N', 8}, {"CHILD", 'R', 0}}, "x.y.z");
    node->AppendValues({Variant(level), form.empty() ? Variant() : Variant(form)});
    form = node->SaveToStringWithDefs();
  }
  return form;
}

TEST(RecordsetRows, NestedConversionsStopAt64Levels) {
  ContractRegistryStub registry;
  // The structure names itself for its CHILD, so converting one level leads to converting the next
  // for as long as the text goes deeper.
  registry.Add("lib.node.row", {{"V", 'N', 8}, {"CHILD", 'R', 0, 0, "lib.node.row"}});
  TqelRecordset outer(TStructureKind::kParameters);
  outer.SetStructure("lib.node.row");
  outer.Append();
  // Ten levels are within the limit. The call stands outside the try block, so an exception here
  // would fail the test.
  outer.WriteField(1, Variant(NestedForm(10)));
  try {
    outer.WriteField(1, Variant(NestedForm(70)));
    ADD_FAILURE();
  } catch (const EqelRecordsetError& e) {
    EXPECT_STREQ(e.what(), "Nested recordsets deeper than 64 levels");
  }
}

TEST(RecordsetRows, UpdateRowWithoutACurrentRow) {
  auto recordset = MakeRecordset({{"N", 'N', 8}});
  // A value may be set with no row open, but UpdateRow still has nothing to rewrite. It must raise
  // an error and not add a row, as it does for one started with Append.
  recordset->SetFieldValue(0, Variant(1));
  try {
    recordset->UpdateRow();
    ADD_FAILURE();
  } catch (const EqelRecordsetError& e) {
    EXPECT_STREQ(e.what(), "No current row in TqelRecordset.UpdateRow");
  }
  EXPECT_EQ(recordset->GetRecordCount(), 0);
}

TEST(RecordsetRows, UnsupportedInterfaceForAnRField) {
  auto outer = MakeRecordset({{"SUB", 'R', 0}});
  outer->Append();
  try {
    // R fields look for a stream or a cursor along their own path, so the message differs from the
    // one text and blob fields give for the same object.
    outer->WriteField(0, PlainInterface());
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unsupported interface for recordsets in TqelRecordset.WriteField");
  }
}

TEST(RecordsetRows, ARecordsetValueIsWrittenWithItsFullDefinitions) {
  auto inner = MakeRecordset({{"A", 'N', 8}});
  inner->AppendValues({Variant(5)});
  auto outer = MakeRecordset({{"SUB", 'R', 0}});
  outer->Append();
  // The SUB field names no structure, so the definitions must travel inside the value or a reader
  // could not interpret it.
  outer->WriteFieldRecordset(0, *inner);
  outer->Post();
  outer->SetLoadBlobs(true);
  outer->First();
  const std::string form = outer->GetFieldValue(0).AsString();
  EXPECT_EQ(form, testing::Form(*inner, 17));
}

// --- Read-only recordsets ---

TEST(RecordsetRows, AReadOnlyRecordsetRefusesEveryChange) {
  auto source = Names({"a", "b"});
  TMemoryStream form;
  source->SaveToStream(form, 1);
  // Saving leaves the position at the end of the stream, and the view has to be created from the
  // start of the form.
  form.SetPosition(0);
  auto view = TqelRecordset::CreateOnStream(form);
  // Stops the test if the view is writable, since the changes below would otherwise be carried out
  // on it.
  ASSERT_TRUE(view->IsReadOnly());
  const std::vector<std::function<void()>> changes = {
      [&] { view->Append(); },
      [&] { view->SetFieldValue(1, Variant("x")); },
      [&] { view->AppendValues({Variant(1)}); },
      [&] { view->DeleteRow(); },
      [&] { view->ClearData(); },
      [&] { view->CopyFrom(*source, false, true); },
  };
  // Each change has its own try block, so one refusal does not hide the next, and the message must
  // be the same for all of them.
  for (const auto& change : changes) {
    try {
      change();
      ADD_FAILURE();
    } catch (const EqelRecordsetError& e) {
      EXPECT_STREQ(e.what(), "Can not write to a ReadOnly recordset");
    }
  }
  // Moving through the rows is still allowed, and it shows that no refused call removed or altered
  // anything before raising its error.
  EXPECT_EQ(ReadNames(*view), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qel
