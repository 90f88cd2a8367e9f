/*
 * Checks the input object that a server method receives: its view of the parameter recordset, of
 * the request tags and of the services around a call. The fixture fills one recordset and one tag
 * bag, and MakeInput wraps them without copying the recordset, so a test can change it later and
 * see what the input reads live and what it has kept. Nested calls go from the input through a
 * test caller to a body set by the test, and come back as a status with a stream. The log and
 * session tests add their own surroundings.
 */
#include "server/pipeline/input.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/context_bridge.h"
#include "foundation/log_class.h"
#include "foundation/log_files.h"
#include "foundation/log_test_support.h"
#include "platform/runtime_folder.h"
#include "platform/temp_folder.h"
#include "recordset/field_type_code.h"
#include "recordset/recordset_fixtures.h"
#include "server/server.h"
#include "server/server_fixture.h"
#include "server/server_object_fixtures.h"
#include "wire/in_process_call.h"

namespace qel {
namespace {

using testing::ContractRegistryStub;
using testing::FieldShape;
using testing::MakeRecordset;
using testing::RowsData;
using testing::StreamText;
using testing::TestCaller;
using testing::TextOf;

constexpr char kMethod[] = "lib.obj.meth";
// Dates are counts of days with the time as the fraction, so kDay + 0.5 is noon of that day and
// 0.25 alone is six in the morning.
constexpr double kDay = 45356;  // 2024-03-05

// Each entry gives name, type letter, size, decimals and, for nested fields, the contract of the
// rows. The order matters, because tests expect PRICE at 1, NAME at 2 and AMOUNT at 9. NOTE has
// size 0 and reads as a stream, while NAME with size 30 reads as a string. ITEMS and RAW differ in
// their size, which decides how the typed reading treats them.
const std::vector<FieldShape> kParamFields = {
    {"ID", 'N', 8, 0},
    {"PRICE", 'N', 15, 2},
    {"NAME", 'A', 30},
    {"NOTE", 'A', 0},
    {"DATA", 'I', 0},
    {"FLAG", 'B', 0},
    {"DAY", 'D', 10},
    {"STAMP", 'H', 10},
    {"HOUR", 'T', 0},
    {"AMOUNT", 'M', 15, 2},
    {"ITEMS", 'R', 0, 0, "lib.obj.items"},
    {"RAW", 'R', 10, 0, "lib.obj.items"},
};

std::string Str(const ComPtr<IqelString>& text) {
  return ToStdString(text.Get());
}

// A parameter recordset of every field type with one filled row and one empty row, and the
// request tags a client sends.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The contracts are added before the recordset is made, because two of its fields name
    // "lib.obj.items".
    registry_.Add("lib.obj.items", {{"CODE", 'N', 8}, {"LABEL", 'A', 10}});
    registry_.Add("lib.obj.other", {{"ID", 'N', 8}}, {{"ANSWER", 'A', 20}});
    params_ = MakeRecordset(kParamFields, kMethod);
    params_->Append();
    Write("ID", Variant(42));
    Write("PRICE", Variant(12.5));
    Write("NAME", Variant("Ana"));
    Write("NOTE", Variant("long text"));
    // The length of 5 is given because the text starts with a zero byte, where a plain literal
    // would end. The literal is split so that the "b" of "bin" is not taken as another hex digit
    // of \x01.
    Write("DATA", Variant(std::string("\x00\x01"
                                      "bin",
                                      5)));
    Write("FLAG", Variant(true));
    Write("DAY", Variant::Date(kDay));
    Write("STAMP", Variant::Date(kDay + 0.5));
    Write("HOUR", Variant::Date(0.25));
    Write("AMOUNT", Variant::Currency(7.25));
    // The nested value is handed over as a data object, whose two rows the parameter recordset
    // must take in.
    const ComPtr<IqelData> items(
        new RowsData({{"CODE", field_type_code::kInteger}, {"LABEL", field_type_code::kString, 10}},
                     {{Variant(1), Variant("one")}, {Variant(2), Variant("two")}}));
    Write("ITEMS", Variant::Interface(items.Get()));
    params_->Post();
    // The second row gets an empty NAME and nothing else, so its other fields stay null.
    params_->Append();
    Write("NAME", Variant(""));
    params_->Post();
    // Leaves the cursor on the second row, so that a move to the first row by the input can be
    // seen.
    params_->Last();
    tags_.SetTag("client_username", "ana");
    tags_.SetTag("client_usergroup", "sales");
    tags_.SetTag("client_wsid", "PC1");
    // The leading zeros are deliberate input: the session key must show the number 7, not this
    // text.
    tags_.SetTag("client_sessionid", "007");
    tags_.SetTag("client_wstype", "desktop");
    tags_.SetTag("client_appname", "shop");
  }

  // Writes into the row being added, so it has to stand between Append and Post.
  void Write(const std::string& name, const Variant& value) {
    params_->WriteField(params_->GetFieldIndex(name), value);
  }

  // The request id is 7 and the address 10.0.0.9. Null tags mean a request without an identity,
  // and a null caller means that nested calls have no handler. The server is null as well, so
  // tests that need one call Create themselves.
  ComPtr<TqelInput> MakeInput(const TqelTagBag* tags, TqelCaller* caller = nullptr) {
    return TqelInput::Create(7, *params_, "10.0.0.9", tags, kMethod, nullptr, caller);
  }
  ComPtr<TqelInput> MakeInput() { return MakeInput(&tags_); }

