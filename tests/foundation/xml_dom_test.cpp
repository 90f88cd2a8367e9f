/*
 * Drives the XML document, node and node-list wrappers through lookup, editing, saving and
 * reloading, and checks that they stay in step with the tree beneath them. A typical test builds a
 * document from text with NewXMLDocument, works on it through the interfaces, and compares node
 * names, text or the exact saved bytes. Strings cross the interfaces as single-byte ANSI while
 * saved output is UTF-8, so the same letter is expected in two forms.
 */
#include "foundation/xml_dom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "foundation/xml_document.h"

namespace qel {
namespace {

// A failed save is recorded as a test failure here, and the caller still compares whatever reached
// the stream. The declaration and the layout are part of the result, so callers compare them too.
std::string Raw(IXMLDocument& document) {
  TMemoryStream out;
  EXPECT_TRUE(document.SaveToStream(out));
  return out.ToString();
}

// Turns the thrown message into a value to compare. An exception of another type passes through
// and fails the test, and "no error" makes a missing throw show up as a mismatch.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EXMLError& e) {
    return e.Message();
  }
  return "no error";
}

TEST(XmlDocument, EmptyTextMakesADocumentNamedRoot) {
  const ComPtr<IXMLDocument> document = NewXMLDocument("", false);
  EXPECT_EQ(document->GetNodeName(), "root");
  EXPECT_EQ(document->GetDocumentElement()->GetNodeName(), "root");
  EXPECT_EQ(document->GetChildNodes()->Count(), 0);
  // Documents made by NewXMLDocument ignore case in names, unlike a model constructed directly, as
  // the last test here shows.
  EXPECT_TRUE(document->ObjectModel().IgnoreCase());
  EXPECT_EQ(Raw(*document), "<?xml version=\"1.0\"?><root/>");
  EXPECT_THROW(NewXMLDocument("<broken>", false), EXMLError);
}

TEST(XmlDocument, ItemRepointsOneWrapper) {
  const ComPtr<IXMLDocument> document = NewXMLDocument("<r><a/><b/></r>", false);
  const ComPtr<IXMLNodes> children = document->GetChildNodes();
  const ComPtr<IXMLNode> first = children->Item(0);
  EXPECT_EQ(first->GetNodeName(), "a");
  // Item moves the list's one wrapper instead of making another, so this call also changes what
  // `first` shows, from "a" to "b". Code that needs two children at once cannot hold both from
  // Item.
  const ComPtr<IXMLNode> second = children->Item(1);
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_EQ(first->GetNodeName(), "b");
  EXPECT_EQ(second->GetNodeName(), "b");
}

TEST(XmlDocument, ChildListIsOneObjectKeptCurrent) {
  const ComPtr<IXMLDocument> document = NewXMLDocument("<r>text<a/></r>", false);
  const ComPtr<IXMLNodes> children = document->GetChildNodes();
  EXPECT_EQ(document->GetChildNodes().Get(), children.Get());
  EXPECT_EQ(children->Count(), 2);
  // The text node takes index 0 and is included in the count of 2, but Item answers elements only.
  // Indexes 2 and -1 lie outside the list and get a different message.
  EXPECT_EQ(ErrorOf([&] { children->Item(0); }), "XML node 0 is not an element");
  EXPECT_EQ(ErrorOf([&] { children->Item(2); }), "List index out of bounds (2)");
  EXPECT_EQ(ErrorOf([&] { children->Item(-1); }), "List index out of bounds (-1)");
  // Adding through the document and adding through the list both append to the same element. The
  // list taken earlier sees both: 2 nodes become 4, and "c" is at index 3.
  document->AddChild("b");
  children->AddNode("c");
  EXPECT_EQ(children->Count(), 4);
  EXPECT_EQ(children->Item(3)->GetNodeName(), "c");
  EXPECT_EQ(Raw(*document), "<?xml version=\"1.0\"?><r>text<a/><b/><c/></r>");
}

