// A recordset driven through IqelData, IqelWriteData and IqelReferenceable as a method
// drives its parameters and results: values of every field type, result rows, blobs
// streamed in and out, nested records, second cursors, and what stays valid after the
// adapter is released.
#include "recordset/recordset_adapter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/stream_adapters.h"
#include "recordset/adapter_fixtures.h"
#include "recordset/blob_stream.h"
#include "recordset/date_time.h"
#include "stream/failure_text.h"
#include "stream/ole_stream_adapter.h"
#include "stream/ole_stream_fixtures.h"
#include "recordset/retained_recordset_adapter.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

using testing::AdapterOver;
using testing::Column;
using testing::ContractRegistryStub;
using testing::DataOf;
using testing::FailureOf;
using testing::FieldNames;
using testing::MakeRecordset;
using testing::OleContents;
using testing::StreamOf;
using testing::TextOf;
using testing::ValueOf;

namespace code = field_type_code;

// The length 6 is needed because the literal starts with a zero byte, and without it the string
// would be empty. The zero bytes and the 0xFF would also show a blob that was cut short or recoded
// as text on its way.
const std::string kBinary("\x00\x01\xFF\x00zz", 6);

// A parameter recordset with one field of every type and one row, as a call brings it.
std::unique_ptr<TqelRecordset> EveryType() {
  auto recordset = MakeRecordset({{"ID", 'N', 8},
                                  {"PRICE", 'N', 15, 2},
                                  {"SEQ", '+', 8},
                                  {"NAME", 'A', 20},
                                  {"ACTIVE", 'B'},
                                  {"BORN", 'D'},
                                  {"STAMP", 'H'},
                                  {"AT", 'T'},
                                  {"COST", 'M'},
                                  {"MEMO", 'A', 0},
                                  {"DATA", 'I', 0},
                                  {"ITEMS", 'R', 0},
                                  {"NOTHING", 'A', 10}});
  // The R field of this recordset names no structure, so the nested rows are saved together with
  // their definitions to be readable on their own.
  auto items = MakeRecordset({{"CODE", 'N', 8}}, "x.item.row");
  items->AppendValues({Variant(11)});
  items->AppendValues({Variant(12)});
  // Dates count days and times are fractions of a day, so a date-time is their sum: 10:30 adds
  // 0.4375 to the day.
  const TDateTime day = EncodeDate(2024, 1, 15);
  // The values go in by position, so they must follow the order of the 13 fields above. Currency
  // gets one decimal more than the four it holds, to show the rounding, and the null at the end
  // belongs to NOTHING.
  recordset->AppendValues({Variant(42), Variant(3.25), Variant(5), Variant("Jo\xE3o"),
                           Variant(true), Variant::Date(day),
                           Variant::Date(day + EncodeTime(10, 30, 0, 0)),
                           Variant::Date(EncodeTime(12, 0, 0, 0)), Variant::Currency(0.12346),
                           Variant("a long memo text"), Variant(kBinary),
                           Variant(items->SaveToStringWithDefs()), Variant::Null()});
  return recordset;
}

// The size is the one the interface reports, not the one declared: ID is declared with 8 and
// reports 0. The var_type is that of the value read, which can differ from the field's type.
struct TypeCase {
  const char* name;
  int32_t type_code;
  int32_t size;
  uint16_t var_type;
  std::string text;
};

TEST(RecordsetAdapterTest, ReadsAParameterOfEveryType) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(EveryType());
  IqelData& data = *adapter;
  // ITEMS is left out, so there are 12 cases for 13 fields; ANestedRecordsetComesAsData covers it.
  // NOTHING is a string field, but its null value reads as kEmpty.
  const TypeCase cases[] = {
      {"ID", code::kInteger, 0, var_code::kInteger, "42"},
      {"PRICE", code::kFloat, 0, var_code::kDouble, "3.25"},
      {"SEQ", code::kInteger, 0, var_code::kInteger, "5"},
      {"NAME", code::kString, 20, var_code::kString, "Jo\xE3o"},
      {"ACTIVE", code::kBoolean, 0, var_code::kBoolean, "True"},
      {"BORN", code::kDate, 0, var_code::kDate, "2024-01-15"},
      {"STAMP", code::kDateTime, 0, var_code::kDate, "2024-01-15 10:30:00"},
      {"AT", code::kTime, 0, var_code::kDate, "12:00:00"},
      {"COST", code::kCurrency, 0, var_code::kCurrency, "0.1235"},
      {"MEMO", code::kLongText, 0, var_code::kUnknown, "a long memo text"},
      {"DATA", code::kBlob, 0, var_code::kUnknown, kBinary},
      {"NOTHING", code::kString, 10, var_code::kEmpty, ""},
  };
  ASSERT_EQ(data.GetFieldCount(), 13);
  for (const TypeCase& c : cases) {
    // Each field is read by index and by name, and both ways must agree on the type of the value.
    const int32_t index = data.GetFieldIndex(c.name);
    ASSERT_GE(index, 0) << c.name;
    EXPECT_EQ(data.GetFieldType(index), c.type_code) << c.name;
    EXPECT_EQ(data.GetFieldSize(index), c.size) << c.name;
    EXPECT_FALSE(data.IsRecordsetField(index)) << c.name;
    EXPECT_EQ(ValueOf(data, index).Type(), c.var_type) << c.name;
    EXPECT_EQ(ValueOf(data, c.name).Type(), c.var_type) << c.name;
    EXPECT_EQ(TextOf(data, c.name), c.text) << c.name;
  }
  EXPECT_EQ(ValueOf(data, "ID").AsInt64(), 42);
  EXPECT_EQ(ValueOf(data, "PRICE").AsDouble(), 3.25);
  EXPECT_EQ(ValueOf(data, "BORN").AsDouble(), EncodeDate(2024, 1, 15));
  EXPECT_EQ(ValueOf(data, "AT").AsDouble(), 0.5);
  // 0.12346 has become 0.1235: in ten-thousandths it is 1234.6, which rounds to 1235.
  EXPECT_EQ(ValueOf(data, "COST").AsDouble(), 0.1235);
  EXPECT_TRUE(ValueOf(data, "ACTIVE").AsBool());
}

