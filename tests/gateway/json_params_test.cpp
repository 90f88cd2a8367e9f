// A method's parameter rows from a REST client's JSON body and query values: plain types,
// dates and Booleans, lists of rows, nested records, free-form nested values with field
// definitions made from the JSON, plain-value arrays, and the defaults of a new row.
#include "gateway/json_params.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/exception.h"
#include "foundation/json.h"
#include "http/odata_values.h"
#include "recordset/blob_stream.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

// Checks how JSON bodies and query texts become typed recordset values. A test lists its fields as
// ParamField rows, ParamsOf turns them into an empty parameter recordset, and the fixture's Fill
// appends a row and passes the parsed JSON to FillParamsFromJson. Results are read back through
// Text and Nested, after First has moved to the row wanted. The tests at the end need no
// recordset: they call ConvertKeyValue and JsonToBoolean directly on single values.
struct ParamField {
  const char* name;
  char letter;
  int size = 0;
  int decimals = 0;
  const char* record = "";
  const char* default_text = "";
};

// Builds the definitions first and then moves them into the recordset, which owns them from there
// on. The full name set here is the one that the error for an unknown member quotes.
std::unique_ptr<TqelRecordset> ParamsOf(const std::vector<ParamField>& fields) {
  auto definitions = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
  definitions->SetFullName("lib.obj.method");
  definitions->SetOwnDefinitions(true);
  for (const ParamField& field : fields) {
    TQELSymbolDef& def = definitions->AddSymbol(field.name);
    def.SetFormat(field.letter);
    def.SetSize(static_cast<uint16_t>(field.size));
    def.SetDecimals(static_cast<uint8_t>(field.decimals));
    // An empty record name leaves the type name unset, so only fields that name a record get one.
    if (*field.record != '\0') def.SetRecordTypeName(field.record);
    def.SetDefault(field.default_text);
  }
  auto recordset = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  recordset->SetFieldDefs(std::move(definitions));
  return recordset;
}