TEST(XmlDocument, FindNodeMatchesNamesWithoutCase) {
  const ComPtr<IXMLDocument> document =
      NewXMLDocument("<r>x<Item n='1'/><ns:Field n='2'/><item n='3'/></r>", false);
  struct Case {
    const char* name;
    const char* found;  // attribute n of the match, or empty for none
  };
  // The first match in document order wins, even over a later one spelled exactly: "item" finds
  // <Item n='1'>, not <item n='3'>. "*" passes over the leading text, and "NS:*" takes an element
  // with that prefix in whatever case.
  const Case cases[] = {{"item", "1"},     {"ITEM", "1"}, {"*", "1"}, {"NS:*", "2"},
                        {"ns:field", "2"}, {"other", ""}, {"x:*", ""}};
  for (const Case& c : cases) {
    const ComPtr<IXMLNode> by_node = document->FindNode(c.name);
    const ComPtr<IXMLNode> by_list = document->GetChildNodes()->FindNode(c.name);
    EXPECT_EQ(by_node ? by_node->GetAttribute("n").AsString() : "", c.found) << c.name;
    EXPECT_EQ(by_list ? by_list->GetAttribute("n").AsString() : "", c.found) << c.name;
  }
}

TEST(XmlDocument, TextJoinsTheDirectTextChildren) {
  const ComPtr<IXMLDocument> document =
      NewXMLDocument("<r>one<b>not this</b>two<![CDATA[three]]></r>", false);
  // The pieces are joined with one space. CDATA counts as text, while the text inside <b> belongs
  // to that element and is left out.
  EXPECT_EQ(document->GetText(), "one two three");
  const ComPtr<IXMLNode> b = document->FindNode("b");
  b->AddText(" more");
  // Two blanks: one joins the pieces and the other is the added text's own first character.
  EXPECT_EQ(b->GetText(), "not this  more");
  EXPECT_EQ(document->AddChild("empty")->GetText(), "");
}

TEST(XmlDocument, AttributesAreWrittenAsText) {
  struct Case {
    const char* label;
    Variant value;
    const char* text;
  };
  // Doubles are written with fewer digits than they hold, so 0.1 + 0.2, which is slightly above
  // 0.3, comes out as "0.3". Dates count days from 1899-12-30 with the time as a fraction: 2.0 is
  // 1900-01-01, the .5 in 45000.5 is noon, and 250 / 86400000 of a day is 250 milliseconds, which
  // are written only when there are some.
  const Case cases[] = {
      {"string", Variant("a\xE7\xE3o & <tag>"), "a\xE7\xE3o & <tag>"},
      {"integer", Variant(-42), "-42"},
      {"int64", Variant(int64_t{1} << 40), "1099511627776"},
      {"double", Variant(0.1 + 0.2), "0.3"},
      {"large double", Variant(1.5e20), "1.5e+20"},
      {"currency", Variant::Currency(12.5), "12.5"},
      {"boolean", Variant(true), "True"},
      {"date", Variant::Date(45000.5), "2023-03-15T12:00:00"},
      {"date with milliseconds", Variant::Date(2.0 + 1.0 / 86400000.0 * 250),
       "1900-01-01T00:00:00.250"},
      {"null", Variant::Null(), ""},
      {"empty", Variant(), ""},
  };
  const ComPtr<IXMLDocument> document = NewXMLDocument("", false);
  for (const Case& c : cases) {
    document->SetAttribute("value", c.value);
    // The attribute is written as "value" and read as "VALUE", so each case also covers lookup
    // without case. Whatever type went in, a string comes back.
    const Variant back = document->GetAttribute("VALUE");
    EXPECT_EQ(back.Type(), VarType::kString) << c.label;
    EXPECT_EQ(back.AsString(), c.text) << c.label;
  }
  // An attribute that does not exist reads the same as one set from a null or empty variant, so
  // the text alone cannot tell them apart.
  EXPECT_EQ(document->GetAttribute("absent").AsString(), "");
  EXPECT_EQ(Raw(*document), "<?xml version=\"1.0\"?><root value=\"\"/>")
      << "the attribute is set again, not added twice";
  document->SetAttribute("q", Variant("\"\xE9\""));
  EXPECT_EQ(Raw(*document), "<?xml version=\"1.0\"?><root value=\"\" q=\"&quot;\xC3\xA9&quot;\"/>");
}