TEST(RecordsetAdapterTest, LongTextAndBlobsComeAsOperatingSystemStreams) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(EveryType());
  const VarData value = ValueOf(*adapter, "DATA");
  const ComPtr<IOleStream> stream = StreamOf(value);
  ASSERT_TRUE(stream);
  // The two stream interfaces are not interchangeable. Values are handed out as the operating
  // system's kind, while LoadFromStream takes the component layer's IStream.
  EXPECT_FALSE(QueryAs<IStream>(value.AsInterface(), IID_IStream));
  TStatStg stat{};
  ASSERT_EQ(stream->Stat(&stat, 0), S_OK);
  // The size is known before anything is read, so a caller can make room for the whole value.
  EXPECT_EQ(stat.size, kBinary.size());
  EXPECT_EQ(OleContents(*stream), kBinary);
}

TEST(RecordsetAdapterTest, ANestedRecordsetComesAsData) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(EveryType());
  const int32_t index = adapter->GetFieldIndex("ITEMS");
  EXPECT_TRUE(adapter->IsRecordsetField(index));
  // The type code does not tell nested rows from a plain blob, as both report kBlob. A caller has
  // to ask IsRecordsetField as well.
  EXPECT_EQ(adapter->GetFieldType(index), code::kBlob);
  const ComPtr<IqelData> items = DataOf(ValueOf(*adapter, index));
  ASSERT_TRUE(items);
  EXPECT_EQ(Column(*items, "CODE"), (std::vector<std::string>{"11", "12"}));

  ComPtr<IqelData> nested;
  // The name is given in lower case on purpose. This shortcut must give the same rows as reading
  // the value and asking it for its data.
  adapter->GetNestedData("items", nested.Receive());
  ASSERT_TRUE(nested);
  EXPECT_EQ(Column(*nested, "CODE"), (std::vector<std::string>{"11", "12"}));
  // Nested rows can be written too, not just read.
  EXPECT_TRUE(QueryAs<IqelWriteData>(nested.Get(), IID_IqelWriteData));

  // As text, a nested value is its stream form.
  TqelRecordset copy;
  // The stream form of a nested value comes without definitions, as
  // ANestedValueAnswersItsStreamForm shows, so the copy gets its fields before it loads.
  copy.SetFieldDefs(testing::Defs({{"CODE", 'N', 8}}));
  copy.LoadFromString(TextOf(*adapter, "ITEMS"));
  EXPECT_EQ(copy.GetRecordCount(), 2);
}

TEST(RecordsetAdapterTest, GetNestedDataWantsAnRField) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(EveryType());
  ComPtr<IqelData> nested;
  // NAME exists but is no R field, and NOPE does not exist. One message covers both, so it cannot
  // be used to tell them apart.
  for (const char* name : {"NAME", "NOPE"}) {
    EXPECT_EQ(FailureOf([&] { adapter->GetNestedData(name, nested.Receive()); }),
              "Exception: Field " + std::string(name) +
                  " not found on recordset T.O.M or is not a recordset");
  }
}

TEST(RecordsetAdapterTest, NullFieldsReadAsUnassignedAndEmptyText) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"A", 'N', 8}, {"B", 'D'}}));
  adapter->Recordset().AppendValues({Variant::Null(), Variant::Null()});
  adapter->First();
  for (const char* name : {"A", "B"}) {
    // A null number is an empty variant and not a 0, so a caller can still tell the two apart.
    // Read as text, that difference is lost.
    EXPECT_TRUE(ValueOf(*adapter, name).IsEmpty()) << name;
    EXPECT_EQ(TextOf(*adapter, name), "") << name;
  }
}

// Unlike the null fields of the test before, a null long text still gives a stream, one without
// bytes. A caller can read it without a special case.
TEST(RecordsetAdapterTest, ANullBlobIsAnEmptyStream) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"M", 'A', 0}}));
  adapter->Recordset().AppendValues({Variant::Null()});
  adapter->First();
  const ComPtr<IOleStream> stream = StreamOf(ValueOf(*adapter, "M"));
  ASSERT_TRUE(stream);
  EXPECT_EQ(OleContents(*stream), "");
}