  static VarData Param(IqelInput* input, const char* name) {
    VarData value;
    input->GetParamValueByName(name, value.Out());
    return value;
  }

  // Declared before params_, so it is destroyed after the recordset whose fields name its
  // contracts.
  ContractRegistryStub registry_;
  std::unique_ptr<TqelRecordset> params_;
  TqelTagBag tags_;
};

// --- Identity ---

TEST_F(InputTest, IdentityComesFromTheRequestTags) {
  const auto input = MakeInput();
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetUserName), "ana");
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetUserGroup), "sales");
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetWorkstationId), "PC1");
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetWorkstationType), "desktop");
  // The key joins the workstation and the session number with a bar: PC1 and "007" give "PC1|7".
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetSessionKey), "PC1|7");
  EXPECT_EQ(input->GetSessionId(), 7);
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetAppName), "shop");
  EXPECT_EQ(input->GetRequestId(), 7);
  EXPECT_EQ(input->GetUserName(), "ana");  // as the logs read it
}

TEST_F(InputTest, ARequestWithoutTagsRunsAsTheSystem) {
  const auto input = MakeInput(nullptr);
  // With no tags the user name falls back to SYSTEM, while the group and the session key stay
  // empty and the session id is 0.
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetUserName), "SYSTEM");
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetUserGroup), "");
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetSessionKey), "");
  EXPECT_EQ(input->GetSessionId(), 0);
}

// The session tag is read as a number. An empty tag leaves the workstation alone as the key, but a
// text that is no number counts as 0 and still joins the key, so "abc" gives "PC1|0". A blank
// before the digits does no harm.
TEST_F(InputTest, SessionKeyAndIdFollowTheSessionTag) {
  const struct {
    const char* session_id;
    const char* key;
    int32_t id;
  } cases[] = {{"007", "PC1|7", 7}, {"", "PC1", 0}, {"abc", "PC1|0", 0}, {" 12", "PC1|12", 12}};
  for (const auto& c : cases) {
    tags_.SetTag("client_sessionid", c.session_id);
    const auto input = MakeInput();
    EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetSessionKey), c.key) << c.session_id;
    EXPECT_EQ(input->GetSessionId(), c.id) << c.session_id;
  }
}

// The name is cut at its last dot, so "lib.a.b.meth" gives "lib.a.b" and "meth". A name of two
// parts has no library, and its interface then starts with a dot, as in ".obj".
TEST_F(InputTest, MethodNameSplitsIntoInterfaceAndMethod) {
  const struct {
    const char* full;
    const char* interface;
    const char* method;
  } cases[] = {{"lib.obj.meth", "lib.obj", "meth"},
               {"obj.meth", ".obj", "meth"},
               {"lib.a.b.meth", "lib.a.b", "meth"}};
  for (const auto& c : cases) {
    const auto input = TqelInput::Create(1, *params_, "", nullptr, c.full, nullptr, nullptr);
    EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetFullMethodName), c.full);
    EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetInterfaceName), c.interface);
    EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetMethodName), c.method);
  }
}

TEST_F(InputTest, ClientAddressPrefersTheTag) {
  const auto input = MakeInput();
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetClientAddress), "10.0.0.9");
  // The tag is set after the input was made and still wins over the address given at creation, so
  // the address is looked up when it is asked for.
  params_->Tags().SetTag("client_ipaddress", "192.168.1.4");
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetClientAddress), "192.168.1.4");
}

TEST_F(InputTest, CreationMovesTheParametersToTheirFirstRow) {
  const auto input = MakeInput();
  // The fixture had left the cursor on the second row. Creation moves the caller's own recordset,
  // so code that holds a position in it must expect to lose it.
  EXPECT_EQ(params_->GetRecNo(), 0);
  EXPECT_EQ(Param(input.Get(), "ID").AsInt64(), 42);
}

// --- Parameters ---

TEST_F(InputTest, ReadsParametersOfEveryType) {
  const auto input = MakeInput();
  // The kUnknown rows are values given as an interface: a stream for the unsized text and the
  // binary field, a cursor for the nested one. Day, timestamp and hour share the one date type.
  const struct {
    const char* name;
    uint16_t type;
  } cases[] = {
      {"ID", var_code::kInteger},      {"PRICE", var_code::kDouble}, {"NAME", var_code::kString},
      {"NOTE", var_code::kUnknown},    {"DATA", var_code::kUnknown}, {"FLAG", var_code::kBoolean},
      {"DAY", var_code::kDate},        {"STAMP", var_code::kDate},   {"HOUR", var_code::kDate},
      {"AMOUNT", var_code::kCurrency}, {"ITEMS", var_code::kUnknown}};
  // Reading by index and reading by name must give the same type for each parameter.
  for (const auto& c : cases) {
    VarData by_index;
    input->GetParamValue(input->GetParamIndex(c.name), by_index.Out());
    EXPECT_EQ(by_index.Type(), c.type) << c.name;
    EXPECT_EQ(Param(input.Get(), c.name).Type(), c.type) << c.name;
  }
  EXPECT_EQ(Param(input.Get(), "ID").AsInt64(), 42);
  EXPECT_DOUBLE_EQ(Param(input.Get(), "PRICE").AsDouble(), 12.5);
  EXPECT_EQ(Param(input.Get(), "NAME").AsString(), "Ana");
  EXPECT_EQ(StreamText(Param(input.Get(), "NOTE").AsInterface()), "long text");
  EXPECT_EQ(StreamText(Param(input.Get(), "DATA").AsInterface()), std::string("\x00\x01"
                                                                              "bin",
                                                                              5));
  EXPECT_TRUE(Param(input.Get(), "FLAG").AsBool());
  EXPECT_DOUBLE_EQ(Param(input.Get(), "DAY").AsDouble(), kDay);
  EXPECT_DOUBLE_EQ(Param(input.Get(), "STAMP").AsDouble(), kDay + 0.5);
  EXPECT_DOUBLE_EQ(Param(input.Get(), "HOUR").AsDouble(), 0.25);
  EXPECT_DOUBLE_EQ(Param(input.Get(), "AMOUNT").AsDouble(), 7.25);
}

