/*
 * Checks a recordset down to its stored bytes: values are appended, the data and directory streams
 * are compared with bytes worked out by hand, and the fields are then read back through a cursor.
 * A row is a bitmap-length byte, the bitmap and the packed field values, while the directory holds
 * an offset and a length for it, four bytes each. Field reads depend on the structure, the row the
 * cursor is on and the blob-loading flag, so tests set the structure first, then add or load rows,
 * then position the cursor. Further tests load hand-made streams, some of them malformed, or cover
 * structure lookup, error state, the CRC and close handlers.
 */
#include "recordset/recordset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/crc32.h"
#include "recordset/date_time.h"
#include "recordset/recordset_fixtures.h"

namespace qel {
namespace {

using testing::Bytes;
using testing::ContractRegistryStub;
using testing::DataBytes;
using testing::DirectoryBytes;
using testing::DoubleBits;
using testing::FieldShape;
using testing::Int16Bytes;
using testing::LengthBytes;
using testing::MakeRecordset;

// --- A new recordset ---

TEST(Recordset, StartsEmptyWithNoCurrentRow) {
  TqelRecordset recordset;
  EXPECT_EQ(recordset.GetRecNo(), -1);
  EXPECT_EQ(recordset.GetRecordCount(), 0);
  EXPECT_TRUE(recordset.GetEof());
  // Moving to the first row of an empty recordset must leave the cursor at -1, not at 0, since
  // there is no row 0 to stand on.
  recordset.First();
  EXPECT_EQ(recordset.GetRecNo(), -1);
  EXPECT_EQ(recordset.GetFieldCount(), 0);
  EXPECT_EQ(recordset.GetFieldIndex("X"), -1);
  EXPECT_EQ(recordset.GetFieldDefs(), nullptr);
  EXPECT_EQ(recordset.GetStorageSize(), 0);
}

// --- Every type letter: the bytes of a one-field row, worked out by hand ---

struct LayoutCase {
  const char* name;
  // Letter, size and, where given, decimals. These choose the encoding together: 'N' of size 8 is
  // a four-byte integer, but 'N' 15 with 2 decimals is an eight-byte double.
  FieldShape field;
  // May be of another type than the field; writing converts it, so the text "12" put in an integer
  // field is stored as 0C 00 00 00.
  Variant value;
  std::string field_bytes;  // after the bitmap 04 FE FF FF FF
  // Differs from the written value when storage or reading converts it: 1.5 in a text field comes
  // back as the text "1.5", and a date field loses its time part.
  Variant read_back;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LayoutCase. Without it a failure would dump the raw bytes of the struct instead of the case
// name.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class FieldLayout : public ::testing::TestWithParam<LayoutCase> {};

// Writes the same value by two routes, Append/SetFieldValue/Post and AppendValues, and requires
// identical bytes, so a change to one route's conversion must be matched in the other.
TEST_P(FieldLayout, AppendedValueHasTheseBytesAndReadsBack) {
  const LayoutCase& c = GetParam();
  auto recordset = MakeRecordset({c.field});
  // Needed for the size-0 'A' and 'I' cases: with blob loading off their values read as
  // unassigned, although the bytes are in the stream.
  recordset->SetLoadBlobs(true);
  recordset->Append();
  recordset->SetFieldValue(0, c.value);
  recordset->Post();
  // A clear bit means the field has a value, with field 0 in the lowest bit of the first byte. FE
  // is 1111 1110, so field 0 is present; the unused bits stay set.
  const std::string row = Bytes({4, 0xFE, 0xFF, 0xFF, 0xFF}) + c.field_bytes;
  EXPECT_EQ(DataBytes(*recordset), row);
  // One directory entry: the row starts at offset 0 and its length includes the five bitmap bytes.
  // For the integer case that is 5 + 4 = 9.
  EXPECT_EQ(DirectoryBytes(*recordset),
            LengthBytes(0) + LengthBytes(static_cast<uint32_t>(row.size())));
  recordset->First();
  EXPECT_EQ(recordset->GetFieldValue(0), c.read_back);
  EXPECT_FALSE(recordset->IsFieldNull(0));

  // Written from a list of values, the row is the same.
  auto from_values = MakeRecordset({c.field});
  // Blob loading is left off here because only the stored bytes are compared, and the flag affects
  // reading alone.
  from_values->AppendValues({c.value});
  EXPECT_EQ(DataBytes(*from_values), row);
}

// Dates store a day number and then milliseconds, with 0001-01-01 as day 1. Variant date 0 is day
// 693594, so 2000-01-01 is 693594 + 36526 = 730120. Noon in a 'T' field is 43200000 ms, the bytes
// 00 2E 93 02. An 'H' field is one double of milliseconds: 730120.5 * 86400000 = 63082411200000. A
// boolean true is stored as 1, but a nonzero integer or accepted text as FFFF; both read as true.
// The letter 'X' takes exactly its size in bytes with no length prefix, so "abcd" is cut to "abc",
// and it reads back as unassigned.
INSTANTIATE_TEST_SUITE_P(
    Letters, FieldLayout,
    ::testing::Values(
        LayoutCase{"IntegerN", {"F", 'N', 8}, Variant(7), Bytes({7, 0, 0, 0}), Variant(7)},
        LayoutCase{"NegativeInteger",
                   {"F", 'N', 8},
                   Variant(-2),
                   Bytes({0xFE, 0xFF, 0xFF, 0xFF}),
                   Variant(-2)},
        LayoutCase{
            "IntegerFromText", {"F", 'N', 8}, Variant("12"), Bytes({12, 0, 0, 0}), Variant(12)},
        LayoutCase{"AutoIncrement", {"F", '+', 8}, Variant(5), Bytes({5, 0, 0, 0}), Variant(5)},
        LayoutCase{"NumberWithDecimals",
                   {"F", 'N', 15, 2},
                   Variant(1.5),
                   DoubleBits(0x3FF8000000000000),
                   Variant(1.5)},
        LayoutCase{"NumberFromText",
                   {"F", 'N', 15, 2},
                   Variant("2.25"),
                   DoubleBits(0x4002000000000000),
                   Variant(2.25)},
        LayoutCase{"Text", {"F", 'A', 10}, Variant("abc"), LengthBytes(3) + "abc", Variant("abc")},
        LayoutCase{
            "TextOfANumber", {"F", 'A', 10}, Variant(1.5), LengthBytes(3) + "1.5", Variant("1.5")},
        LayoutCase{"LongText",
                   {"F", 'A', 0},
                   Variant(std::string(70000, 'x')),
                   LengthBytes(70000) + std::string(70000, 'x'),
                   Variant(std::string(70000, 'x'))},
        LayoutCase{"Blob",
                   {"F", 'I', 0},
                   Variant(std::string("a\0b", 3)),
                   LengthBytes(3) + std::string("a\0b", 3),
                   Variant(std::string("a\0b", 3))},
        LayoutCase{
            "ShortBinary", {"F", 'I', 5}, Variant("xy"), LengthBytes(2) + "xy", Variant("xy")},
        LayoutCase{"BooleanTrueIsOne", {"F", 'B'}, Variant(true), Int16Bytes(1), Variant(true)},
        LayoutCase{"BooleanFalse", {"F", 'B'}, Variant(false), Int16Bytes(0), Variant(false)},
        LayoutCase{
            "BooleanNonzeroInteger", {"F", 'B'}, Variant(3), Int16Bytes(0xFFFF), Variant(true)},
        LayoutCase{"BooleanTextT", {"F", 'B'}, Variant("T"), Int16Bytes(0xFFFF), Variant(true)},
        LayoutCase{"BooleanTextTrue", {"F", 'B'}, Variant("True"), Int16Bytes(0xFFFF), Variant(true)},
        LayoutCase{"BooleanTextMinusOne", {"F", 'B'}, Variant("-1"), Int16Bytes(0xFFFF), Variant(true)},
        LayoutCase{"BooleanTextFalse", {"F", 'B'}, Variant("False"), Int16Bytes(0), Variant(false)},
        LayoutCase{"BooleanOtherText", {"F", 'B'}, Variant("Yes"), Int16Bytes(0), Variant(false)},
        LayoutCase{"DateDayTwo",
                   {"F", 'D', 10},
                   Variant::Date(EncodeDate(1, 1, 2)),
                   Bytes({2, 0, 0, 0, 0, 0, 0, 0}),
                   Variant::Date(EncodeDate(1, 1, 2))},
        LayoutCase{"DateDropsTheTime",
                   {"F", 'D', 10},
                   Variant::Date(0.75),
                   LengthBytes(693594) + LengthBytes(0),
                   Variant::Date(0)},
        LayoutCase{"DateFromText",
                   {"F", 'D', 10},
                   Variant("2000-01-01"),
                   LengthBytes(693594 + 36526) + LengthBytes(0),
                   Variant::Date(36526)},
        LayoutCase{"TimeNoon",
                   {"F", 'T', 8},
                   Variant::Date(0.5),
                   LengthBytes(0) + Bytes({0x00, 0x2E, 0x93, 0x02}),
                   Variant::Date(0.5)},
        LayoutCase{"DateTime",
                   {"F", 'H', 10},
                   Variant::Date(36526.5),
                   DoubleBits(0x42CCAFC25B070000),
                   Variant::Date(36526.5)},
        LayoutCase{"Money",
                   {"F", 'M', 15, 2},
                   Variant(0.12346),
                   DoubleBits(0x3FBF9B13165D3997),
                   Variant::Currency(0.1235)},
        LayoutCase{"OtherLetter", {"F", 'X', 3}, Variant("abcd"), "abc", Variant()}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// --- Reading rows written by others ---

// A recordset over hand-made data and directory bytes.
std::unique_ptr<TqelRecordset> OverBytes(const std::vector<FieldShape>& fields,
                                         const std::string& data, const std::string& directory) {
  // Only the structure comes from here; the rows are replaced by the load below. Nothing in the
  // helper checks the directory against the data, which is what lets callers pass inconsistent
  // pairs.
  auto recordset = MakeRecordset(fields);
  TMemoryStream form;
  // Writes through to form and shares its position, so raw and typed writes land one after the
  // other in a single stream.
  TqelStream typed(form);
  const uint8_t header[2] = {1, 0};
  form.WriteBuffer(header, 2);
  typed.WriteInteger(4);
  typed.WriteInteger(0);  // no tags
  typed.WriteInteger(static_cast<int32_t>(data.size()));
  typed.WriteChars(data);
  typed.WriteInteger(static_cast<int32_t>(directory.size()));
  typed.WriteChars(directory);
  // The writes left the position at the end, so without this the load would start where there is
  // nothing to read.
  form.SetPosition(0);
  recordset->LoadFromStream(form, false);
  return recordset;
}

TEST(Recordset, StoredTimeAndDateConventions) {
  // FC clears bits 0 and 1, so both fields have values. The row is 5 bitmap bytes plus two
  // eight-byte values, the 21 given in the directory entry. The time has day number 0 and still
  // reads as a plain time of day.
  const std::string data = Bytes({4, 0xFC, 0xFF, 0xFF, 0xFF}) + LengthBytes(0) +
                           LengthBytes(43200000) + LengthBytes(1) + LengthBytes(0);
  auto recordset =
      OverBytes({{"T", 'T', 8}, {"D", 'D', 10}}, data, LengthBytes(0) + LengthBytes(21));
  // Twelve hours on 1899-12-30; day 1 is 0001-01-01.
  EXPECT_EQ(recordset->GetFieldValue(0), Variant::Date(0.5));
  EXPECT_EQ(recordset->GetFieldValue(1), Variant::Date(EncodeDate(1, 1, 1)));
}

TEST(Recordset, MoneyReadsBackWithFourDecimalsAndKeepsItsDouble) {
  auto recordset = MakeRecordset({{"M", 'M', 15, 2}});
  recordset->AppendValues({Variant(0.12346)});
  recordset->First();
  EXPECT_EQ(recordset->GetFieldValue(0), Variant::Currency(0.1235));
  // The raw field bytes keep the full 0.12346; rounding to four decimals happens when the value is
  // read, not when it is stored.
  EXPECT_EQ(recordset->GetFieldData(0), DoubleBits(0x3FBF9B13165D3997));
}

TEST(Recordset, DirectoryEntryWithoutBytesIsAnAllNullRow) {
  // Two entries over an empty data stream: one of length 0, and one whose offset is FFFFFFFF
  // although its length says 9. Both count as rows, so that offset has to be recognised before any
  // range check, which would otherwise refuse the entry.
  const std::string directory =
      LengthBytes(0) + LengthBytes(0) + LengthBytes(0xFFFFFFFF) + LengthBytes(9);
  auto recordset = OverBytes({{"A", 'N', 8}, {"B", 'A', 5}}, "", directory);
  ASSERT_EQ(recordset->GetRecordCount(), 2);
  for (int row = 0; row < 2; ++row) {
    recordset->SetRecNo(row);
    EXPECT_TRUE(recordset->IsFieldNull(0));
    EXPECT_TRUE(recordset->IsFieldNull(1));
    EXPECT_EQ(recordset->GetFieldValue(0), Variant());
  }
}

// A null is written as a set bitmap bit with no field bytes, so reading cannot tell Null from
// unassigned and gives back unassigned for both.
TEST(Recordset, NullFieldsReadAsUnassigned) {
  auto recordset = MakeRecordset({{"A", 'N', 8}, {"B", 'A', 5}});
  recordset->AppendValues({Variant::Null(), Variant("x")});
  recordset->First();
  EXPECT_TRUE(recordset->IsFieldNull(0));
  EXPECT_TRUE(recordset->GetFieldValue(0).IsEmpty());
  EXPECT_FALSE(recordset->GetFieldValue(0).IsNull());
  EXPECT_EQ(recordset->GetFieldValue(1), Variant("x"));
}

TEST(Recordset, BlobsNotLoadedReadAsUnassignedAndKeepTheirPosition) {
  auto recordset = MakeRecordset({{"N", 'N', 8}, {"M", 'A', 0}});
  recordset->AppendValues({Variant(1), Variant("memo text")});
  recordset->First();
  EXPECT_FALSE(recordset->IsFieldNull(1));
  // An unassigned result does not prove a null here: IsFieldNull looks at the bitmap and says the
  // field has a value, while GetFieldValue declines to load the text.
  EXPECT_TRUE(recordset->GetFieldValue(1).IsEmpty());
  const int64_t position = recordset->GetBlobPosition(1);
  // Five bitmap bytes and the four of the integer come first. The position is that of the blob's
  // length prefix, not of its first character.
  EXPECT_EQ(position, 5 + 4);
  EXPECT_EQ(DataBytes(*recordset).substr(static_cast<size_t>(position)),
            LengthBytes(9) + "memo text");
  // The flag takes effect on the current row at once, without moving the cursor or loading again.
  recordset->SetLoadBlobs(true);
  EXPECT_EQ(recordset->GetFieldValue(1), Variant("memo text"));
}

// The bitmap length has to fit in one byte and be a multiple of 4. The largest such value is 252,
// and 252 * 8 bits gives the 2016 fields.
TEST(Recordset, WidestStructureHas2016FieldsAndA252ByteBitmap) {
  std::vector<FieldShape> fields;
  for (int i = 0; i < TqelRecordset::kMaxFields; ++i)
    fields.push_back({"F" + std::to_string(i), 'B'});
  auto recordset = MakeRecordset(fields);
  // Default variants are unassigned and are written as nulls, so they add no bytes after the
  // bitmap.
  std::vector<Variant> values(fields.size());
  values.back() = Variant(true);
  recordset->AppendValues(values);
  std::string expected(1, static_cast<char>(252));
  // Field 2015 is bit 7 of byte 251, since 251 * 8 + 7 = 2015; clearing that bit turns FF into 7F.
  expected += std::string(251, '\xFF') + '\x7F';  // only the last field has a value
  expected += Int16Bytes(1);
  EXPECT_EQ(DataBytes(*recordset), expected);
  recordset->First();
  EXPECT_EQ(recordset->GetFieldValue(2015), Variant(true));
  EXPECT_TRUE(recordset->IsFieldNull(2014));

  fields.push_back({"ONE_TOO_MANY", 'B'});
  TqelRecordset wider;
  try {
    wider.SetFieldDefs(testing::Defs(fields));
    ADD_FAILURE();
  } catch (const EqelRecordsetError& e) {
    EXPECT_STREQ(e.what(), "A recordset holds at most 2016 fields");
  }
  // The refusal must come before anything is taken over, leaving the recordset without a structure
  // rather than with a cut-off one.
  EXPECT_EQ(wider.GetFieldCount(), 0);
}

// --- Malformed rows are refused, never read past ---

struct BadRowCase {
  const char* name;
  std::string data;
  std::string directory;
};

void PrintTo(const BadRowCase& c, std::ostream* os) {
  *os << c.name;
}

class MalformedStoredRow : public ::testing::TestWithParam<BadRowCase> {};

// Each case loads without an error and fails only when a field is read. Both fields must fail,
// even where just one is damaged or field 0 is null, so the row has to be checked as a whole
// before any value is handed out.
TEST_P(MalformedStoredRow, FailsWithTheRecordsetError) {
  auto recordset =
      OverBytes({{"N", 'N', 8}, {"A", 'A', 10}}, GetParam().data, GetParam().directory);
  for (int i = 0; i < 2; ++i) {
    try {
      recordset->GetFieldValue(i);
      ADD_FAILURE();
    } catch (const EqelRecordsetError& e) {
      EXPECT_STREQ(e.what(), "EOF error trying to read a T.O.M recordset");
      EXPECT_EQ(e.ClassName(), "EqelRecordsetError");
    }
  }
}

// Both fields present, 7 and "abc": 5 + 4 + 4 + 3 = 16 bytes. The directory cases built on it
// differ from the valid entry, offset 0 and length 16, by one.
const std::string kGoodRow =
    Bytes({4, 0xFC, 0xFF, 0xFF, 0xFF}) + LengthBytes(7) + LengthBytes(3) + "abc";

// Offset 1 with length 16 ends at 17, past the 16 bytes of data; length 15 cuts off the "c". A
// bitmap of 0 bytes cannot cover two fields, and 5 is not a multiple of 4. FD leaves field 0 null,
// so the text length follows the bitmap directly. The negative one is -4: added to position 9 it
// gives 5, still inside the row, so comparing the end with the row length would not catch it.
INSTANTIATE_TEST_SUITE_P(
    Rows, MalformedStoredRow,
    ::testing::Values(
        BadRowCase{"EntryPastTheData", kGoodRow, LengthBytes(1) + LengthBytes(16)},
        BadRowCase{"EntryLongerThanTheData", kGoodRow, LengthBytes(0) + LengthBytes(17)},
        BadRowCase{"RowShorterThanItsFields", kGoodRow, LengthBytes(0) + LengthBytes(15)},
        BadRowCase{"BitmapTooSmallForTheFields", Bytes({0}), LengthBytes(0) + LengthBytes(1)},
        BadRowCase{"BitmapNotInWholeWords", Bytes({5, 0, 0, 0, 0, 0}) + LengthBytes(7),
                   LengthBytes(0) + LengthBytes(10)},
        BadRowCase{"TextLengthPastTheRow",
                   Bytes({4, 0xFD, 0xFF, 0xFF, 0xFF}) + LengthBytes(0x7FFFFFF0) + "abc",
                   LengthBytes(0) + LengthBytes(12)},
        BadRowCase{"NegativeTextLength",
                   Bytes({4, 0xFD, 0xFF, 0xFF, 0xFF}) + LengthBytes(0xFFFFFFFC),
                   LengthBytes(0) + LengthBytes(9)}),
    [](const ::testing::TestParamInfo<BadRowCase>& info) { return info.param.name; });

// --- Structure ---

TEST(Recordset, UnknownFieldNameMessage) {
  auto recordset = MakeRecordset({{"ID", 'N', 8}});
  recordset->AppendValues({Variant(1)});
  try {
    recordset->GetFieldValueByName("NOME");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), Ansi("Não existe um campo chamado \"NOME\" em T.O.M"));
  }
  // Names match without regard to case: the field is defined as "ID" and is found as "id" and
  // "Id".
  EXPECT_EQ(recordset->GetFieldValueByName("id"), Variant(1));
  EXPECT_EQ(recordset->GetFieldIndex("Id"), 0);
}

TEST(Recordset, FieldIndexesOutsideTheFieldsAreRefused) {
  auto recordset = MakeRecordset({{"ID", 'N', 8}});
  EXPECT_THROW(recordset->GetFieldValue(1), Exception);
  EXPECT_THROW(recordset->GetFieldData(-1), Exception);
  EXPECT_THROW(recordset->GetFieldDef(1), Exception);
  EXPECT_EQ(recordset->GetFieldDef(0).Name(), "ID");
}

TEST(Recordset, StructureComesFromTheContractRegistry) {
  // It is never handed to the recordsets, so they reach it through shared state; it must exist
  // before SetStructure is called and stay alive while names are looked up.
  ContractRegistryStub registry;
  registry.Add("lib.obj.method", {{"P1", 'N', 8}}, {{"R1", 'A', 20}, {"R2", 'D', 10}});
  TqelRecordset results;
  int changes = 0;
  results.SetOnChange([&](TqelRecordset&) { ++changes; });
  // The part before the colon is kept as the prefix and takes no part in the lookup. A recordset
  // made without a kind takes the second list, the results.
  results.SetStructure("ALIAS:lib.obj.method");
  EXPECT_EQ(results.GetStructurePrefix(), "ALIAS");
  EXPECT_EQ(results.GetStructureName(), "lib.obj.method");
  ASSERT_EQ(results.GetFieldCount(), 2);
  EXPECT_EQ(results.GetFieldDef(1).Name(), "R2");
  EXPECT_EQ(changes, 1);

  results.AppendValues({Variant("x"), Variant::Null()});
  // The name is compared without its prefix, so this counts as the same structure: the rows stay
  // and no change is reported, yet the prefix is replaced by an empty one.
  results.SetStructure("lib.obj.method");  // same name: rows stay
  EXPECT_EQ(results.GetRecordCount(), 1);
  EXPECT_EQ(results.GetStructurePrefix(), "");
  EXPECT_EQ(changes, 1);

  TqelRecordset params(TStructureKind::kParameters);
  params.SetStructure("lib.obj.method");
  ASSERT_EQ(params.GetFieldCount(), 1);
  EXPECT_EQ(params.GetFieldDef(0).Name(), "P1");

  // An empty name is not looked up; it drops the fields and the rows. An unknown name, by
  // contrast, throws.
  results.SetStructure("");
  EXPECT_EQ(results.GetFieldCount(), 0);
  EXPECT_EQ(results.GetRecordCount(), 0);
  EXPECT_THROW(results.SetStructure("lib.none.here"), TQELInterfaceError);
}

TEST(Recordset, FieldDefsOfKindOneMakeAParameterRecordset) {
  TqelRecordset recordset;
  auto defs = testing::Defs({{"A", 'N', 8}}, "L.O.M");
  defs->SetKind(TQELCustomSymbolDefs::kParamKind);
  recordset.Tags().SetTag("X", "1");
  // Ownership of the definitions moves to the recordset. Their kind overrides the one the
  // recordset was made with, and tags set earlier are cleared, so tags have to be set after the
  // structure.
  recordset.SetFieldDefs(std::move(defs));
  EXPECT_EQ(recordset.GetStructureKind(), TStructureKind::kParameters);
  EXPECT_EQ(recordset.GetStructureName(), "L.O.M");
  EXPECT_EQ(recordset.Tags().GetCount(), 0);

  TqelRecordset copy;
  copy.SetFieldDefsCopy(*recordset.GetFieldDefs());
  EXPECT_EQ(copy.GetFieldCount(), 1);
  // The copy owns separate definitions, so either recordset can be destroyed first.
  EXPECT_NE(copy.GetFieldDefs(), recordset.GetFieldDefs());
}

// Decimals turn an integer into a double, even for '+'. Text has type string only with a nonzero
// size; size 0 marks a blob and gives unknown. A letter with no known type gives empty, which is a
// different answer from unknown.
TEST(Recordset, FieldVariantTypes) {
  EXPECT_EQ(TqelRecordset::FieldDefVarType('N', 8, 0), VarType::kInteger);
  EXPECT_EQ(TqelRecordset::FieldDefVarType('+', 8, 2), VarType::kDouble);
  EXPECT_EQ(TqelRecordset::FieldDefVarType('A', 10, 0), VarType::kString);
  EXPECT_EQ(TqelRecordset::FieldDefVarType('A', 0, 0), VarType::kUnknown);
  EXPECT_EQ(TqelRecordset::FieldDefVarType('R', 0, 0), VarType::kUnknown);
  EXPECT_EQ(TqelRecordset::FieldDefVarType('B', 0, 0), VarType::kBoolean);
  EXPECT_EQ(TqelRecordset::FieldDefVarType('T', 8, 0), VarType::kDate);
  EXPECT_EQ(TqelRecordset::FieldDefVarType('M', 8, 2), VarType::kCurrency);
  EXPECT_EQ(TqelRecordset::FieldDefVarType('Z', 8, 0), VarType::kEmpty);
}

// --- Cursor ---

std::unique_ptr<TqelRecordset> ThreeRows() {
  auto recordset = MakeRecordset({{"N", 'N', 8}});
  for (int i = 1; i <= 3; ++i) recordset->AppendValues({Variant(i * 10)});
  recordset->Refresh();
  return recordset;
}

TEST(Recordset, CursorMovesWithoutBoundsChecks) {
  auto recordset = ThreeRows();
  recordset->First();
  EXPECT_EQ(recordset->GetFieldValue(0), Variant(10));
  recordset->Next();
  EXPECT_EQ(recordset->GetFieldValue(0), Variant(20));
  recordset->Last();
  EXPECT_EQ(recordset->GetRecNo(), 2);
  EXPECT_EQ(recordset->GetFieldValue(0), Variant(30));
  // From row 2 this moves to 3, one past the last. Outside the rows, on either side, fields read
  // as null instead of throwing, so loops must test GetEof to know when to stop.
  recordset->Next();
  EXPECT_TRUE(recordset->GetEof());
  EXPECT_TRUE(recordset->IsFieldNull(0));
  recordset->SetRecNo(-5);
  EXPECT_TRUE(recordset->IsFieldNull(0));
  recordset->SetRecNo(1);
  recordset->Prior();
  EXPECT_EQ(recordset->GetFieldValue(0), Variant(10));
}

// Moves check no bounds, so Refresh and Execute are where a stray position is pulled back: with
// three rows, 7 becomes 2 and -1 becomes 0.
TEST(Recordset, RefreshKeepsTheCursorInsideTheRows) {
  auto recordset = ThreeRows();
  recordset->SetRecNo(7);
  recordset->Refresh();
  EXPECT_EQ(recordset->GetRecNo(), 2);
  recordset->SetRecNo(-1);
  recordset->Execute();
  EXPECT_EQ(recordset->GetRecNo(), 0);
}

TEST(Recordset, ErrorState) {
  TqelRecordset recordset;
  recordset.SetErrorMessage("");
  EXPECT_FALSE(recordset.GetError());
  recordset.SetErrorMessage("failed");
  EXPECT_TRUE(recordset.GetError());
  // The error flag is sticky: a nonempty message sets it, but an empty one does not clear it.
  // Execute resets both the flag and the message.
  recordset.SetErrorMessage("");
  EXPECT_TRUE(recordset.GetError());
  recordset.Execute();
  EXPECT_FALSE(recordset.GetError());
  EXPECT_EQ(recordset.GetErrorMessage(), "");
  recordset.SetError(true, "x");
  EXPECT_EQ(recordset.GetErrorMessage(), "x");
}

TEST(Recordset, DataCrcIsTheCrcOfTheDataStreamUntilItChanges) {
  auto recordset = ThreeRows();
  const uint32_t crc = recordset->GetDataCrc();
  // The CRC covers the data stream alone, not the directory, and starts from FFFFFFFF.
  EXPECT_EQ(crc, UpdateCRC32String(DataBytes(*recordset), 0xFFFFFFFF));
  recordset->AppendValues({Variant(40)});
  // Fails if a CRC computed earlier is kept after a row has been added.
  EXPECT_NE(recordset->GetDataCrc(), crc);
  EXPECT_EQ(recordset->GetDataCrc(), UpdateCRC32String(DataBytes(*recordset), 0xFFFFFFFF));
  // Four rows of 9 data bytes, 5 for the bitmap and 4 for the integer, plus four directory entries
  // of 8 bytes: 36 + 32 = 68.
  EXPECT_EQ(recordset->GetStorageSize(), 4 * 9 + 4 * 8);
}

TEST(Recordset, CloseHandlersRunOnceAtDestruction) {
  int calls = 0;
  // Declared outside the inner block, like the counter, because the handler uses both while the
  // recordset is being destroyed.
  int context = 5;
  {
    TqelRecordset recordset;
    recordset.AddCloseHandler(
        [&](void* c, TqelRecordset&) {
          EXPECT_EQ(c, &context);
          ++calls;
        },
        &context);
  }
  EXPECT_EQ(calls, 1);
}

TEST(Recordset, LargeRecordsetsSpillAndReadBack) {
  auto recordset = MakeRecordset({{"N", 'N', 8}, {"A", 'A', 30}});
  // Each row takes 13 bytes plus its text, so the data comes to 103890 bytes and the directory to
  // 40000.
  for (int i = 0; i < 5000; ++i) {
    recordset->AppendValues({Variant(i), Variant("row " + std::to_string(i))});
  }
  recordset->Refresh();
  ASSERT_EQ(recordset->GetRecordCount(), 5000);
  // Steps of 499 visit rows 0 to 4990, eleven spread over the whole data, each reached directly by
  // its number and not by walking there.
  for (int i = 0; i < 5000; i += 499) {
    recordset->SetRecNo(i);
    EXPECT_EQ(recordset->GetFieldValue(0), Variant(i));
    EXPECT_EQ(recordset->GetFieldValue(1), Variant("row " + std::to_string(i)));
  }
}

}  // namespace
}  // namespace qel
