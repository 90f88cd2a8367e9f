// Calculated fields of a method view, computed in the record buffer from the row being
// shown or edited, and the blob streams of its fields: reading the row's value or the bytes
// an edit changed, writing new bytes into the row being edited.
#include <gtest/gtest.h>

#include "client/method_view.h"
#include "client/view_fixture.h"
#include "recordset/blob_stream.h"
#include "recordset/variant_convert.h"

namespace qel::client_test {
namespace {

using V = std::vector<Variant>;

// The last member of a ViewField is the expression of a calculated field. TOTAL depends on two
// other columns, so a change to either must show in it.
const std::vector<ViewField> kPriced = {
    {"ID", 'N'}, {"QTY", 'N'}, {"PRICE", 'N'}, {"TOTAL", 'N', 4, view_flags::kVisible, "", "", "", "QTY * PRICE"}};

std::string CalcBlobStreamBytes(TStream& stream) {
  // Reads from the stream's current position to its end, so a second call on the same stream would
  // give an empty string.
  std::string bytes(static_cast<size_t>(stream.Size() - stream.Position()), '\0');
  if (!bytes.empty()) stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

// The value the recordset holds in a row, read as a program reading the recordset would.
std::string CalcBlobRowBytes(TqelRecordset& recordset, int32_t row, const std::string& field) {
  // Recordset rows count from 0, and this moves the recordset's current row.
  recordset.SetRecNo(row);
  std::unique_ptr<TqelBlobStream> stream = CreateBlobStream(recordset, field, TqelBlobStream::kReadMode);
  // No stream gives an empty string, so a null value and an empty one look alike here; tests that
  // care ask IsFieldNull.
  return stream ? CalcBlobStreamBytes(*stream) : std::string();
}

void CalcBlobWrite(TqelCustomMethodView& view, const std::string& field, const std::string& bytes) {
  std::unique_ptr<TStream> stream = view.CreateBlobStream(view.FieldByName(field), TqelBlobStream::kWriteMode);
  if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Finish is what hands the written bytes to the field. It belongs to TqelBlobStream, hence the
  // cast, which throws if the view returned another kind of stream.
  dynamic_cast<TqelBlobStream&>(*stream).Finish();
}

// Follows TOTAL through the states of a row: 2 * 5 = 10 and 3 * 7 = 21 while browsing, 4 * 5 = 20
// during an edit, and 10 again once the edit is cancelled.
TEST(MethodViewCalcTest, CalculatedFieldsFollowTheRowShownAndTheEditsNotPostedYet) {
  LocalView local(kPriced, {V{1, 2, 5}, V{2, 3, 7}});
  local.view.Open();
  EXPECT_TRUE(local.view.FieldByName("TOTAL").read_only);
  EXPECT_EQ(local.Column("TOTAL"), (std::vector<std::string>{"10", "21"}));
  local.view.First();
  local.view.Edit();
  local.view.FieldByName("QTY").SetValue(Variant(4));
  EXPECT_EQ(local.view.FieldByName("TOTAL").AsString(), "20");
  local.view.Cancel();
  EXPECT_EQ(local.view.FieldByName("TOTAL").AsString(), "10");
  local.view.Append();
  // A new row has neither QTY nor PRICE yet, and a product with null operands is null rather than
  // 0.
  EXPECT_TRUE(local.view.FieldByName("TOTAL").IsNull());
  local.view.FieldByName("ID").SetValue(Variant(3));
  local.view.FieldByName("QTY").SetValue(Variant(6));
  local.view.FieldByName("PRICE").SetValue(Variant(2));
  EXPECT_EQ(local.view.FieldByName("TOTAL").AsString(), "12");
  local.view.Post();
  EXPECT_EQ(local.Column("TOTAL"), (std::vector<std::string>{"10", "21", "12"}));
}

TEST(MethodViewCalcTest, ALinkHearsOfAChangeWithTheCalculatedFieldsAlreadyComputed) {
  LocalView local(kPriced, {V{1, 2, 5}});
  struct CalcSeenLink : TDataLink {
    std::vector<std::string> seen;
    void RecordChanged(TField* field) override {
      // Reads TOTAL from inside the notification, the moment at which a bound control would redraw
      // itself.
      if (field != nullptr) seen.push_back(field->FieldName() + "=" + DataSet()->FieldByName("TOTAL").AsString());
    }
  } link;
  TDataSource source(&local.view);
  link.SetDataSource(&source);
  local.view.Open();
  local.view.Edit();
  local.view.FieldByName("PRICE").SetValue(Variant(9));
  // 2 * 9 = 18. A view that notified before it computed would give PRICE=10. The single entry also
  // shows that the recomputed TOTAL sends no field notice of its own.
  EXPECT_EQ(link.seen, (std::vector<std::string>{"PRICE=18"}));
  // The source is declared after the link and so is destroyed first; the link is detached while
  // both still exist.
  link.SetDataSource(nullptr);
}

TEST(MethodViewCalcTest, AValueItsFieldCannotHoldYetLeavesTheCalculationNull) {
  LocalView local(kPriced, {V{1, 2, 5}});
  local.view.Open();
  local.view.Edit();
  // SetValue takes the text without an error even though the field is numeric. The calculation
  // gives null instead of throwing, and recovers with the next usable value: 3 * 5 = 15.
  local.view.FieldByName("QTY").SetValue(Variant(std::string("two")));
  EXPECT_TRUE(local.view.FieldByName("TOTAL").IsNull());
  local.view.FieldByName("QTY").SetValue(Variant(3));
  EXPECT_EQ(local.view.FieldByName("TOTAL").AsString(), "15");
  local.view.Cancel();
}

TEST(MethodViewCalcTest, TheCalculationIsNotWrittenIntoTheRecordset) {
  LocalView local(kPriced, {V{1, 2, 5}});
  local.view.Open();
  local.view.Edit();
  // A program that writes a calculated field anyway changes the buffer only.
  local.view.FieldByName("TOTAL").SetValue(Variant(99));
  // Changing an operand computes TOTAL again and replaces the 99 written above: 3 * 5 = 15, in the
  // view and in the recordset alike.
  local.view.FieldByName("QTY").SetValue(Variant(3));
  local.view.Post();
  local.recordset->SetRecNo(0);
  EXPECT_EQ(VarToText(local.recordset->GetFieldValueByName("TOTAL")), "15");
  EXPECT_EQ(local.view.FieldByName("TOTAL").AsString(), "15");
}

// A rank needs all rows of its group, so it cannot be worked out from the record buffer as V * 2
// can. The view has to show the rank the recordset computed beforehand.
TEST(MethodViewCalcTest, ARankingFieldKeepsWhatTheRecordsetComputedOverEveryRow) {
  LocalView local({{"G", 'N'},
                   {"V", 'N'},
                   {"R", 'N', 4, view_flags::kVisible, "", "", "", "RANK(V, [G])"},
                   {"D", 'N', 4, view_flags::kVisible, "", "", "", "V * 2"}},
                  {V{1, 10}, V{1, 5}, V{2, 1}});
  // Must come before the view is opened, as the ranks shown are the ones computed here.
  local.recordset->ComputeOlapFields();
  local.view.Open();
  // Within G = 1 the higher V comes first, so 10 ranks 1 and 5 ranks 2. The single row of G = 2
  // starts again at 1.
  EXPECT_EQ(local.Column("R"), (std::vector<std::string>{"1", "2", "1"}));
  EXPECT_EQ(local.Column("D"), (std::vector<std::string>{"20", "10", "2"}));
}

// CAPTION is calculated from ID, so it tells which row the view computed from; it also serves as
// the calculated field that blob streams must refuse.
const std::vector<ViewField> kPictures = {
    {"ID", 'N'}, {"PHOTO", 'I'}, {"CAPTION", 'A', 0, view_flags::kVisible, "", "", "", "if(ID > 1, 'two', 'one')"}};

TEST(MethodViewBlobTest, ReadingGivesTheRowsBytesAndKeepsThemWhenTheViewMoves) {
  // The length is given explicitly because the bytes contain a zero, at which a plain literal
  // would end.
  LocalView local(kPictures, {V{1, std::string("\x89PNG\0one", 8)}, V{2, Variant::Null()}});
  local.view.Open();
  std::unique_ptr<TStream> first = local.view.CreateBlobStream(local.view.FieldByName("PHOTO"), TqelBlobStream::kReadMode);
  local.view.Next();
  // The view is already on the second row; the stream must still give the bytes of the row it was
  // created on.
  EXPECT_EQ(CalcBlobStreamBytes(*first), std::string("\x89PNG\0one", 8));
  std::unique_ptr<TStream> null_one =
      local.view.CreateBlobStream(local.view.FieldByName("PHOTO"), TqelBlobStream::kReadMode);
  // A null field still gives a stream, of size 0, so a reader needs no special case for it.
  EXPECT_EQ(null_one->Size(), 0);
  EXPECT_EQ(local.view.FieldByName("CAPTION").AsString(), "two");
}

// Takes one blob through an edit: written, read back before the post, stored, read again, then
// emptied.
TEST(MethodViewBlobTest, WritingInAnEditBecomesTheFieldsValueAndIsPosted) {
  LocalView local(kPictures, {V{1, std::string("old")}, V{2, Variant::Null()}});
  int changes = 0;
  struct BlobChangeLink : TDataLink {
    int* count = nullptr;
    void RecordChanged(TField* field) override {
      if (field != nullptr && field->FieldName() == "PHOTO") ++*count;
    }
  } link;
  link.count = &changes;
  TDataSource source(&local.view);
  link.SetDataSource(&source);
  local.view.Open();
  local.view.Edit();
  CalcBlobWrite(local.view, "PHOTO", std::string("new\0bytes", 9));
  // One finished stream counts as one change of the field and marks the view as modified.
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(local.view.Modified());
  // Reading now gives the bytes the edit holds, not the row's.
  std::unique_ptr<TStream> edited = local.view.CreateBlobStream(local.view.FieldByName("PHOTO"), TqelBlobStream::kReadMode);
  EXPECT_EQ(CalcBlobStreamBytes(*edited), std::string("new\0bytes", 9));
  local.view.Post();
  EXPECT_EQ(CalcBlobRowBytes(*local.recordset, 0, "PHOTO"), std::string("new\0bytes", 9));
  // Moving away and back loads the row again, so the next read shows what was stored and not what
  // the edit left in the buffer.
  local.view.Next();
  local.view.First();
  std::unique_ptr<TStream> posted = local.view.CreateBlobStream(local.view.FieldByName("PHOTO"), TqelBlobStream::kReadMode);
  EXPECT_EQ(CalcBlobStreamBytes(*posted), std::string("new\0bytes", 9));
  // Nothing written makes the field null.
  local.view.Edit();
  // The stream is finished without a write, which clears the old bytes instead of keeping them.
  CalcBlobWrite(local.view, "PHOTO", "");
  EXPECT_TRUE(local.view.FieldByName("PHOTO").IsNull());
  local.view.Post();
  local.recordset->SetRecNo(0);
  EXPECT_TRUE(local.recordset->IsFieldNull(1));
  link.SetDataSource(nullptr);
}

TEST(MethodViewBlobTest, ANewRowReadsNoOtherRowsBytes) {
  LocalView local(kPictures, {V{1, std::string("first")}});
  local.view.Open();
  local.view.Append();
  std::unique_ptr<TStream> stream = local.view.CreateBlobStream(local.view.FieldByName("PHOTO"), TqelBlobStream::kReadMode);
  // The row before it holds "first"; the stream of a new row must not fall back to the bytes of
  // the row the view was on.
  EXPECT_EQ(stream->Size(), 0);
  local.view.FieldByName("ID").SetValue(Variant(2));
  CalcBlobWrite(local.view, "PHOTO", "second");
  local.view.Post();
  EXPECT_EQ(local.Column("PHOTO"), (std::vector<std::string>{"first", "second"}));
  // The second caption is "two" because the new row's ID is 2, so the calculation follows the
  // inserted row as well.
  EXPECT_EQ(local.Column("CAPTION"), (std::vector<std::string>{"one", "two"}));
}

struct BlobRefusalCase {
  std::string name;
  std::string field;
  int32_t mode;
  // Whether the view is put into edit state before the stream is asked for.
  bool edit;
  std::string message;
};

// Found by GoogleTest through the type's namespace, so a failing case is printed by its name and
// not as raw bytes.
void PrintTo(const BlobRefusalCase& c, std::ostream* os) { *os << c.name; }

class MethodViewBlobRefusalTest : public ::testing::TestWithParam<BlobRefusalCase> {};

TEST_P(MethodViewBlobRefusalTest, RefusesWithAClearError) {
  const BlobRefusalCase& c = GetParam();
  LocalView local(kPictures, {V{1, std::string("kept")}});
  local.view.Open();
  if (c.edit) local.view.Edit();
  try {
    local.view.CreateBlobStream(local.view.FieldByName(c.field), c.mode);
    FAIL() << "accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), c.message);
  }
  if (c.edit) local.view.Cancel();
  // After a refusal, and the cancel of any edit, the stored picture must be unchanged.
  EXPECT_EQ(local.Column("PHOTO"), (std::vector<std::string>{"kept"}));
}

// A calculated field is refused for reading and for writing. The unsupported mode is tried during
// an edit, so that its refusal cannot come from the view's state.
INSTANTIATE_TEST_SUITE_P(
    Cases, MethodViewBlobRefusalTest,
    ::testing::Values(
        BlobRefusalCase{"Calculated", "CAPTION", TqelBlobStream::kReadMode, false,
                        "Blob fields can not be calculated (CAPTION)"},
        BlobRefusalCase{"CalculatedWrite", "CAPTION", TqelBlobStream::kWriteMode, true,
                        "Blob fields can not be calculated (CAPTION)"},
        BlobRefusalCase{"WriteWhileBrowsing", "PHOTO", TqelBlobStream::kWriteMode, false,
                        "Dataset not in edit or insert mode"},
        BlobRefusalCase{"OtherMode", "PHOTO", 2, true, "Can not create a read/write stream!"}),
    [](const auto& info) { return info.param.name; });

// The view is in edit state again when the stream is finished, but on another row. Checking the
// state alone would let "late" into the second row, so Finish must notice that its own edit is
// over.
TEST(MethodViewBlobTest, AStreamFinishedAfterItsRowWasLeftStoresNothing) {
  LocalView local(kPictures, {V{1, std::string("kept")}, V{2, std::string("other")}});
  local.view.Open();
  local.view.Edit();
  std::unique_ptr<TStream> stream = local.view.CreateBlobStream(local.view.FieldByName("PHOTO"), TqelBlobStream::kWriteMode);
  stream->WriteBuffer("late", 4);
  local.view.Cancel();
  local.view.Next();
  local.view.Edit();
  // The refusal has to be an error the writer sees, since the bytes are lost; the new edit stays
  // unmodified.
  EXPECT_THROW(dynamic_cast<TqelBlobStream&>(*stream).Finish(), EDatabaseError);
  EXPECT_FALSE(local.view.Modified());
  local.view.Cancel();
  EXPECT_EQ(local.Column("PHOTO"), (std::vector<std::string>{"kept", "other"}));
}

// Unlike the case above, no view is left to report to, so Finish must neither throw nor touch the
// destroyed view.
TEST(MethodViewBlobTest, AStreamThatOutlivesItsViewStoresNothing) {
  // Made outside the inner block because the recordset must outlive the view that uses it and is
  // read after the view has gone.
  auto recordset = MakeRecordset(kPictures, {V{1, std::string("kept")}});
  std::unique_ptr<TStream> stream;
  {
    TqelCustomMethodView view;
    view.SetRecordset(recordset.get());
    view.Open();
    view.Edit();
    stream = view.CreateBlobStream(view.FieldByName("PHOTO"), TqelBlobStream::kWriteMode);
    stream->WriteBuffer("late", 4);
    view.Cancel();
    view.Close();
  }
  EXPECT_NO_THROW(dynamic_cast<TqelBlobStream&>(*stream).Finish());
  EXPECT_EQ(CalcBlobRowBytes(*recordset, 0, "PHOTO"), "kept");
}

}  // namespace
}  // namespace qel::client_test