TEST_F(InputTest, ANestedParameterIsADataCursorOverItsRows) {
  const auto input = MakeInput();
  // The value carries a plain interface, which has to be asked for the data cursor.
  const auto items = QueryAs<IqelData>(Param(input.Get(), "ITEMS").AsInterface(), IID_IqelData);
  ASSERT_TRUE(items);
  std::vector<std::string> labels;
  for (items->First(); !items->GetEof(); items->Next()) {
    VarData label;
    items->GetFieldValueByName("LABEL", label.Out());
    labels.push_back(label.AsString());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"one", "two"}));

  ComPtr<IqelWriteData> data;
  // A shorter way to the same rows, without a value in between; the lower-case name is found too.
  input->GetParamData("items", data.Receive());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->GetRecordCount(), 2);
}

TEST_F(InputTest, NullsAndEmptyTextsReadAsUnassigned) {
  const auto input = MakeInput();
  // The input has no cursor of its own: moving the recordset moves the row that the input reads.
  params_->Next();
  for (int32_t i = 0; i < input->GetParamCount(); ++i) {
    ComPtr<IqelString> name;
    input->GetParamName(i, name.Receive());
    if (Str(name) == "ITEMS" || Str(name) == "RAW") continue;  // an empty nested recordset
    VarData value;
    input->GetParamValue(i, value.Out());
    // This covers NAME as well, where an empty text was written: it reads like a field that never
    // got a value.
    EXPECT_TRUE(value.IsEmpty()) << Str(name);
  }
}

// A parameter that is absent and one that is not nested give the same message in GetParamData, so
// NOPE and NAME differ just by the name in it. A write to an unknown name fails in the recordset
// instead, which reports the index -1 that the lookup gave.
TEST_F(InputTest, MissingParametersAreNamedInTheError) {
  const auto input = MakeInput();
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { Param(input.Get(), "NOPE"); }, "Field NOPE not found in input"},
      {[&] {
         ComPtr<IqelWriteData> data;
         input->GetParamData("NOPE", data.Receive());
       },
       "Field NOPE not found in input or is not a recordset"},
      {[&] {
         ComPtr<IqelWriteData> data;
         input->GetParamData("NAME", data.Receive());
       },
       "Field NAME not found in input or is not a recordset"},
      {[&] {
         ComPtr<IqelString> text;
         input->GetParamAsString("NOPE", text.Receive());
       },
       "Field NOPE not found in input"},
      {[&] { input->WriteParamFieldByName("NOPE", VarData(1).In()); },
       "Field index out of bounds (-1) in TqelRecordset.WriteField at lib.obj.meth"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Records the failure without leaving the test, so the remaining rows are still tried.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), c.message);
    }
  }
}

TEST_F(InputTest, ParameterNamesAndIndexes) {
  const auto input = MakeInput();
  EXPECT_EQ(input->GetParamCount(), static_cast<int32_t>(kParamFields.size()));
  // Names are looked up without regard to case, and an unknown name gives -1 instead of an error.
  EXPECT_EQ(input->GetParamIndex("price"), 1);
  EXPECT_EQ(input->GetParamIndex("NOPE"), -1);
  ComPtr<IqelString> name;
  input->GetParamName(2, name.Receive());
  EXPECT_EQ(Str(name), "NAME");
}

TEST_F(InputTest, WritesIntoTheCurrentParameterRow) {
  const auto input = MakeInput();
  input->WriteParamField(input->GetParamIndex("ID"), VarData(99).In());
  input->WriteParamFieldByName("NAME", VarData("Bia").In());
  // The text is written as a plain string but comes back as a stream, because NOTE is a field
  // without a size.
  input->WriteParamFieldByName("NOTE", VarData("other text").In());
  // The written values are read back at once, with no Post in between.
  EXPECT_EQ(Param(input.Get(), "ID").AsInt64(), 99);
  EXPECT_EQ(Param(input.Get(), "NAME").AsString(), "Bia");
  EXPECT_EQ(StreamText(Param(input.Get(), "NOTE").AsInterface()), "other text");
}

