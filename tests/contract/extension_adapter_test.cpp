// Recordset adapters driven from inside a separately built extension library: the library
// reads a parameter recordset of every kind of field (a long text through its stream, a
// nested recordset), writes result rows with a blob made by a stream of its own, joins two
// recordsets, and meets the system's failures as error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recordset/adapter_fixtures.h"
#include "contract/lib_entry.h"
#include "stream/ole_stream_fixtures.h"
#include "contract/sample_library.h"
#include "recordset/server_object_stubs.h"

namespace qel {
namespace {

using test::MakeStub;
using test::RefCountOf;
using test::StubDataPool;
using test::StubInput;
using test::StubOutput;
using testing::AdapterOver;
using testing::Column;
using testing::FieldNames;
using testing::Library;
using testing::MakeRecordset;
using testing::OleContents;
using testing::StreamOf;
using testing::ValueOf;

using Texts = std::vector<std::string>;

// Makes rows "p0", "p1" and so on, saved with their definitions so that the reader can rebuild the
// nested recordset from the text alone. Parts(2) is what the summary later counts as 2.
std::string Parts(int count) {
  auto parts = MakeRecordset({{"PART", 'A', 8}}, "x.part.row");
  for (int i = 0; i < count; ++i) parts->AppendValues({Variant("p" + std::to_string(i))});
  return parts->SaveToStringWithDefs();
}

// Gives the library a two-row recordset under the parameter name ITEMS and an empty one under the
// result name RESULT. The fixture keeps its own pointers to both adapters, so a test can compare
// reference counts and read the rows written after the call.
class ExtensionAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entry_ = library_.Entry();
    ASSERT_NE(entry_, nullptr);
    error_.assign(kLibErrorBufferSize, '\0');

    auto items = MakeRecordset({{"CODE", 'N', 8},
                                {"QTD", 'N', 8},
                                {"PRICE", 'N', 15, 2},
                                {"NAME", 'A', 20},
                                {"NOTE", 'A', 0},
                                {"PARTS", 'R', 0}},
                               "sample.items.row");
    // For this row the summary must show a total of 3 * 2.5 = 7.5, a note length of 5000 and 2
    // parts. The note goes in a field of size 0, while NAME is declared with 20.
    items->AppendValues({Variant(1), Variant(3), Variant(2.5), Variant("caneta"),
                         Variant(std::string(5000, 'n')), Variant(Parts(2))});
    // Total 4 * 0.25 = 1; the null note and null parts must count as 0 instead of failing. The
    // name has a byte above 0x7F, which has to cross the boundary unchanged.
    items->AppendValues({Variant(2), Variant(4), Variant(0.25), Variant("l\xE1pis"),
                         Variant::Null(), Variant::Null()});
    // The adapter takes over the recordset, so from here on the rows are reached through items_
    // alone.
    items_ = AdapterOver(std::move(items));
    result_ = AdapterOver(MakeRecordset({{"NAME", 'A', 20},
                                         {"TOTAL", 'N', 15, 2},
                                         {"NOTE_LENGTH", 'N', 8},
                                         {"PARTS", 'N', 8},
                                         {"BLOB", 'I', 0}},
                                        "sample.items.summary"));
    input_->SetParamData("ITEMS", items_.Get());
    output_->SetNestedData("RESULT", result_.Get());
  }

  // The entry receives plain pointers; the fixture keeps its references throughout the call. Error
  // text arrives in error_, which is why the checks print that buffer when a call fails.
  int32_t Call(const char* method) {
    return entry_(method, input_.Get(), output_.Get(), data_pool_.Get(), error_.data());
  }

  // Members are destroyed in reverse order, so the library goes last, after the recordsets and
  // stubs that may still hold an object it made.
  Library library_{QEL_SAMPLE_EXTENSION};
  LibEntryProc entry_ = nullptr;
  ComPtr<TqelRecordsetAdapter> items_;
  ComPtr<TqelRecordsetAdapter> result_;
  ComPtr<StubInput> input_ = MakeStub<StubInput>("sample.items.summarize");
  ComPtr<StubOutput> output_ = MakeStub<StubOutput>();
  ComPtr<StubDataPool> data_pool_ = MakeStub<StubDataPool>();
  std::vector<char> error_;
};

