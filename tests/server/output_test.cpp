/*
 * Drives an output that gathers a row field by field, or takes rows from added results, and writes
 * them into a recordset the tests read back. Writing a field makes a row pending and Post appends
 * it; Flush appends a row still pending, merges the added results, applies grouping and order, and
 * leaves the recordset on its first row. Tests set values through the output but mostly check the
 * recordset behind it. Some compare the saved bytes with those of rows appended directly, and
 * others count references to see what the output still holds.
 */
#include "server/pipeline/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/byte_stream.h"
#include "foundation/log_files.h"
#include "foundation/stream_adapters.h"
#include "platform/temp_folder.h"
#include "recordset/field_type_code.h"
#include "recordset/recordset_adapter.h"
#include "recordset/recordset_fixtures.h"
#include "recordset/server_object_stubs.h"
#include "recordset/variant_convert.h"
#include "server/pipeline/field_lists.h"
#include "server/listed_data.h"
#include "server/server_object_fixtures.h"

namespace qel {
namespace {

using testing::ContractRegistryStub;
using testing::FieldShape;
using testing::MakeRecordset;
using testing::RowsData;
using testing::StreamText;
using testing::TextOf;

// Positions in kResultFields below; a field moved there needs its constant changed here.
constexpr int32_t kCode = 0;
constexpr int32_t kName = 1;
constexpr int32_t kPrice = 2;
constexpr int32_t kNote = 3;

// Each entry gives name, letter, size, decimals and, for ITEMS, the structure of its nested rows.
// NOTE has size 0, so tests turn on blob loading before they read its text back.
const std::vector<FieldShape> kResultFields = {{"CODE", 'N', 8},
                                              {"NAME", 'A', 20},
                                              {"PRICE", 'N', 15, 2},
                                              {"NOTE", 'A', 0},
                                              {"ITEMS", 'R', 0, 0, "lib.obj.items"}};

std::string OutStr(const ComPtr<IqelString>& text) {
  return ToStdString(text.Get());
}

// A source of rows with the columns CODE and NAME (or as given).
ComPtr<IqelData> Source(int rows, const std::string& prefix = "row",
                        std::vector<RowsData::Column> columns = {
                            {"CODE", field_type_code::kInteger},
                            {"NAME", field_type_code::kString, 20}}) {
  // Integer columns count from 1 and every other column gets the prefix and the row number,
  // whatever its type code: Source(2, "src") holds (1, "src1") and (2, "src2").
  std::vector<std::vector<Variant>> values;
  for (int i = 0; i < rows; ++i) {
    std::vector<Variant> row;
    for (const auto& column : columns) {
      row.push_back(column.type == field_type_code::kInteger
                        ? Variant(i + 1)
                        : Variant(prefix + std::to_string(i + 1)));
    }
    values.push_back(std::move(row));
  }
  // The columns are moved only here, because the loop above reads them for every row.
  return ComPtr<IqelData>(new RowsData(std::move(columns), std::move(values)));
}

// Gives each test an empty recordset and an output over it. The progress callback counts its calls
// and takes its answers from members, so a test steers it by setting those before Flush.
class OutputTest : public ::testing::Test {
 protected:
  // Tests with several cases call this again to start afresh. It clears the call count but leaves
  // progress_interval_ and cancel_at_ as the test set them.
  void SetUp() override {
    // The structure that the ITEMS field names, registered before the recordset with that field is
    // made.
    registry_.Add("lib.obj.items", {{"CODE", 'N', 8}, {"LABEL", 'A', 10}});
    progress_calls_ = 0;
    Use(MakeRecordset(kResultFields, "lib.obj.meth"));
    output_ = TqelOutput::Create(*result_, [this](TqelOutput&, int32_t& interval, bool& go_on) {
      ++progress_calls_;
      interval = progress_interval_;
      // With cancel_at_ at 2, the first call answers true (1 < 2) and the second false.
      go_on = progress_calls_ < cancel_at_;
    });
  }

  // The output goes before the recordset it writes into.
  void Use(std::unique_ptr<TqelRecordset> result) {
    // Leaves output_ empty, so the caller must create a new output before using Set or Value.
    output_.Reset();
    result_ = std::move(result);
  }

  void Set(int32_t index, const VarData& value) { output_->SetFieldValue(index, value.In()); }

  // Reads through the output: the row being written while one is pending, otherwise the row the
  // recordset stands on.
  VarData Value(int32_t index) {
    VarData value;
    output_->GetFieldValue(index, value.Out());
    return value;
  }

  // Column values of the result, as text, row by row.
  std::vector<std::string> Column(const std::string& name) {
    // Walks the recordset to its end and leaves it there, so a test that then reads a single row
    // must first move to it. Numbers go through AsInt64, which is why fractional prices are read
    // in other ways.
    std::vector<std::string> values;
    const int32_t index = result_->GetFieldIndex(name);
    for (result_->First(); !result_->GetEof(); result_->Next()) {
      const Variant value = result_->GetFieldValue(index);
      values.push_back(value.IsEmpty()    ? "(null)"
                       : value.IsString() ? value.AsString()
                                          : std::to_string(value.AsInt64()));
    }
    return values;
  }

  ContractRegistryStub registry_;
  // Members are destroyed in reverse order, so with this declared before output_ the output goes
  // first, as in Use.
  std::unique_ptr<TqelRecordset> result_;
  ComPtr<TqelOutput> output_;
  int progress_calls_ = 0;
  // Handed to the output on each progress call; 0 asks for a call after every row.
  int32_t progress_interval_ = 0;
  // Far above the row counts used here, so nothing is cancelled unless a test lowers it.
  int cancel_at_ = 1000000;
};

// Compares the whole message. A call that returns without an error is recorded as a failure, but
// the test goes on.
void ExpectError(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), message);
  }
}

// --- Writing rows ---