// The typed reading gives the value together with the code of its field type. A boolean comes as a
// text of one letter, with the code of such a text, and not as a boolean. An unknown name gives a
// null value and code 0 here, where the plain reading by name throws.
TEST_F(InputTest, TypedParametersCarryTheirFieldTypeCode) {
  const auto input = MakeInput();
  const struct {
    const char* name;
    uint16_t type;
    int32_t code;
  } cases[] = {
      {"ID", var_code::kInteger, FieldTypeCodeOf('N', 8, 0)},
      {"PRICE", var_code::kDouble, FieldTypeCodeOf('N', 15, 2)},
      {"NAME", var_code::kString, FieldTypeCodeOf('A', 30, 0)},
      {"NOTE", var_code::kUnknown, FieldTypeCodeOf('A', 0, 0)},
      {"FLAG", var_code::kString, FieldTypeCodeOf('A', 1, 0)},
      {"DAY", var_code::kDate, FieldTypeCodeOf('D', 10, 0)},
      {"AMOUNT", var_code::kCurrency, FieldTypeCodeOf('M', 15, 2)},
      {"ITEMS", var_code::kUnknown, FieldTypeCodeOf('R', 0, 0)},
      {"NOPE", var_code::kNull, 0},
  };
  for (const auto& c : cases) {
    VarData value;
    // Starts at -1 so that the 0 expected for NOPE must have been written by the call.
    int32_t code = -1;
    input->GetParamTyped(c.name, value.Out(), &code);
    EXPECT_EQ(value.Type(), c.type) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
  VarData flag;
  int32_t code = 0;
  input->GetParamTyped("FLAG", flag.Out(), &code);
  EXPECT_EQ(flag.AsString(), "T");
  input->WriteParamFieldByName("FLAG", VarData(false).In());
  input->GetParamTyped("FLAG", flag.Out(), &code);
  EXPECT_EQ(flag.AsString(), "F");
  // A null flag gives neither "T" nor "F" but an empty value, and its code stays that of a text of
  // one letter.
  input->WriteParamFieldByName("FLAG", VarData::Null().In());
  input->GetParamTyped("FLAG", flag.Out(), &code);
  EXPECT_TRUE(flag.IsEmpty());
  EXPECT_EQ(code, FieldTypeCodeOf('A', 1, 0));
}

TEST_F(InputTest, ATypedParameterOfAnotherTypeIsRefused) {
  const auto input = MakeInput();
  VarData value;
  int32_t code = 0;
  try {
    // A sized nested field is declared as text but reads as a data cursor.
    input->GetParamTyped("RAW", value.Out(), &code);
    // Reached when the call does not throw; the handler below then has nothing to check.
    FAIL() << "no error";
  } catch (const EqelInputError& error) {
    EXPECT_EQ(error.Message(), "Type of parameter RAW in lib.obj.meth is not of expected type");
    EXPECT_EQ(error.ClassName(), "EqelInputError");
  }
}

TEST_F(InputTest, ParametersAsText) {
  const auto input = MakeInput();
  // The text form differs from the typed one: a boolean is "True" here and "T" there. Binary data
  // keeps its bytes, the zero byte included, and a nested recordset gives an empty text instead of
  // an error.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {{"ID", "42"},
               {"PRICE", "12.5"},
               {"NAME", "Ana"},
               {"NOTE", "long text"},
               {"DATA", std::string("\x00\x01"
                                    "bin",
                                    5)},
               {"FLAG", "True"},
               {"DAY", "2024-03-05"},
               {"AMOUNT", "7.25"},
               {"ITEMS", ""}};
  for (const auto& c : cases) {
    ComPtr<IqelString> text;
    input->GetParamAsString(c.name, text.Receive());
    EXPECT_EQ(Str(text), c.text) << c.name;
  }
  // On the second row ID is null, which reads as an empty text and not as "0".
  params_->Next();
  ComPtr<IqelString> text;
  input->GetParamAsString("ID", text.Receive());
  EXPECT_EQ(Str(text), "");
}

TEST_F(InputTest, ParamsCrcIsTheChecksumOfTheParameterData) {
  const auto input = MakeInput();
  const int32_t crc = input->GetParamsCrc();
  // The interface gives the checksum as a signed number; the cast back compares the same 32 bits.
  EXPECT_EQ(static_cast<uint32_t>(crc), params_->GetDataCrc());
  input->WriteParamFieldByName("ID", VarData(43).In());
  // Has to come before the second checksum, so that the row data being summed includes the new ID.
  params_->UpdateRow();
  EXPECT_NE(input->GetParamsCrc(), crc);
}

// --- Tags ---

TEST_F(InputTest, TagsComeFromTheParametersFirstThenFromTheRequest) {
  params_->Tags().SetTag("client_appname", "own");
  // An empty tag on the parameters counts as absent, so this name must still give "desktop" from
  // the request.
  params_->Tags().SetTag("client_wstype", "");
  params_->Tags().SetTag("only_here", "x");
  const auto input = MakeInput();
  const struct {
    const char* name;
    const char* value;
  } cases[] = {{"client_appname", "own"},
               {"client_wstype", "desktop"},
               {"only_here", "x"},
               {"client_username", "ana"},
               {"absent", ""}};
  for (const auto& c : cases) {
    ComPtr<IqelString> value;
    input->GetTag(c.name, value.Receive());
    EXPECT_EQ(Str(value), c.value) << c.name;
  }
  // The application name of the identity is the request's own.
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetAppName), "shop");

  // The count adds the three tags of the parameters to the six of the request without removing
  // repeats. The names client_appname and client_wstype therefore appear twice, first from the
  // parameters and then from the request, sorted within each bag.
  ASSERT_EQ(input->GetTagCount(), 3 + 6);
  std::vector<std::string> names;
  for (int32_t i = 0; i < input->GetTagCount(); ++i) {
    ComPtr<IqelString> name;
    input->GetTagName(i, name.Receive());
    names.push_back(Str(name));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"client_appname", "client_wstype", "only_here",
                                      "client_appname", "client_sessionid", "client_usergroup",
                                      "client_username", "client_wsid", "client_wstype"}));
}

