/*
 * Pins how single values are turned into JSON and XML text, how fields are typed and named, and
 * how a client's date texts are read. Most tests run a table of cases through one expectation,
 * with a symbol definition shaped by its type letter and decimals. Where an expected text depends
 * on the offset from UTC, the test sets the time zone first. The two directions meet near the end,
 * where a date the JSON writer produced is parsed back to the same local moment.
 */
#include "http/odata_values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "http/odata_test_support.h"
#include "recordset/date_time.h"
#include "recordset/symbol_def.h"

namespace qel {
namespace {

// Hands back the definition it was given, so that a case can shape it inside the expectation
// itself.
TQELSymbolDef& Def(TQELSymbolDef& def, char letter, int decimals = 0) {
  def.SetFormat(letter);
  def.SetDecimals(static_cast<uint8_t>(decimals));
  return def;
}

TEST(JSONValueText, ByTypeLetter) {
  testing::ScopedTimeZone utc("UTC0");
  TODataParams params;
  struct Case {
    char letter;
    int decimals;
    Variant value;
    // True leaves off the surrounding quotes but keeps the escapes, so x/y has its slash escaped
    // either way.
    bool raw;
    std::string text;
  };
  // Day 25569 is 1970-01-01, so 25569.5 is noon and gives 43200000 milliseconds. Decimals round
  // without padding: 0.1 + 0.2 at two places is 0.3, and 2.71828 is 2.72. Binary values come as
  // Base64: the bytes 00 FF 10 give AP8Q.
  const Case cases[] = {
      {'N', 0, Variant(42), false, "42"},
      {'+', 0, Variant(int64_t{5000000000}), false, "5000000000"},
      {'N', 2, Variant(0.1), false, "0.1"},
      {'M', 0, Variant::Currency(12.3456), false, "12.3456"},
      {'N', 2, Variant(1e20), false, "1E20"},
      {'B', 0, Variant(true), false, "true"},
      {'A', 0, Variant("x/y"), false, "\"x\\/y\""},
      {'A', 0, Variant("x/y"), true, "x\\/y"},
      {'A', 0, Variant::Null(), false, "null"},
      {'A', 0, Variant(), false, "null"},
      {'I', 0, Variant(std::string("\x00\xFF\x10", 3)), false, "\"AP8Q\""},
      {'I', 0, Variant("ab"), false, "\"YWI=\""},
      {'D', 0, Variant::Date(25569.0), false, "\"\\/Date(0+0)\\/\""},
      {'H', 0, Variant::Date(25569.5), true, "\\/Date(43200000+0)\\/"},
      {'+', 2, Variant(2.5), false, "\"2.5\""},
      // Every digit the field holds, from a double that stands for the decimal.
      {'N', 2, Variant(12345678901234.56), false, "12345678901234.56"},
      {'N', 7, Variant(12345678901234.56), false, "12345678901234.56"},
      {'N', 2, Variant(9999999999999.99), false, "9999999999999.99"},
      {'N', 4, Variant(-12345678901.2345), false, "-12345678901.2345"},
      {'N', 2, Variant(0.1 + 0.2), false, "0.3"},
      {'N', 2, Variant(2.71828), false, "2.72"},
      {'M', 0, Variant::Currency(-1234567890123.45), false, "-1234567890123.45"},
  };
  for (const Case& c : cases) {
    // A new definition for each case, so that no format or decimals carry over from the one
    // before.
    TQELSymbolDef def;
    EXPECT_EQ(JSONValueText(Def(def, c.letter, c.decimals), c.value, params, c.raw), c.text)
        << c.letter << " " << c.text;
  }
}

// A picture kept in an image container is written as the picture's own bytes, inflated
// when the container holds them compressed; damaged containers are written as they are.
TEST(JSONValueText, PicturesComeOutOfTheirContainer) {
  TODataParams params;
  TQELSymbolDef def;
  Def(def, 'I');
  // Builds the 43 bytes before the picture: 7 of signature, 31 of zero-padded class name, the
  // compression flag and 4 of size, lowest byte first. The size is that of the picture once
  // inflated, so 2 for "ab" in both forms.
  const auto header = [](char compressed, uint32_t size) {
    std::string out("KXIMG\x00\x01", 7);
    std::string name("TPngImage");
    name.resize(31, '\0');
    out += name;
    out += compressed;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
    return out;
  };
  EXPECT_EQ(JSONValueText(def, Variant(header(0, 2) + "ab"), params, true), "YWI=");
  // "ab" deflated by zlib.
  const std::string packed("\x78\x01\x4b\x4c\x02\x00\x01\x26\x00\xc4", 10);
  EXPECT_EQ(JSONValueText(def, Variant(header(1, 2) + packed), params, true), "YWI=");
  // Announces three bytes where the data inflates to two; the mismatch must keep the inflated
  // bytes from passing as the picture.
  const std::string wrong_size = header(1, 3) + packed;
  EXPECT_NE(JSONValueText(def, Variant(wrong_size), params, true), "YWI=");
  EXPECT_EQ(XMLValueText(params, def, Variant(header(0, 3) + "abc"), true), "YWJj");
}

TEST(XMLValueText, ByTypeLetter) {
  TODataParams params;
  struct Case {
    char letter;
    int decimals;
    Variant value;
    bool plain;
    std::string text;
  };
  // CDATA cannot hold "]]>", so the section is closed after "]]" and a new one opened for ">"; the
  // plain form has no section and leaves the text whole. Day 45306 is 2024-01-15, and 0.75 of a
  // day is 18:00.
  const Case cases[] = {
      {'N', 0, Variant(7), false, "7"},
      {'N', 3, Variant(0.125), false, "0.125"},
      {'A', 0, Variant("a\xE7]]>"), false, "<![CDATA[a\xC3\xA7]]]]><![CDATA[>]]>"},
      {'A', 0, Variant("a\xE7]]>"), true, "a\xC3\xA7]]>"},
      {'B', 0, Variant(false), false, "false"},
      {'D', 0, Variant::Date(45306.0), false, "2024-01-15T00:00:00.000Z"},
      {'T', 0, Variant::Date(0.75), false, "18:00:00"},
      {'I', 0, Variant("abc"), false, "YWJj"},
      {'N', 2, Variant(12345678901234.56), false, "12345678901234.56"},
      {'N', 4, Variant(0.07), false, "0.07"},
      {'M', 0, Variant::Currency(12345678901.2345), false, "12345678901.2345"},
  };
  for (const Case& c : cases) {
    TQELSymbolDef def;
    EXPECT_EQ(XMLValueText(params, Def(def, c.letter, c.decimals), c.value, c.plain), c.text)
        << c.letter;
  }
}

TEST(EdmTypeName, ByTypeLetter) {
  // The decimals decide between number types: 'N' with 0 is Edm.Int32 and with 2 Edm.Decimal. 'R'
  // gives the empty text.
  const std::pair<std::pair<char, int>, const char*> cases[] = {
      {{'N', 0}, "Edm.Int32"}, {{'N', 2}, "Edm.Decimal"}, {{'+', 0}, "Edm.Int32"},
      {{'A', 0}, "Edm.String"}, {{'B', 0}, "Edm.Boolean"}, {{'D', 0}, "Edm.DateTime"},
      {{'H', 0}, "Edm.DateTime"}, {{'I', 0}, "Edm.Binary"}, {{'T', 0}, "Edm.Time"},
      {{'M', 4}, "Edm.Decimal"}, {{'R', 0}, ""}};
  for (const auto& [shape, name] : cases) {
    TQELSymbolDef def;
    EXPECT_EQ(EdmTypeName(Def(def, shape.first, shape.second)), name) << shape.first;
  }
}

TEST(ApplyIdentifierCase, LowerUpperOrUnchanged) {
  // The default mode lowers, 1 raises and 2 leaves the name alone. Accented letters follow as
  // single bytes: C7 and E7 are the two cases of one letter.
  TODataParams params;
  EXPECT_EQ(ApplyIdentifierCase("Nome_\xC7", params), "nome_\xE7");
  params.IdentifierCase = 1;
  EXPECT_EQ(ApplyIdentifierCase("Nome_\xE7", params), "NOME_\xC7");
  params.IdentifierCase = 2;
  EXPECT_EQ(ApplyIdentifierCase("Nome", params), "Nome");
}

// The name a field is written and declared under is an identifier in the request's case.
TEST(ODataPropertyName, AnIdentifierInTheRequestsCase) {
  TODataParams params;
  // Each character an identifier cannot hold becomes one underscore, and a leading digit gets one
  // in front; an empty alias becomes "_" so that there is still a name.
  const struct {
    const char* alias;
    const char* name;
  } cases[] = {{"ID", "id"}, {"Pre\xC7o", "pre\xE7o"}, {"a.b", "a_b"}, {"a/b c", "a_b_c"}, {"1st", "_1st"},
               {"", "_"}, {"orders.customers", "orders_customers"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ODataPropertyName(c.alias, params), c.name) << c.alias;
    EXPECT_TRUE(IsODataIdentifier(ODataPropertyName(c.alias, params))) << c.alias;
  }
  params.IdentifierCase = 2;
  EXPECT_EQ(ODataPropertyName("NAME", params), "NAME");
  for (const char* name : {"", "orders.customers", "1a", "a b", "a-b", "a$b"}) EXPECT_FALSE(IsODataIdentifier(name)) << name;
  for (const char* name : {"a", "_1", "NAME_", "pre\xE7o"}) EXPECT_TRUE(IsODataIdentifier(name)) << name;
}

TEST(LocalTimeBias, FollowsTheDaylightStateOfEachValue) {
  testing::ScopedTimeZone lisbon("WET0WEST,M3.5.0/1,M10.5.0");
  // The bias is the minutes to add to local time to reach UTC, hence -60 when Lisbon is an hour
  // ahead.
  EXPECT_EQ(LocalTimeBias(45306.5), 0);    // 2024-01-15
  EXPECT_EQ(LocalTimeBias(45488.5), -60);  // 2024-07-15
  // Either side of the changes of 2024, each value on its own.
  const double march = EncodeDate(2024, 3, 31), october = EncodeDate(2024, 10, 27);
  // The second round goes from October back to March, so an offset remembered from an earlier
  // value would show. The October times avoid 01:00 to 02:00, which happens twice that night.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(LocalTimeBias(march + EncodeTime(0, 59, 59, 999)), 0);
    EXPECT_EQ(LocalTimeBias(march + EncodeTime(2, 0, 0, 0)), -60);
    EXPECT_EQ(LocalTimeBias(october + EncodeTime(0, 45, 0, 0)), -60);
    EXPECT_EQ(LocalTimeBias(october + EncodeTime(2, 15, 0, 0)), 0);
  }
  // In a TZ rule the sign counts westwards, so -5:30 lies east of Greenwich and gives -330.
  testing::ScopedTimeZone east("<+0530>-5:30");
  EXPECT_EQ(LocalTimeBias(45306.5), -330);
}

TEST(EscapeXMLText, EntitiesAndUnrepresentableCharacters) {
  // XML 1.0 cannot carry the character 01 even as an entity, so U+FFFD, the bytes EF BF BD, takes
  // its place.
  EXPECT_EQ(EscapeXMLText("<a href=\"x\">&'\x01"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;\xEF\xBF\xBD");
}


// The moment a date Variant holds, written as the JSON writer's ISO text.
std::string MomentOf(const Variant& value) {
  return value.Type() == VarType::kDate ? IsoDateText(value.AsDouble()) : "(not a date)";
}

TEST(ParseODataDate, FormsOfAClientsDates) {
  testing::ScopedTimeZone utc("UTC0");
  struct Case {
    const char* text;
    const char* moment;
  };
  // After a dot the digits are a fraction, so .5 is 500 ms and .12345 is cut to 123; after a colon
  // they are a count, so :5 is 5 ms.
  const Case cases[] = {
      {"2020-03-04T05:06:07.089Z", "2020-03-04T05:06:07.089Z"},
      {"2020-03-04T05:06:07.089", "2020-03-04T05:06:07.089Z"},
      {"2020-03-04", "2020-03-04T00:00:00.000Z"},
      {"2020-03-04T05:06", "2020-03-04T05:06:00.000Z"},
      {"2020-03-04 05:06:07", "2020-03-04T05:06:07.000Z"},
      {"  2020-03-04T23:59:59.999Z", "2020-03-04T23:59:59.999Z"},
      {"2020-3-4", "2020-03-04T00:00:00.000Z"},
      {"2020-03-04T05:06:07.5Z", "2020-03-04T05:06:07.500Z"},
      {"2020-03-04T05:06:07.12345", "2020-03-04T05:06:07.123Z"},
      {"2020-03-04T05:06:07:5", "2020-03-04T05:06:07.005Z"},
      // Pieces that are no number count as 0.
      {"2020-03-04Tab:06", "2020-03-04T00:06:00.000Z"},
      {"/Date(1583298367089)/", "2020-03-04T05:06:07.089Z"},
      {"\\/Date(1583298367089)\\/", "2020-03-04T05:06:07.089Z"},
      // The offset after the count is only informative.
      {"/Date(1583298367089+0180)/", "2020-03-04T05:06:07.089Z"},
      {"/Date(1583298367089-0300)/", "2020-03-04T05:06:07.089Z"},
      {"/Date(0)/", "1970-01-01T00:00:00.000Z"},
      {"/Date(-86400000)/", "1969-12-31T00:00:00.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(MomentOf(ParseODataDate(c.text, false)), c.moment) << c.text;
}

TEST(ParseODataDate, DaysBeforeTodayEmptyAndUnknownTexts) {
  const double today = std::floor(Now());
  // A minus and a number count days back from today's midnight. Empty or unrecognised texts answer
  // null instead of throwing.
  EXPECT_EQ(ParseODataDate("-3", false).AsDouble(), today - 3);
  EXPECT_EQ(ParseODataDate("-0", false).AsDouble(), today);
  EXPECT_TRUE(ParseODataDate("", false).IsNull());
  EXPECT_TRUE(ParseODataDate("20200304", false).IsNull());
  EXPECT_TRUE(ParseODataDate("tomorrow", false).IsNull());
}

TEST(ParseODataDate, RefusesDatesThatDoNotExist) {
  // These have the shape of a date but name no possible one, or hold no usable count, so they
  // throw where an unknown text would give null.
  for (const char* text : {"2020-13-01", "2020-02-30", "2020-03-04T24:00", "2020-03-04T10:61",
                           "/Date(12x)/", "/Date()/", "/Date(99999999999999999)/"}) {
    EXPECT_THROW(ParseODataDate(text, false), EConvertError) << text;
  }
}

// A UTC text becomes local time, and the writer's own "\/Date(ms+offset)\/" reads back as
// the value it was written from, in summer and in winter.
TEST(ParseODataDate, UtcTextsAndTheWritersDatesReadBackAsLocalTime) {
  testing::ScopedTimeZone lisbon("WET0WEST,M3.5.0/1,M10.5.0");
  EXPECT_EQ(MomentOf(ParseODataDate("2020-07-01T10:00:00Z", true)), "2020-07-01T11:00:00.000Z");
  EXPECT_EQ(MomentOf(ParseODataDate("2020-01-01T10:00:00Z", true)), "2020-01-01T10:00:00.000Z");
  TODataParams params;
  TQELSymbolDef def;
  def.SetFormat('H');
  for (const double local : {EncodeDate(2020, 7, 1) + EncodeTime(11, 0, 0, 0),
                             EncodeDate(2020, 1, 1) + EncodeTime(10, 0, 0, 0)}) {
    // The count inside is in UTC milliseconds, so it is turned into local time even though the
    // second argument is false: 11:00 in July is written as 10:00 UTC and must read back as 11:00.
    const std::string written = JSONValueText(def, Variant::Date(local), params, true);
    EXPECT_EQ(MomentOf(ParseODataDate(written, false)), IsoDateText(local)) << written;
  }
}

}  // namespace
}  // namespace qel
