#include "foundation/json.h"

#include <gtest/gtest.h>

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
  EXPECT_THROW(list->GetItem(4), EJSONError);
  EXPECT_EQ(doc->GetText(),
            "{\"name\":\"caf\xE9 \x80 \xBF\",\"n\":-12,\"x\":150,\"ok\":true,\"none\":null,"
            "\"list\":[1,\"a\",[],{}]}");
}

TEST(Json, RefusesMalformedTextAndTrailingCharacters) {
  const struct {
    const char* text;
    const char* message;  // empty: only the class matters
  } cases[] = {
      {"{\"a\":1} x", "Unexpected character at position 9 - x"},
      {"[1,2]]abcdefghijklmnopqrstuvwxyz",
       "Unexpected character at position 6 - ]abcdefghijklmnopqrs"},
      {"", ""},        {"{", ""},          {"{\"a\" 1}", ""}, {"[1,]", ""},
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
  EXPECT_EQ(GetJSONValueDef(&object, "id", Variant(0)), Variant(int64_t{7}));
  EXPECT_EQ(GetJSONValueDef(&object, "absent", Variant("d")), Variant("d"));
  EXPECT_EQ(GetJSONValueDef(nullptr, "id", Variant("d")), Variant("d"));
  object.GetChild("id")->SetValue(Variant::Null());
  EXPECT_EQ(object.GetChild("id")->GetKind(), TJSONKind::kNull);
}

TEST(Json, EscapesStrings) {
  EXPECT_EQ(EscapeJSONString("a\tb\nc\rd\"e'f/g\\h\x01\xE9"),
            "a\\tb\\nc\\rd\\\"e\\u0027f\\/g\\\\h\\u0001\xE9");
}

TEST(Utf8Forms, UnmappedCharactersBecomeByte191) {
  EXPECT_EQ(DecodeUTF8ToAnsi("caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xFF"), "caf\xE9 \x80 \xBF \xBF");
  EXPECT_EQ(EncodeUTF8FromAnsi("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "?");
}

}  // namespace
}  // namespace qel