TEST(RecordsetAdapterTest, ReadingAnUnknownFieldNamesItAndTheStructure) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(EveryType());
  VarData value;
  // Reading by name puts its own prefix with the field name before the inner message, which is
  // Portuguese text in Windows-1252, hence the \xE3.
  EXPECT_EQ(FailureOf([&] { adapter->GetFieldValueByName("NOPE", value.Out()); }),
            "Exception: Error reading field NOPE:N\xE3o existe um campo chamado \"NOPE\" em "
            "T.O.M of T.O.M");
  // Looking up the index of an unknown name gives -1 and raises nothing, so this is the way to ask
  // whether a field exists.
  EXPECT_EQ(adapter->GetFieldIndex("NOPE"), -1);
  // Searching backwards from position 0 can match at the start alone, so a result of 0 means that
  // the message begins with this text.
  EXPECT_EQ(FailureOf([&] { TextOf(*adapter, "NOPE"); }).rfind("Exception: Error reading field NOPE:", 0),
            0u);
}

TEST(RecordsetAdapterTest, MovesThroughRowsAndBookmarks) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"N", 'N', 8}}));
  for (int i = 1; i <= 3; ++i) adapter->Recordset().AppendValues({Variant(i * 10)});
  adapter->First();
  EXPECT_EQ(Column(*adapter, "N"), (std::vector<std::string>{"10", "20", "30"}));
  // Column has run the cursor past the last row. True is the value with all 32 bits set, so a
  // caller that compares with 1 would miss it.
  EXPECT_EQ(static_cast<uint32_t>(adapter->GetEof()), 0xFFFFFFFFu);
  adapter->First();
  adapter->Next();
  ComPtr<IqelString> bookmark;
  adapter->GetBookmark(bookmark.Receive());
  // A bookmark is the row number as text, counted from 0, so the second row gives 1. Text that is
  // no number is refused further down by the integer conversion.
  EXPECT_EQ(ToStdString(bookmark.Get()), "1");
  adapter->Next();
  adapter->GotoBookmark(bookmark->GetText());
  EXPECT_EQ(TextOf(*adapter, "N"), "20");
  EXPECT_EQ(adapter->GetEof(), kLongFalse);
  EXPECT_EQ(FailureOf([&] { adapter->GotoBookmark("x"); }),
            "EConvertError: 'x' is not a valid integer value");
}

TEST(RecordsetAdapterTest, AnEmptyRecordsetIsAtItsEnd) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"N", 'N', 8}}));
  // The end is reported without a call to First, so a loop that tests GetEof before reading runs
  // no round at all.
  EXPECT_EQ(adapter->GetEof(), kLongTrue);
  EXPECT_EQ(adapter->GetRecordCount(), 0);
}

TEST(RecordsetAdapterTest, AnswersItsThreeInterfaces) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"N", 'N', 8}}));
  // The cast picks one interface as the way to IUnknown. Asking for IUnknown must give back this
  // same pointer, because COM tells whether two interfaces belong to one object by comparing it.
  IUnknown* unknown = static_cast<IqelWriteData*>(adapter.Get());
  EXPECT_TRUE(QueryAs<IqelData>(unknown, IID_IqelData));
  EXPECT_TRUE(QueryAs<IqelWriteData>(unknown, IID_IqelWriteData));
  EXPECT_TRUE(QueryAs<IqelReferenceable>(unknown, IID_IqelReferenceable));
  EXPECT_EQ(QueryAs<IUnknown>(unknown, IID_IUnknown).Get(), unknown);
  EXPECT_FALSE(QueryAs<IOleStream>(unknown, IID_IOleStream));
  EXPECT_TRUE(adapter->Recordset().GetNoDataShift());
}

// --- Writing results ---

TEST(RecordsetAdapterTest, WritesResultRowsOfEveryType) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(EveryType());
  // ClearData drops the row but keeps the field definitions, which the writes below look up by
  // name.
  adapter->Recordset().ClearData();
  IqelWriteData& out = *adapter;
  // Append begins a row and Post stores it. Values may be set in between in any order, and fields
  // not set stay null.
  out.Append();
  out.SetFieldValueByName("ID", VarData(int32_t{7}).In());
  out.SetFieldValueByName("PRICE", VarData(1.5).In());
  out.SetFieldValueByName("NAME", VarData("nome").In());
  out.SetFieldValueByName("ACTIVE", VarData(false).In());
  out.SetFieldValueByName("BORN", VarData::Date(EncodeDate(2001, 2, 3)).In());
  // A quarter of a day is six hours, so this reads back as 06:00:00.
  out.SetFieldValueByName("STAMP", VarData::Date(EncodeDate(2001, 2, 3) + 0.25).In());
  out.SetFieldValueByName("AT", VarData::Date(0.75).In());
  out.SetFieldValue(out.GetFieldIndex("COST"), VarData::Currency(9.99).In());
  out.SetFieldValueByName("MEMO", VarData("memo").In());
  out.Post();
  out.Append();
  // The number comes as text and is converted to the field's integer type. Text that cannot be
  // converted is refused, as UnknownNamesAndUnfitValuesAreRefused shows.
  out.SetFieldValueByName("ID", VarData("8").In());
  out.Post();
  EXPECT_EQ(out.GetRecordCount(), 2);

  out.First();
  EXPECT_EQ(TextOf(out, "ID"), "7");
  EXPECT_EQ(TextOf(out, "PRICE"), "1.5");
  EXPECT_EQ(TextOf(out, "NAME"), "nome");
  EXPECT_EQ(TextOf(out, "ACTIVE"), "False");
  EXPECT_EQ(TextOf(out, "BORN"), "2001-02-03");
  EXPECT_EQ(TextOf(out, "STAMP"), "2001-02-03 06:00:00");
  EXPECT_EQ(TextOf(out, "AT"), "18:00:00");
  EXPECT_EQ(TextOf(out, "COST"), "9.99");
  EXPECT_EQ(TextOf(out, "MEMO"), "memo");
  out.Next();
  EXPECT_EQ(TextOf(out, "ID"), "8");
  // Nothing was set for NAME in the second row. It must read as empty and not repeat the nome of
  // the row before.
  EXPECT_EQ(TextOf(out, "NAME"), "");
}