TEST_F(InputTest, TheFetchLimitTagLandsOnTheParameters) {
  const auto input = MakeInput();
  // The input has several interfaces as bases, so the cast picks the one through which it is asked
  // for another.
  const auto tags = QueryAs<IqelTagBag>(static_cast<IqelInput*>(input.Get()), IID_IqelTagBag);
  ASSERT_TRUE(tags);
  // Set through the input's tag bag interface, this tag goes to the parameters; the request tags
  // stay as they were.
  tags->SetTag(input_tags::kSysLimit, "500");
  EXPECT_EQ(params_->Tags().GetTag("QELSYS_LIMIT"), "500");
  EXPECT_EQ(input->RequestTags().GetTag("QELSYS_LIMIT"), "");
  EXPECT_EQ(ReadTag(tags.Get(), "QELSYS_LIMIT"), "500");
}

TEST_F(InputTest, DataFilterGoesIntoTheSessionTags) {
  const auto input = MakeInput();
  input->SetDataFilter("region = 'south'");
  ComPtr<IqelString> form;
  input->GetSessionTags(form.Receive());
  TqelTagBag read;
  // The session tags come as the saved text of a tag bag, so they are loaded into a bag before
  // being compared. The filter stands there beside the tags that came with the request.
  read.LoadFromString(Str(form));
  EXPECT_EQ(read.GetTag("castelwyne_data_filter"), "region = 'south'");
  EXPECT_EQ(read.GetTag("client_username"), "ana");
  EXPECT_EQ(tags_.GetTag("castelwyne_data_filter"), "");  // the request's own bag is untouched
}

TEST_F(InputTest, TraceSettingsAreReadOnceWithDefaultZero) {
  // The three settings cover three cases: level comes from the parameters, type from the request,
  // and a limit that is no number reads as 0.
  params_->Tags().SetTag("QELTRACE/LEVEL/1.0", "4");
  tags_.SetTag("QELTRACE/TYPE/1.0", "2");
  params_->Tags().SetTag("QELTRACE/LIMIT/1.0", "many");
  const auto input = MakeInput();
  EXPECT_EQ(input->GetTraceLevel(), 4);
  EXPECT_EQ(input->GetTraceType(), 2);
  EXPECT_EQ(input->GetTraceLimit(), 0);
  params_->Tags().SetTag("QELTRACE/LEVEL/1.0", "1");
  // The level was kept from the earlier reading, so the new tag value of 1 has no effect on this
  // input.
  EXPECT_EQ(input->GetTraceLevel(), 4);
}

// Names are compared without regard to case and the first spelling stays, so adding "b,c" to "a,B"
// adds just "c". A name with a blank is kept as one quoted entry.
TEST_F(InputTest, NameListKeepsEachNameOnce) {
  const auto input = MakeInput();
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetNameList), "");
  input->AddToNameList("a,B");
  input->AddToNameList("b,c");
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetNameList), "a,B,c");
  input->AddToNameList("\"x y\",c");
  EXPECT_EQ(TextOf<IqelInput>(input.Get(), &IqelInput::GetNameList), "a,B,c,\"x y\"");
}

// --- Services ---

TEST_F(InputTest, CanContinueAsksTheStopHook) {
  const auto input = MakeInput();
  // Without a hook the request may go on.
  EXPECT_TRUE(input->CanContinue());
  bool cancelled = false;
  // The hook answers whether to continue, not whether to stop. It captures the flag by reference,
  // so the change below is seen by the next call.
  input->SetStopHook([&] { return !cancelled; });
  EXPECT_TRUE(input->CanContinue());
  cancelled = true;
  EXPECT_FALSE(input->CanContinue());
  // Removing the hook brings back the default answer, although the flag is still set.
  input->ClearHooks();
  EXPECT_TRUE(input->CanContinue());
}

// A controller that knows its input without holding it.
class FakeController final : public RefCounted, public IUnknown {
 public:
  explicit FakeController(TqelInput& input) : input_(input) { ++alive; }
  ~FakeController() override { --alive; }
  // Follows the usual COM rule: the result is set to null before a refusal, and a reference is
  // added for the caller on success.
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    *object = iid == IID_IUnknown ? static_cast<IUnknown*>(this) : nullptr;
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  TqelInput& Input() { return input_; }

  // Counts the live controllers, so a test can tell when the input has let its controller go.
  static inline int alive = 0;

 private:
  // A plain reference on purpose: the input holds the controller, and a counted reference back
  // would keep both alive for good.
  TqelInput& input_;
};

TEST_F(InputTest, EachInputHoldsItsOwnControllerUntilItGoes) {
  {
    const auto input = MakeInput();
    ComPtr<IUnknown> none;
    input->GetServerController(none.Receive());
    EXPECT_FALSE(none);
  }
  // The factory is static and serves the inputs made from here on, so it has to be taken away
  // again before the test ends.
  TqelInput::SetControllerFactory(
      [](TqelInput& input) { return ComPtr<IUnknown>(new FakeController(input)); });
  {
    const auto input = MakeInput();
    // The controller exists as soon as the input does, before anyone asks for it.
    EXPECT_EQ(FakeController::alive, 1);
    ComPtr<IUnknown> controller;
    input->GetServerController(controller.Receive());
    ASSERT_TRUE(controller);
    EXPECT_EQ(&static_cast<FakeController*>(controller.Get())->Input(), input.Get());
  }
  TqelInput::SetControllerFactory(nullptr);
  // The block has released both the test's reference and the input, and the controller must have
  // gone with them.
  EXPECT_EQ(FakeController::alive, 0);
}