class JsonParamsTest : public ::testing::Test {
 protected:
  // Fills the recordset as a POST's body does.
  void Fill(TqelRecordset& recordset, const std::string& json, bool lenient = false) {
    // The row must exist before the fill. A list's first item takes this row, which is why three
    // items end as three rows and not four.
    recordset.Append();
    FillParamsFromJson(recordset, *ParseJSON(json), lenient, context_, false, -1);
  }
  // Turns a failed fill into its message, and a fill that succeeds into "(no error)", so both
  // outcomes compare as texts. Every call goes through Fill and so appends a row of its own.
  std::string ErrorOf(TqelRecordset& recordset, const std::string& json) {
    try {
      Fill(recordset, json);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
  // Null comes back as "(null)", which keeps a field never set apart from one holding an empty
  // text.
  static std::string Text(TqelRecordset& recordset, const char* field) {
    const int32_t index = recordset.GetFieldIndex(field);
    if (recordset.IsFieldNull(index)) return "(null)";
    return VarToText(recordset.GetFieldValue(index));
  }
  // The nested value of a field as a recordset of its own.
  static std::unique_ptr<TqelRecordset> Nested(TqelRecordset& recordset, const char* field) {
    return GetNestedRecordset(recordset, field);
  }

  // options_ has to stay above context_: members are initialised in the order they are declared,
  // and context_ is built from options_.
  TODataParams options_;
  TJsonFillContext context_{options_, "lib.obj.method", "", nullptr};
};

TEST_F(JsonParamsTest, PlainMembersDatesAndBooleans) {
  auto params = ParamsOf({{"NAME", 'A', 40}, {"QTY", 'N', 4}, {"PRICE", 'N', 15, 2},
                          {"DAY", 'D'}, {"STAMP", 'H'}, {"FLAG", 'B'}, {"OTHER", 'B'}});
  Fill(*params, R"({"NAME":"Ana","QTY":3,"PRICE":2.5,"DAY":"2020-03-04",)"
                R"("STAMP":"/Date(1583298367089)/","FLAG":"T","OTHER":0})");
  params->First();
  ASSERT_EQ(params->GetRecordCount(), 1);
  EXPECT_EQ(Text(*params, "NAME"), "Ana");
  EXPECT_EQ(params->GetFieldValue(params->GetFieldIndex("QTY")).AsInt64(), 3);
  EXPECT_DOUBLE_EQ(params->GetFieldValue(params->GetFieldIndex("PRICE")).AsDouble(), 2.5);
  EXPECT_DOUBLE_EQ(params->GetFieldValue(params->GetFieldIndex("DAY")).AsDouble(), EncodeDate(2020, 3, 4));
  // The expected moment comes from ParseODataDate on the same text, so the check is that both ways
  // agree and no clock time is written into the test.
  EXPECT_EQ(IsoDateText(params->GetFieldValue(params->GetFieldIndex("STAMP")).AsDouble()),
            IsoDateText(ParseODataDate("/Date(1583298367089)/", false).AsDouble()));
  EXPECT_TRUE(params->GetFieldValue(params->GetFieldIndex("FLAG")).AsBool());
  EXPECT_FALSE(params->GetFieldValue(params->GetFieldIndex("OTHER")).AsBool());
}

TEST_F(JsonParamsTest, ErrorsNameTheMemberOrTheMethod) {
  auto params = ParamsOf({{"NAME", 'A', 40}, {"DAY", 'D'}});
  EXPECT_EQ(ErrorOf(*params, R"({"NOPE":1})"), "Attribute \"NOPE\" not found in lib.obj.method");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // wording after the colon open. Month 13 makes the date invalid.
  EXPECT_EQ(ErrorOf(*params, R"({"DAY":"2020-13-01"})").rfind("Error in parameter DAY:", 0), 0u);
  // NAME has a fixed size of 40, so an object is refused here, while a text field of size 0 takes
  // one as a free-form value.
  EXPECT_EQ(ErrorOf(*params, R"({"NAME":{"a":1}})").rfind("Error in parameter NAME:", 0), 0u);
  // Names of metadata and dotted names are no parameters; a lenient fill skips the rest.
  params = ParamsOf({{"NAME", 'A', 40}});
  EXPECT_EQ(ErrorOf(*params, R"({"$x":1,"a.b":2,"NAME":"ok"})"), "(no error)");
  // A fresh recordset, because the last one already holds the row of the fill before and First
  // would land on that.
  params = ParamsOf({{"NAME", 'A', 40}});
  Fill(*params, R"({"NOPE":1,"NAME":"ok"})", true);
  params->First();
  EXPECT_EQ(Text(*params, "NAME"), "ok");
}

TEST_F(JsonParamsTest, AListFillsOneRowPerItem) {
  auto params = ParamsOf({{"NAME", 'A', 40}, {"QTY", 'N', 4}});
  // The second item lacks QTY and the third lacks NAME; a member left out must stay null and not
  // carry over from the row before.
  Fill(*params, R"([{"NAME":"a","QTY":1},{"NAME":"b"},{"QTY":3}])");
  ASSERT_EQ(params->GetRecordCount(), 3);
  params->First();
  EXPECT_EQ(Text(*params, "NAME"), "a");
  params->Next();
  EXPECT_EQ(Text(*params, "NAME"), "b");
  EXPECT_EQ(Text(*params, "QTY"), "(null)");
  params->Next();
  EXPECT_EQ(Text(*params, "NAME"), "(null)");
  EXPECT_EQ(Text(*params, "QTY"), "3");
}

TEST_F(JsonParamsTest, AnExistingRowIsChangedInPlace) {
  auto params = ParamsOf({{"NAME", 'A', 40}, {"CITY", 'A', 40}});
  Fill(*params, R"({"NAME":"Ana","CITY":"Porto"})");
  params->First();
  // Calls the fill directly, without Append, and passes 0 where Fill passes -1: the current row is
  // changed, and NAME, absent from the JSON, keeps its value.
  FillParamsFromJson(*params, *ParseJSON(R"({"CITY":"Faro"})"), false, context_, false, 0);
  ASSERT_EQ(params->GetRecordCount(), 1);
  params->First();
  EXPECT_EQ(Text(*params, "NAME"), "Ana");
  EXPECT_EQ(Text(*params, "CITY"), "Faro");
}

TEST_F(JsonParamsTest, FreeFormValuesBringFieldDefinitionsMadeFromTheJson) {
  auto params = ParamsOf({{"DOC", 'R', 0, 0, "qelsystem.internaltypes.void"}, {"NOTE", 'A'}});
  // Only the first item of DOC has all five members. The second brings just N and S, so its other
  // fields have nothing to fill them.
  Fill(*params, R"({"DOC":[{"N":1,"X":2.5,"OK":true,"S":"a","L":[1]},{"N":2,"S":"b"}],)"
                R"("NOTE":{"K":"v"}})");
  params->First();
  const auto doc = Nested(*params, "DOC");
  ASSERT_NE(doc, nullptr);
  const TQELSymbolDefs* defs = doc->GetFieldDefs();
  ASSERT_EQ(defs->GetCount(), 5);
  struct Expected {
    const char* name;
    char letter;
    int size;
    int decimals;
  };
  // Types follow the JSON values: 1 gives N of size 4 without decimals, 2.5 gives N 15 with 4
  // decimals, true gives B, and a text gives A 8000. The inner list becomes an A of size 0, the
  // same kind of field as NOTE, which can hold a nested value as text.
  for (const Expected& e : {Expected{"N", 'N', 4, 0}, Expected{"X", 'N', 15, 4},
                            Expected{"OK", 'B', 0, 0}, Expected{"S", 'A', 8000, 0},
                            Expected{"L", 'A', 0, 0}}) {
    const int32_t index = defs->IndexOf(e.name);
    ASSERT_GE(index, 0) << e.name;
    EXPECT_EQ(defs->GetItem(index).Format(), e.letter) << e.name;
    EXPECT_EQ(defs->GetItem(index).Size(), e.size) << e.name;
    EXPECT_EQ(defs->GetItem(index).Decimals(), e.decimals) << e.name;
  }
  ASSERT_EQ(doc->GetRecordCount(), 2);
  doc->First();
  EXPECT_EQ(Text(*doc, "S"), "a");
  doc->Next();
  EXPECT_EQ(Text(*doc, "N"), "2");
  // A list or object sent to a text of no fixed size is a free-form value too.
  const std::string note = Text(*params, "NOTE");
  // The text held in NOTE is itself a stored recordset, so loading it into an empty one must give
  // back the single row with K.
  TqelRecordset read;
  read.LoadFromString(note);
  read.First();
  ASSERT_EQ(read.GetRecordCount(), 1);
  EXPECT_EQ(Text(read, "K"), "v");
}

TEST_F(JsonParamsTest, AMetadataListGivesTheFreeFormFieldsTypes) {
  auto params = ParamsOf({{"DOC", 'R', 0, 0, "qelsystem.internaltypes.void"}});
  // The metadata member is written in lower case for the field DOC and stands after it in the
  // object, so neither case nor order may matter. QTY is sent as the text "7" and gets its number
  // type from the metadata alone.
  Fill(*params, R"({"DOC":{"QTY":"7","DAY":"2021-05-06","SUB":{"A":1}},)"
                R"("$doc.metadata":[{"name":"QTY","format":"N","size":4},)"
                R"({"name":"DAY","format":"D"},{"name":"SUB","record":true}]})");
  params->First();
  const auto doc = Nested(*params, "DOC");
  ASSERT_NE(doc, nullptr);
  const TQELSymbolDefs* defs = doc->GetFieldDefs();
  ASSERT_EQ(defs->GetCount(), 3);
  EXPECT_EQ(defs->GetItem(defs->IndexOf("QTY")).Format(), 'N');
  EXPECT_EQ(defs->GetItem(defs->IndexOf("DAY")).Format(), 'D');
  EXPECT_EQ(defs->GetItem(defs->IndexOf("SUB")).Format(), 'R');
  doc->First();
  EXPECT_EQ(doc->GetFieldValue(defs->IndexOf("QTY")).AsInt64(), 7);
  EXPECT_DOUBLE_EQ(doc->GetFieldValue(defs->IndexOf("DAY")).AsDouble(), EncodeDate(2021, 5, 6));
}

TEST_F(JsonParamsTest, FindFieldMetadataByCase) {
  // Three spellings of the metadata name, each looked up in another case than it was written in.
  const auto object = ParseJSON(R"({"$NAME.METADATA":1,"$other.metadata":2,"$Mixed.MetaData":3})");
  ASSERT_NE(FindFieldMetadata(*object, "name"), nullptr);
  EXPECT_EQ(FindFieldMetadata(*object, "name")->GetValue().AsInt64(), 1);
  EXPECT_EQ(FindFieldMetadata(*object, "OTHER")->GetValue().AsInt64(), 2);
  EXPECT_EQ(FindFieldMetadata(*object, "mixed")->GetValue().AsInt64(), 3);
  EXPECT_EQ(FindFieldMetadata(*object, "none"), nullptr);
}

TEST_F(JsonParamsTest, ArrayRecordsTakeListsOfPlainValues) {
  auto params = ParamsOf({{"IDS", 'R', 0, 0, "qelsystem.internaltypes.integerarray"},
                          {"TAGS", 'R', 0, 0, "qelsystem.internaltypes.stringarray"}});
  Fill(*params, R"({"IDS":[3,1,2],"TAGS":["a","b"]})");
  params->First();
  const auto ids = Nested(*params, "IDS");
  ASSERT_NE(ids, nullptr);
  ASSERT_EQ(ids->GetRecordCount(), 3);
  std::vector<int64_t> values;
  // The plain values land in the record's first field, one row per value, in the order sent: 3, 1,
  // 2 and not sorted.
  for (ids->First(); !ids->GetEof(); ids->Next()) values.push_back(ids->GetFieldValue(0).AsInt64());
  EXPECT_EQ(values, (std::vector<int64_t>{3, 1, 2}));
  const auto tags = Nested(*params, "TAGS");
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(tags->GetRecordCount(), 2);
  // Both ends of the name count, in any case: it starts with "qelsystem." and ends in "array". The
  // third name fails on its start, the fourth on its end.
  EXPECT_TRUE(IsArrayStructure("qelsystem.internaltypes.integerarray"));
  EXPECT_TRUE(IsArrayStructure("QELSYSTEM.x.myArray"));
  EXPECT_FALSE(IsArrayStructure("sample.x.array"));
  EXPECT_FALSE(IsArrayStructure("qelsystem.internaltypes.void"));
}

TEST_F(JsonParamsTest, ANewRowStartsWithItsDefaults) {
  // "(sem nome)" is taken as it stands, while "year" and "today+1" are worked out when the row is
  // filled. CITY has no default.
  auto params = ParamsOf({{"NAME", 'A', 40, 0, "", "(sem nome)"}, {"YEAR", 'N', 4, 0, "", "year"},
                          {"DAY", 'D', 0, 0, "", "today+1"}, {"CITY", 'A', 40}});
  Fill(*params, R"({"CITY":"Faro"})");
  Fill(*params, R"({"NAME":"Ana","CITY":"Braga"})");
  ASSERT_EQ(params->GetRecordCount(), 2);
  params->First();
  EXPECT_EQ(Text(*params, "NAME"), "(sem nome)");
  EXPECT_EQ(params->GetFieldValue(params->GetFieldIndex("YEAR")).AsInt64(), DecodeDateTime(Now()).year);
  // The whole part of a date value is the day, so floor drops the time and adding 1 gives
  // tomorrow.
  EXPECT_DOUBLE_EQ(params->GetFieldValue(params->GetFieldIndex("DAY")).AsDouble(), std::floor(Now()) + 1);
  params->Next();
  EXPECT_EQ(Text(*params, "NAME"), "Ana") << "a member sent wins over the default";
  // A row changed in place keeps what it holds.
  params->First();
  // Only CITY is sent, and the defaults must not be applied to this row a second time.
  FillParamsFromJson(*params, *ParseJSON(R"({"CITY":"Evora"})"), false, context_, false, 0);
  params->First();
  EXPECT_EQ(Text(*params, "NAME"), "(sem nome)");
}

// Each case sets only the format letter on a new definition, so the letter alone picks the
// conversion. "null" in either case means null even for a text field, and a null result is shown
// as "(null)" to fit the table.
TEST(ConvertKeyValue, QueryTextsForTheirFields) {
  TODataParams options;
  struct Case {
    char letter;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {'A', "null", "(null)"}, {'A', "NULL", "(null)"}, {'A', "x", "x"},
      {'B', "T", "True"},      {'B', "true", "True"},   {'B', "t", "True"},
      {'B', "1", "True"},      {'B', "F", "False"},     {'B', "0", "False"},
      {'N', "12", "12"},
  };
  for (const Case& c : cases) {
    TQELSymbolDef def;
    def.SetFormat(c.letter);
    const Variant value = ConvertKeyValue(Variant(c.text), def, options);
    EXPECT_EQ(value.IsNull() ? std::string("(null)") : VarToText(value), c.expected)
        << c.letter << " " << c.text;
  }
  TQELSymbolDef day;
  day.SetFormat('D');
  EXPECT_DOUBLE_EQ(ConvertKeyValue(Variant("2020-03-04"), day, options).AsDouble(), EncodeDate(2020, 3, 4));
  TQELSymbolDef flag;
  flag.SetFormat('B');
  // For numbers any value but zero is tested as true, so 5 counts like 1.
  EXPECT_TRUE(ConvertKeyValue(Variant(5), flag, options).AsBool());
  EXPECT_FALSE(ConvertKeyValue(Variant(0), flag, options).AsBool());
  // A text that names no truth value is refused, not read as false.
  EXPECT_THROW(ConvertKeyValue(Variant("no"), flag, options), Exception);
}

// Stricter with texts than ConvertKeyValue: "T" and "true" are true, but "t" and "TRUE" are false
// and raise no error. Numbers are compared with zero without rounding, so 0.5 is true.
TEST(JsonToBoolean, ByKind) {
  struct Case {
    const char* json;
    bool expected;
  };
  for (const Case& c : {Case{R"(["T"])", true}, Case{R"(["true"])", true}, Case{R"(["t"])", false},
                        Case{R"(["TRUE"])", false}, Case{R"([1])", true}, Case{R"([0])", false},
                        Case{R"([0.5])", true}, Case{R"([true])", true}, Case{R"([false])", false}}) {
    const auto list = ParseJSON(c.json);
    EXPECT_EQ(JsonToBoolean(*list->GetItem(0)).AsBool(), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace qel