TEST(RecordsetAdapterTest, UnknownNamesAndUnfitValuesAreRefused) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"N", 'N', 8}}));
  adapter->Append();
  // Writing to an unknown name gives the bare message, without the prefix that reading by name
  // puts before it.
  EXPECT_EQ(FailureOf([&] { adapter->SetFieldValueByName("X", VarData(int32_t{1}).In()); }),
            "Exception: N\xE3o existe um campo chamado \"X\" em T.O.M");
  EXPECT_EQ(FailureOf([&] { adapter->SetFieldValueByName("N", VarData("abc").In()); }),
            "EConvertError: 'abc' is not a valid integer value");
}

TEST(RecordsetAdapterTest, PostStoresARowEvenWithoutValuesOrAppend) {
  const ComPtr<TqelRecordsetAdapter> empty = AdapterOver(MakeRecordset({{"N", 'N', 8}}));
  // No Append comes first and there is no current row, yet the value must be held until Post makes
  // a row of it.
  empty->SetFieldValue(0, VarData(int32_t{4}).In());
  empty->Post();
  EXPECT_EQ(Column(*empty, "N"), (std::vector<std::string>{"4"}));

  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"N", 'N', 8}, {"M", 'A', 0}}));
  adapter->Append();
  adapter->Post();
  EXPECT_EQ(adapter->GetRecordCount(), 1);
  EXPECT_TRUE(ValueOf(*adapter, "N").IsEmpty());

  // Without Append, the current row's values (changed or not) become a new row.
  adapter->Recordset().AppendValues({Variant(5), Variant("texto longo")});
  // The rows are now null and 5, so bookmark 1 is the row of 5. Post leaves that row as it is and
  // adds a copy with N changed to 6. M is not touched, yet its long text must be in the copy as
  // well.
  adapter->GotoBookmark("1");
  adapter->SetFieldValueByName("N", VarData(int32_t{6}).In());
  adapter->Post();
  EXPECT_EQ(adapter->GetRecordCount(), 3);
  EXPECT_EQ(Column(*adapter, "N"), (std::vector<std::string>{"", "5", "6"}));
  EXPECT_EQ(Column(*adapter, "M"), (std::vector<std::string>{"", "texto longo", "texto longo"}));
}

TEST(RecordsetAdapterTest, UpdatesAndDeletesRows) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"N", 'N', 8}, {"S", 'A', 10}}));
  for (int i = 1; i <= 3; ++i) adapter->Recordset().AppendValues({Variant(i), Variant("s")});
  adapter->GotoBookmark("1");
  // The new text has 10 characters, the full size of S, in place of one, so the row's data grows.
  // The rows beside it must not be disturbed.
  adapter->SetFieldValueByName("S", VarData("longer one").In());
  // UpdateRow writes back into the current row, where Post would add another. That is why 3 rows
  // less the one deleted below leaves 2.
  adapter->UpdateRow();
  // Deleting the first row moves the others up, so the updated row is now the first.
  adapter->GotoBookmark("0");
  adapter->DeleteRow();
  EXPECT_EQ(adapter->GetRecordCount(), 2);
  EXPECT_EQ(Column(*adapter, "S"), (std::vector<std::string>{"longer one", "s"}));
  EXPECT_EQ(Column(*adapter, "N"), (std::vector<std::string>{"2", "3"}));
}

TEST(RecordsetAdapterTest, SavesRowsTagsAndDefinitionsAndClearsThem) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"N", 'N', 8}}));
  adapter->Recordset().Tags().SetTag("RESULT_TAG", "valor");
  adapter->Append();
  adapter->SetFieldValue(0, VarData(int32_t{3}).In());
  adapter->Post();
  ComPtr<IqelString> structure;
  adapter->GetStructure(structure.Receive());
  EXPECT_EQ(ToStdString(structure.Get()), "T.O.M");

  ComPtr<IqelString> form;
  adapter->SaveToString(form.Receive());
  // The copy has no fields set before it loads: this saved form brings its definitions, its
  // structure name and its tags, unlike that of a nested value.
  TqelRecordset copy;
  copy.LoadFromString(ToStdString(form.Get()));
  EXPECT_EQ(copy.GetStructureName(), "T.O.M");
  EXPECT_EQ(copy.GetFieldCount(), 1);
  EXPECT_EQ(copy.GetRecordCount(), 1);
  EXPECT_EQ(copy.Tags().GetTag("RESULT_TAG"), "valor");

  // Clear goes further than ClearData: the field definitions and the tags go together with the
  // rows.
  adapter->Clear();
  EXPECT_EQ(adapter->GetRecordCount(), 0);
  EXPECT_EQ(adapter->GetFieldCount(), 0);
  EXPECT_EQ(adapter->Recordset().Tags().GetTag("RESULT_TAG"), "");
}