// An event manager that counts its references.
class FakeEventManager final : public RefCounted, public IqelEventManager {
 public:
  // Refuses every interface, since the test just compares the pointer it handed over.
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  void AddHandler(const TGUID&, TqelEventHandler) override {}
  void RemoveHandler(const TGUID&, TqelEventHandler) override {}
  void RegisterEvent(const char*, const char* const*, int32_t, const char* const*, int32_t,
                     const TqelVarData*, int32_t, const TGUID&, const char*, bool) override {}
  void UnregisterEvent(const char*, const TGUID&, const char*) override {}
};

TEST_F(InputTest, EventManagerIsWhatThePipelineSet) {
  const auto input = MakeInput();
  ComPtr<IqelEventManager> seen;
  // Before anything is set the getter gives null, and setting null later brings that state back.
  input->GetEventManager(seen.Receive());
  EXPECT_FALSE(seen);
  const ComPtr<IqelEventManager> manager(new FakeEventManager);
  input->SetEventManager(manager.Get());
  input->GetEventManager(seen.Receive());
  EXPECT_EQ(seen.Get(), manager.Get());
  input->SetEventManager(nullptr);
  input->GetEventManager(seen.Receive());
  EXPECT_FALSE(seen);
}

TEST_F(InputTest, AnswersItsInterfacesAndThoseOfTheParameterAdapter) {
  const auto input = MakeInput();
  IUnknown* object = static_cast<IqelInput*>(input.Get());
  EXPECT_TRUE(QueryAs<IqelInput>(object, IID_IqelInput));
  EXPECT_TRUE(QueryAs<IqelTagBag>(object, IID_IqelTagBag));
  EXPECT_TRUE(QueryAs<IqelReferenceable>(object, IID_IqelReferenceable));
  EXPECT_FALSE(QueryAs<IqelOutput>(object, IID_IqelOutput));
  // The input answers this interface through the adapter over its parameters; the two rows and
  // AMOUNT at 9 show that it is the same recordset.
  const auto data = QueryAs<IqelWriteData>(object, IID_IqelWriteData);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->GetRecordCount(), 2);
  EXPECT_EQ(data->GetFieldIndex("AMOUNT"), 9);
}

// --- Nested calls ---

// The form a client hands over: the method's parameters with one row.
std::string CallParams(int32_t id) {
  auto params = MakeRecordset({{"ID", 'N', 8}}, "lib.obj.other");
  params->Append();
  params->WriteField(0, Variant(id));
  params->Post();
  // The definitions travel with the row, so the receiver can rebuild the recordset from these
  // bytes alone.
  return testing::FormWithDefinitions(*params);
}

// Status 1 comes with the result recordset in bytes, status 2 with the error message as plain
// text.
struct CallAnswer {
  int32_t status = 0;
  std::string bytes;
};

// Makes one nested call the way a client does: the parameters go in as a stream, and the answer is
// read whole from the returned stream. The context is handed on to the body of the caller, where
// tests use it to tell calls apart.
CallAnswer Call(IqelInput& input, const std::string& params_form, const char* context = "") {
  TMemoryStream stream;
  stream.WriteBuffer(params_form.data(), static_cast<int64_t>(params_form.size()));
  const ComPtr<IStream> params = StreamToIStream(stream);
  ComPtr<IUnknown> result;
  CallAnswer answer;
  input.CallMethod("lib.obj.other", context, params.Get(), result.Receive(), &answer.status);
  answer.bytes = StreamText(result.Get());
  return answer;
}

TEST_F(InputTest, NestedCallsRunThroughTheCaller) {
  TestCaller caller;
  std::string seen_context;
  int32_t seen_id = 0;
  int32_t depth = 0;
  // The order solves a circle: the input needs the caller, and the body needs the input to read
  // its depth. So the caller is made empty and gets its body afterwards.
  ComPtr<TqelInput> input = MakeInput(&tags_, caller.Get());
  caller.SetBody([&](TqelRecordset& params, const std::string& context, TqelSession*&,
                     std::unique_ptr<TqelRecordset>& result) {
    seen_context = context;
    params.First();
    seen_id = static_cast<int32_t>(params.GetFieldValue(0).AsInt64());
    // The depth is taken while the call runs, when it is 1; after the return it must be 0 again.
    depth = input->NestingDepth();
    result = MakeRecordset({{"ANSWER", 'A', 20}}, "lib.obj.other");
    result->Append();
    result->WriteField(0, Variant("done " + std::to_string(seen_id)));
    result->Post();
  });
  const CallAnswer answer = Call(*input, CallParams(5), "ctx");
  EXPECT_EQ(answer.status, 1);
  EXPECT_EQ(seen_context, "ctx");
  EXPECT_EQ(seen_id, 5);
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(input->NestingDepth(), 0);
  TqelRecordset result;
  TMemoryStream form;
  form.WriteBuffer(answer.bytes.data(), static_cast<int64_t>(answer.bytes.size()));
  // Writing leaves the stream at its end, so it has to be rewound before loading.
  form.Seek(0, SeekOrigin::kBeginning);
  result.LoadFromStream(form, true);
  ASSERT_EQ(result.GetRecordCount(), 1);
  result.First();
  EXPECT_EQ(result.GetFieldValueByName("ANSWER").AsString(), "done 5");
}

