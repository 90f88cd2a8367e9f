// The rules every universe document meets: plain names, and well-formed XML within bounds,
// so that a hostile document is refused with an error that names what is wrong.
#include "multidim/storage/meta_document.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::test {
namespace {

// A file name and the verdict expected of it, which the predicate and the throwing check must
// share.
struct NameCase {
  const char* label;
  std::string name;
  bool plain;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class DocumentNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DocumentNameTest, IsPlainOnlyInsideTheFolder) {
  EXPECT_EQ(IsPlainDocumentName(GetParam().name), GetParam().plain) << GetParam().name;
  if (GetParam().plain) {
    EXPECT_NO_THROW(CheckDocumentName(GetParam().name));
  } else {
    EXPECT_THROW(CheckDocumentName(GetParam().name), EMDOMetaNameError);
  }
}

// The "Nul" case passes its length of 7, since a plain literal would end at the zero byte and
// leave just "a". "a..b" is refused although it is no parent step, so two dots in a row are
// enough. A blank is accepted inside a name but not at its end.
INSTANTIATE_TEST_SUITE_P(
    Names, DocumentNameTest,
    ::testing::Values(
        NameCase{"Universe", "sample.mdu", true}, NameCase{"Extension", "sample!extra.mdu", true},
        NameCase{"StorageDocument", "kpigroups", true}, NameCase{"Accented", "pa\xE7o.mdo", true},
        NameCase{"Empty", "", false}, NameCase{"Slash", "sub/sample.mdu", false},
        NameCase{"Backslash", "sub\\sample.mdu", false}, NameCase{"Absolute", "/etc/passwd", false},
        NameCase{"Parent", "..", false}, NameCase{"ParentInside", "a..b", false},
        NameCase{"Dot", ".", false}, NameCase{"Drive", "C:sample.mdu", false},
        NameCase{"Nul", std::string("a\0b.mdo", 7), false}, NameCase{"Blank", "   ", false},
        NameCase{"BlankBeforeExtension", " .mdu", false}, NameCase{"Hidden", ".written", false},
        NameCase{"Tab", "a\tb.mdu", false}, NameCase{"TrailingBlank", "sample.mdu ", false},
        NameCase{"InnerBlank", "my sample.mdu", true}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST(DocumentNameTest, ExtensionPrefixDropsTheExtension) {
  EXPECT_EQ(ExtensionPrefix("vendas.mdu"), "vendas!");
  // A name without an extension is kept whole before the "!" is added.
  EXPECT_EQ(ExtensionPrefix("kpis"), "kpis!");
  EXPECT_EQ(WithoutExtension("vendas!extra.mdu"), "vendas!extra");
}

// A document that must be refused, with the part of the error text that shows it was refused for
// the intended reason.
struct HostileCase {
  const char* label;
  std::string bytes;
  std::string message;  // part of the error
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

// Builds a balanced chain, so Nested(2) gives two opening tags and then two closing ones. Being
// well-formed, it can fail only on depth.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<level>";
  for (int i = 0; i < depth; ++i) text += "</level>";
  return text;
}

// The expansion would be just 30 characters, ten times "lol", so no size limit comes into play:
// the declaration itself is what gets refused.
const std::string kBillionLaughs =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE cube [<!ENTITY lol \"lol\"><!ENTITY lol2 "
    "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]>\n<cube caption=\"&lol2;\"/>";

class HostileDocumentTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileDocumentTest, IsRefusedWithAClearError) {
  TxpObjModelEx model;
  try {
    ParseMetaDocument(GetParam().bytes, model);
    // FAIL leaves the test at once when the parse succeeds. An exception of another type is not
    // caught here and fails the test as well.
    FAIL() << "accepted";
  } catch (const EXMLError& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos)
        << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, HostileDocumentTest,
    ::testing::Values(
        HostileCase{"DeepNesting", "<cube>" + Nested(64) + "</cube>",
                    "element \"level\" is nested deeper than 64"},
        HostileCase{"EntityExpansion", kBillionLaughs,
                    "document type declarations are not accepted"},
        HostileCase{"DoctypeAfterComment", "<!-- x --><?pi?><!DOCTYPE cube><cube/>",
                    "document type"},
        HostileCase{"HugeAttribute",
                    "<cube><objects><object caption=\"" + std::string(65 * 1024, 'x') +
                        "\"/></objects></cube>",
                    "attribute \"caption\" of element \"object\" is longer than 65536 bytes"},
        HostileCase{"TooLarge", "<cube>" + std::string(16 * 1024 * 1024, ' ') + "</cube>",
                    "larger than"},
        HostileCase{"Malformed", "<cube><objects></cube>", "XML parse error"},
        HostileCase{"NoElement", "<?xml version=\"1.0\"?>", "XML"},
        HostileCase{"TwoRoots", "<cube/><cube/>", "element \"cube\" is a second root element"},
        HostileCase{"TextAfterTheRoot", "<cube/>more", "text outside the root element"},
        HostileCase{"BareAmpersand", "<cube caption=\"a & b\"/>",
                    "\"&\" at offset 17 begins no entity or character reference (\"&\")"},
        HostileCase{"BareAmpersandInText", "<cube>Q&A</cube>", "begins no entity"},
        HostileCase{"TextBeforeTheRoot", "<?xml version=\"1.0\"?>\nleft <cube/>",
                    "text outside the root element, at offset 22"},
        HostileCase{"UnknownEntity", "<cube caption=\"&nbsp;\"/>", "(\"&nbsp;\")"},
        HostileCase{"EmptyCharacterReference", "<cube caption=\"&#;\"/>", "begins no entity"},
        // Read as its write would be: no guess at Windows-1252 under a UTF-8 declaration.
        HostileCase{"Windows1252DeclaredUtf8",
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cube>\n<m caption=\"Pre\xE7o\"/></cube>",
                    "declares UTF-8 but its bytes are no UTF-8 (at offset 61, line 3)"},
        HostileCase{"Windows1252Undeclared", "<cube caption=\"Pre\xE7o\"/>",
                    "declares no encoding (so UTF-8) but its bytes are no UTF-8 (at offset 18, line 1)"},
        HostileCase{"TruncatedUtf8AtTheEnd", "<cube/><!-- \xC3", "no UTF-8 (at offset 12, line 1)"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) {
      // googletest needs a unique, identifier-like name for each case, which the document bytes
      // could not give.
      return std::string(info.param.label);
    });

// The accepted side of the limits: the root and 62 nested elements make 63 levels, and the
// attribute has exactly 65536 bytes, so that length itself is still allowed.
TEST(MetaDocumentTest, DocumentsWithinTheBoundsParse) {
  TxpObjModelEx model;
  ParseMetaDocument("<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- a comment --><cube>" +
                        Nested(62) + "<m caption=\"" + std::string(64 * 1024, 'y') + "\"/></cube>",
                    model);
  EXPECT_STREQ(model.DocumentElement().name(), "cube");
}

TEST(MetaDocumentTest, WindowsLatinDeclaredDocumentsReadTheirLetters) {
  TxpObjModelEx model;
  ParseMetaDocument("<?xml version=\"1.0\" encoding=\"windows-1252\"?><cube caption=\"Pre\xE7o\"/>",
                    model);
  // The byte E7 is one letter in Windows-1252, and the model returns it as the two UTF-8 bytes C3
  // A7: values are UTF-8 whatever the document declared.
  EXPECT_STREQ(model.DocumentElement().attribute("caption").value(), "Pre\xC3\xA7o");
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// What may stand beside references and roots: the five entities, character references,
// an "&" inside a comment, CDATA or an instruction, comments after the root.
TEST(MetaDocumentTest, ReferencesAndCommentsParse) {
  for (const std::string bytes :
       {"<cube caption=\"&amp;&lt;&gt;&quot;&apos;&#38;&#x26;\"/>",
        "<cube><!-- a & b --><![CDATA[a & b]]><?pi a & b?></cube><!-- after -->"}) {
    // A fresh model for each document, so nothing parsed in the first pass can affect the second.
    TxpObjModelEx model;
    EXPECT_NO_THROW(ParseMetaDocument(bytes, model)) << bytes;
  }
}

struct EncodeCase {
  const char* label;
  std::string text;
  std::string stored;
};

// The bytes a caller hands in against the bytes stored: a document in the encoding it
// declares, never a guess. Bytes under a UTF-8 declaration (or none) that are no UTF-8 are
// refused; valid UTF-8 there is UTF-8, even where the same bytes read as Windows-1252
// would be other letters.
TEST(MetaDocumentTest, TheDocumentIsStoredInTheEncodingItDeclares) {
  // The same word in both encodings: E7 and E3 are single letters in Windows-1252, and C3 A7 and
  // C3 A3 are those letters in UTF-8.
  const std::string ansi = "<cube caption=\"a\xE7\xE3o\"/>";
  const std::string utf8 = "<cube caption=\"a\xC3\xA7\xC3\xA3o\"/>";
  const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::string latin = "<?xml version='1.0' encoding='windows-1252'?>";
  // Every accepted document comes back byte for byte, its byte order mark included. In
  // "Windows1252ThatIsAlsoUtf8" the declaration decides: C3 A7 stays as two Windows-1252 letters
  // and is not converted.
  const EncodeCase cases[] = {
      {"Utf8", declared + utf8, declared + utf8},
      {"UndeclaredUtf8", utf8, utf8},
      {"Ascii", declared + "<cube/>", declared + "<cube/>"},
      {"Windows1252", latin + ansi, latin + ansi},
      {"Windows1252ThatIsAlsoUtf8", latin + utf8, latin + utf8},
      {"ByteOrderMark", "\xEF\xBB\xBF" + utf8, "\xEF\xBB\xBF" + utf8},
  };
  for (const EncodeCase& c : cases) EXPECT_EQ(EncodeMetaDocument(c.text), c.stored) << c.label;
  // The last three have the shape of UTF-8 but break its rules. ED A0 80 would be U+D800, a
  // surrogate; E0 81 81 spends three bytes on U+0041, which needs one; F4 90 80 80 would be
  // U+110000, one past the last code point. The expected encoding name is in lower case although
  // the document writes it in capitals.
  const struct {
    const char* label;
    std::string text;
    std::string reason;
  } refused[] = {
      {"OtherEncoding", "<?xml version=\"1.0\" encoding=\"EBCDIC-US\"?><cube/>", "encoding \"ebcdic-us\""},
      {"Windows1252DeclaredUtf8", declared + ansi, "declares UTF-8 but its bytes are no UTF-8"},
      {"Windows1252Undeclared", ansi, "declares no encoding (so UTF-8) but its bytes are no UTF-8"},
      {"Surrogate", declared + "<cube caption=\"\xED\xA0\x80\"/>", "no UTF-8"},
      {"OverlongThreeBytes", declared + "<cube caption=\"\xE0\x81\x81\"/>", "no UTF-8"},
      {"AboveTheLastCodePoint", declared + "<cube caption=\"\xF4\x90\x80\x80\"/>", "no UTF-8"},
  };
  for (const auto& c : refused) {
    try {
      EncodeMetaDocument(c.text);
      // ADD_FAILURE lets the loop go on, so one wrongly accepted document does not hide the
      // results of the rest.
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const EXMLError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << c.label << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace qel::test