// The same bytes are offered twice, through two kinds of stream. The operating system's kind is
// passed over without an exception and the old field stays. The component layer's kind replaces
// the fields and rows with those of the source.
TEST(RecordsetAdapterTest, LoadsFromTheComponentLayersStreamOnly) {
  auto source = MakeRecordset({{"X", 'A', 5}}, "a.b.c");
  source->AppendValues({Variant("um")});
  source->AppendValues({Variant("dois")});
  const std::string bytes = source->SaveToStringWithDefs();
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"N", 'N', 8}}));

  auto memory = std::make_unique<TMemoryStream>();
  memory->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end. Without this the stream would have nothing left to
  // read, and the check below would pass for the wrong reason.
  memory->SetPosition(0);
  const ComPtr<IOleStream> ole = MakeOleStream(std::move(memory));
  adapter->LoadFromStream(ole.Get());
  EXPECT_EQ(FieldNames(*adapter), (std::vector<std::string>{"N"}));

  // Declared before the stream made from it, so it is destroyed after that stream.
  TMemoryStream plain;
  plain.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  plain.SetPosition(0);
  const ComPtr<IStream> stream = StreamToIStream(plain);
  adapter->LoadFromStream(stream.Get());
  EXPECT_EQ(FieldNames(*adapter), (std::vector<std::string>{"X"}));
  EXPECT_EQ(Column(*adapter, "X"), (std::vector<std::string>{"um", "dois"}));
}

// --- Blobs in and out ---

class BlobThroughAdapterTest : public ::testing::Test {
 protected:
  // mkdtemp writes the folder's real name over the six X characters of its argument. The text must
  // therefore be a writable string, and folder_ is set after the call. If the folder cannot be
  // made, the failed assertion keeps the test body from running.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel_adapter_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  // The error_code form reports trouble without throwing, so a file that cannot be removed does
  // not turn a passed test into a failed one.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // A file of size bytes in a pattern that no shift of it repeats.
  std::string MakeFile(int64_t size) {
    const std::string path = (folder_ / "blob.bin").string();
    TFileStream file(path, TFileStream::Mode::kCreate);
    std::vector<char> piece(65536);
    // The file is written in pieces of 65536 bytes, so its whole content is never in memory at
    // once. The last piece is what remains: 6 MiB and 3 bytes make 96 full pieces and one of 3
    // bytes.
    for (int64_t done = 0; done < size;) {
      const int64_t n = std::min<int64_t>(size - done, static_cast<int64_t>(piece.size()));
      // The pattern takes the offset in the file, not in the piece, so that a reader using other
      // piece sizes can compute the same bytes.
      for (int64_t i = 0; i < n; ++i) piece[static_cast<std::size_t>(i)] = Pattern(done + i);
      file.WriteBuffer(piece.data(), n);
      done += n;
    }
    return path;
  }

  // The low byte of the product repeats after 256 bytes, and the shifted term changes it after
  // 2048. Offset 0 gives 0 and offset 2048 gives 1, so a block read 2048 bytes too early or too
  // late shows up as wrong.
  static char Pattern(int64_t i) { return static_cast<char>((i * 7919) ^ (i >> 11)); }

  std::filesystem::path folder_;
};

TEST_F(BlobThroughAdapterTest, ALargeBlobStreamsInFromAFileAndOutInPieces) {
  // The 3 extra bytes keep the size from being a multiple of the piece sizes used, so the last
  // piece is a short one when writing and when reading.
  constexpr int64_t kSize = 6 * 1024 * 1024 + 3;
  const std::string path = MakeFile(kSize);
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"ID", 'N', 8}, {"DATA", 'I', 0}}));
  {
    // The test's own hold on the file stream ends with this block. The value has to be readable
    // afterwards without it.
    const ComPtr<IOleStream> file =
        MakeOleStream(std::make_unique<TFileStream>(path, TFileStream::Mode::kOpenRead));
    adapter->Append();
    adapter->SetFieldValue(0, VarData(int32_t{1}).In());
    adapter->SetFieldValue(1, VarData::Interface(file.Get()).In());
    adapter->Post();
  }
  // Leaving the row and coming back makes the reads below use the stored row and not the values
  // just set.
  adapter->Next();
  adapter->First();
  const ComPtr<IOleStream> stream = StreamOf(ValueOf(*adapter, "DATA"));
  ASSERT_TRUE(stream);
  // The value is read where it is stored; the row holds no copy of it.
  EXPECT_TRUE(adapter->Recordset().GetFieldData(1).empty());
  TStatStg stat{};
  ASSERT_EQ(stream->Stat(&stat, 0), S_OK);
  EXPECT_EQ(stat.size, static_cast<uint64_t>(kSize));
  // Pieces of 100000 bytes do not line up with the 65536 used for writing, so reads run across
  // those borders. The value takes 62 full reads and one of 91459 bytes.
  std::vector<char> piece(100000);
  int64_t position = 0;
  int64_t mismatches = 0;
  // The guard ends the loop if the stream hands out too little at a time to get through. 63 reads
  // are enough when it works.
  for (int guard = 0; guard < 1000 && position < kSize; ++guard) {
    uint32_t got = 0;
    ASSERT_EQ(stream->Read(piece.data(), static_cast<uint32_t>(piece.size()), &got), S_OK);
    if (got == 0) break;
    // Wrong bytes are counted and checked once at the end, as a check for each of more than six
    // million bytes would flood the output.
    for (uint32_t i = 0; i < got; ++i) mismatches += piece[i] != Pattern(position + i);
    position += got;
  }
  EXPECT_EQ(position, kSize);
  EXPECT_EQ(mismatches, 0);
}