TEST_F(InputTest, AFailedNestedCallAnswersStatusTwoWithItsMessage) {
  // An exception in the called method does not pass through CallMethod. It becomes status 2 with
  // its message, and the nesting depth goes back to 0.
  TestCaller caller([](TqelRecordset&, const std::string&, TqelSession*&,
                       std::unique_ptr<TqelRecordset>&) { throw Exception("Boom in callee"); });
  const auto input = MakeInput(&tags_, caller.Get());
  const CallAnswer answer = Call(*input, CallParams(1));
  EXPECT_EQ(answer.status, 2);
  EXPECT_EQ(answer.bytes, "Boom in callee");
  EXPECT_EQ(input->NestingDepth(), 0);

  // A missing caller is reported in the same way as a failing one, not by an exception.
  const auto no_caller = MakeInput();
  const CallAnswer none = Call(*no_caller, CallParams(1));
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.bytes, "No method call handler");

  // Throws something that is not an exception object, so there is no message to take and a fixed
  // text is given.
  TestCaller odd([](TqelRecordset&, const std::string&, TqelSession*&,
                    std::unique_ptr<TqelRecordset>&) { throw 42; });
  const CallAnswer unknown = Call(*MakeInput(&tags_, odd.Get()), CallParams(1));
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.bytes, "Unknown OS Error");

  const CallAnswer garbage = Call(*input, "\x07garbage");
  EXPECT_EQ(garbage.status, 2);
  EXPECT_FALSE(garbage.bytes.empty());
  // The count is still 1 from the first call, so the unreadable parameters were refused before the
  // caller was reached.
  EXPECT_EQ(caller.Calls(), 1);
}

TEST_F(InputTest, OutermostNestedCallsShareOneContext) {
  TestCaller caller;
  ComPtr<TqelInput> input = MakeInput(&tags_, caller.Get());
  // An address to compare with and nothing more: it points to no session and must never be used as
  // one.
  auto* const marker = reinterpret_cast<TqelSession*>(&caller);
  std::vector<TqelSession*> seen;
  // The session is passed by reference, so what the body leaves in it is seen by the next
  // outermost call.
  caller.SetBody([&](TqelRecordset&, const std::string& context, TqelSession*& session,
                     std::unique_ptr<TqelRecordset>& result) {
    seen.push_back(session);
    if (context == "outer") {
      session = marker;
      // Runs this same body again with the context "inner", so the two calls below give three
      // entries in seen. The marker is already set at this point, yet the inner call must start
      // from null.
      Call(*input, CallParams(2), "inner");  // a call made inside this one
    }
    result = std::make_unique<TqelRecordset>();
  });
  Call(*input, CallParams(1), "outer");
  Call(*input, CallParams(1), "last");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], nullptr);  // first outermost call
  EXPECT_EQ(seen[1], nullptr);  // the inner call starts from none
  EXPECT_EQ(seen[2], marker);   // the next outermost call sees what the first left
  EXPECT_EQ(input->CallerContext(), marker);
}

TEST_F(InputTest, ClientCallsInsideARequestRunThroughItsInput) {
  TestCaller caller([](TqelRecordset&, const std::string& context, TqelSession*&,
                       std::unique_ptr<TqelRecordset>& result) {
    if (context == "fail") throw Exception("refused");
    result = MakeRecordset({{"OK", 'N', 8}}, "lib.obj.other");
  });
  const auto input = MakeInput(&tags_, caller.Get());
  const std::string form = CallParams(3);
  TMemoryStream params;
  params.WriteBuffer(form.data(), static_cast<int64_t>(form.size()));

  // The reply kinds match the statuses of a nested call: 1 carries a recordset and 2 an error
  // text.
  TInProcessReply reply = CallInProcess(static_cast<IqelInput&>(*input), "lib.obj.other", "", params);
  EXPECT_EQ(reply.kind, 1);
  TqelRecordset result;
  reply.result->Seek(0, SeekOrigin::kBeginning);
  result.LoadFromStream(*reply.result, true);
  EXPECT_EQ(result.GetFieldIndex("OK"), 0);

  // The same parameter stream is passed a second time without rewinding it here; the text
  // "refused" shows that the call still reached the body.
  reply = CallInProcess(static_cast<IqelInput&>(*input), "lib.obj.other", "fail", params);
  EXPECT_EQ(reply.kind, 2);
  std::string text(static_cast<size_t>(reply.result->Size()), '\0');
  reply.result->Seek(0, SeekOrigin::kBeginning);
  reply.result->ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(text, "refused");
}

// --- Logs ---

