/*
 * Checks the object model that holds a pugixml tree: finding elements by name, decoding input,
 * reporting parse errors, saving, and keeping old nodes readable. Text is loaded from a string, a
 * stream or a file, held as UTF-8 in the tree, and saved as UTF-8 either raw or indented. Searches
 * answer references to lists, so several tests compare addresses as well as contents to show which
 * lists are shared and which are new.
 */
#include "foundation/xml_object_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/ansi.h"

namespace qel {
namespace {

std::string Saved(TxpObjModelEx& model) {
  TMemoryStream out;
  model.SaveToStream(out);
  return out.ToString();
}

// The tree holds UTF-8. Converting back to the ANSI code page lets one expected string serve for
// input in different encodings.
std::string ElementText(TxpObjModelEx& model) {
  return Utf8ToAnsi(model.DocumentElement().child_value());
}

std::string ErrorOf(TxpObjModelEx& model, std::string_view text) {
  try {
    model.LoadFromText(text);
  } catch (const EXMLError& e) {
    return e.Message();
  }
  return "no error";
}

TEST(XmlObjectModel, ElementsByNameListsTheChildrenOfTheFirstMatch) {
  TxpObjModelEx model;
  model.LoadFromText(
      "<root><users><u id='1'/><u id='2'/><u id='3'/></users><users><u id='4'/></users></root>");
  const pugi::xml_node root = model.DocumentElement();
  // The search goes one level below the match: it finds the first <users> and lists that element's
  // children, giving ids 1, 2 and 3. The second <users>, with id 4, adds nothing.
  const TxpObjModelEx::NodeList& users = model.ElementsByName(root, "users");
  ASSERT_EQ(users.size(), 3u);
  EXPECT_STREQ(users[2].attribute("id").value(), "3");
  EXPECT_NE(&model.ElementsByName(root, "users"), &users) << "a new list per call";

  // A search without a match answers one shared empty list, and ClearLists leaves that list in
  // place, so its address still compares equal afterwards.
  const TxpObjModelEx::NodeList& none = model.ElementsByName(root, "groups");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(&model.ElementsByName(root, "groups"), &none) << "the shared empty list";
  model.ClearLists();
  EXPECT_EQ(&model.ElementsByName(root, "groups"), &none);
}

TEST(XmlObjectModel, ElementsByNameOrNilAndFirstElement) {
  TxpObjModelEx model;
  model.LoadFromText("<root><a n='1'/>text<b/><a n='2'/></root>");
  const pugi::xml_node root = model.DocumentElement();
  // Unlike ElementsByName, this lists the matching children themselves, so the text and <b>
  // between the two <a> elements are passed over.
  const auto& as = model.ElementsByNameOrNil(root, "a");
  ASSERT_EQ(as.size(), 2u);
  EXPECT_STREQ(as[1].attribute("n").value(), "2");
  EXPECT_TRUE(model.ElementsByNameOrNil(root, "c").empty());
  // Without a match each call makes its own empty list here, where ElementsByName would answer the
  // shared one.
  EXPECT_NE(&model.ElementsByNameOrNil(root, "c"), &model.ElementsByNameOrNil(root, "c"));
  EXPECT_STREQ(model.FirstElement(root, "a").attribute("n").value(), "1");
  EXPECT_STREQ(model.FirstElement(root, "*").name(), "a");
  // No match gives an empty node handle, which tests as false.
  EXPECT_FALSE(model.FirstElement(root, "c"));
}

TEST(XmlObjectModel, NameMatching) {
  struct Case {
    bool ignore_case;
    const char* element;
    const char* name;
    bool matches;
  };
  // A plain name must match the whole element name, so "User" does not match "Users". "x:*" needs
  // the prefix to be there, so an element named just "x" fails, and the prefix follows the case
  // setting like the rest. In the last case the element name is UTF-8 and the searched name is
  // Windows-1252: the bytes differ, but both are the same letter.
  const Case cases[] = {
      {false, "Users", "Users", true},     {false, "Users", "users", false},
      {true, "Users", "uSERS", true},      {true, "Users", "User", false},
      {false, "any", "*", true},           {false, "x:field", "x:*", true},
      {false, "x:field", "y:*", false},    {false, "x", "x:*", false},
      {false, "X:field", "x:*", false},    {true, "X:field", "x:*", true},
      {false, "x:field", "x:field", true}, {true, "\xC3\x87", "\xC7", true},
  };
  for (const Case& c : cases) {
    TxpObjModelEx model;
    model.SetIgnoreCase(c.ignore_case);
    // The element is put straight into the tree without parsing, so its name has to be in UTF-8
    // already.
    model.Document().append_child(c.element);
    EXPECT_EQ(model.NameMatches(model.DocumentElement(), c.name), c.matches)
        << c.element << " ~ " << c.name << (c.ignore_case ? " without case" : "");
  }
  TxpObjModelEx model;
  model.LoadFromText("<a>text</a>");
  EXPECT_FALSE(model.NameMatches(model.DocumentElement().first_child(), "*"))
      << "only elements match";
}

TEST(XmlObjectModel, ReadsTheEncodingItIsGiven) {
  struct Case {
    const char* label;
    std::string bytes;
    bool as_text;
  };
  // The same text in several encodings. The euro sign is there because byte 0x80 means it in
  // Windows-1252 but not in ISO-8859-1, so reading with the wrong table would show.
  const std::string ansi = "<a>a\xE7\xE3o \x80</a>";
  const std::string utf8 = "<a>a\xC3\xA7\xC3\xA3o \xE2\x82\xAC</a>";
  // FF FE is the little-endian byte order mark, so each unit goes out low byte first: U+20AC
  // becomes AC 20.
  std::string utf16 = "\xFF\xFE";
  for (char16_t unit : std::u16string(u"<a>a\u00E7\u00E3o \u20AC</a>")) {
    utf16 += static_cast<char>(unit & 0xFF);
    utf16 += static_cast<char>(unit >> 8);
  }
  // Bytes from a stream with no declaration are read as UTF-8 or as Windows-1252 according to what
  // they hold, and a declared ISO-8859-1 is read as Windows-1252. Text passed as a string is taken
  // as Windows-1252 unless its declaration says UTF-8.
  const Case cases[] = {
      {"utf-8 file", utf8, false},
      {"windows-1252 file without declaration", ansi, false},
      {"declared windows-1252", "<?xml version='1.0' encoding='Windows-1252'?>" + ansi, false},
      {"declared iso-8859-1 over windows-1252 bytes",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + ansi, false},
      {"utf-8 with a byte order mark", "\xEF\xBB\xBF" + utf8, false},
      {"utf-16 with a byte order mark", utf16, false},
      {"text", ansi, true},
      {"text declared utf-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + utf8, true},
  };
  for (const Case& c : cases) {
    TxpObjModelEx model;
    if (c.as_text) {
      model.LoadFromText(c.bytes);
    } else {
      TMemoryStream in;
      in.WriteBuffer(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
      in.SetPosition(0);
      model.LoadFromStream(in);
    }
    EXPECT_EQ(ElementText(model), "a\xE7\xE3o \x80") << c.label;
  }
}

TEST(XmlObjectModel, ReportsMalformedDocuments) {
  TxpObjModelEx model;
  // Offsets count bytes from 0. In "<a><b></a>" the closing tag starts at 6 and its name, which
  // does not fit the open <b>, at 8.
  EXPECT_EQ(ErrorOf(model, "<a><b></a>"), "XML parse error at offset 8: Start-end tags mismatch");
  EXPECT_EQ(ErrorOf(model, ""), "XML parse error at offset 0: No document element found");
  // A comment alone parses, but leaves no root element. The error is then placed at the end of the
  // text, which is 23 bytes long.
  EXPECT_EQ(ErrorOf(model, "<!-- only a comment -->"),
            "XML parse error at offset 23: No document element found");
  // A good document goes in first, so that the failing load after it has something it could
  // destroy.
  model.LoadFromText("<kept/>");
  EXPECT_EQ(ErrorOf(model, "<a"), "XML parse error at offset 1: Error parsing start element tag");
  EXPECT_STREQ(model.DocumentElement().name(), "kept") << "a failed load keeps the document";
}

TEST(XmlObjectModel, SavesUtf8RawOrIndented) {
  TxpObjModelEx model;
  model.LoadFromText("<r><a x=\"1\">\xE7</a><b/></r>");
  EXPECT_EQ(Saved(model), "<?xml version=\"1.0\"?><r><a x=\"1\">\xC3\xA7</a><b/></r>");
  // Indenting puts each child on its own line with two spaces and writes a blank before "/>". An
  // element holding only text stays on one line, so its text gains no white space.
  model.SetFormattedOutput(true);
  EXPECT_EQ(Saved(model),
            "<?xml version=\"1.0\"?>\n<r>\n  <a x=\"1\">\xC3\xA7</a>\n  <b />\n</r>\n");
}

TEST(XmlObjectModel, NodesOfAReplacedDocumentStayReadable) {
  TxpObjModelEx model;
  model.LoadFromText("<first><child/></first>");
  const pugi::xml_node old_child = model.DocumentElement().first_child();
  const auto& old_list = model.ElementsByNameOrNil(model.DocumentElement(), "child");
  // A pugi::xml_node is a bare handle into its document's memory. The handle and the list taken
  // above can be read after this load only because the model keeps the replaced tree.
  model.LoadFromText("<second/>");
  EXPECT_STREQ(model.DocumentElement().name(), "second");
  EXPECT_STREQ(old_child.name(), "child");
  EXPECT_STREQ(old_list.at(0).name(), "child");
}

TEST(XmlObjectModel, FilesRoundTripAndMissingFilesRaise) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("qel_xml_model_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "doc.xml").string();
  TxpObjModelEx model;
  // The attribute goes in as one Windows-1252 byte, is stored in the file as UTF-8, and is
  // converted back for the comparison.
  model.LoadFromText("<doc a='\xE9'/>");
  model.SaveToFile(path);
  TxpObjModelEx again;
  again.LoadFromFile(path);
  EXPECT_EQ(Utf8ToAnsi(again.DocumentElement().attribute("a").value()), "\xE9");
  // A file that cannot be opened raises EFOpenError, which callers can tell from the EXMLError of
  // malformed content.
  EXPECT_THROW(again.LoadFromFile((folder / "missing.xml").string()), EFOpenError);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qel