TEST(RecordsetAdapterTest, AStreamHandedOutKeepsItsValueWhenTheRowsChange) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"N", 'N', 8}, {"M", 'A', 0}}));
  adapter->Recordset().AppendValues({Variant(1), Variant("first memo")});
  adapter->Recordset().AppendValues({Variant(2), Variant("second memo")});
  adapter->First();
  const ComPtr<IOleStream> stream = StreamOf(ValueOf(*adapter, "M"));
  ASSERT_TRUE(stream);
  // The value is put at risk in several ways from here on: its row is updated, then deleted, then
  // a new and longer value is stored, and at last everything is cleared. The stream was handed out
  // before all this and must still give the old text.
  adapter->SetFieldValueByName("M", VarData("x").In());
  adapter->UpdateRow();
  adapter->DeleteRow();
  adapter->Append();
  adapter->SetFieldValueByName("M", VarData("another value of the same length").In());
  adapter->Post();
  adapter->Clear();
  EXPECT_EQ(OleContents(*stream), "first memo");
}

TEST(RecordsetAdapterTest, ValuesOutliveTheAdapterTheyCameFrom) {
  ComPtr<IOleStream> stream;
  ComPtr<IqelData> items;
  {
    // The adapter is released at the end of this block. The stream and the nested rows must keep
    // alive by themselves whatever they read from.
    const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(EveryType());
    stream = StreamOf(ValueOf(*adapter, "MEMO"));
    items = DataOf(ValueOf(*adapter, "ITEMS"));
  }
  ASSERT_TRUE(stream);
  ASSERT_TRUE(items);
  EXPECT_EQ(OleContents(*stream), "a long memo text");
  EXPECT_EQ(Column(*items, "CODE"), (std::vector<std::string>{"11", "12"}));
}

TEST(RecordsetAdapterTest, RecordStructuresComeFromTheContract) {
  // The R field below names lib.item.row, and its fields are found here. The registry is declared
  // before the adapter, so it is still there when the adapter is destroyed.
  ContractRegistryStub registry;
  registry.Add("lib.item.row", {{"CODE", 'N', 8}, {"DESCR", 'A', 20}});
  const ComPtr<TqelRecordsetAdapter> adapter =
      AdapterOver(MakeRecordset({{"ID", 'N', 8}, {"ITEMS", 'R', 0, 0, "lib.item.row"}}));
  // The source has DESCR before CODE. The nested rows must come out in the order of the structure,
  // CODE and DESCR, with the values copied by name: by position, caneta would go to CODE.
  ComPtr<testing::RowsData> rows(new testing::RowsData(
      {{"DESCR", code::kString, 20}, {"CODE", code::kInteger}},
      {{Variant("caneta"), Variant(1)}, {Variant("tinta"), Variant(2)}}));
  adapter->Append();
  adapter->SetFieldValueByName("ID", VarData(int32_t{9}).In());
  adapter->SetFieldValueByName("ITEMS", VarData::Interface(static_cast<IqelData*>(rows.Get())).In());
  adapter->Post();

  ComPtr<IqelData> items;
  adapter->GetNestedData("ITEMS", items.Receive());
  ASSERT_TRUE(items);
  EXPECT_EQ(FieldNames(*items), (std::vector<std::string>{"CODE", "DESCR"}));
  EXPECT_EQ(Column(*items, "DESCR"), (std::vector<std::string>{"caneta", "tinta"}));
  ComPtr<IqelString> structure;
  // The nested rows report the structure named by the field, although the source was built without
  // a structure name.
  QueryAs<IqelWriteData>(items.Get(), IID_IqelWriteData)->GetStructure(structure.Receive());
  EXPECT_EQ(ToStdString(structure.Get()), "lib.item.row");
}

// --- Second cursors ---

