/*
 * Holds the JSON, XML and Atom writers, and the error and entity-set documents, to their exact
 * texts. The fixture gives a two-row recordset and a set of parameters; a test changes either,
 * writes the document and compares it, often also passing it to a real parser, since a text can
 * match and still be malformed. The XML and Atom feed writers go on from the current row, so tests
 * move to a row before calling them again. The JSON helper is called repeatedly without that and
 * expects the rows from the first one on.
 */
#include "http/odata_writer.h"

#include <gtest/gtest.h>

#include "http/odata_test_support.h"
#include "http/odata_values.h"
#include "recordset/date_time.h"
#include "recordset/recordset_fixtures.h"

namespace qel {
namespace {

using testing::CheckXML;
using testing::ParseJSON;
using testing::ReadWhole;

// Lisbon's rules: UTC in winter, UTC+1 from the last Sunday of March to the last of October.
constexpr const char* kLisbon = "WET0WEST,M3.5.0/1,M10.5.0";

// Shares one small recordset among the tests. Its rows are chosen for their differences: one date
// in winter and one in summer, a null price, and a name with an accent, quotes and a slash.
class ODataWriterTest : public ::testing::Test {
 protected:
  ODataWriterTest() : zone_(kLisbon) {
    recordset_ = testing::MakeRecordset({{"ID", '+', 4},
                                         {"NAME", 'A', 60},
                                         {"PRICE", 'N', 10, 2},
                                         {"ACTIVE", 'B', 1},
                                         {"BORN", 'H', 8}},
                                        "sample.customers.list");
    recordset_->SetName("sample.customers.list");
    recordset_->AppendValues({Variant(1), Variant("Ana"), Variant(1.5), Variant(true),
                              Variant::Date(EncodeDate(2024, 1, 15) + EncodeTime(12, 0, 0, 0))});
    recordset_->AppendValues({Variant(2), Variant("Jo\xE3o \"x\" / 'y'"), Variant::Null(),
                              Variant(false),
                              Variant::Date(EncodeDate(2024, 7, 15) + EncodeTime(12, 0, 0, 0))});
    params_.BaseUrl = "http://h/api";
  }

  // Writes with the current parameters; with collection false only the first row is written, as a
  // single entity.
  std::string Json(bool collection = true) {
    return ReadWhole(*WriteJSONResult(*recordset_, params_, nullptr, collection));
  }