TEST(XmlDocument, RefusesNamesThatCannotBeXml) {
  const ComPtr<IXMLDocument> document = NewXMLDocument("", false);
  for (const char* name : {"", "two words", "a<b", "1st", "-x", "a=b"}) {
    // The four ways of giving a name, a new child, an attribute, a list's new node and a rename,
    // all refuse the same names. The message quotes the name as it was passed.
    EXPECT_EQ(ErrorOf([&] { document->AddChild(name); }),
              std::string("Invalid XML name \"") + name + "\"");
    EXPECT_THROW(document->SetAttribute(name, Variant(1)), EXMLError) << name;
    EXPECT_THROW(document->GetChildNodes()->AddNode(name), EXMLError) << name;
    EXPECT_THROW(document->SetNodeName(name), EXMLError) << name;
  }
  // Digits, dots and hyphens are accepted after the first character, and so are a prefix with a
  // colon and letters outside ASCII.
  for (const char* name : {"a", "x:field", "_f-1.2", "a\xE7\xE3o"}) {
    EXPECT_NO_THROW(document->AddChild(name)) << name;
  }
  document->SetNodeName("renamed");
  EXPECT_EQ(document->GetNodeName(), "renamed");
}

TEST(XmlDocument, LoadingMakesTheNewElementCurrent) {
  const ComPtr<IXMLDocument> document = NewXMLDocument("<old><x/></old>", true);
  const ComPtr<IXMLNodes> children = document->GetChildNodes();
  TMemoryStream in;
  const std::string text = "<new><a/><b/><c/></new>";
  in.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  // Writing leaves the position behind the last byte, so the stream is rewound before the load
  // reads it.
  in.SetPosition(0);
  document->LoadFromStream(in);
  EXPECT_EQ(document->GetNodeName(), "new");
  // The list was taken while <old> was the root with one child. It follows the document to the new
  // root and counts three.
  EXPECT_EQ(children->Count(), 3);
  EXPECT_EQ(document->GetDocumentElement()->GetNodeName(), "new");
  // The indented layout asked for when the document was made also holds for the tree loaded later.
  EXPECT_EQ(Raw(*document), "<?xml version=\"1.0\"?>\n<new>\n  <a />\n  <b />\n  <c />\n</new>\n");
}

TEST(XmlDocument, FilesRoundTrip) {
  // The process id in the folder name keeps test runs that overlap from sharing files.
  const auto folder =
      std::filesystem::temp_directory_path() / ("qel_xml_dom_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "out.xml").string();
  const ComPtr<IXMLDocument> document = NewXMLDocument("<cfg><port>6017</port></cfg>", false);
  EXPECT_TRUE(document->SaveToFile(path));
  // Saving reports a path it cannot open by answering false, whereas loading a missing file below
  // throws.
  EXPECT_FALSE(document->SaveToFile((folder / "no" / "such" / "folder.xml").string()));
  const ComPtr<IXMLDocument> again = NewXMLDocument("", false);
  again->LoadFromFile(path);
  EXPECT_EQ(again->FindNode("PORT")->GetText(), "6017");
  EXPECT_THROW(again->LoadFromFile((folder / "missing.xml").string()), EFOpenError);
  // The failed load left the earlier document in place.
  EXPECT_EQ(again->GetNodeName(), "cfg");
  std::filesystem::remove_all(folder);
}

TEST(XmlDocument, NodesOutliveTheirDocument) {
  ComPtr<IXMLDocument> document = NewXMLDocument("<r><child>kept</child></r>", false);
  const ComPtr<IXMLNode> child = document->FindNode("child");
  const ComPtr<IXMLNodes> list = document->GetChildNodes();
  // The node and the list keep the tree alive by themselves once the document's reference is gone.
  document.Reset();
  EXPECT_EQ(child->GetText(), "kept");
  EXPECT_EQ(list->Item(0)->GetNodeName(), "child");
}

TEST(XmlDocument, WrapsAModelOwnedElsewhere) {
  TxpObjModelEx model;
  model.LoadFromText("<Plain><Item/></Plain>");
  // Over works on the given model itself and not on a copy, as the address check at the end shows.
  // The model is declared first, so it is destroyed after the wrapper that refers to it.
  const ComPtr<TXMLDocument> document = TXMLDocument::Over(model);
  EXPECT_EQ(document->GetNodeName(), "Plain");
  EXPECT_TRUE(document->FindNode("Item"));
  EXPECT_FALSE(document->FindNode("item")) << "this model keeps case";
  EXPECT_FALSE(document->GetFlag());
  document->SetFlag(true);
  EXPECT_TRUE(document->GetFlag());
  EXPECT_EQ(&document->ObjectModel(), &model);
}

}  // namespace
}  // namespace qel