class InputLogTest : public InputTest {
 protected:
  // Gives the logs a folder of their own and sets the global level to 0, so that a line of level 3
  // is written just when a request raises the level.
  void SetUp() override {
    InputTest::SetUp();
    ContextBridge::Instance().UseInProcessStoreForTesting();
    SetLogFolder(folder_.Path());
    SetGlobalLogLevel(0);
  }
  void TearDown() override {
    // The logs are closed here because folder_ is destroyed after TearDown and must not go while
    // they are open.
    CloseAllLogs();
    SetGlobalLogLevel(0);
    // The log mutexes of this process's own log names.
    const std::string prefix = platform::RuntimeFolder::FileNameOf(LogClass::MutexName(""));
    const std::string& runtime = platform::RuntimeFolder::Path();
    for (const std::string& name : testing::FilesStartingWith(runtime, prefix))
      if (name.find(Pid()) != std::string::npos) ::unlink((runtime + name).c_str());
    InputTest::TearDown();
  }

  // The process id is part of the method names below, which keeps the logs of parallel runs apart
  // and lets TearDown find its own files.
  static std::string Pid() { return std::to_string(::getpid()); }

  // Joins the contents of the log files whose names start with the prefix; an empty prefix takes
  // in the whole folder.
  std::string Contents(const std::string& prefix) const {
    std::string text;
    for (const std::string& name : testing::FilesStartingWith(folder_.Path(), prefix))
      text += testing::ReadFile(folder_ / name);
    return text;
  }

  testing::TempFolder folder_;
};

TEST_F(InputLogTest, TheRequestTraceLevelRaisesTheLevelOfItsOwnLines) {
  const std::string method = "lib.trace.m" + Pid();
  params_->Tags().SetTag("QELTRACE/LEVEL/1.0", "3");
  params_->Tags().SetTag("QELTRACE/TYPE/1.0", "1");
  const auto input = TqelInput::Create(31, *params_, "", &tags_, method, nullptr, nullptr);
  // Written at global level 0 with no request in place, so it must not appear in any log.
  WriteLog(3, "BEFORE_REQUEST");
  {
    // While the scope lives, the level is 3 from the request's tag: lines of level 3 pass and
    // those of level 4 do not.
    ScopedRequestContext scope(static_cast<IqelInput*>(input.Get()));
    EXPECT_TRUE(IsLogLevelEnabled(3));
    EXPECT_FALSE(IsLogLevelEnabled(4));
    WriteLog(3, "TRACED_LINE");
    WriteLog(4, "TOO_DETAILED");
  }
  EXPECT_FALSE(IsLogLevelEnabled(3));
  WriteLog(3, "AFTER_REQUEST");
  // Lines are written in the background, so the files are read after the writer has been flushed.
  FlushAsyncLogWriter(10000);
  const std::string text = Contents("@M_" + method + "_");
  // The request id 31 stands in the lines of the method's own log.
  EXPECT_NE(text.find("31-"), std::string::npos);
  EXPECT_NE(text.find(" TRACED_LINE\r\n"), std::string::npos);
  EXPECT_EQ(text.find("TOO_DETAILED"), std::string::npos);
  // Looks through the whole folder, since a line written outside the request would not have to be
  // in the method's log.
  EXPECT_EQ(Contents("").find("BEFORE_REQUEST"), std::string::npos);
  EXPECT_EQ(Contents("").find("AFTER_REQUEST"), std::string::npos);
}

// The pipeline names the request behind the context itself: the logs see the same request
// as when they find it from the context, and none once the scope ends.
TEST_F(InputLogTest, AContextMadeWithItsRequestIsTheOneTheLogsSee) {
  const auto input = TqelInput::Create(32, *params_, "", &tags_, "lib.trace.r" + Pid(),
                                       nullptr, nullptr);
  // Two views of one object: the interface that makes up the context and the base that the logs
  // read from. The scope can find the second from the first or be given both.
  IqelInput* context = input.Get();
  LogContext* request = input.Get();
  ASSERT_TRUE(ContextBridge::Instance().ContextAvailable());
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named request" : "found request");
    {
      // An optional lets either constructor be chosen while the scope still ends with this block.
      std::optional<ScopedRequestContext> scope;
      if (named) {
        scope.emplace(context, request);
      } else {
        scope.emplace(context);
      }
      EXPECT_EQ(ContextBridge::CurrentLogContext(), request);
      {
        // A scope without a request hides the outer one instead of falling back to it, and the
        // outer request is seen again when it ends.
        ScopedRequestContext none(nullptr, nullptr);
        EXPECT_EQ(ContextBridge::CurrentLogContext(), nullptr);
      }
      EXPECT_EQ(ContextBridge::CurrentLogContext(), request);
    }
    EXPECT_EQ(ContextBridge::CurrentLogContext(), nullptr);
  }
}

// --- Sessions ---

class InputSessionTest : public test::ServerFixture {};

TEST_F(InputSessionTest, EndOwnSessionKillsTheSessionOfTheRequest) {
  TqelServer server;
  TqelTagBag tags;
  tags.SetTag("client_wsid", "PC9");
  tags.SetTag("client_sessionid", "3");
  std::string message;
  uint8_t level = 0;
  // The key is the one the input builds from the two tags above, PC9 and 3, so both mean the same
  // session.
  TqelSession* session = server.AcquireSession("PC9|3", nullptr, false, message, level);
  ASSERT_NE(session, nullptr);
  TqelRecordset params;
  const auto input = TqelInput::Create(1, params, "", &tags, kMethod, &server, nullptr);
  EXPECT_EQ(input->Server(), &server);
  input->EndOwnSession();
  // The session is ended but can still be asked, because the test holds the reference it acquired;
  // that reference is given back last.
  EXPECT_FALSE(session->Alive());
  server.ReleaseSessionRef(session);
}

}  // namespace
}  // namespace qel