TEST_F(ExtensionAdapterTest, TheLibraryReadsParametersAndWritesResultRows) {
  constexpr int kBlobSize = 300000;
  input_->AddParam("BLOB_SIZE", VarData(int32_t{kBlobSize}));
  // Counts are taken after the parameters are set and just before the call, so a difference
  // afterwards comes from the call itself.
  const int32_t items_refs = RefCountOf(items_->AsWriteData());
  const int32_t result_refs = RefCountOf(result_->AsWriteData());
  ASSERT_EQ(Call("summarize"), kLibResultOk) << error_.data();
  // Every stream and nested value the library took was given back.
  EXPECT_EQ(RefCountOf(items_->AsWriteData()), items_refs);
  EXPECT_EQ(RefCountOf(result_->AsWriteData()), result_refs);

  ASSERT_EQ(result_->GetRecordCount(), 2);
  EXPECT_EQ(Column(*result_, "NAME"), (Texts{"caneta", "l\xE1pis"}));
  EXPECT_EQ(Column(*result_, "TOTAL"), (Texts{"7.5", "1"}));
  EXPECT_EQ(Column(*result_, "NOTE_LENGTH"), (Texts{"5000", "0"}));
  EXPECT_EQ(Column(*result_, "PARTS"), (Texts{"2", "0"}));

  result_->First();
  const ComPtr<IOleStream> blob = StreamOf(ValueOf(*result_, "BLOB"));
  ASSERT_TRUE(blob);
  const std::string bytes = OleContents(*blob);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kBlobSize));
  // Byte i must be i * 7 modulo 256: byte 36 is 252 and byte 37 is 259 - 256 = 3. Both sides are
  // compared as unsigned char, so the sign of char plays no part. Counting gives one failure at
  // most, not one for each of 300000 bytes.
  int mismatches = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    mismatches += static_cast<unsigned char>(bytes[i]) != static_cast<unsigned char>(i * 7);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(ExtensionAdapterTest, TheLibraryJoinsTwoRecordsets) {
  // Only code 2 has a price. The join must keep item 1 with an empty PRICE_1 and give item 2 the
  // 9.5; the second recordset's CODE and PRICE get the suffix _1 because the items already use
  // those names.
  auto prices = MakeRecordset({{"CODE", 'N', 8}, {"PRICE", 'M'}});
  prices->AppendValues({Variant(2), Variant::Currency(9.5)});
  const ComPtr<TqelRecordsetAdapter> prices_adapter = AdapterOver(std::move(prices));
  input_->SetParamData("PRICES", prices_adapter.Get());
  ASSERT_EQ(Call("join_prices"), kLibResultOk) << error_.data();
  ASSERT_EQ(output_->Results().size(), 1u);
  IqelData& joined = *output_->Results()[0].Get();
  EXPECT_EQ(FieldNames(joined),
            (Texts{"CODE", "QTD", "PRICE", "NAME", "NOTE", "PARTS", "CODE_1", "PRICE_1"}));
  EXPECT_EQ(Column(joined, "PRICE_1"), (Texts{"", "9.5"}));
  EXPECT_EQ(Column(joined, "NOTE"), (Texts{std::string(5000, 'n'), ""}));
}

TEST_F(ExtensionAdapterTest, TheSystemsFailuresReachTheLibraryAsErrorText) {
  EXPECT_EQ(Call("read_missing"), kLibResultFailed);
  // The text has two layers: the prefix names the field being read, and after the colon comes the
  // message with the structure name that SetUp gave the items. The comparison is exact, including
  // the single byte \xE3.
  EXPECT_STREQ(error_.data(),
               "Error reading field MISSING:N\xE3o existe um campo chamado \"MISSING\" em "
               "sample.items.row of sample.items.row");
}

}  // namespace
}  // namespace qel
