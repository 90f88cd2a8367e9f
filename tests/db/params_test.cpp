/*
 * Checks the parameter list that statements bind through: how a value is converted to its type
 * code, how blobs and streams are stored, how names are looked up, and how values are copied
 * between lists. The fixture keeps the plain list beside the interface object built over it. Tests
 * write through the interface, then look at both, so a conversion is seen in the stored type as
 * well as in the value read back. Several tests depend on the order in which the fixture adds its
 * three parameters.
 */
#include "db/params.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "db/db_errors.h"
#include "foundation/byte_stream.h"
#include "foundation/light_list.h"
#include "foundation/stream_adapters.h"
#include "recordset/var_data.h"

namespace qel {
namespace {

// The positions used throughout are 0 for CODE, 1 for NAME and 2 for NOTES. Adding a parameter
// before them would shift the indexes in the tests.
class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list_.Add("CODE", TFieldType::kInteger);
    list_.Add("NAME", TFieldType::kString);
    list_.Add("NOTES", TFieldType::kMemo);
    params_ = TqelParams::Create(list_);
  }

  // Reads back through the interface rather than from list_, so the tests see the value as a
  // caller would.
  Variant Value(int32_t index) {
    VarData value;
    params_->GetValue(index, value.Out());
    return ToVariant(value.Raw());
  }

  // params_ works on this very list, not on a copy, which is why tests can inspect list_ after
  // writing through params_. It is declared first so that it is destroyed last.
  TParams list_;
  ComPtr<TqelParams> params_;
};

// code is what the caller passes to SetValue; type and stored are what the parameter must hold
// afterwards. The label becomes part of the test's name, so it has to be unique and made of
// letters, digits and underscores.
struct SetValueCase {
  const char* label;
  int32_t code;
  Variant value;
  TFieldType type;
  Variant stored;
};

void PrintTo(const SetValueCase& c, std::ostream* os) { *os << c.label; }

class SetValueTest : public ParamsTest, public ::testing::WithParamInterface<SetValueCase> {};

// Uses CODE, which starts as an integer, so the cases expecting another type also prove that
// SetValue replaces the declared type.
TEST_P(SetValueTest, ConvertsToTheTypeCode) {
  const SetValueCase& c = GetParam();
  params_->SetValue(0, c.code, FromVariant(c.value).In());
  EXPECT_EQ(list_.Item(0).data_type, c.type);
  EXPECT_TRUE(list_.Item(0).bound);
  EXPECT_EQ(Value(0), c.stored);
}

// With code 5 only the text "true" or "t" gives "T"; "yes" and even the number 1 give "F". A real
// boolean becomes "T" or "F" whatever the code. Currency keeps four decimals, so 12.34567 is
// stored as 12.3457. Dates count days from 30 December 1899, which makes 2024-03-01 day 45352, and
// a half adds noon. In 0x81 the top bit is dropped, leaving 1, the code for a string.
INSTANTIATE_TEST_SUITE_P(
    Values, SetValueTest,
    ::testing::Values(
        SetValueCase{"bool_text_true", 5, Variant("true"), TFieldType::kString, Variant("T")},
        SetValueCase{"bool_text_T", 5, Variant("t"), TFieldType::kString, Variant("T")},
        SetValueCase{"bool_text_yes", 5, Variant("yes"), TFieldType::kString, Variant("F")},
        SetValueCase{"bool_one", 5, Variant(1), TFieldType::kString, Variant("F")},
        SetValueCase{"boolean_any_code", 3, Variant(true), TFieldType::kString, Variant("T")},
        SetValueCase{"boolean_false", 1, Variant(false), TFieldType::kString, Variant("F")},
        SetValueCase{"null_integer", 3, Variant::Null(), TFieldType::kInteger, Variant::Null()},
        SetValueCase{"empty_date", 9, Variant(), TFieldType::kDate, Variant::Null()},
        SetValueCase{"currency", 7, Variant(12.34567), TFieldType::kCurrency,
                     Variant::Currency(12.3457)},
        SetValueCase{"date_text", 9, Variant("2024-03-01"), TFieldType::kDate,
                     Variant::Date(45352.0)},
        SetValueCase{"date_time", 11, Variant::Date(45352.5), TFieldType::kDateTime,
                     Variant::Date(45352.5)},
        SetValueCase{"memo_text", 16, Variant("long text"), TFieldType::kMemo,
                     Variant("long text")},
        SetValueCase{"other_code", 3, Variant(42), TFieldType::kInteger, Variant(42)},
        SetValueCase{"top_bit_masked", 0x81, Variant("x"), TFieldType::kString, Variant("x")}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ParamsTest, BlobFromAStream) {
  auto stream = std::make_unique<TMemoryStream>();
  // The length is given because the data has a zero byte in the middle: five letters, the zero and
  // four letters make 10. Taken as a C string it would end after "bytes".
  stream->Write("bytes\0here", 10);
  const ComPtr<IStream> adapter = StreamToIStream(std::move(stream));
  params_->SetVariant(2, TFieldType::kBlob, Variant::Interface(adapter.Get()));
  EXPECT_EQ(list_.Item(2).data_type, TFieldType::kBlob);
  EXPECT_EQ(Value(2), Variant(std::string("bytes\0here", 10)));
  EXPECT_TRUE(params_->IsBlob(2));
}

// Codes 15 and 16 are blob and memo. A plain number suits neither, and the message must name the
// parameter concerned.
TEST_F(ParamsTest, BlobOrMemoFromAnythingElseFails) {
  for (int32_t code : {15, 16}) {
    try {
      params_->SetValue(2, code, VarData(7).In());
      // Reached only when SetValue did not raise; without it the test would pass silently.
      ADD_FAILURE() << code;
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), "Invalid value for MEMO/BLOB parameter NOTES");
    }
  }
}