TEST(RecordsetAdapterTest, AReferenceHasItsOwnCursorOverTheSameRows) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"N", 'N', 8}}));
  for (int i = 1; i <= 3; ++i) adapter->Recordset().AppendValues({Variant(i)});
  adapter->First();
  ComPtr<IUnknown> reference;
  adapter->CreateReference(reference.Receive());
  const ComPtr<IqelWriteData> second = QueryAs<IqelWriteData>(reference.Get(), IID_IqelWriteData);
  ASSERT_TRUE(second);
  // The reference goes on to its second row while the adapter stays on its first: rows are shared,
  // positions are not.
  second->First();
  second->Next();
  EXPECT_EQ(TextOf(*second, "N"), "2");
  EXPECT_EQ(TextOf(*adapter, "N"), "1");

  // A change of the origin is not seen by the reference, which keeps the old rows.
  adapter->DeleteRow();
  EXPECT_EQ(adapter->GetRecordCount(), 2);
  EXPECT_EQ(Column(*second, "N"), (std::vector<std::string>{"1", "2", "3"}));

  // The reference keeps the origin alive.
  ComPtr<IqelWriteData> kept = second;
  reference.Reset();
  EXPECT_EQ(kept->GetRecordCount(), 3);
}

TEST(RecordsetAdapterTest, ANestedValueAnswersItsStreamForm) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(EveryType());
  const ComPtr<IqelData> items = DataOf(ValueOf(*adapter, "ITEMS"));
  ASSERT_TRUE(items);
  // Nested rows answer two interfaces, one for their data and one for their bytes. An adapter made
  // over a whole recordset refuses IOleStream, as AnswersItsThreeInterfaces checks.
  const ComPtr<IOleStream> form = QueryAs<IOleStream>(items.Get(), IID_IOleStream);
  ASSERT_TRUE(form);
  const std::string bytes = OleContents(*form);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 1);  // version
  EXPECT_EQ(bytes[1] & 0x01, 0);  // without definitions
}

// --- Lists for ordering and grouping ---

