// Method views of a client program against the real broker serving the sample: browsing
// a method's rows, a new row's defaults (tomorrow, another method's answer, a base64
// recordset), the checks a post runs before any call, a validation component refusing a
// field, nested rows edited in a record view and sent in one call, a picture written
// through a view's blob stream and sent back, and a calculated field of the client's own.
#include <gtest/gtest.h>

#include <cmath>

#include "client/field_validation.h"
#include "client/method_view.h"
#include "client/notify_hub.h"
#include "client/record_view.h"
#include "e2e/sample_fixture.h"
#include "foundation/ansi.h"
#include "recordset/blob_stream.h"
#include "recordset/date_time.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

// Runs method views, through their dataset interface, against one broker that the whole suite
// shares, while each test gets its own fixture object and so a call counter starting at zero. A
// test binds a view to a method name, sets parameters and opens it; rows are then edited and
// posted in the view, and Open or Requery is what carries parameters to the broker. Because the
// broker outlives each test, data stored by one test is still there for the next.
class MethodViewSampleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QELInterfaces();
    broker_ = new SampleBroker();
    // A broker that could not be made is left unstarted here; SetUp then fails each test before
    // its body runs.
    if (broker_->Made()) broker_->Start();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(broker_->Made());
    ASSERT_TRUE(broker_->Started()) << broker_->Folder().Stderr();
  }

  // A view of the method at the sample broker, counting the calls its recordset makes.
  void Bind(TqelMethodView& view, const std::string& method) {
    view.address = "127.0.0.1:" + std::to_string(broker_->Port());
    view.SetTransaction(method);
    // The hook captures the fixture, so a bound view must not outlive the test; the views here are
    // locals of the test bodies.
    view.GetClientRecordset()->SetOnBeforeCall(
        [this](TqelClientRecordset&, TqelCommandHeader&, TqelRecordset*) { ++calls_; });
  }

  // Walks the view itself, so the cursor ends past the last row; a caller that needs a certain row
  // must position again afterwards.
  static std::vector<std::string> Column(TDataSet& view, const std::string& name) {
    std::vector<std::string> values;
    for (view.First(); !view.Eof(); view.Next()) values.push_back(view.FieldByName(name).AsString());
    return values;
  }

  // A nested recordset of sample.orders.place, as a field of the draft holds it.
  static std::vector<std::string> NestedColumn(const Variant& form, const std::string& name) {
    TqelRecordset nested(TStructureKind::kParameters);
    nested.SetStructure("sample.orders.place");
    // A null or empty value skips the load, so the caller gets an empty list rather than a parse
    // of nothing.
    if (!form.IsNull() && !form.IsEmpty()) nested.LoadFromString(VarToText(form));
    std::vector<std::string> values;
    for (nested.First(); !nested.GetEof(); nested.Next())
      values.push_back(VarToText(nested.GetFieldValueByName(name)));
    return values;
  }

  static SampleBroker* broker_;
  int calls_ = 0;
};

SampleBroker* MethodViewSampleTest::broker_ = nullptr;

TEST_F(MethodViewSampleTest, BrowsesAMethodsRowsAndAsksAgainForNewParameters) {
  TqelMethodView view;
  Bind(view, "sample.customers.list");
  view.SetParam("CITY", Variant::Null());
  view.Open();
  EXPECT_EQ(Column(view, "NAME"), (std::vector<std::string>{"Ana Souza", "Bruno Lima", "Carla Dias"}));
  view.SetParam("CITY", Variant(std::string("Lisboa")));
  // The changed parameter takes effect only here: the total of two calls below is Open plus this
  // Requery, with none for SetParam.
  view.Requery();
  EXPECT_EQ(Column(view, "NAME"), (std::vector<std::string>{"Ana Souza", "Carla Dias"}));
  EXPECT_EQ(calls_, 2);
}

