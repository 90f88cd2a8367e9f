// Method views of a client program against the real broker serving the sample: browsing
// a method's rows, a new row's defaults (tomorrow, another method's answer, a base64
// recordset), the checks a post runs before any call, a validation component refusing a
// field, and nested rows edited in a record view and sent in one call.
#include <gtest/gtest.h>

#include <cmath>

#include "client/field_validation.h"
#include "client/method_view.h"
#include "client/notify_hub.h"
#include "client/record_view.h"
#include "e2e/sample_fixture.h"
#include "foundation/ansi.h"
#include "recordset/date_time.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

class MethodViewSampleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QELInterfaces();
    broker_ = new SampleBroker();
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
    view.GetClientRecordset()->SetOnBeforeCall(
        [this](TqelClientRecordset&, TqelCommandHeader&, TqelRecordset*) { ++calls_; });
  }

  static std::vector<std::string> Column(TDataSet& view, const std::string& name) {
    std::vector<std::string> values;
    for (view.First(); !view.Eof(); view.Next()) values.push_back(view.FieldByName(name).AsString());
    return values;
  }

  // A nested recordset of sample.orders.place, as a field of the draft holds it.
  static std::vector<std::string> NestedColumn(const Variant& form, const std::string& name) {
    TqelRecordset nested(TStructureKind::kParameters);
    nested.SetStructure("sample.orders.place");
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
  EXPECT_DOUBLE_EQ(VarToDouble(view.FieldByName("DELIVERY").Value()), std::floor(Now()) + 1);
  EXPECT_EQ(view.FieldByName("CONTACT").AsString(), "Bruno Lima");
  const Variant lines = view.FieldByName("LINES").Value();
  EXPECT_EQ(NestedColumn(lines, "PRODUCT_ID"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(NestedColumn(lines, "QTY"), (std::vector<std::string>{"3"}));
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
  EXPECT_EQ(view.State(), TDataSetState::kInsert);
  view.Cancel();
  EXPECT_EQ(view.RecordCount(), 2);
}

TEST_F(MethodViewSampleTest, AValidationComponentRefusesAField) {
  TqelMethodView view;
  Bind(view, "sample.orders.draft");
  view.SetParam("CUSTOMER_ID", Variant(1));
  view.Open();
  view.FieldByName("NOTE").custom_constraint = "test.note";
  view.Edit();
  view.FieldByName("NOTE").SetAsString("a bad note");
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
  TDataSource source(&lines);
  TqelRecordView items;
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

TEST_F(MethodViewSampleTest, TheNotifyHubHearsOfACreateCall) {
  std::vector<std::pair<Variant, uint8_t>> heard;
  const int32_t id = NotifyHub().Subscribe(
      "sample.orders.place", [&](const std::string&, const Variant& key, uint8_t kind) { heard.push_back({key, kind}); });
  const auto call = CallMethod("sample.orders.place", {"CUSTOMER_ID", "PRODUCT_ID", "QTY"},
                               "127.0.0.1:" + std::to_string(broker_->Port()), {Variant(3), Variant(2), Variant(1)});
  NotifyHub().Unsubscribe(id);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_GT(VarToInteger(heard[0].first), 3);
  EXPECT_EQ(heard[0].second, change_kind::kCreate);
}

}  // namespace
}  // namespace qel::test