TEST(SplitFieldListTest, SplitsAtSemicolonsSkippingLeadingBlanks) {
  // Quotes protect a semicolon inside a part, and a doubled quote inside them stands for one.
  // Blanks before a part are dropped and blanks after it are kept, so B comes with its blank, but
  // a blank after a closing quote is dropped. Empty parts give nothing: of ;;A; just A is left.
  struct Case {
    const char* text;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"NAME desc; CODE", {"NAME desc", "CODE"}},
      {"  A;B ;  C", {"A", "B ", "C"}},
      {"\"NAME; desc\";CODE", {"NAME; desc", "CODE"}},
      {"\"say \"\"hi\"\"\" ; X", {"say \"hi\"", "X"}},
      {"", {}},
      {";;A;", {"A"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitFieldList(c.text), c.parts) << c.text;
}

TEST(RecordsetAdapterTest, KeepsTheFilterTextAndEmptyListsChangeNothing) {
  const ComPtr<TqelRecordsetAdapter> adapter = AdapterOver(MakeRecordset({{"N", 'N', 8}}));
  adapter->Recordset().AppendValues({Variant(1)});
  adapter->SetFilter("");
  ComPtr<IqelString> filter;
  adapter->GetFilter(filter.Receive());
  EXPECT_EQ(ToStdString(filter.Get()), "");
  adapter->OrderBy("");
  // This text splits into no parts at all, so it must act like an empty list and not collapse the
  // rows into one group.
  adapter->GroupBy("  ;");
  ComPtr<IqelWriteData> chained;
  adapter->FilterChained("", chained.Receive());
  EXPECT_EQ(chained.Get(), static_cast<IqelWriteData*>(adapter.Get()));
  // A highest index of -1 means an array without elements, which is why the array itself may be
  // null here.
  adapter->OrderByChained(nullptr, -1, chained.Receive());
  EXPECT_EQ(chained.Get(), static_cast<IqelWriteData*>(adapter.Get()));
  EXPECT_EQ(adapter->GetRecordCount(), 1);
}

// Rows NAME, CODE: (b, 1), (a, 2), (b, 3), (a, 4), (null, 5).
ComPtr<TqelRecordsetAdapter> Letters() {
  // V is ten times CODE, so a sum of V tells which rows went into it: 40 for b, 60 for a and 50
  // for the row without a name.
  ComPtr<TqelRecordsetAdapter> adapter =
      AdapterOver(MakeRecordset({{"NAME", 'A', 10}, {"CODE", 'N', 8}, {"V", 'N', 8}}));
  const char* names[] = {"b", "a", "b", "a", nullptr};
  for (int32_t i = 0; i < 5; ++i) {
    adapter->Recordset().AppendValues(
        {names[i] ? Variant(names[i]) : Variant::Null(), Variant(i + 1), Variant(10 * (i + 1))});
  }
  // Puts the cursor on the first row, so the tests start from a known place.
  adapter->First();
  return adapter;
}

// Lists the CODE values in the current row order, with the filter applied. It leaves the cursor
// past the last row, so a caller that wants to read a row has to move to one first.
std::vector<std::string> Codes(TqelRecordset& recordset) {
  std::vector<std::string> codes;
  for (recordset.First(); !recordset.GetEof(); recordset.Next()) {
    codes.push_back(VarToText(recordset.GetFieldValue(recordset.GetFieldIndex("CODE"))));
  }
  return codes;
}

TEST(RecordsetAdapterTest, OrderByTakesDescendingFields) {
  const ComPtr<TqelRecordsetAdapter> adapter = Letters();
  adapter->OrderBy("NAME desc; CODE desc");
  // Among the rows of b, 3 comes before 1, and among those of a, 4 before 2. The null name comes
  // last in descending order, so null counts as less than any text.
  EXPECT_EQ(Codes(adapter->Recordset()), (std::vector<std::string>{"3", "1", "4", "2", "5"}));
  adapter->OrderByText("NAME desc; CODE");
  // A new order replaces the one before: with desc gone from CODE, 1 now comes before 3 within b.
  EXPECT_EQ(Codes(adapter->Recordset()), (std::vector<std::string>{"1", "3", "2", "4", "5"}));
  const char* fields[] = {"CODE desc"};
  ComPtr<IqelWriteData> chained;
  // In the array form each element is one field and may carry its own desc. The 0 is the highest
  // index of the array.
  adapter->OrderByChained(fields, 0, chained.Receive());
  EXPECT_EQ(chained.Get(), static_cast<IqelWriteData*>(adapter.Get()));
  EXPECT_EQ(Codes(adapter->Recordset()), (std::vector<std::string>{"5", "4", "3", "2", "1"}));
}

TEST(RecordsetAdapterTest, GroupByCollapsesRows) {
  const ComPtr<TqelRecordsetAdapter> adapter = Letters();
  // One row is left for each name, and the results take the place of the fields they were computed
  // from. The groups come out as null, a, b, so CODE now holds the counts 1, 2 and 2.
  adapter->GroupBy("NAME; SUM(V); COUNT(CODE)");
  EXPECT_EQ(adapter->GetRecordCount(), 3);
  EXPECT_EQ(Codes(adapter->Recordset()), (std::vector<std::string>{"1", "2", "2"}));
  ComPtr<IqelString> text;
  adapter->Recordset().First();
  adapter->GetFieldAsString("V", text.Receive());
  // The first group is the one without a name. Its one row had 50 in V, so a null name forms a
  // group of its own and is not left out.
  EXPECT_EQ(ToStdString(text.Get()), "50");
}

TEST(RecordsetAdapterTest, LocateGoesThroughAnIndex) {
  const ComPtr<TqelRecordsetAdapter> adapter = Letters();
  const char* keys[] = {"NAME", "CODE"};
  const VarData name("a");
  const VarData code(4);
  const TqelVarData values[] = {name.Raw(), code.Raw()};
  // The 1 after each array is its highest index, for two keys. The name a is in rows 1 and 3,
  // counted from 0, and code 4 settles on row 3.
  EXPECT_TRUE(adapter->Locate(keys, 1, values, 1, -1));
  EXPECT_EQ(adapter->Recordset().GetRecNo(), 3);
  // The search has built an index on the recordset, which can be seen here although the caller did
  // not ask for one.
  EXPECT_EQ(adapter->Recordset().IndexCount(), 1);
  // With a key count of 1 the code 4 is ignored and the first a is found, in row 1.
  EXPECT_TRUE(adapter->Locate(keys, 1, values, 1, 1));
  EXPECT_EQ(adapter->Recordset().GetRecNo(), 1);
}

TEST(RecordsetAdapterTest, SetFilterReplacesAndFilterChainedNarrows) {
  const ComPtr<TqelRecordsetAdapter> adapter = Letters();
  adapter->SetFilter("CODE > 1");
  // The second filter takes the place of the first. Were the two combined, code 1 would be missing
  // below.
  adapter->SetFilter("CODE < 4");
  EXPECT_EQ(Codes(adapter->Recordset()), (std::vector<std::string>{"1", "2", "3"}));
  ComPtr<IqelWriteData> chained;
  // The chained filter works on the rows that the filter left, 1 to 3, and keeps those named b.
  // GetFilter still gives the text set by SetFilter, so the narrowing cannot be read back from it.
  adapter->FilterChained("NAME = 'b'", chained.Receive());
  EXPECT_EQ(Codes(adapter->Recordset()), (std::vector<std::string>{"1", "3"}));
  ComPtr<IqelString> filter;
  adapter->GetFilter(filter.Receive());
  EXPECT_EQ(ToStdString(filter.Get()), "CODE < 4");
  // A filter that does not parse changes nothing, and its text is not kept.
  EXPECT_ANY_THROW(adapter->SetFilter("CODE > 1 CODE"));
  adapter->GetFilter(filter.Receive());
  EXPECT_EQ(ToStdString(filter.Get()), "CODE < 4");
  // An empty filter lifts the chained one as well, and all five rows are back.
  adapter->SetFilter("");
  EXPECT_EQ(adapter->GetRecordCount(), 5);
}

TEST(RecordsetAdapterTest, AddFieldWithAnExpressionComputesIt) {
  const ComPtr<TqelRecordsetAdapter> adapter = Letters();
  adapter->AddField("TWICE", "V * 2", field_type_code::kInteger, 0);
  ComPtr<IqelString> text;
  adapter->First();
  // The second row has 20 in V, so the new field must give 40. It was added after the rows, so its
  // value is worked out for rows that were already there.
  adapter->Next();
  adapter->GetFieldAsString("TWICE", text.Receive());
  EXPECT_EQ(ToStdString(text.Get()), "40");
}

}  // namespace
}  // namespace qel