TEST_F(MethodViewSampleTest, ANewRowTakesTheDefaultsOfItsFields) {
  TqelMethodView view;
  Bind(view, "sample.orders.draft");
  view.SetParam("CUSTOMER_ID", Variant(1));
  view.Open();
  EXPECT_EQ(Column(view, "CODE"), (std::vector<std::string>{"ORD-1", "ORD-2"}));
  view.Append();
  // Dates count in days with the time as the fraction, so floor drops the time of day: 45000.75
  // gives 45000, and adding 1 gives midnight tomorrow.
  EXPECT_DOUBLE_EQ(VarToDouble(view.FieldByName("DELIVERY").Value()), std::floor(Now()) + 1);
  EXPECT_EQ(view.FieldByName("CONTACT").AsString(), "Bruno Lima");
  const Variant lines = view.FieldByName("LINES").Value();
  EXPECT_EQ(NestedColumn(lines, "PRODUCT_ID"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(NestedColumn(lines, "QTY"), (std::vector<std::string>{"3"}));
  // The code must differ from ORD-1 and ORD-2, since the post refuses a duplicate.
  view.FieldByName("CODE").SetAsString("NEW-1");
  view.Post();
  EXPECT_EQ(view.RecordCount(), 3);
  EXPECT_EQ(view.FieldByName("CONTACT").AsString(), "Bruno Lima");
}

TEST_F(MethodViewSampleTest, ADuplicateIsRefusedBeforeAnyCall) {
  TqelMethodView view;
  Bind(view, "sample.orders.draft");
  view.SetParam("CUSTOMER_ID", Variant(1));
  view.Open();
  // Taken after Open, so the comparison below covers only the append and the refused post.
  const int opened = calls_;
  view.Append();
  view.FieldByName("CODE").SetAsString("ORD-2");
  try {
    view.Post();
    FAIL() << "accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.what(), Ansi("O valor do campo Code já está cadastrado.Não são permitidos valores duplicados."));
  }
  EXPECT_EQ(calls_, opened);
  // A refused post keeps the new row pending in insert state; Cancel is what drops it and brings
  // the count back to two.
  EXPECT_EQ(view.State(), TDataSetState::kInsert);
  view.Cancel();
  EXPECT_EQ(view.RecordCount(), 2);
}

TEST_F(MethodViewSampleTest, AValidationComponentRefusesAField) {
  TqelMethodView view;
  Bind(view, "sample.orders.draft");
  view.SetParam("CUSTOMER_ID", Variant(1));
  view.Open();
  // Set after Open, once the view has its fields; the name selects the validation component that
  // Post consults.
  view.FieldByName("NOTE").custom_constraint = "test.note";
  view.Edit();
  view.FieldByName("NOTE").SetAsString("a bad note");
  // The inner handler checks the message and rethrows, so that EXPECT_THROW still sees the
  // exception and checks its type.
  EXPECT_THROW(
      {
        try {
          view.Post();
        } catch (const EValidationError& e) {
          EXPECT_STREQ(e.what(), "NOTE may not say a bad note");
          throw;
        }
      },
      EValidationError);
  // No second Edit is needed, because the refused post left the row in edit state.
  view.FieldByName("NOTE").SetAsString("a good note");
  view.Post();
  EXPECT_EQ(view.FieldByName("NOTE").AsString(), "a good note");
}

TEST_F(MethodViewSampleTest, NestedRowsEditedInARecordViewGoInOneCall) {
  TqelMethodView lines;
  Bind(lines, "sample.orders.lines");
  lines.SetParam("ITEMS", Variant::Null());
  lines.Open();
  EXPECT_EQ(lines.RecordCount(), 0);
  // Declared after the view it points to and before the record view that uses it, so destruction
  // in reverse order never leaves a dangling link.
  TDataSource source(&lines);
  TqelRecordView items;
  // Ties the record view to the ITEMS parameter of the master: its posted rows become that
  // parameter's value, which is why Requery below needs no SetParam.
  items.SetParamName("ITEMS");
  items.SetDataSource(&source);
  items.Open();
  EXPECT_EQ(items.GetTransaction(), "sample.orders.place");
  for (const auto& [product, qty] : {std::pair{1, 2}, std::pair{3, 4}}) {
    items.Append();
    items.FieldByName("PRODUCT_ID").SetValue(Variant(product));
    items.FieldByName("QTY").SetValue(Variant(qty));
    items.Post();
  }
  items.First();
  items.Edit();
  // Changes the first row from quantity 2 to 5, so the rows (1, 2) and (3, 4) reach the broker as
  // (1, 5) and (3, 4).
  items.FieldByName("QTY").SetValue(Variant(5));
  items.Post();
  const int before = calls_;
  lines.Requery();
  EXPECT_EQ(calls_, before + 1);
  EXPECT_EQ(Column(lines, "PRODUCT_ID"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(Column(lines, "QTY"), (std::vector<std::string>{"5", "4"}));
  // The record view follows what its master holds after the call.
  EXPECT_EQ(Column(items, "QTY"), (std::vector<std::string>{"5", "4"}));
}

TEST_F(MethodViewSampleTest, APictureWrittenThroughTheBlobStreamGoesBackInACallAndReadsBackEqual) {
  const std::string address = "127.0.0.1:" + std::to_string(broker_->Port());
  // Stores a known old picture first, so the final comparison cannot pass on bytes already held by
  // the broker.
  CallMethod("sample.customers.set_photo", {"ID", "PHOTO"}, address, {Variant(2), Variant(std::string("old"))});
  TqelMethodView photo;
  Bind(photo, "sample.customers.photo");
  photo.SetParam("ID", Variant(2));
  photo.Open();
  ASSERT_EQ(photo.RecordCount(), 1);
  // The explicit length of 16 keeps the embedded zero bytes, at which a plain C string would stop.
  std::string picture("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The cast keeps the low byte, so the values run through all 256 before repeating: i = 37 gives
  // 259, stored as 3. The picture ends up 4112 bytes long.
  for (int i = 0; i < 4096; ++i) picture.push_back(static_cast<char>(i * 7));
  photo.Edit();
  {
    std::unique_ptr<TStream> stream = photo.CreateBlobStream(photo.FieldByName("PHOTO"), TqelBlobStream::kWriteMode);
    stream->WriteBuffer(picture.data(), static_cast<int64_t>(picture.size()));
    // Finish belongs to the concrete stream class, hence the cast, which throws if the view
    // returns another kind. The block then destroys the stream before the row is posted.
    dynamic_cast<TqelBlobStream&>(*stream).Finish();
  }
  photo.Post();
  // Sending the edit is the application's business: another method takes the field.
  TqelMethodView store;
  Bind(store, "sample.customers.set_photo");
  store.SetParam("ID", photo.FieldByName("ID").Value());
  store.SetParam("PHOTO", photo.FieldByName("PHOTO").Value());
  const int before = calls_;
  store.Open();
  EXPECT_EQ(calls_, before + 1);
  // Fetches the row again, so the bytes compared come from the broker and not from the local edit.
  photo.Requery();
  std::unique_ptr<TStream> read = photo.CreateBlobStream(photo.FieldByName("PHOTO"), TqelBlobStream::kReadMode);
  std::string bytes(static_cast<size_t>(read->Size()), '\0');
  if (!bytes.empty()) read->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(bytes, picture);
}

TEST_F(MethodViewSampleTest, ACalculatedFieldOfTheClientIsComputedOnScrollAndNeverSent) {
  TqelMethodView view;
  Bind(view, "sample.orders.draft");
  std::vector<std::string> sent;
  // Records the name of each parameter sent, so a calculated field slipping into a call would show
  // up in the list.
  view.GetClientRecordset()->SetOnBeforeCall([&](TqelClientRecordset&, TqelCommandHeader&, TqelRecordset* params) {
    ++calls_;
    for (int32_t i = 0; params != nullptr && i < params->GetFieldCount(); ++i)
      sent.push_back(params->GetFieldDef(i).Name());
  });
  TQELSymbolDef tenfold;
  tenfold.SetName("TENFOLD");
  tenfold.SetFormat('N');
  tenfold.SetSize(4);
  tenfold.SetFlags(view_flags::kVisible);
  tenfold.SetCalcExpression("ID * 10");
  // Added before Open, so that the field exists when the view builds its fields.
  view.GetClientRecordset()->AddCalcField(tenfold);
  view.SetParam("CUSTOMER_ID", Variant(1));
  view.Open();
  ASSERT_NE(view.FindField("TENFOLD"), nullptr);
  std::vector<std::string> expected;
  for (const std::string& id : Column(view, "ID")) expected.push_back(std::to_string(std::stoi(id) * 10));
  // Without this check two empty columns would compare equal and prove nothing.
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(Column(view, "TENFOLD"), expected);
  view.Last();
  view.Edit();
  // The calculated field follows the edit before any post: 7 * 10 gives 70. Cancel then discards
  // the change.
  view.FieldByName("ID").SetValue(Variant(7));
  EXPECT_EQ(view.FieldByName("TENFOLD").AsString(), "70");
  view.Cancel();
  view.Requery();
  EXPECT_EQ(Column(view, "TENFOLD"), expected);
  // One entry for Open and one for Requery, each carrying CUSTOMER_ID alone.
  EXPECT_EQ(sent, (std::vector<std::string>{"CUSTOMER_ID", "CUSTOMER_ID"}));
}

TEST_F(MethodViewSampleTest, TheNotifyHubHearsOfACreateCall) {
  std::vector<std::pair<Variant, uint8_t>> heard;
  // The handler writes to a local vector without a lock, and the test reads it right after the
  // call, so the notification must arrive before CallMethod returns.
  const int32_t id = NotifyHub().Subscribe(
      "sample.orders.place", [&](const std::string&, const Variant& key, uint8_t kind) { heard.push_back({key, kind}); });
  const auto call = CallMethod("sample.orders.place", {"CUSTOMER_ID", "PRODUCT_ID", "QTY"},
                               "127.0.0.1:" + std::to_string(broker_->Port()), {Variant(3), Variant(2), Variant(1)});
  // Comes before the assertions, because a failing ASSERT leaves the test at once and would keep a
  // handler subscribed that refers to a dead vector.
  NotifyHub().Unsubscribe(id);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_GT(VarToInteger(heard[0].first), 3);
  EXPECT_EQ(heard[0].second, change_kind::kCreate);
}

}  // namespace
}  // namespace qel::test