  // Declared first, so the zone is set before the recordset is built and put back after it is
  // gone.
  testing::ScopedTimeZone zone_;
  std::unique_ptr<TqelRecordset> recordset_;
  TODataParams params_;
};

// Noon on 2024-01-15 is also noon in UTC, so the offset is 0.
const std::string kRow1 =
    "{\"id\":1,\"name\":\"Ana\",\"price\":1.5,\"active\":true,"
    "\"born\":\"\\/Date(1705320000000+0)\\/\"}";
// Noon in July is 11:00 UTC, which the count holds, and +60 gives the minutes back to local time.
// The slash and the apostrophe are escaped too, although JSON does not require it.
const std::string kRow2 =
    "{\"id\":2,\"name\":\"Jo\xC3\xA3o \\\"x\\\" \\/ \\u0027y\\u0027\",\"price\":null,"
    "\"active\":false,\"born\":\"\\/Date(1721041200000+60)\\/\"}";
// The first part of the recordset's name becomes the service in the address; the type repeats the
// whole name in capitals with underscores.
const std::string kMetadata =
    "\"odata.metadata\":\"http:\\/\\/h\\/api\\/sample\\/$metadata#sample.SAMPLE_CUSTOMERS_LIST\"";

TEST_F(ODataWriterTest, CollectionIsTheJsonLightDocument) {
  const std::string json = Json();
  EXPECT_EQ(json, "{" + kMetadata + ",\"odata.count\":2,\"value\":[" + kRow1 + "," + kRow2 + "]}");
  std::string parsed;
  ASSERT_EQ(ParseJSON(json, &parsed), 0) << parsed;
  // Python decodes the escapes and prints its own: the slash and apostrophe come back plain and
  // the accented letter as one code point, which shows that the escapes stand for the right
  // characters.
  EXPECT_NE(parsed.find("\"name\": \"Jo\\u00e3o \\\"x\\\" / 'y'\""), std::string::npos) << parsed;
}

TEST_F(ODataWriterTest, OneEntityContinuesTheMetadataObject) {
  // Cutting both braces off the row leaves its properties, which follow the metadata in the same
  // object. The space after the closing brace is part of the exact text.
  EXPECT_EQ(Json(false), "{" + kMetadata + "," + kRow1.substr(1, kRow1.size() - 2) + "} ");
  params_.MetadataMode = 2;
  EXPECT_EQ(Json(false), "{" + kRow1.substr(1, kRow1.size() - 2) + "} ");
  EXPECT_EQ(ParseJSON(Json(false)), 0);
}

TEST_F(ODataWriterTest, EmptyResults) {
  recordset_->ClearData();
  EXPECT_EQ(Json(), "{" + kMetadata + ",\"odata.count\":0,\"value\":[]}");
  EXPECT_EQ(Json(false), "{" + kMetadata + "} ");
  // Mode 2 leaves out both the metadata address and the count, so only the value array remains.
  params_.MetadataMode = 2;
  EXPECT_EQ(Json(), "{\"value\":[]}");
  EXPECT_EQ(ParseJSON(Json()), 0);
}

TEST_F(ODataWriterTest, SmallDocumentsAreTextsAndLargeOnesStreams) {
  // Within what is kept in memory the document is its text, the same as the stream's.
  for (const bool collection : {true, false}) {
    const TODataDocument document = WriteJSONDocument(*recordset_, params_, nullptr, collection);
    EXPECT_EQ(document.stream, nullptr);
    EXPECT_EQ(document.text, Json(collection));
  }
  TODataDocument xml = WriteXMLDocument(*recordset_, params_);
  EXPECT_EQ(xml.stream, nullptr);
  // The first writing moved the recordset, so without the rewind the second would not start at the
  // same row.
  recordset_->First();
  EXPECT_EQ(xml.text, ReadWhole(*WriteXMLResult(*recordset_, params_)));
  recordset_->First();
  EXPECT_EQ(WriteAtomDocument(*recordset_, params_).stream, nullptr);

  // Past 64 KB it spills, every byte kept in order.
  const std::string name(200, 'n');
  std::string expected_rows;
  for (int i = 0; i < 600; ++i) {
    recordset_->AppendValues({Variant(100 + i), Variant(name), Variant::Null(), Variant(true),
                              Variant::Date(EncodeDate(2024, 1, 15) + EncodeTime(12, 0, 0, 0))});
  }
  const TODataDocument large = WriteJSONDocument(*recordset_, params_, nullptr, true);
  ASSERT_NE(large.stream, nullptr);
  EXPECT_TRUE(large.text.empty());
  const std::string whole = ReadWhole(*large.stream);
  EXPECT_GT(whole.size(), 65536u);
  // Compares the spilled document with a second writing of the same rows, so a block lost or out
  // of order at the change to the stream would show.
  EXPECT_EQ(whole, Json());
  EXPECT_EQ(ParseJSON(whole), 0);

  // A deflated document is always a stream.
  params_.Deflate = 1;
  EXPECT_NE(WriteJSONDocument(*recordset_, params_, nullptr, true).stream, nullptr);
}

TEST_F(ODataWriterTest, TopLimitsRowsAndCount) {
  recordset_->ClearData();
  for (int i = 0; i < 20; ++i)
    recordset_->AppendValues({Variant(i), Variant("n"), Variant(1.0), Variant(true), Variant::Null()});
  params_.MetadataMode = 2;
  params_.Top = 5;
  std::string json = Json();
  EXPECT_EQ(std::count(json.begin(), json.end(), '{'), 6);
  params_.MetadataMode = 0;
  json = Json();
  EXPECT_NE(json.find("\"odata.count\":5,"), std::string::npos);
  params_.Top = 0;  // no limit, and (as clients know it) a count of 0
  json = Json();
  EXPECT_NE(json.find("\"odata.count\":0,"), std::string::npos);
  // All 20 rows are written, plus the document's own brace, although the count says 0.
  EXPECT_EQ(std::count(json.begin(), json.end(), '{'), 21);
  EXPECT_EQ(ParseJSON(json), 0);
}

// Asked for the count of all rows, the document gives it whatever $top writes; the XML
// document holds to $top as the JSON one does; a given context URL is the one named.
TEST_F(ODataWriterTest, CountTotalTopInXmlAndContextUrl) {
  recordset_->ClearData();
  for (int i = 0; i < 20; ++i)
    recordset_->AppendValues({Variant(i), Variant("n"), Variant(1.0), Variant(true), Variant::Null()});
  params_.Top = 5;
  params_.CountTotal = 1;
  params_.ContextUrl = "http://h/api/u/$metadata#set";
  std::string json = Json();
  EXPECT_NE(json.find("\"odata.count\":20,"), std::string::npos) << json;
  EXPECT_TRUE(json.starts_with("{\"odata.metadata\":\"http:\\/\\/h\\/api\\/u\\/$metadata#set\",")) << json;
  // Five rows and the document: the larger count does not let more rows through.
  EXPECT_EQ(std::count(json.begin(), json.end(), '{'), 6);
  recordset_->First();
  TODataDocument xml = WriteXMLDocument(*recordset_, params_);
  size_t elements = 0;
  // The space after the name matches only opening tags that carry attributes; closing tags begin
  // with "</".
  for (size_t at = xml.text.find("<d:element "); at != std::string::npos; at = xml.text.find("<d:element ", at + 1))
    ++elements;
  EXPECT_EQ(elements, 5u) << xml.text;
  // "$skip" rows are left out of the JSON form too.
  params_.Skip = 18;
  json = Json();
  EXPECT_EQ(std::count(json.begin(), json.end(), '{'), 3) << json;
  EXPECT_NE(json.find("{\"id\":18,"), std::string::npos) << json;
}

TEST_F(ODataWriterTest, SelectKeepsVisibleFieldsUnlessFullMetadata) {
  // Flag 1 marks a field as visible; only ID and NAME get it here, so the other three must vanish
  // from the selected rows.
  recordset_->GetFieldDef(0).SetFlags(1);
  recordset_->GetFieldDef(1).SetFlags(1);
  params_.Select = "id,name";
  params_.MetadataMode = 2;
  EXPECT_EQ(Json(), "{\"value\":[{\"id\":1,\"name\":\"Ana\"},{\"id\":2,\"name\":\"Jo\xC3\xA3o "
                    "\\\"x\\\" \\/ \\u0027y\\u0027\"}]}");
  // Mode 1 writes whole rows in spite of the $select, which is why the price, state and date of
  // the first row are expected again.
  params_.MetadataMode = 1;  // no description writer registered: an empty array
  const std::string json = Json();
  EXPECT_TRUE(json.starts_with("{\"odata.metadata\":[],\"odata.count\":2,\"value\":[" + kRow1));
  // Rows whose writer shows only the visible fields keep that rule without a $select.
  params_.MetadataMode = 2;
  params_.Select.clear();
  // With the $select gone, this setting alone must give the same two fields.
  params_.VisibleOnly = 1;
  EXPECT_EQ(Json(), "{\"value\":[{\"id\":1,\"name\":\"Ana\"},{\"id\":2,\"name\":\"Jo\xC3\xA3o "
                    "\\\"x\\\" \\/ \\u0027y\\u0027\"}]}");
}

TEST_F(ODataWriterTest, IdentifierCaseAndCallback) {
  params_.MetadataMode = 2;
  // Mode 1 raises the property names only; the values keep their case. The callback encloses the
  // finished document in its parentheses.
  params_.IdentifierCase = 1;
  params_.Callback = "cb";
  params_.Top = 1;
  EXPECT_EQ(Json(), "cb({\"value\":[{\"ID\":1,\"NAME\":\"Ana\",\"PRICE\":1.5,\"ACTIVE\":true,"
                    "\"BORN\":\"\\/Date(1705320000000+0)\\/\"}]})");
  params_.IdentifierCase = 2;
  // Mode 2 writes the alias as it stands; the default mode would have lowered it to "nome".
  recordset_->GetFieldDef(1).SetAlias("Nome");
  EXPECT_NE(Json().find("\"Nome\":\"Ana\""), std::string::npos);
}

TEST_F(ODataWriterTest, ErrorResultsGiveTheErrorDocument) {
  // An error message on the recordset replaces the rows: the two it still holds must not appear.
  // The text is turned into UTF-8 and the bell character escaped, and the language tag follows the
  // message.
  recordset_->SetErrorMessage("Par\xE2metro \"X\" inv\xE1lido\x07");
  const std::string expected =
      "{\"error\":{\"code\":400,\"message\":{\"lang\":\"pt-BR\",\"value\":\"Par\xC3\xA2metro "
      "\\\"X\\\" inv\xC3\xA1lido\\u0007\"}}}";
  EXPECT_EQ(Json(), expected);
  EXPECT_EQ(ParseJSON(Json()), 0);
  params_.Callback = "f";
  // The error document is the same when one entity was asked for, without the trailing space that
  // an entity has.
  EXPECT_EQ(Json(false), "f(" + expected + ")");
}

TEST_F(ODataWriterTest, ControlCharactersAreEscapedNotDropped) {
  recordset_->ClearData();
  // The z keeps the literal right: a hex escape takes in each hex digit that follows, so a letter
  // such as b would have joined the 07. The length covers all nine characters.
  recordset_->AppendValues({Variant(1), Variant(std::string("a\x07z\tb\r\n\x1F\\", 9)),
                            Variant::Null(), Variant::Null(), Variant::Null()});
  params_.MetadataMode = 2;
  const std::string json = Json();
  EXPECT_EQ(json, "{\"value\":[{\"id\":1,\"name\":\"a\\u0007z\\tb\\r\\n\\u001f\\\\\",\"price\":null,"
                  "\"active\":null,\"born\":null}]}");
  std::string parsed;
  ASSERT_EQ(ParseJSON(json, &parsed), 0) << parsed;
  EXPECT_NE(parsed.find("\"a\\u0007z\\tb\\r\\n\\u001f\\\\\""), std::string::npos) << parsed;
}

TEST_F(ODataWriterTest, DatesCarryTheOffsetOfTheirOwnDay) {
  params_.MetadataMode = 2;
  // IsoDates alone writes the local time as it stands, with a Z after it.
  params_.IsoDates = 1;
  std::string json = Json();
  EXPECT_NE(json.find("\"born\":\"2024-01-15T12:00:00.000Z\""), std::string::npos);
  EXPECT_NE(json.find("\"born\":\"2024-07-15T12:00:00.000Z\""), std::string::npos);
  // Now the value is moved to UTC first, by the offset of its own day: July goes from 12:00 to
  // 11:00 and January stays.
  params_.IsoTzDates = 1;
  json = Json();
  EXPECT_NE(json.find("\"born\":\"2024-01-15T12:00:00.000Z\""), std::string::npos);
  EXPECT_NE(json.find("\"born\":\"2024-07-15T11:00:00.000Z\""), std::string::npos);
  {
    // Three hours behind UTC, noon is 15:00 there, so the count grows by 10800000 over the Lisbon
    // one and the offset is -180. IsoTzDates is still 1 and has no effect once IsoDates is 0. The
    // block's end brings Lisbon back.
    testing::ScopedTimeZone sao_paulo("<-03>3");
    params_.IsoDates = 0;
    json = Json();
    EXPECT_NE(json.find("\\/Date(1705330800000-180)\\/"), std::string::npos) << json;
  }
}

TEST_F(ODataWriterTest, DeflatedDocumentsInflateToThePlainOne) {
  const std::string plain = Json();
  params_.Deflate = 1;
  const std::string deflated = Json();
  EXPECT_NE(deflated, plain);
  // The data is bare deflate with no zlib header, as the helper's negative window size requires.
  EXPECT_EQ(testing::InflateRaw(deflated), plain);
  // Large enough to leave the memory buffer for the temporary file.
  recordset_->ClearData();
  // The names alone make 200000 bytes, and the letter changes from row to row so that misplaced
  // blocks would not compare equal.
  for (int i = 0; i < 5000; ++i)
    recordset_->AppendValues({Variant(i), Variant(std::string(40, 'a' + i % 26)), Variant(i * 0.25),
                              Variant(i % 2 == 0), Variant::Null()});
  params_.Deflate = 0;
  const std::string big = Json();
  EXPECT_GT(big.size(), 65536u);
  params_.Deflate = 1;
  EXPECT_EQ(testing::InflateRaw(Json()), big);
  EXPECT_EQ(ParseJSON(big), 0);
}

TEST_F(ODataWriterTest, ArrayResultsOfTheSystemLibraryAreBareValues) {
  auto array = testing::MakeRecordset({{"VALUE", 'A', 20}}, "qelsystem.util.namesarray");
  array->SetName("qelsystem.util.namesArray");
  array->AppendValues({Variant("a")});
  array->AppendValues({Variant("b")});
  params_.MetadataMode = 2;
  // Each row gives its one value directly, not an object with a "value" property as rows of other
  // recordsets do.
  EXPECT_EQ(ReadWhole(*WriteJSONResult(*array, params_, nullptr, true)), "{\"value\":[\"a\",\"b\"]}");
}

TEST(ODataNested, RecordFieldsAreNestedArraysAndCollections) {
  testing::ContractRegistryStub registry;
  // Gives the nested type's field list under the name that the ITEMS field refers to.
  registry.Add("lib.item.row", {{"CODE", 'N', 8}, {"DESCR", 'A', 20}});
  auto outer = testing::MakeRecordset({{"ID", 'N', 8}, {"ITEMS", 'R', 0, 0, "lib.item.row"}},
                                      "lib.orders.list");
  outer->SetName("lib.orders.list");
  auto inner = testing::MakeRecordset({{"CODE", 'N', 8}, {"DESCR", 'A', 20}}, "lib.item.row");
  inner->AppendValues({Variant(7), Variant("pen]]>")});
  inner->AppendValues({Variant(8), Variant("ink")});
  // The nested rows go in through a call of their own between Append and Post. The second outer
  // row leaves the field null, which JSON shows as an empty array without the two metadata
  // properties.
  outer->Append();
  outer->SetFieldValue(0, Variant(1));
  outer->WriteFieldRecordset(1, *inner);
  outer->Post();
  outer->AppendValues({Variant(2), Variant::Null()});

  TODataParams params;
  params.MetadataMode = 2;
  const std::string json = ReadWhole(*WriteJSONResult(*outer, params, nullptr, true));
  // The nested rows were built with definitions of their own, which travel with them: the
  // field descriptions follow (empty arrays while no description writer is registered).
  EXPECT_EQ(json,
            "{\"value\":[{\"id\":1,\"items\":[ {\"code\":7, \"descr\":\"pen]]>\"}, {\"code\":8, "
            "\"descr\":\"ink\"}], \"$items.metadata\":[], \"$items.metadata.groups\":[]},"
            "{\"id\":2,\"items\":[]}]}");
  EXPECT_EQ(ParseJSON(json), 0);
  // $select picks the outer fields; the nested rows of a picked field come whole.
  outer->GetFieldDef(0).SetFlags(1);
  outer->GetFieldDef(1).SetFlags(1);
  params.Select = "ID,ITEMS";
  outer->First();
  EXPECT_EQ(ReadWhole(*WriteJSONResult(*outer, params, nullptr, true)), json);
  params.Select = "ID";
  // ITEMS is now neither selected nor visible, so the nested rows go and so do the metadata
  // properties that came with them.
  outer->GetFieldDef(1).SetFlags(0);
  outer->First();
  EXPECT_EQ(ReadWhole(*WriteJSONResult(*outer, params, nullptr, true)),
            "{\"value\":[{\"id\":1},{\"id\":2}]}");
  // ITEMS still has its visible flag off; with no $select that does not matter, and the XML below
  // must contain it.
  params.Select.clear();

  outer->First();
  const std::string xml = ReadWhole(*WriteXMLResult(*outer, params));
  std::string messages;
  EXPECT_EQ(CheckXML(xml, &messages), 0) << messages << xml;
  // The collection and its elements name the nested type, in capitals and under its library. The
  // "]]>" in the text is split over two CDATA sections, so the parser still reads "pen]]>".
  EXPECT_NE(xml.find("<d:items m:type=\"Collection(lib.LIB_ITEM_ROW)\"><d:element "
                     "m:type=\"lib.LIB_ITEM_ROW\"><d:code m:type=\"Edm.Int32\">7</d:code><d:descr "
                     "m:type=\"Edm.String\"><![CDATA[pen]]]]><![CDATA[>]]></d:descr></d:element>"),
            std::string::npos)
      << xml;
  outer->First();
  const std::string atom = ReadWhole(*WriteAtomFeed(*outer, params));
  EXPECT_EQ(CheckXML(atom, &messages), 0) << messages << atom;
  EXPECT_NE(atom.find("<d:items m:type=\"Collection(lib.LIB_ITEM_ROW)\"><d:element m:type=\"lib.LIB_ITEM_ROW\">"),
            std::string::npos)
      << atom;
}

TEST_F(ODataWriterTest, XmlDocumentIsExactAndWellFormed) {
  recordset_->First();
  const std::string xml = ReadWhole(*WriteXMLResult(*recordset_, params_));
  const std::string type = "sample.SAMPLE_CUSTOMERS_LIST";
  // The whole document is compared, down to the space before the first line break. A null price
  // keeps its type and becomes an empty element marked m:null, and dates are local time in ISO
  // form.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
            "<d:list xmlns:d=\"http://schemas.microsoft.com/ado/2007/08/dataservices\" "
            "xmlns:m=\"http://schemas.microsoft.com/ado/2007/08/dataservices/metadata\"> \r\n"
            "<d:element m:type=\"" + type + "\"><d:id m:type=\"Edm.Int32\">1</d:id>"
            "<d:name m:type=\"Edm.String\"><![CDATA[Ana]]></d:name>"
            "<d:price m:type=\"Edm.Decimal\">1.5</d:price>"
            "<d:active m:type=\"Edm.Boolean\">true</d:active>"
            "<d:born m:type=\"Edm.DateTime\">2024-01-15T12:00:00.000Z</d:born></d:element>"
            "<d:element m:type=\"" + type + "\"><d:id m:type=\"Edm.Int32\">2</d:id>"
            "<d:name m:type=\"Edm.String\"><![CDATA[Jo\xC3\xA3o \"x\" / 'y']]></d:name>"
            "<d:price m:type=\"Edm.Decimal\" m:null=\"true\"/>"
            "<d:active m:type=\"Edm.Boolean\">false</d:active>"
            "<d:born m:type=\"Edm.DateTime\">2024-07-15T12:00:00.000Z</d:born></d:element>"
            "</d:list>");
  std::string messages;
  EXPECT_EQ(CheckXML(xml, &messages), 0) << messages;
  // The XML writer starts at the current row.
  recordset_->SetRecNo(1);
  const std::string second = ReadWhole(*WriteXMLResult(*recordset_, params_));
  EXPECT_EQ(second.find("<d:id m:type=\"Edm.Int32\">1</d:id>"), std::string::npos);
  EXPECT_NE(second.find("<d:id m:type=\"Edm.Int32\">2</d:id>"), std::string::npos);
}

TEST_F(ODataWriterTest, XmlTextsThatWouldBreakTheDocumentStayInside) {
  recordset_->ClearData();
  recordset_->AppendValues({Variant(1), Variant("a]]>b<c>&\x07"), Variant::Null(), Variant::Null(),
                            Variant::Null()});
  recordset_->First();
  const std::string xml = ReadWhole(*WriteXMLResult(*recordset_, params_));
  std::string messages;
  EXPECT_EQ(CheckXML(xml, &messages), 0) << messages << xml;
  // Inside CDATA the angle brackets and the ampersand need no escape; only "]]>" is split, and the
  // character 07, which XML cannot hold, becomes U+FFFD.
  EXPECT_NE(xml.find("<![CDATA[a]]]]><![CDATA[>b<c>&\xEF\xBF\xBD]]>"), std::string::npos) << xml;
  recordset_->First();
  const std::string atom = ReadWhole(*WriteAtomFeed(*recordset_, params_));
  EXPECT_EQ(CheckXML(atom, &messages), 0) << messages << atom;
}

// The feed's base and every id are IRIs of the service that answered: the entry's path
// and its key as a URL names it, or its row number.
TEST_F(ODataWriterTest, AtomFeedEntries) {
  // The root and the path are joined to make the feed's id, and the key in parentheses is added
  // for an entry.
  params_.ServiceRoot = "http://h:8017/api/sample/";
  params_.EntityPath = "customers/list";
  recordset_->First();
  std::string atom = ReadWhole(*WriteAtomFeed(*recordset_, params_));
  std::string messages;
  ASSERT_EQ(CheckXML(atom, &messages), 0) << messages << atom;
  EXPECT_TRUE(atom.starts_with(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<feed xml:base=\"http://h:8017/api/sample/\" "
      "xmlns:d=\"http://schemas.microsoft.com/ado/2007/08/dataservices\" \r\n"
      "xmlns:m=\"http://schemas.microsoft.com/ado/2007/08/dataservices/metadata\" "
      "xmlns=\"http://www.w3.org/2005/Atom\">\r\n<id>http://h:8017/api/sample/customers/list</id>"
      "<title type=\"text\">customers/list</title><updated>"))
      << atom;
  EXPECT_NE(atom.find("<entry><title type=\"text\"></title><id>http://h:8017/api/sample/customers/list(1)</id>"
                      "<author><name></name></author><updated>"),
            std::string::npos)
      << atom;
  EXPECT_TRUE(atom.ends_with("</m:properties></content></entry></feed>"));
  // The three line feeds all belong to the opening lines; entries add none.
  EXPECT_EQ(std::count(atom.begin(), atom.end(), '\n'), 3);
  // Skips the 9 characters of the tag. In a time such as 2024-01-15T12:00:00Z the T is at 10 and
  // the Z at 19, so this also rules out milliseconds.
  const size_t updated = atom.find("<updated>") + 9;
  EXPECT_EQ(atom[updated + 10], 'T');
  EXPECT_EQ(atom[updated + 19], 'Z');
  EXPECT_NE(atom.find("<content type=\"application/xml\"><m:properties><d:id m:type=\"Edm.Int32\">1"
                      "</d:id><d:name m:type=\"Edm.String\"><![CDATA[Ana]]></d:name>"),
            std::string::npos);
  EXPECT_NE(atom.find("<id>http://h:8017/api/sample/customers/list(2)</id>"), std::string::npos);

  // One entry alone is the document, its base on it.
  recordset_->SetRecNo(1);
  const std::string entry = WriteAtomDocument(*recordset_, params_, true).text;
  ASSERT_EQ(CheckXML(entry, &messages), 0) << messages << entry;
  EXPECT_NE(entry.find("\r\n<entry xml:base=\"http://h:8017/api/sample/\" xmlns:d="), std::string::npos) << entry;
  EXPECT_NE(entry.find("<id>http://h:8017/api/sample/customers/list(2)</id>"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("<feed"), std::string::npos) << entry;
  EXPECT_TRUE(entry.ends_with("</entry>")) << entry;

  // Text keys are quoted and what an IRI cannot hold is encoded; more than one key field
  // names each.
  auto keyed = testing::MakeRecordset({{"CODE", '+', 4}, {"CITY", 'A', 20}}, "x.y.z");
  // The flag makes CITY a key beside ID-like CODE, whose '+' letter is enough by itself.
  keyed->GetFieldDef(1).SetFlags(kSymbolAutoIncrement);
  keyed->AppendValues({Variant(7), Variant("O'Porto <n\xBA>")});
  keyed->First();
  atom = ReadWhole(*WriteAtomFeed(*keyed, params_));
  // The literal is built in layers: the apostrophe in the name is doubled, the space, brackets and
  // the UTF-8 bytes C2 BA are percent-encoded, and the remaining apostrophes are written as XML
  // entities.
  EXPECT_NE(atom.find("<id>http://h:8017/api/sample/customers/list(code=7,city=&apos;O&apos;&apos;Porto%20%3Cn%C2%BA%3E"
                      "&apos;)</id>"),
            std::string::npos)
      << atom;
  EXPECT_EQ(CheckXML(atom), 0);

  // Without key fields an entry's id is its row number; $top limits the entries.
  auto plain = testing::MakeRecordset({{"NAME", 'A', 10}}, "x.y.z");
  for (const char* name : {"a", "b", "c"}) plain->AppendValues({Variant(name)});
  plain->First();
  TODataParams params;
  params.ServiceRoot = "http://h/api/x/";
  params.EntityPath = "y/z";
  // Of the rows 0, 1 and 2 the limit lets the first two through, so no id may end in #2.
  params.Top = 2;
  atom = ReadWhole(*WriteAtomFeed(*plain, params));
  EXPECT_NE(atom.find("<id>http://h/api/x/y/z#0</id>"), std::string::npos) << atom;
  EXPECT_NE(atom.find("<id>http://h/api/x/y/z#1</id>"), std::string::npos);
  EXPECT_EQ(atom.find("y/z#2"), std::string::npos);
  EXPECT_EQ(CheckXML(atom), 0);
}

// A universe's rows are entities of the set its path ends at: each entry's id is that set
// and the value of the key its type declares, whatever other fields the rows mark as keys
// (a level's), in the literal a client reads the entity by; a row without the key (or rows
// of no set) gets no id. A feed asked for its count writes the number of all the rows.
TEST_F(ODataWriterTest, AUniversesEntriesAreNamedByTheKeyOfTheirSet) {
  auto rows = testing::MakeRecordset({{"CITY", 'A', 20}, {"ID", '+', 4}, {"DAY", 'D', 8}}, "x.y.z");
  // Marks CITY as a key on purpose: with IdByKeyField set, it must not appear in the ids.
  rows->GetFieldDef(0).SetFlags(kSymbolAutoIncrement);
  rows->AppendValues({Variant("Lisboa"), Variant(7), Variant::Date(EncodeDate(2026, 1, 5))});
  rows->AppendValues({Variant("Porto"), Variant::Null(), Variant::Date(EncodeDate(2026, 3, 1))});
  TODataParams params;
  params.ServiceRoot = "http://h/api/sample/";
  params.EntityPath = "orders(1)/customers";
  params.IdByKeyField = 1;
  params.CountTotal = 1;
  params.Top = 1;
  // One list of ids per set and key field, an empty text meaning no id. "id" finds the field ID
  // whatever its case; the second row's null ID, the absent field "name" and the empty set name
  // each leave the entry without one. A date key is written as a datetime literal.
  const struct {
    const char* set;
    const char* field;
    std::vector<std::string> ids;
  } cases[] = {
      {"customers", "id", {"http://h/api/sample/customers(7)", ""}},
      {"calendar", "DAY",
       {"http://h/api/sample/calendar(datetime&apos;2026-01-05T00:00:00&apos;)",
        "http://h/api/sample/calendar(datetime&apos;2026-03-01T00:00:00&apos;)"}},
      {"customers", "name", {"", ""}},
      {"", "id", {"", ""}},
  };
  for (const auto& c : cases) {
    params.KeySet = c.set;
    params.KeyField = c.field;
    std::vector<std::string> ids;
    for (int32_t row = 0; row < 2; ++row) {
      // Each row is written as a document of its own, so $top, which is 1, does not hide the
      // second.
      rows->SetRecNo(row);
      const std::string entry = WriteAtomDocument(*rows, params, true).text;
      ASSERT_EQ(CheckXML(entry), 0) << entry;
      const size_t id = entry.find("<id>");
      ids.push_back(id == std::string::npos ? "" : entry.substr(id + 4, entry.find("</id>") - id - 4));
    }
    EXPECT_EQ(ids, c.ids) << c.set << " " << c.field;
  }
  // The loop left the recordset on its last row; the feed has to start from the first.
  rows->First();
  const std::string feed = ReadWhole(*WriteAtomFeed(*rows, params));
  ASSERT_EQ(CheckXML(feed), 0) << feed;
  // Both rows are counted although $top lets only one entry be written.
  EXPECT_NE(feed.find("<m:count>2</m:count>"), std::string::npos) << feed;
  EXPECT_EQ(feed.find("<entry>", feed.find("<entry>") + 1), std::string::npos) << "$top leaves one entry";
  params.CountTotal = 0;
  rows->First();
  EXPECT_EQ(ReadWhole(*WriteAtomFeed(*rows, params)).find("m:count"), std::string::npos);

  // XML names the rows by the type the service document declares, or by none.
  const auto count_of = [](const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  };
  params.Top = 2;
  // A given row type replaces the one that would be made from the recordset's name.
  params.RowType = "sample.customers";
  rows->First();
  const std::string xml = ReadWhole(*WriteXMLResult(*rows, params));
  EXPECT_EQ(count_of(xml, "<d:element m:type=\"sample.customers\">"), 2) << xml;
  params.RowType.clear();
  // Rows marked as undeclared lose the type attribute altogether, which is why the tag is sought
  // with its bracket closed.
  params.UndeclaredRows = 1;
  rows->First();
  const std::string untyped = ReadWhole(*WriteXMLResult(*rows, params));
  EXPECT_EQ(count_of(untyped, "<d:element>"), 2) << untyped;
  EXPECT_EQ(CheckXML(untyped), 0) << untyped;
}

// An error document's language tag says the language its message is written in.
TEST(ODataErrorDocuments, LanguageOfTheMessage) {
  // Two of these have no accent at all, so the wording must be enough to recognise the language.
  // In the English list below, accents inside quoted values must not change the answer.
  for (const char* text : {"PERMISS\xC3O NEGADA: x", "Objeto orders n\xE3o encontrado", "Erro materializando dimens",
                           "Falha de objeto em tabela"})
    EXPECT_EQ(ODataMessageLanguage(text), "pt-BR") << text;
  for (const char* text : {"Parameter NAME not found in sample.customers.add", "Not Found", "Invalid hex digit in URL",
                           "The entity key names no value for ID", "Porto",
                           // English sentences quoting a client's accented text.
                           "Parameter CIDAD\xC3O not found in sample.customers.list",
                           "'S\xE3o Jo\xE3o' is not a valid integer value",
                           "Bad request: the option $s\xE3o is not read by a service root"})
    EXPECT_EQ(ODataMessageLanguage(text), "en-US") << text;
  EXPECT_NE(ODataErrorXML("Objeto n\xE3o encontrado", 404).find("<message xml:lang=\"pt-BR\">"), std::string::npos);
}

TEST(ODataErrorDocuments, JsonAndXml) {
  const std::string json = ODataErrorJSON("Sess\xE3o inv\xE1lida <b>", 401);
  EXPECT_EQ(json, "{\"error\":{\"code\":401,\"message\":{\"lang\":\"pt-BR\",\"value\":\"Sess\xC3\xA3o "
                  "inv\xC3\xA1lida <b>\"}}}");
  EXPECT_EQ(ParseJSON(json), 0);
  const std::string xml = ODataErrorXML("a < b & c ]]> \"d\"", 500);
  // The message is escaped text and not a CDATA section, so "]]>" needs only its bracket turned
  // into an entity.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><error "
            "xmlns=\"http://schemas.microsoft.com/ado/2007/08/dataservices/metadata\"> "
            "<code>500</code><message xml:lang=\"en-US\">a &lt; b &amp; c ]]&gt; &quot;d&quot;</message></error>");
  std::string messages;
  EXPECT_EQ(CheckXML(xml, &messages), 0) << messages;
}

TEST(ODataCallback, OnlyPlainNamesWrapTheDocument) {
  // A name is one or more identifiers joined by single dots; the refused list covers an empty
  // part, a leading digit, and characters outside plain letters, digits, "_" and "$".
  for (const char* name : {"cb", "_x1", "$", "app.handlers.done", "jQuery123_456"})
    EXPECT_TRUE(IsPlainCallbackName(name)) << name;
  for (const char* name : {"", "1x", "a..b", "a.", ".a", "alert(1);x", "a b", "a-b", "x<script>",
                           "\xE9"})
    EXPECT_FALSE(IsPlainCallbackName(name)) << name;
  TODataParams params;
  // A refused name is ignored and raises no error: the document comes bare, from both the
  // entity-set and the recordset writer.
  params.Callback = "alert(document.cookie);f";
  EXPECT_EQ(WriteEntitySetsJSON({"a"}, params), "{\"d\":{\"EntitySets\":[\"a\"]}}");
  auto recordset = testing::MakeRecordset({{"ID", 'N', 4}}, "a.b.c");
  params.MetadataMode = 2;
  EXPECT_EQ(ReadWhole(*WriteJSONResult(*recordset, params, nullptr, true)), "{\"value\":[]}");
}

TEST(ODataEntitySets, ListAndCallback) {
  TODataParams params;
  EXPECT_EQ(WriteEntitySetsJSON({"Vendas", "Cli\"entes"}, params),
            "{\"d\":{\"EntitySets\":[\"Vendas\",\"Cli\\\"entes\"]}}");
  params.Callback = "cb";
  // With no names the array is empty but still present, and a plain callback name encloses it like
  // any other document.
  EXPECT_EQ(WriteEntitySetsJSON({}, params), "cb({\"d\":{\"EntitySets\":[]}})");
}

}  // namespace
}  // namespace qel
