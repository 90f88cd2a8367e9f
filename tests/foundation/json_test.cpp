#include "foundation/json.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ansi.h"

namespace qel {
namespace {

TEST(Json, ParsesEveryKindAndWritesItBack) {
  const auto doc = ParseJSON(
      " {\"name\":\"caf\\u00e9 \\u20ac \\u4e2d\",\"n\":-12,\"x\":1.5e2,\"ok\":true,"
      "\"none\":null,\"list\":[1,\"a\",[],{}]} ");
  ASSERT_EQ(doc->GetKind(), TJSONKind::kObject);
  EXPECT_EQ(doc->GetCount(), 6);
  EXPECT_EQ(doc->GetName(1), "n");
  EXPECT_EQ(doc->GetChild("name")->GetValue(), Variant("caf\xE9 \x80 \xBF"));
  EXPECT_EQ(doc->GetChild("n")->GetKind(), TJSONKind::kInteger);
  EXPECT_EQ(doc->GetChild("n")->GetValue(), Variant(int64_t{-12}));
  EXPECT_EQ(doc->GetChild("x")->GetKind(), TJSONKind::kFloat);
  EXPECT_EQ(doc->GetChild("x")->GetValue(), Variant(150.0));
  EXPECT_EQ(doc->GetChild("ok")->GetValue(), Variant(true));
  EXPECT_EQ(doc->GetChild("none")->GetKind(), TJSONKind::kNull);
  EXPECT_EQ(doc->GetChild("Name"), nullptr);
  const TJSONbase* list = doc->GetChild("list");
  EXPECT_EQ(list->GetKind(), TJSONKind::kList);
  EXPECT_EQ(list->GetItem(1)->GetValue(), Variant("a"));
  EXPECT_EQ(list->GetItem(4), nullptr);
  // The writer normalizes instead of echoing its input: outer spaces go, hex digits turn upper
  // case and 1.5e2 comes back as 150. Member order is kept.
  EXPECT_EQ(doc->GetText(),
            "{\"name\":\"caf\\u00E9 \\u20AC \\u00BF\",\"n\":-12,\"x\":150,\"ok\":true,\"none\":null,"
            "\"list\":[1,\"a\",[],{}]}");
}

// A number with a fraction keeps the text it was written as, for a decimal field to read
// exactly; one with an exponent, an integer and a value set later keep none.
TEST(Json, NumbersWithAFractionKeepTheirWrittenText) {
  const auto doc = ParseJSON(R"({"a":12345678901234.5678,"b":-0.070,"c":1.5e2,"d":7})");
  // These 18 significant digits are more than a double can reliably hold, so only the kept text
  // gives them back exactly. In the next check the text also preserves the trailing zero of
  // -0.070.
  EXPECT_EQ(doc->GetChild("a")->GetNumberText(), "12345678901234.5678");
  EXPECT_EQ(doc->GetChild("b")->GetNumberText(), "-0.070");
  EXPECT_EQ(doc->GetChild("c")->GetNumberText(), "");
  EXPECT_EQ(doc->GetChild("d")->GetNumberText(), "");
  // Setting a value has to drop the kept text, or the element would hold 1.25 while still offering
  // 12345678901234.5678 to a decimal reader.
  doc->GetChild("a")->SetValue(Variant(1.25));
  EXPECT_EQ(doc->GetChild("a")->GetNumberText(), "");
}

TEST(Json, RefusesMalformedTextAndTrailingCharacters) {
  // Positions count from zero, and the quoted remainder is cut to 20 characters: in the second
  // case the stray bracket at 5 is followed by the letters a to s only.
  const struct {
    const char* text;
    const char* message;  // empty: only the class matters
  } cases[] = {
      {"{\"a\":1} x", "Unexpected character at position 8 - x"},
      {"[1,2]]abcdefghijklmnopqrstuvwxyz",
       "Unexpected character at position 5 - ]abcdefghijklmnopqrs"},
      {"{", ""},          {"{\"a\" 1}", ""}, {"[1,]", ""},
      {"\"open", ""},  {"tru", ""},        {"01x", ""},       {"\"\\q\"", ""},
      {"{a:1}", ""},   {"-", ""},
  };
  for (const auto& c : cases) {
    try {
      ParseJSON(c.text);
      ADD_FAILURE() << c.text;
    } catch (const EJSONError& e) {
      if (*c.message) {
        EXPECT_EQ(e.Message(), c.message) << c.text;
      }
    }
  }
  // Very deep nesting must end in an EJSONError. The brackets are also unclosed, so this accepts
  // any refusal and does not show which rule caused it.
  std::string deep(100000, '[');
  EXPECT_THROW(ParseJSON(deep), EJSONError);
}

TEST(Json, BuildsDocumentsAndReadsMembersWithDefaults) {
  TJSONobject object;
  object.Add("id", MakeJSONValue(Variant(7)));
  auto list = std::make_unique<TJSONlist>();
  list->Add(MakeJSONValue(Variant("it's/a\\b")));
  object.Add("items", std::move(list));
  EXPECT_EQ(object.GetText(), "{\"id\":7,\"items\":[\"it\\u0027s\\/a\\\\b\"]}");
  // The member was built from an int, yet it compares equal to an int64_t 7. The default is
  // returned both for an absent name and for a null object, as the next two checks show.
  EXPECT_EQ(GetJSONValueDef(&object, "id", Variant(0)), Variant(int64_t{7}));
  EXPECT_EQ(GetJSONValueDef(&object, "absent", Variant("d")), Variant("d"));
  EXPECT_EQ(GetJSONValueDef(nullptr, "id", Variant("d")), Variant("d"));
  // Assigning null changes the kind of the existing element, which stays in the object under its
  // name.
  object.GetChild("id")->SetValue(Variant::Null());
  EXPECT_EQ(object.GetChild("id")->GetKind(), TJSONKind::kNull);
}

TEST(Json, EscapesStrings) {
  EXPECT_EQ(EscapeJSONString("a\tb\nc\rd\"e'f/g\\h\x01\xE9"),
            "a\\tb\\nc\\rd\\\"e\\u0027f\\/g\\\\h\\u0001\xE9");
}

// The parser's own messages: offsets from the start of the text.
TEST(Json, NamesWhereADocumentIsMalformed) {
  // A number out of range is reported at its first character, sign included, and the whole value
  // counts: 12000000000000000000e300 is 1.2e319, too large although an exponent of 300 alone would
  // fit. An unclosed object gets the same wording as an unclosed array. A bare 12 is refused
  // because ParseJSON wants an object or array at the top.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[1,,2]", "Empty element at position 3"},
      {"[,1]", "Empty element at position 1"},
      {"[1,]", "Empty element at position 3"},
      {"[1,2", "Missing closing bracket for array"},
      {"{\"a\":1", "Missing closing bracket for array"},
      {"{\"a\":1,}", "Empty element at position 7"},
      {"{a:1}", "Unquoted property name at position 1"},
      {"{\"\":1}", "Empty property name at position 1"},
      {"{\"a\" 1}", "Missing property name/value delimiter (:) at position 5"},
      {"{\"a\":}", "Missing property value at position 5"},
      {"[\"open", "Unterminated string at position 1"},
      {"[1e999]", "Number out of range at position 1"},
      {"[0, -2.5E+400]", "Number out of range at position 4"},
      {"{\"a\":12000000000000000000e300}", "Number out of range at position 5"},
      {"[1.]", "Missing fractional part of a floating-point number at position 3"},
      {"[1e+]", "Exponent of the number is not integer at position 4"},
      {"[tru]", "Empty element at position 1"},
      {"12", "Unexpected character at position 0 - 12"},
      {"[\"a\\qb\"]", "Unrecognized escape sequence at position 3 in \"a\\qb\""},
      {"[\"\\u12\"]", "Invalid UNICODE escape sequence at position 2 in \"\\u12\""},
  };
  for (const auto& c : cases) {
    try {
      ParseJSON(c.text);
      ADD_FAILURE() << c.text;
    } catch (const EJSONError& e) {
      EXPECT_EQ(e.Message(), c.message) << c.text;
    }
  }
}

TEST(Json, ReadsTheSystemsNumberAndLiteralRules) {
  // The integer kind covers a symmetric range, so -2147483648 is already kFloat although it fits
  // in 32 bits. 9007199254740993 is 2^53 + 1, which a double would round to ...992, so its exact
  // value shows that the kFloat kind can still carry an integer. Literals match in either case.
  const auto doc = ParseJSON("[2147483647,-2147483647,2147483648,-2147483648,9007199254740993,"
                             "TRUE,False,NULL,1.5E1,-0.25e-1]");
  ASSERT_EQ(doc->GetCount(), 10);
  EXPECT_EQ(doc->GetItem(0)->GetKind(), TJSONKind::kInteger);
  EXPECT_EQ(doc->GetItem(1)->GetKind(), TJSONKind::kInteger);
  EXPECT_EQ(doc->GetItem(2)->GetKind(), TJSONKind::kFloat);
  EXPECT_EQ(doc->GetItem(3)->GetKind(), TJSONKind::kFloat);
  // Wider integers keep their exact value.
  EXPECT_EQ(doc->GetItem(4)->GetValue().AsInt64(), int64_t{9007199254740993});
  EXPECT_EQ(doc->GetItem(4)->GetText(), "9007199254740993");
  EXPECT_EQ(doc->GetItem(5)->GetValue(), Variant(true));
  EXPECT_EQ(doc->GetItem(6)->GetValue(), Variant(false));
  EXPECT_EQ(doc->GetItem(7)->GetKind(), TJSONKind::kNull);
  EXPECT_EQ(doc->GetItem(8)->GetValue(), Variant(15.0));
  EXPECT_EQ(doc->GetItem(9)->GetValue(), Variant(-0.025));
  // Empty or blank text is no error but yields a null pointer, so a caller must test the result
  // before using it.
  EXPECT_EQ(ParseJSON(""), nullptr);
  EXPECT_EQ(ParseJSON(" \r\n"), nullptr);
  EXPECT_EQ(ParseJSON("{}")->GetCount(), 0);
  EXPECT_EQ(ParseJSON(" [ ] ")->GetCount(), 0);
  // ParseJSONValue accepts the bare scalar that ParseJSON refuses.
  EXPECT_EQ(ParseJSONValue(" 12 ")->GetValue(), Variant(int64_t{12}));
}

TEST(Json, KeepsRepeatedNamesAndFindsTheLast) {
  const auto doc = ParseJSON("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_EQ(doc->GetCount(), 3);
  EXPECT_EQ(doc->GetChild("a")->GetValue(), Variant(int64_t{3}));
  EXPECT_EQ(doc->GetName(2), "a");
  // Replacement follows the same rule as lookup: the last "a" changes and the first keeps its 1. A
  // name not yet present is appended, and a null pointer is stored as a null element.
  doc->SetChild("a", MakeJSONValue(Variant("x")));
  EXPECT_EQ(doc->GetText(), "{\"a\":1,\"b\":2,\"a\":\"x\"}");
  doc->SetChild("c", nullptr);
  EXPECT_EQ(doc->GetText(), "{\"a\":1,\"b\":2,\"a\":\"x\",\"c\":null}");
  EXPECT_EQ(doc->GetChild("c")->GetParent(), doc.get());
  // Extract hands the element to the caller and leaves a null element in its slot, so the count
  // and the later indexes do not shift.
  std::unique_ptr<TJSONbase> taken = doc->Extract(1);
  EXPECT_EQ(taken->GetValue(), Variant(int64_t{2}));
  EXPECT_EQ(doc->GetItem(1)->GetKind(), TJSONKind::kNull);
  std::string walked;
  doc->ForEach([&](const std::string& name, TJSONbase&, bool& stop) {
    walked += name;
    // At the first member walked is "a", which does not start with "aba", so stop becomes true and
    // the walk ends after one call.
    stop = name == "a" && !walked.starts_with("aba");
  });
  EXPECT_EQ(walked, "a");
  EXPECT_THROW(doc->SetChild("", nullptr), EJSONError);
  EXPECT_THROW(static_cast<TJSONobject&>(*doc).AddMember("", nullptr), EJSONError);
  doc->Clear();
  EXPECT_EQ(doc->GetText(), "{}");
}

TEST(Json, ReadsNumbersBelowTheDoublesRangeAsZero) {
  const auto doc = ParseJSON("[1e-999,-0.000001e-400,0.0e999,1e308]");
  ASSERT_EQ(doc->GetCount(), 4);
  EXPECT_EQ(doc->GetItem(0)->GetValue(), Variant(0.0));
  // Compared as doubles, where -0.0 equals 0.0, so a zero of either sign passes.
  EXPECT_EQ(doc->GetItem(1)->GetValue().AsDouble(), 0.0);
  // A zero mantissa stays zero whatever its exponent, so this is not out of range as 1e999 is.
  EXPECT_EQ(doc->GetItem(2)->GetValue(), Variant(0.0));
  EXPECT_EQ(doc->GetItem(3)->GetValue(), Variant(1e308));
}

// Large objects find members through their name index: it must follow every change.
TEST(Json, FindsMembersOfLargeObjectsAfterEveryChange) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The repeated m7 makes 41 members from 40 names. Lookup must give the last one, which is why
  // the loop below skips 7.
  text += "\"m7\":\"last\"}";
  const auto doc = ParseJSON(text);
  ASSERT_EQ(doc->GetCount(), 41);
  for (int i = 0; i < 40; ++i) {
    if (i == 7) continue;
    ASSERT_NE(doc->GetChild("m" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(doc->GetChild("m" + std::to_string(i))->GetValue(), Variant(int64_t{i}));
  }
  EXPECT_EQ(doc->GetChild("m7")->GetValue(), Variant("last"));
  EXPECT_EQ(doc->GetChild("M1"), nullptr);
  EXPECT_EQ(doc->GetChild("m40"), nullptr);
  doc->SetChild("m3", MakeJSONValue(Variant("three")));
  EXPECT_EQ(doc->GetChild("m3")->GetValue(), Variant("three"));
  // Replacing keeps the member's position, while the new name below goes to the end, at index 41.
  EXPECT_EQ(doc->GetItem(3)->GetValue(), Variant("three"));
  doc->SetChild("new", MakeJSONValue(Variant(true)));
  EXPECT_EQ(doc->GetChild("new"), doc->GetItem(41));
  auto taken = doc->Extract(5);
  // The name m5 must still be found after the extraction, now leading to the null element left in
  // its slot.
  EXPECT_EQ(doc->GetChild("m5")->GetKind(), TJSONKind::kNull);
  doc->Clear();
  EXPECT_EQ(doc->GetChild("m3"), nullptr);
  TJSONobject built;
  for (int i = 0; i < 20; ++i) built.AddMember("k" + std::to_string(i % 10), MakeJSONValue(Variant(i)));
  // Each name is added twice, k4 with 4 and then 14, and the later one wins here too.
  EXPECT_EQ(built.GetChild("k4")->GetValue(), Variant(int64_t{14}));
}

TEST(Json, RefusesWhatAnElementCannotDo) {
  TJSONlist list;
  // A null pointer becomes a real null element, giving the list a count of one and the steps below
  // a plain TJSONbase to call.
  list.Add(nullptr);
  // The steps share one list, and the later messages still report a count of (1), so a refused
  // step must not change it.
  const struct {
    std::function<void()> step;
    const char* message;
  } cases[] = {
      {[&] { list.SetValue(Variant(1)); }, "TJSONlist does not have a value by itself - it is an indexed array"},
      {[&] { list.GetItem(0)->GetItem(0); }, "TJSONbase is not an array and does not support indexes"},
      {[&] { list.GetItem(0)->GetCount(); }, "TJSONbase is not an array and does not have Count property"},
      {[&] { list.SetItem(3, nullptr); }, "Index (3) is outside the array (1)"},
      {[&] { list.Extract(-1); }, "Index (-1) is outside the array (1)"},
      {[&] { list.GetName(1); }, "Index (1) is outside the array (1)"},
      {[&] { list.SetChild("x", nullptr); }, "TJSONlist use only Integer indexes - not String"},
      {[&] { list.GetItem(0)->SetValue(Variant::Interface(nullptr)); }, "Invalid data type assigned to TJSONbase"},
  };
  for (const auto& c : cases) {
    try {
      c.step();
      ADD_FAILURE() << c.message;
    } catch (const EJSONError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// Reading past either end of a list or an object answers no element; the array is left as
// it was.
TEST(Json, ItemsOutsideTheArrayAreNone) {
  const auto doc = ParseJSON("{\"a\":[1,2],\"b\":{}}");
  const TJSONbase* list = doc->GetChild("a");
  // Index 2 is one past the end of both the list and the outer object. Reading there gives a null
  // pointer, whereas SetItem, Extract and GetName throw for a bad index.
  const struct {
    const TJSONbase* array;
    int32_t index;
  } cases[] = {{list, 2}, {list, -1}, {list, INT32_MAX}, {doc->GetChild("b"), 0}, {doc.get(), 2}};
  for (const auto& c : cases) EXPECT_EQ(c.array->GetItem(c.index), nullptr) << c.index;
  EXPECT_EQ(list->GetItem(1)->GetValue(), Variant(int64_t{2}));
  EXPECT_EQ(doc->GetText(), "{\"a\":[1,2],\"b\":{}}");
}

TEST(Json, WritesPlainAsciiAndRoundTrippingNumbers) {
  TJSONlist list;
  list.Add(MakeJSONValue(Variant("\xE9/\x80\b\f\x01\x7F")));
  list.Add(MakeJSONValue(Variant(0.1)));
  list.Add(MakeJSONValue(Variant(1.0 / 3.0)));
  list.Add(MakeJSONValue(Variant(3.5)));
  EXPECT_EQ(list.GetText(),
            "[\"\\u00E9\\/\\u20AC\\b\\f\\u0001\\u007F\",0.1,0.3333333333333333,3.5]");
  const auto back = ParseJSON(list.GetText());
  EXPECT_EQ(back->GetItem(0)->GetValue(), Variant("\xE9/\x80\b\f\x01\x7F"));
  EXPECT_EQ(back->GetItem(2)->GetValue().AsDouble(), 1.0 / 3.0);
}

std::string ValueText(const Variant& value) {
  if (value.IsNull()) return "null";
  if (value.Type() == VarType::kBoolean) return value.AsBool() ? "true" : "false";
  if (value.IsString()) return value.AsString();
  std::ostringstream text;
  if (value.IsInteger()) text << value.AsInt64();
  else text << value.AsDouble();
  return text.str();
}

TEST(Json, ReportsEventsInsteadOfATree) {
  std::vector<std::string> seen;
  const auto result = ParseJSON(
      "[{\"a\":\"x\",\"b\":[1,2.5],\"c\":true,\"d\":null},{}]", [&](TJSONEvent event, const Variant& value) {
        seen.push_back(std::to_string(static_cast<int>(event)) + ":" +
                       ValueText(value));
      });
  EXPECT_EQ(result, nullptr);
  // Each entry is the event's number and its value, so reordering TJSONEvent breaks this list.
  // Brackets carry null: 0 and 1 surround an array, 2 and 3 an object. A null member arrives as
  // event 5, the same as a string, and only its value tells them apart.
  const std::vector<std::string> expected{"0:null", "2:null", "4:a",    "5:x",    "4:b",
                                          "0:null", "7:1",    "7:2.5",  "1:null", "4:c",
                                          "6:true", "4:d",    "5:null", "3:null", "2:null",
                                          "3:null", "1:null"};
  EXPECT_EQ(seen, expected);
  EXPECT_THROW(ParseJSON("[1,,2]", [](TJSONEvent, const Variant&) {}), EJSONError);
}

TEST(Json, HashesBytesInFourByteGroups) {
  EXPECT_EQ(HashOfBytes(""), 0);
  EXPECT_EQ(static_cast<uint32_t>(HashOfBytes("abcd")), 0xA0A16261u);
  // A byte left over after a full group of four must still affect the hash.
  EXPECT_NE(HashOfBytes("abcde"), HashOfBytes("abcd"));
}

TEST(Utf8Forms, UnmappedCharactersBecomeByte191) {
  EXPECT_EQ(DecodeUTF8ToAnsi("caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xFF"), "caf\xE9 \x80 \xBF \xBF");
  EXPECT_EQ(EncodeUTF8FromAnsi("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
  // Utf8ToAnsi puts a question mark where DecodeUTF8ToAnsi puts 0xBF, so the two are not
  // interchangeable. The latter also gives 0xBF for the malformed byte 0xFF.
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "?");
}

}  // namespace
}  // namespace qel