// An unset blob answers length 0 and an empty string rather than an error, so this must be read
// before SetBlob. NOTES starts as a memo, and the last check shows that SetBlob turns it into a
// blob, code 15.
TEST_F(ParamsTest, BlobBytesAndBlobValue) {
  ComPtr<IqelString> bytes;
  EXPECT_EQ(params_->GetBlobBytes(2, bytes.Receive()), 0);
  EXPECT_EQ(ToStdString(bytes.Get()), "");

  params_->SetBlob(2, "a\0b", 3);
  EXPECT_EQ(params_->GetBlobBytes(2, bytes.Receive()), 3);
  EXPECT_EQ(ToStdString(bytes.Get()), std::string("a\0b", 3));
  VarData value;
  params_->GetBlobValue(2, value.Out());
  EXPECT_EQ(value.AsString(), std::string("a\0b", 3));
  EXPECT_EQ(params_->GetDataType(2), 15);
}

// Names match without case. A missing name gives -1 from IndexOf but raises from GetValueByName.
// Index 3 is the first one past the end.
TEST_F(ParamsTest, NamesAndPositions) {
  EXPECT_EQ(params_->GetCount(), 3);
  EXPECT_EQ(params_->IndexOf("name"), 1);
  EXPECT_EQ(params_->IndexOf("absent"), -1);
  EXPECT_EQ(ReadText([&](IqelString** r) { params_->GetName(2, r); }), "NOTES");
  EXPECT_TRUE(params_->IsNull(0));
  EXPECT_FALSE(params_->IsBlob(0));
  EXPECT_THROW(params_->GetDataType(3), EListError);
  EXPECT_THROW(params_->GetDataType(-1), EListError);
  VarData value;
  EXPECT_THROW(params_->GetValueByName("absent", value.Out()), EDatabaseError);
}

// A semicolon in the name is what turns one value into an array. NOTES is never set here, so its
// place in the array is empty instead of being left out.
TEST_F(ParamsTest, ValueByNameAnswersOneValueForANameAndAnArrayForAList) {
  params_->SetValue(0, 3, VarData(int32_t{17}).In());
  params_->SetValue(1, 1, VarData("Ann").In());

  // One name: the value itself, as before.
  VarData single;
  params_->GetValueByName("name", single.Out());
  EXPECT_EQ(ToVariant(single.Raw()), Variant("Ann"));

  // A list: the values in the listed order, an unset one among them, a name twice.
  VarData listed;
  params_->GetValueByName("NAME;CODE;notes;code", listed.Out());
  EXPECT_EQ(listed.Type(), var_code::kArray);
  const Variant array = ToVariant(listed.Raw());
  ASSERT_TRUE(array.IsArray());
  EXPECT_EQ(array.AsArray(), (std::vector<Variant>{Variant("Ann"), Variant(int32_t{17}),
                                                   Variant(), Variant(int32_t{17})}));

  // Read through the boundary's own interface, as an extension would.
  ComPtr<IqelVarArray> items =
      QueryAs<IqelVarArray>(VarDataReference(listed.Raw()), IID_IqelVarArray);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->GetCount(), 4);
  VarData second;
  items->GetItem(1, second.Out());
  EXPECT_EQ(second.AsInt64(), 17);

  // Any name of the list missing fails the whole look-up.
  VarData missing;
  EXPECT_THROW(params_->GetValueByName("NAME;absent", missing.Out()), EDatabaseError);
  // The trailing semicolon asks for one more name, an empty one, which no parameter has.
  EXPECT_THROW(params_->GetValueByName("NAME;", missing.Out()), EDatabaseError);
}

// The targets are visited in their own order: CODE is copied, NAME has no source and raises, NOTES
// is not reached. What was copied before the failure stays. Only the value is taken over: CODE
// holds the text "17" yet keeps its integer type.
TEST_F(ParamsTest, AssignFromStopsAtTheFirstMissingName) {
  TParams source_list;
  source_list.Add("code", TFieldType::kString).value = Variant("17");
  source_list.Add("notes", TFieldType::kString).value = Variant("memo");
  const ComPtr<TqelParams> source = TqelParams::Create(source_list);

  EXPECT_THROW(params_->AssignFrom(source.Get()), EDatabaseError);
  EXPECT_EQ(Value(0), Variant("17"));
  EXPECT_EQ(list_.Item(0).data_type, TFieldType::kInteger);
  EXPECT_FALSE(list_.Item(1).bound);

  // source works on source_list itself, so the added name is visible to it at once. NAME now
  // stands last in the source but second in the target, which shows that values are matched by
  // name and not by position.
  source_list.Add("NAME", TFieldType::kString).value = Variant("x");
  params_->AssignFrom(source.Get());
  EXPECT_EQ(Value(1), Variant("x"));
  EXPECT_EQ(list_.Item(2).data_type, TFieldType::kMemo);
  EXPECT_EQ(Value(2), Variant("memo"));
}

// The clone starts with the types and values of the original; after that a write to one must not
// show in the other.
TEST_F(ParamsTest, ClonesAreDetached) {
  params_->SetValue(1, 1, VarData("before").In());
  ComPtr<IqelParams> clone;
  params_->CloneParams(clone.Receive());
  clone->SetValue(1, 1, VarData("after").In());
  EXPECT_EQ(Value(1), Variant("before"));
  VarData cloned;
  clone->GetValueByName("NAME", cloned.Out());
  EXPECT_EQ(cloned.AsString(), "after");
  EXPECT_EQ(clone->GetDataType(0), 3);
}

}  // namespace
}  // namespace qel