TEST_F(OutputTest, WritesRowsFieldByField) {
  Set(kCode, VarData(1));
  Set(kName, VarData("one"));
  output_->Post();
  Set(kCode, VarData(2));
  // The field is NAME; names are found without regard to case.
  output_->SetFieldValueByName("name", VarData("two").In());
  output_->SetFieldValueByName("PRICE", VarData(2.5).In());
  output_->Post();
  output_->Post();  // nothing pending: no row
  output_->Flush();
  EXPECT_EQ(result_->GetRecordCount(), 2);
  EXPECT_EQ(Column("CODE"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Column("NAME"), (std::vector<std::string>{"one", "two"}));
  // Column left the recordset past its last row, so it has to be moved back before a value is
  // read.
  result_->Last();
  EXPECT_DOUBLE_EQ(result_->GetFieldValue(kPrice).AsDouble(), 2.5);
}

// Rows written through the output are encoded straight into the recordset's row image;
// their bytes must be those the recordset's own writer makes of the same values as
// Variants (the output's former road), and a value either refuses must fail both alike.
class OutputRowBytesTest : public ::testing::Test {
 protected:
  // Letters 'A' and 'I' appear both with a size and with size 0, and 'N' both with and without
  // decimals, so the variants of one letter are compared as well.
  static const std::vector<FieldShape>& Fields() {
    static const std::vector<FieldShape> fields = {
        {"ID", 'N', 8},        {"SERIAL", '+', 8},   {"PRICE", 'N', 15, 2}, {"TOTAL", 'M', 15, 2},
        {"NAME", 'A', 30},     {"NOTE", 'A', 0},     {"CODE", 'I', 12},     {"IMAGE", 'I', 0},
        {"ACTIVE", 'B', 0},    {"BORN", 'D', 10},    {"STAMP", 'H', 10},    {"AT", 'T', 10}};
    return fields;
  }

  // Fills the raw value by hand to choose its type code, and carries an empty text as a null
  // pointer. Detach gives up the reference and Adopt takes it over, so nothing is released here.
  static VarData Text(uint16_t type, const std::string& text) {
    TqelVarData raw{};
    raw.type = type;
    raw.text = text.empty() ? nullptr : MakeQelString(text).Detach();
    return VarData::Adopt(raw);
  }

  // Values of every kind a method hands over, among them some that fit no field of a kind.
  static std::vector<VarData> Candidates() {
    // Several values sit beyond a limit: 5000000000 needs more than 32 bits, 300 characters exceed
    // the 30 of NAME, and 70000 exceed a 16-bit length. Rows pick from this list by index, so
    // adding or moving an entry changes which values meet in a row.
    return {VarData(int32_t{7}),
            VarData(int32_t{-123456}),
            VarData::Integer(var_code::kSmallint, -300),
            VarData::Integer(var_code::kByte, 200),
            VarData(int64_t{2000000000}),
            VarData(int64_t{5000000000}),
            VarData(2.5),
            VarData(-1234.5678),
            VarData::Real(var_code::kSingle, 0.1),
            VarData::Currency(19.99),
            VarData::Date(45000.75),
            VarData(true),
            VarData(false),
            VarData("customer 42"),
            VarData("42"),
            VarData("2024-02-29 13:45:00"),
            VarData("T"),
            VarData(""),
            Text(var_code::kOleStr, "wide text"),
            Text(var_code::kOleStr, ""),
            VarData(std::string(300, 'x')),
            VarData(std::string(70000, 'y')),
            VarData::Null(),
            VarData()};
  }

  // The saved form with its field definitions, so a comparison covers the layout as well as the
  // rows.
  static std::string Form(TqelRecordset& recordset) {
    TMemoryStream stream;
    recordset.SaveToStream(stream, recordset_flags::kDefinitions);
    return stream.ToString();
  }
};

TEST_F(OutputRowBytesTest, RowsCarryTheBytesOfTheRecordsetsOwnWriter) {
  const std::vector<VarData> candidates = Candidates();
  // Both recordsets get the same fields and structure name, so a difference between their forms
  // can only come from the rows.
  const auto written = MakeRecordset(Fields(), "lib.obj.rows");
  const auto reference = MakeRecordset(Fields(), "lib.obj.rows");
  const ComPtr<TqelOutput> output = TqelOutput::Create(*written);
  const auto field_count = static_cast<int32_t>(Fields().size());
  // The candidates each field takes, found with the reference writer.
  std::vector<std::vector<size_t>> fitting(static_cast<size_t>(field_count));
  // Trial rows go into a recordset of their own, which keeps the reference empty for the real
  // comparison.
  const auto probe = MakeRecordset(Fields(), "lib.obj.rows");
  for (int32_t f = 0; f < field_count; ++f) {
    for (size_t c = 0; c < candidates.size(); ++c) {
      // All other fields are null, so a refusal can be put down to field f alone.
      std::vector<Variant> values(static_cast<size_t>(field_count), Variant::Null());
      values[static_cast<size_t>(f)] = RecordsetValueOf(candidates[c].Raw());
      try {
        probe->AppendValues(values);
        // Reached only when AppendValues did not throw, so the list holds just the candidates this
        // field accepts.
        fitting[static_cast<size_t>(f)].push_back(c);
      } catch (const Exception&) {
      }
    }
    // Four or more fitting values give each field some variety, and a list that is not empty keeps
    // the modulo by its size below valid.
    ASSERT_GE(fitting[static_cast<size_t>(f)].size(), 4u) << Fields()[static_cast<size_t>(f)].name;
  }
  int refused = 0;
  // The last row is one that fits, so that nothing is left pending for Flush.
  for (int row = 0; row < 1501; ++row) {
    std::vector<Variant> values;
    for (int32_t f = 0; f < field_count; ++f) {
      // Every tenth row may hold values its fields refuse.
      const std::vector<size_t>& choice = fitting[static_cast<size_t>(f)];
      // The factors move the choice along from row to row and from field to field, and row / 24
      // shifts it once every 24 rows, the length of the candidate list, so the same combinations
      // do not simply come round again.
      const auto pick = static_cast<size_t>(row * 5 + f * 7 + row / 24);
      // Row 9 is the first that may be refused: for ID, pick is 9 * 5 + 0 + 0 = 45, and 45 % 24 =
      // 21 selects the text of 70000 characters.
      const VarData& value = row % 10 == 9 ? candidates[pick % candidates.size()]
                                           : candidates[choice[pick % choice.size()]];
      // Every field is written in every row, so no value of a refused row can slip into the next
      // one.
      output->SetFieldValue(f, value.In());
      // What the output stores: an empty 8-bit text is a null.
      values.push_back(value.Type() == var_code::kString && !value.In()->text
                           ? Variant::Null()
                           : RecordsetValueOf(value.Raw()));
    }
    // Each writer's error is caught on its own. Two empty strings mean both took the row;
    // otherwise the messages must be equal, so a refusal by only one of them fails too.
    std::string output_error;
    std::string reference_error;
    try {
      output->Post();
    } catch (const Exception& error) {
      output_error = error.Message();
    }
    try {
      reference->AppendValues(values);
    } catch (const Exception& error) {
      reference_error = error.Message();
    }
    // Stops at the first disagreement, since from there on the two recordsets would hold different
    // rows.
    ASSERT_EQ(output_error, reference_error) << "row " << row;
    if (!output_error.empty()) ++refused;
  }
  // Without a single refusal the comparison of error messages would have tested nothing.
  EXPECT_GT(refused, 0);
  // Only rows 9, 19 and so on up to 1499 may hold unfitting values, which makes 150 of the 1501.
  EXPECT_LE(refused, 150);
  output->Flush();
  EXPECT_EQ(written->GetRecordCount(), reference->GetRecordCount());
  const std::string form = Form(*written);
  const std::string expected = Form(*reference);
  EXPECT_EQ(form.size(), expected.size());
  // Given both ends, mismatch stops at the shorter form. A shorter expected form then shows as an
  // offset below form.size(), and a longer one is caught by the size check above.
  const auto differs = std::mismatch(form.begin(), form.end(), expected.begin(), expected.end());
  EXPECT_EQ(differs.first - form.begin(), static_cast<std::ptrdiff_t>(form.size()))
      << "the forms differ from this offset on";
}

TEST_F(OutputTest, ValuesOfTheRowBeingWrittenReadBack) {
  Set(kCode, VarData(7));
  Set(kName, VarData(""));
  EXPECT_TRUE(output_->RowPending());
  EXPECT_EQ(Value(kCode).AsInt64(), 7);
  EXPECT_TRUE(Value(kName).IsNull());  // an empty text is stored as null
  // A field not yet written in this row reads as empty, unlike NAME, whose empty text was stored
  // as a null.
  EXPECT_TRUE(Value(kPrice).IsEmpty());
  VarData by_name;
  output_->GetFieldValueByName("code", by_name.Out());
  EXPECT_EQ(by_name.AsInt64(), 7);
  output_->Post();
  EXPECT_FALSE(output_->RowPending());
  EXPECT_TRUE(Value(kCode).IsEmpty());  // the fresh row the recordset now holds
  output_->Flush();
  EXPECT_EQ(Value(kCode).AsInt64(), 7);  // the first row, current after the flush
  EXPECT_TRUE(result_->IsFieldNull(kName));
}

// A short text of the row being written is copied into the output: the method's text is
// not held (its count is back to one once the call returns) and may go before the row is
// posted, and a text read back stays as it was when the field is written again. A long
// text is held as the method gave it.
TEST_F(OutputTest, ShortTextsOfThePendingRowAreCopied) {
  ComPtr<IqelString> short_text = MakeQelString("first");
  {
    // The raw value borrows the text without counting a reference, so the count checked below
    // shows only what the output kept.
    TqelVarData raw{};
    raw.type = var_code::kString;
    raw.text = short_text.Get();
    output_->SetFieldValue(kName, &raw);
  }
  EXPECT_EQ(test::RefCountOf(short_text.Get()), 1);
  // Releases the last reference, so the reads that follow depend on the output's own copy.
  short_text.Reset();
  const VarData read = Value(kName);
  Set(kName, VarData("second"));
  EXPECT_EQ(read.AsString(), "first");
  EXPECT_EQ(Value(kName).AsString(), "second");
  const VarData long_text(std::string(200, 'n'));
  Set(kNote, long_text);
  // One reference belongs to the test and one to the pending row; Post gives the second back.
  EXPECT_EQ(test::RefCountOf(long_text.Raw().text), 2);
  output_->Post();
  EXPECT_EQ(test::RefCountOf(long_text.Raw().text), 1);
  // Lengths one character apart, 63 and 64, must both arrive whole, whichever way the output keeps
  // them.
  Set(kNote, VarData(std::string(63, 'm')));
  output_->Post();
  Set(kNote, VarData(std::string(64, 'o')));
  output_->Post();
  output_->Flush();
  result_->SetLoadBlobs(true);
  // The second and third rows set only NOTE, so their NAME is null: "second" does not carry over
  // from the row before.
  EXPECT_EQ(Column("NAME"), (std::vector<std::string>{"second", "(null)", "(null)"}));
  EXPECT_EQ(Column("NOTE"), (std::vector<std::string>{std::string(200, 'n'), std::string(63, 'm'),
                                                      std::string(64, 'o')}));
}

// A value the pending row holds by reference (a text too long for the output's own
// buffer, an interface) is let go as soon as its field is written again, once the row is
// appended, and when the output goes with a row still pending.
TEST_F(OutputTest, HeldValuesOfThePendingRowAreLetGo) {
  const VarData first(std::string(100, 'a'));
  const VarData second(std::string(100, 'b'));
  Set(kNote, first);
  // The test's own reference plus the output's.
  EXPECT_EQ(test::RefCountOf(first.Raw().text), 2);
  Set(kNote, second);
  EXPECT_EQ(test::RefCountOf(first.Raw().text), 1);
  EXPECT_EQ(test::RefCountOf(second.Raw().text), 2);
  {
    const VarData read = Value(kNote);  // a text of its own
    EXPECT_EQ(test::RefCountOf(second.Raw().text), 2);
    EXPECT_EQ(read.AsString(), std::string(100, 'b'));
  }
  // The replacement is short enough to be copied, and the long text it replaces must be let go all
  // the same.
  Set(kNote, VarData(std::string(5, 'c')));  // a text the output copies
  EXPECT_EQ(test::RefCountOf(second.Raw().text), 1);
  Set(kNote, second);
  output_->Post();
  EXPECT_EQ(test::RefCountOf(second.Raw().text), 1);

  TMemoryStream content;
  const ComPtr<IStream> stream = StreamToIStream(content);
  // A starting value to compare with, so the checks do not depend on how many references the
  // adapter itself holds.
  const int32_t before = test::RefCountOf(stream.Get());
  Set(kNote, VarData::Interface(stream.Get()));
  Set(kCode, VarData(9));
  // The VarData that carried the stream is gone by now, so the extra reference is the output's;
  // writing CODE did not disturb it.
  EXPECT_EQ(test::RefCountOf(stream.Get()), before + 1);
  Set(kName, VarData(std::string(80, 'n')));
  // Writing NAME in between must leave the stream in NOTE alone; only this second write to NOTE
  // releases it.
  Set(kNote, second);
  EXPECT_EQ(test::RefCountOf(stream.Get()), before);
  EXPECT_EQ(test::RefCountOf(second.Raw().text), 2);
  output_.Reset();  // the row was never posted
  EXPECT_EQ(test::RefCountOf(second.Raw().text), 1);
  // The single record is the row posted earlier. Dropping the output discards the pending row and
  // does not append it.
  EXPECT_EQ(result_->GetRecordCount(), 1);
}

// Texts of fields past those with a buffer of the output's own, beside texts that have
// one, row after row.
TEST(OutputWideRowTest, EveryTextFieldKeepsItsValue) {
  std::vector<FieldShape> fields;
  for (int i = 0; i < 20; ++i) fields.push_back({"F" + std::to_string(i), 'A', 12});
  std::unique_ptr<TqelRecordset> result = MakeRecordset(fields, "lib.obj.wide");
  ComPtr<TqelOutput> output = TqelOutput::Create(*result);
  // Each text names its row and field, such as "r2f13", so one that lands in the wrong place or is
  // left over from an earlier row shows up.
  for (int row = 0; row < 3; ++row) {
    for (int32_t i = 0; i < 20; ++i)
      output->SetFieldValue(i, VarData("r" + std::to_string(row) + "f" + std::to_string(i)).In());
    output->Post();
  }
  output->Flush();
  ASSERT_EQ(result->GetRecordCount(), 3);
  int row = 0;
  for (result->First(); !result->GetEof(); result->Next(), ++row) {
    for (int32_t i = 0; i < 20; ++i) {
      EXPECT_EQ(result->GetFieldValue(i).AsString(),
                "r" + std::to_string(row) + "f" + std::to_string(i));
    }
  }
  output.Reset();
}

TEST_F(OutputTest, WrongFieldsAreNamedInTheError) {
  // Five fields make 0 to 4 the valid indexes; -1 and 5 are the nearest on either side.
  ExpectError([&] { Set(-1, VarData(1)); }, "Invalid field index writing in Output: -1");
  ExpectError([&] { Set(5, VarData(1)); }, "Invalid field index writing in Output: 5");
  ExpectError([&] { output_->SetFieldValueByName("NOPE", VarData(1).In()); },
              "Field \"NOPE\" does not exists in Output at lib.obj.meth");
  ExpectError(
      [&] {
        VarData v;
        output_->GetFieldValueByName("NOPE", v.Out());
      },
      "Invalid field name reading from Output: NOPE");
  Set(kCode, VarData(1));
  ExpectError([&] { Value(9); }, "Invalid field index reading from Output: 9");
  // The message comes through unchanged, without the code 3.
  ExpectError([&] { output_->RaiseError(3, "Method said no"); }, "Method said no");
  // Setting text in a number field raises nothing; the conversion happens in Post, whose error
  // names the field, the structure and the field's letter.
  Set(kCode, VarData("not a number"));
  ExpectError([&] { output_->Post(); }, "Error trying to write field CODE at lib.obj.meth to N");
}

TEST_F(OutputTest, MaximumRowsIgnoresLaterWrites) {
  output_->SetMaxRows(2);
  for (int i = 1; i <= 3; ++i) {
    Set(kCode, VarData(i));
    output_->SetFieldValueByName("NAME", VarData("r" + std::to_string(i)).In());
    output_->Post();
    // The second Post reaches the limit. The writes and the Post for the third row are then
    // ignored without an error.
    EXPECT_EQ(output_->LimitReached(), i >= 2);
  }
  output_->SetFieldValueByName("NOPE", VarData(1).In());  // ignored as well
  output_->Flush();
  EXPECT_EQ(Column("CODE"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(OutputTest, FlushAppendsTheRowStillPending) {
  Set(kCode, VarData(5));
  output_->Flush();
  EXPECT_FALSE(output_->RowPending());
  // Record numbers start at 0, so the flush left the recordset on its first row.
  EXPECT_EQ(result_->GetRecNo(), 0);
  EXPECT_EQ(Column("CODE"), (std::vector<std::string>{"5"}));
}

TEST_F(OutputTest, CopyFieldFromTakesTheSourceValue) {
  const ComPtr<IqelData> source = Source(2, "src");
  // Takes the value from the row the source stands on and does not move the source. Only NAME is
  // copied; the source's CODE stays out of the row.
  output_->CopyFieldFrom("NAME", source.Get());
  output_->Post();
  output_->Flush();
  EXPECT_EQ(Column("NAME"), (std::vector<std::string>{"src1"}));
}

// A value that hands out an independent reference to a stream holding its text.
class Referenceable final : public RefCounted, public IqelReferenceable {
 public:
  // Starts the object off with its text; the output never sees that text directly, only the stream
  // that CreateReference makes from it.
  explicit Referenceable(std::string text) : text_(std::move(text)) {}
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IqelReferenceable) {
      *object = static_cast<IqelReferenceable*>(this);
      // The caller gets a counted reference of its own, as COM requires of a successful query.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  // Copies the text into a new stream and hands the caller its reference, so the result does not
  // depend on this object's lifetime.
  void CreateReference(IUnknown** result) override {
    ++references;
    auto stream = std::make_unique<TMemoryStream>();
    stream->WriteBuffer(text_.data(), static_cast<int64_t>(text_.size()));
    *result = MakeOleStream(std::move(stream)).Detach();
  }

  // Counts the references made, which lets the test see that one field write asks for exactly one.
  int references = 0;

 private:
  std::string text_;
};

TEST_F(OutputTest, ReferenceableValuesAreStoredAsTheirReference) {
  const ComPtr<Referenceable> value(new Referenceable("kept text"));
  output_->SetFieldValue(kNote, VarData::Interface(value.Get()).In());
  // The reference is made when the field is set, not when the row is posted.
  EXPECT_EQ(value->references, 1);
  const VarData pending = Value(kNote);
  ASSERT_TRUE(pending.IsInterface());
  // The pending row holds the stream, not the object that was passed in.
  EXPECT_NE(pending.AsInterface(), static_cast<IUnknown*>(value.Get()));
  EXPECT_EQ(StreamText(pending.AsInterface()), "kept text");
  output_->Post();
  output_->Flush();
  result_->SetLoadBlobs(true);
  EXPECT_EQ(Column("NOTE"), (std::vector<std::string>{"kept text"}));
}

// --- Merging results ---

TEST_F(OutputTest, ResultsMergeUntilTheShortestEnds) {
  // Without a limit the result is as long as the shorter source, so 3 and 5 give 3. In {4, 4, 2,
  // 2} both have four rows and the limit of 2 ends the merge; a limit of 0 means none.
  const struct {
    int first;
    int second;
    int32_t max_rows;
    size_t rows;
  } cases[] = {{3, 3, 0, 3}, {3, 5, 0, 3}, {5, 3, 0, 3}, {4, 4, 2, 2}, {1, 1, 0, 1}};
  for (const auto& c : cases) {
    // Each case needs an empty recordset and a new output, because the merged rows stay in the old
    // ones.
    SetUp();
    output_->SetMaxRows(c.max_rows);
    // AddResult returns the position of the source, counted from 0.
    EXPECT_EQ(output_->AddResult(Source(c.first, "a").Get()), 0);
    EXPECT_EQ(
        output_->AddResult(Source(c.second, "b", {{"NOTE", field_type_code::kLongText}}).Get()), 1);
    output_->Flush();
    // Flush lets go of its sources, so a later one would not merge them again.
    EXPECT_EQ(output_->SourceCount(), 0);
    const std::vector<std::string> codes = Column("CODE");
    EXPECT_EQ(codes.size(), c.rows) << c.first << " " << c.second;
    std::vector<std::string> names;
    std::vector<std::string> notes;
    for (size_t i = 1; i <= c.rows; ++i) {
      names.push_back("a" + std::to_string(i));
      notes.push_back("b" + std::to_string(i));
    }
    EXPECT_EQ(Column("NAME"), names);
    EXPECT_EQ(Column("PRICE"), std::vector<std::string>(c.rows, "(null)"));  // no source has it
    result_->SetLoadBlobs(true);
    EXPECT_EQ(Column("NOTE"), notes);
  }
}

// Rows merged from a result carry the bytes the recordset's own writer makes of the same
// values as Variants: numbers, nulls, and texts empty, plain, long and with a zero byte.
TEST_F(OutputTest, MergedRowsCarryTheBytesOfTheRecordsetsOwnWriter) {
  const std::vector<RowsData::Column> columns = {{"CODE", field_type_code::kInteger},
                                                 {"NAME", field_type_code::kString, 20},
                                                 {"NOTE", field_type_code::kString, 0}};
  // Texts with a zero byte are built with an explicit length; from a plain literal std::string
  // would stop at the zero. The rows also cover an empty CODE and a fractional type, 4.0, in an
  // integer column.
  const std::vector<std::vector<Variant>> values = {
      {Variant(1), Variant(std::string()), Variant(std::string(300, 'n'))},
      {Variant(2), Variant(std::string("a\0b", 3)), Variant::Null()},
      {Variant(), Variant(std::string("plain")), Variant(std::string("x\0y", 3))},
      {Variant(4.0), Variant(std::string(20, 'w')), Variant(std::string("memo"))}};
  output_->AddResult(ComPtr<IqelData>(new RowsData(columns, values)).Get());
  output_->Flush();
  std::unique_ptr<TqelRecordset> reference = MakeRecordset(kResultFields, "lib.obj.meth");
  for (const std::vector<Variant>& row : values) {
    // Takes each value through the conversions a value read from a source goes through, so the
    // reference starts from what the output was given.
    const auto as_read = [](const Variant& value) {
      return RecordsetValueOf(FromVariant(value).Raw());
    };
    // Values follow the order of kResultFields: the source's third column goes to NOTE in fourth
    // place, while PRICE and ITEMS, which the source lacks, are null.
    reference->AppendValues(
        {as_read(row[0]), as_read(row[1]), Variant::Null(), as_read(row[2]), Variant::Null()});
  }
  const auto form = [](TqelRecordset& recordset) {
    TMemoryStream stream;
    recordset.SaveToStream(stream, recordset_flags::kDefinitions);
    return stream.ToString();
  };
  ASSERT_EQ(result_->GetRecordCount(), 4);
  EXPECT_EQ(form(*result_), form(*reference));
  result_->SetLoadBlobs(true);
  EXPECT_EQ(Column("NOTE")[0], std::string(300, 'n'));
}

TEST_F(OutputTest, NothingMergesWithoutAMatchingFieldOrWithASourceAtItsEnd) {
  // Three source rows but no field in common: no rows are added, rather than three rows of nulls.
  output_->AddResult(Source(3, "x", {{"OTHER", field_type_code::kInteger}}).Get());
  output_->Flush();
  EXPECT_EQ(result_->GetRecordCount(), 0);

  output_->AddResult(Source(3).Get());
  // An empty source is the shortest one, so the three rows of the other are not merged either.
  output_->AddResult(Source(0).Get());
  output_->Flush();
  EXPECT_EQ(result_->GetRecordCount(), 0);
}

TEST_F(OutputTest, FieldNamesMatchWithoutSurroundingBlanks) {
  // The blanks are on the recordset's side here, while the source calls its column plain "CODE".
  Use(MakeRecordset({{" CODE ", 'N', 8}}, "lib.obj.meth"));
  // Use dropped the former output; this one is made without a progress callback.
  output_ = TqelOutput::Create(*result_);
  output_->AddResult(Source(2).Get());
  output_->Flush();
  EXPECT_EQ(result_->GetRecordCount(), 2);
}

TEST_F(OutputTest, ProgressIsReportedAndMayCancelTheMerge) {
  output_->AddResult(Source(5).Get());
  output_->Flush();
  EXPECT_EQ(progress_calls_, 5);  // the interval stays 0: a call after every row

  SetUp();
  // Reaches the output through the callback, so the first row still triggers a call and only later
  // ones wait for the interval.
  progress_interval_ = 10000000;
  output_->AddResult(Source(5).Get());
  output_->Flush();
  EXPECT_EQ(progress_calls_, 1);  // then not again within the interval

  SetUp();
  progress_interval_ = 0;
  cancel_at_ = 2;
  const ComPtr<IqelData> source = Source(5);
  output_->AddResult(source.Get());
  ExpectError([&] { output_->Flush(); }, Ansi("A requisição foi cancelada"));
  // Rows merged before the cancelling call stay in the recordset: with cancel_at_ at 2 the second
  // row is already in when the callback says stop.
  EXPECT_EQ(result_->GetRecordCount(), 2);
  EXPECT_EQ(output_->SourceCount(), 0);  // released even when the merge fails
  // AddRef returns the new count: the test's reference and this one make 2, so the output holds
  // none. The Release below restores the count.
  EXPECT_EQ(source->AddRef(), 2);
  source->Release();
}

TEST_F(OutputTest, ResultsWithEmptyFieldListsMergeAsTheyCome) {
  // A list of only blanks and a comma names no field, so it neither sorts nor raises an error.
  output_->AddResult(ComPtr<IqelData>(new test::TListedData(Source(3), " , ", "")).Get());
  output_->Flush();
  EXPECT_EQ(Column("CODE"), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(OutputTest, ResultOrderAndGroupingApplyAtFlush) {
  const char* names[] = {"pera", "uva", "pera", "maca", "uva", "pera"};
  for (int32_t i = 0; i < 6; ++i) {
    Set(kCode, VarData(i + 1));
    Set(kName, VarData(names[i]));
    Set(kPrice, VarData(1.5 * (i + 1)));
    output_->Post();
  }
  // Each aggregate lands in the field it is taken over, so CODE ends up holding a count. "pera"
  // has rows 1, 3 and 6: PRICE becomes 1.5 + 4.5 + 9 = 15 and CODE becomes 3.
  output_->SetResultGrouping("NAME; SUM(PRICE); COUNT(CODE)");
  output_->SetResultOrder("NAME desc;CODE");
  output_->Flush();
  EXPECT_EQ(Column("NAME"), (std::vector<std::string>{"uva", "pera", "maca"}));
  EXPECT_EQ(Column("CODE"), (std::vector<std::string>{"2", "3", "1"}));
  std::vector<std::string> prices;
  // Read as text because Column would turn 10.5 into a whole number.
  for (result_->First(); !result_->GetEof(); result_->Next()) {
    prices.push_back(VarToText(result_->GetFieldValue(kPrice)));
  }
  EXPECT_EQ(prices, (std::vector<std::string>{"10.5", "15", "6"}));
}

TEST_F(OutputTest, GroupingKeysDifferingOnlyInCaseMakeOneGroup) {
  const char* names[] = {"a", "A", "a"};
  for (int32_t i = 0; i < 3; ++i) {
    Set(kCode, VarData(i + 1));
    Set(kName, VarData(names[i]));
    // Prices of 1, 2 and 4 give a different sum for every subset of rows, so 7 proves that all
    // three fell into one group.
    Set(kPrice, VarData(double(1 << i)));
    output_->Post();
  }
  output_->SetResultGrouping("NAME; SUM(PRICE)");
  output_->Flush();
  EXPECT_EQ(Column("NAME"), (std::vector<std::string>{"a"}));
  // Column ran to the end, so the recordset must go back to the group's row.
  result_->First();
  EXPECT_EQ(VarToText(result_->GetFieldValue(kPrice)), "7");
}

TEST_F(OutputTest, ResultsSortAndGroupByTheirOwnLists) {
  // Sources sort first (nulls first), then group.
  output_->AddResult(ComPtr<IqelData>(new test::TListedData(Source(4), "CODE desc", "")).Get());
  output_->Flush();
  // The order came with the source itself; nothing was set on the output.
  EXPECT_EQ(Column("CODE"), (std::vector<std::string>{"4", "3", "2", "1"}));
}

TEST_F(OutputTest, KeepStructureTakesTheFieldsOfTheResults) {
  // Columns are given as name, type code and size. One has an empty name and is left out of the
  // result: 19 columns less that one, plus CODE from the second source, make the 19 fields
  // expected below.
  const std::vector<RowsData::Column> columns = {
      {"S", 1, 12}, {"W", 24, 7}, {"SI", 2},  {"I", 3},   {"AI", 14}, {"B", 5},
      {"F", 6},     {"BCD", 8},   {"C", 7},   {"D", 9},   {"DT", 11}, {"BL", 15},
      {"OB", 30},   {"MEMO", 16}, {"OC", 31}, {"DS", 29}, {"", 3},    {"BIG", 1, 70000},
      {"I64", 25},
  };
  output_->SetKeepStructure(true);
  // The source has no rows, since its columns alone are enough to build the fields.
  output_->AddResult(ComPtr<IqelData>(new RowsData(columns, {})).Get());
  output_->AddResult(Source(0, "", {{"CODE", field_type_code::kInteger}}).Get());
  output_->Flush();
  // The fields of kResultFields are gone, and those of the sources stand in the order they were
  // added. BIG asks for 70000 characters and is held at 65535.
  const struct {
    const char* name;
    char letter;
    int32_t size;
    int32_t decimals;
  } expected[] = {
      {"S", 'A', 12, 0},      {"W", 'A', 7, 0},    {"SI", 'N', 8, 0},  {"I", 'N', 8, 0},
      {"AI", 'N', 8, 0},      {"B", 'B', 0, 0},    {"F", 'N', 15, 7},  {"BCD", 'N', 15, 7},
      {"C", 'N', 15, 2},      {"D", 'D', 10, 0},   {"DT", 'H', 10, 0}, {"BL", 'I', 0, 0},
      {"OB", 'I', 0, 0},      {"MEMO", 'A', 0, 0}, {"OC", 'A', 0, 0},  {"DS", 'R', 0, 0},
      {"BIG", 'A', 65535, 0}, {"I64", 'N', 8, 0},  {"CODE", 'N', 8, 0},
  };
  // Asserted before the loop, which would otherwise read past the end of the expected list if
  // there were more fields.
  ASSERT_EQ(output_->GetFieldCount(), static_cast<int32_t>(std::size(expected)));
  for (int32_t i = 0; i < output_->GetFieldCount(); ++i) {
    const TFieldInfo& field = result_->GetFieldInfo(i);
    const auto& e = expected[i];
    EXPECT_EQ(field.name, e.name);
    EXPECT_EQ(field.letter, e.letter) << e.name;
    EXPECT_EQ(field.size, e.size) << e.name;
    EXPECT_EQ(field.decimals, e.decimals) << e.name;
  }
  // Only the fields are replaced; the recordset keeps its structure name.
  EXPECT_EQ(result_->GetStructureName(), "lib.obj.meth");
  EXPECT_EQ(result_->GetRecordCount(), 0);
}

TEST_F(OutputTest, KeepStructureRefusesTypesItCannotHold) {
  for (const int32_t type : {10, 0}) {
    // Each type starts on a new output, as the flush before it failed.
    SetUp();
    output_->SetKeepStructure(true);
    const ComPtr<IqelData> source(new RowsData({{"HOUR", type}}, {}));
    output_->AddResult(source.Get());
    ExpectError([&] { output_->Flush(); }, "Field type not supported in output of HOUR");
    // The sources are released even though the flush raised an error.
    EXPECT_EQ(output_->SourceCount(), 0);
  }
}

TEST_F(OutputTest, KeepStructureMergesIntoTheNewFields) {
  output_->SetKeepStructure(true);
  output_->AddResult(
      Source(2, "k", {{"LABEL", field_type_code::kString, 10}, {"QTY", field_type_code::kInteger}})
          .Get());
  output_->Flush();
  // Neither name is in kResultFields, so the rows can only have gone into fields made from the
  // source.
  EXPECT_EQ(Column("LABEL"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(Column("QTY"), (std::vector<std::string>{"1", "2"}));
}

// --- The recordset behind the output ---

TEST_F(OutputTest, DescribesItsFields) {
  // The caption is set on the recordset's field definitions and read back below as the output's
  // structure title.
  result_->GetFieldDefs()->SetCaption("Products");
  EXPECT_EQ(output_->GetFieldCount(), 5);
  EXPECT_EQ(output_->GetFieldIndex("price"), kPrice);
  // Looking up an unknown name gives -1, whereas writing or reading by such a name raises an
  // error.
  EXPECT_EQ(output_->GetFieldIndex("NOPE"), -1);
  ComPtr<IqelString> name;
  output_->GetFieldName(kNote, name.Receive());
  EXPECT_EQ(OutStr(name), "NOTE");
  EXPECT_EQ(TextOf<IqelOutput>(output_.Get(), &IqelOutput::GetStructureTitle), "Products");
  // Worked out from the same letters, sizes and decimals as kResultFields, so a change there has
  // to be repeated here.
  const int32_t codes[] = {FieldTypeCodeOf('N', 8, 0), FieldTypeCodeOf('A', 20, 0),
                           FieldTypeCodeOf('N', 15, 2), FieldTypeCodeOf('A', 0, 0),
                           FieldTypeCodeOf('R', 0, 0)};
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(output_->GetFieldType(i), codes[i]) << i;
  // These two only have to return without raising.
  output_->Reserved23();
  output_->Reserved24();
}

TEST_F(OutputTest, TagsAreTheResultRecordsetTags) {
  const auto tags = QueryAs<IqelTagBag>(static_cast<IqelOutput*>(output_.Get()), IID_IqelTagBag);
  ASSERT_TRUE(tags);
  // Tags set through the output appear in the recordset and the other way round, as both reach the
  // same bag.
  tags->SetTag("TRANSACTION_USED", "1");
  EXPECT_EQ(result_->Tags().GetTag("TRANSACTION_USED"), "1");
  result_->Tags().SetTag("A_FIRST", "x");
  EXPECT_EQ(tags->GetTagCount(), 2);
  ComPtr<IqelString> name;
  // A_FIRST was set second but comes at index 0: tags are listed by name, not in the order they
  // were set.
  tags->GetTagName(0, name.Receive());
  EXPECT_EQ(OutStr(name), "A_FIRST");
  EXPECT_EQ(ReadTag(tags.Get(), "a_first"), "x");
  // A missing tag reads as an empty text, not as an error.
  EXPECT_EQ(ReadTag(tags.Get(), "absent"), "");
}

TEST_F(OutputTest, HandsOutAWriteDataViewOfTheResult) {
  IUnknown* object = static_cast<IqelOutput*>(output_.Get());
  const auto view = QueryAs<IqelWriteData>(object, IID_IqelWriteData);
  ASSERT_TRUE(view);
  EXPECT_EQ(QueryAs<IqelWriteData>(object, IID_IqelWriteData).Get(), view.Get());  // made once
  // The object also answers for plain reading, but not as an input.
  EXPECT_TRUE(QueryAs<IqelData>(object, IID_IqelData));
  EXPECT_FALSE(QueryAs<IqelInput>(object, IID_IqelInput));
  // The view writes into the recordset itself, so the output has no pending row of its own and the
  // flush adds no second one.
  view->Append();
  view->SetFieldValueByName("CODE", VarData(11).In());
  view->Post();
  output_->Flush();
  EXPECT_EQ(Column("CODE"), (std::vector<std::string>{"11"}));
}

TEST_F(OutputTest, NestedDataOfTheCurrentRow) {
  // The columns match the lib.obj.items structure registered in SetUp, which ITEMS refers to.
  const ComPtr<IqelData> items = Source(
      2, "i", {{"CODE", field_type_code::kInteger}, {"LABEL", field_type_code::kString, 10}});
  output_->SetFieldValueByName("ITEMS", VarData::Interface(items.Get()).In());
  output_->Post();
  // Puts the recordset on its first row, the one whose nested rows are fetched next.
  output_->Flush();
  ComPtr<IqelWriteData> nested;
  output_->GetNestedData("ITEMS", nested.Receive());
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->GetRecordCount(), 2);
  ExpectError(
      [&] {
        ComPtr<IqelWriteData> none;
        output_->GetNestedData("NOPE", none.Receive());
      },
      "Field NOPE not found");
}

// --- Files and streams ---

class OutputFileTest : public OutputTest {
 protected:
  // Leaves two flushed rows with only CODE and NOTE set, so a plain field and a blob both go
  // through saving and loading.
  void WriteRows() {
    for (int i = 1; i <= 2; ++i) {
      Set(kCode, VarData(i));
      Set(kNote, VarData("note " + std::to_string(i)));
      output_->Post();
    }
    output_->Flush();
  }

  testing::TempFolder folder_;
};

TEST_F(OutputFileTest, SavedRowsLoadBack) {
  WriteRows();
  // Set on the recordset so that the saved file carries its field definitions.
  result_->SetFormatFlags(recordset_flags::kDefinitions);
  const std::string file = folder_ / "result.qrs";
  output_->SaveToFile(file.c_str());
  // Emptied first, so the rows found after loading can only come from the file.
  result_->ClearData();
  // Leaves a row pending on purpose: loading has to discard it, or 99 would turn up among the
  // loaded codes.
  Set(kCode, VarData(99));
  output_->LoadFromFile(file.c_str());
  EXPECT_FALSE(output_->RowPending());
  result_->SetLoadBlobs(true);
  EXPECT_EQ(Column("CODE"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Column("NOTE"), (std::vector<std::string>{"note 1", "note 2"}));
  EXPECT_THROW(output_->LoadFromFile((folder_ / "missing").c_str()), EFOpenError);
}

TEST_F(OutputFileTest, TagsLoadFromAFileOfTheirOwn) {
  // The bag is saved on its own, without a recordset around it.
  TqelTagBag bag;
  bag.SetTag("region", "south");
  TMemoryStream form;
  bag.SaveToStream(form);
  testing::WriteFile(folder_ / "tags.bin", form.ToString());
  ComPtr<IUnknown> loaded;
  output_->LoadTagsFromFile((folder_ / "tags.bin").c_str(), loaded.Receive());
  const auto tags = QueryAs<IqelTagBag>(loaded.Get(), IID_IqelTagBag);
  ASSERT_TRUE(tags);
  EXPECT_EQ(ReadTag(tags.Get(), "region"), "south");

  // The first six bytes of a good form: tags cut short must raise an error rather than load in
  // part.
  testing::WriteFile(folder_ / "short.bin", form.ToString().substr(0, 6));
  EXPECT_THROW(output_->LoadTagsFromFile((folder_ / "short.bin").c_str(), loaded.Receive()),
               Exception);
}

TEST_F(OutputFileTest, StreamsOfEitherInterfaceCarryTheRowsWithDefinitions) {
  WriteRows();
  TMemoryStream component_bytes;
  output_->SaveToStream(testing::ComponentStreamOver(component_bytes).Get());
  auto ole_bytes = std::make_unique<TMemoryStream>();
  // Kept because the next line moves the pointer into the OLE stream; the reference stays valid
  // only while that stream lives.
  TMemoryStream& ole_view = *ole_bytes;
  const ComPtr<IOleStream> ole = MakeOleStream(std::move(ole_bytes));
  output_->SaveToStream(ole.Get());
  EXPECT_EQ(ole_view.ToString(), component_bytes.ToString());
  // Ensures that the byte at index 1 exists before it is read below.
  ASSERT_GT(component_bytes.Size(), 2);
  // The second byte holds the format flags. Definitions are switched on for streams although this
  // test, unlike the one for files, never sets the flag.
  EXPECT_EQ(component_bytes.ToString()[1] & recordset_flags::kDefinitions,
            recordset_flags::kDefinitions);

  output_->SaveToStream(static_cast<IqelOutput*>(output_.Get()));  // not a stream: nothing

  // Starts from a recordset with a different field and name, so the checks below show that loading
  // replaces both with what the stream describes.
  Use(MakeRecordset({{"OTHER", 'N', 8}}, "lib.obj.other"));
  output_ = TqelOutput::Create(*result_);
  // Saving left the stream at its end, so it has to be rewound before loading.
  ole->Seek(0, kStreamSeekSet, nullptr);
  output_->LoadFromStream(ole.Get());
  EXPECT_EQ(result_->GetStructureName(), "lib.obj.meth");
  EXPECT_EQ(Column("CODE"), (std::vector<std::string>{"1", "2"}));
}

// --- Logs ---

TEST_F(OutputFileTest, FlushLogsTheRowCount) {
  SetLogFolder(folder_.Path());
  // Level and folder have to be set before the rows are written, because the line looked for is
  // logged during the flush.
  SetGlobalLogLevel(5);
  WriteRows();
  // The level is global to the process and would otherwise stay raised for the tests that follow.
  SetGlobalLogLevel(0);
  // Log lines are written in the background, so the writer is given time to finish before the logs
  // are closed and read.
  FlushAsyncLogWriter(10000);
  CloseAllLogs();
  std::string text;
  // Joins every file in the folder, so the test does not depend on how the log files are named.
  for (const auto& entry : std::filesystem::directory_iterator(folder_.Path()))
    text += testing::ReadFile(entry.path().string());
  EXPECT_NE(text.find("FLUSH_DONE NRECS=2\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qel
