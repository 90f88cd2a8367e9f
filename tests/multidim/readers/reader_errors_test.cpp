// Malformed documents, each with the message it fails with: the message names the document
// being read and keeps the reader's own words (the unknown name, the element at fault).
#include "multidim/readers/documents_fixture.h"

namespace qel::test {
namespace {

// The name o$o means alias o read from o.mdo. The universe file itself loads in the cases that use
// this text, so their error comes from the object when it is touched. It must stay above
// kErrorCases, which copies it during static initialization in order of definition.
const std::string kOneObjectUniverse = "<cube><objects><object fullname=\"o$o\"/></objects></cube>";

// The table below fills these fields by position, so their order must match the order of the
// values in each entry.
struct ErrorCase {
  const char* label;
  TDocuments documents;
  std::string load;   // the universe-level document
  // Empty where LoadFromFile() itself must throw, as for a bad extension or perspective.
  std::string touch;  // an object to use after the load, or empty
  // A text ending in a colon is only the expected beginning; other texts must match in full. It
  // may not be empty, since the test reads its last character.
  std::string message;
};

// Lets gtest print a failing parameter by its label instead of dumping the bytes of the struct. It
// has to live in ErrorCase's namespace to be found.
std::ostream& operator<<(std::ostream& out, const ErrorCase& error_case) {
  return out << error_case.label;
}

const ErrorCase kErrorCases[] = {
    {"ObjectWithoutAKnownRoot", {{"u.mdu", kOneObjectUniverse}, {"o.mdo", "<table/>"}}, "u.mdu", "o",
     "Erro carregando o.mdo:Invalid MDO structure."},
    {"TruncatedObjectFile",
     {{"u.mdu", kOneObjectUniverse}, {"o.mdo", "<fact><tables><table name=\"T\"/>"}},
     "u.mdu",
     "o",
     "Erro carregando o.mdo:"},
    {"MissingObjectFile", {{"u.mdu", kOneObjectUniverse}}, "u.mdu", "o",
     Ansi("Erro carregando o.mdo:Documento não encontrado: o.mdo")},
    {"UnknownTransform",
     {{"u.mdu", kOneObjectUniverse},
      {"o.mdo",
       "<fact><tables><table name=\"T\"/></tables><attributes><attribute name=\"a\">"
       "<transforms><transform name=\"nope\" attribute=\"b\"/></transforms></attribute>"
       "</attributes></fact>"}},
     "u.mdu",
     "o",
     "Erro carregando o.mdo:Unknown transform \"nope\" used in o"},
    {"ExtensionWithInheritance",
     {{"u.mdu",
       "<cube><objects><object fullname=\"o$o\"/><object fullname=\"o$$more\" extends=\"o$o\"/>"
       "</objects></cube>"},
      {"o.mdo", "<fact/>"},
      {"more.mdo", "<fact inheritedfrom=\"p\"/>"}},
     "u.mdu",
     "",
     "Erro carregando u.mdu:Erro carregando more.mdo:Extensions must not have inheritance "
     "attribute"},
    {"InheritedObjectWithAMethod",
     {{"u.mdu", kOneObjectUniverse},
      {"o.mdo", "<fact inheritedfrom=\"p$p\"><qelmethod name=\"shop.list\"/></fact>"},
      {"p.mdo", "<fact/>"}},
     "u.mdu",
     "o",
     Ansi("Erro carregando o.mdo:Objetos herdados não podem  ter métodos QEL associados")},
    {"ObjectInheritingItself",
     {{"u.mdu", kOneObjectUniverse}, {"o.mdo", "<fact inheritedfrom=\"o$o\"/>"}},
     "u.mdu",
     "o",
     "Erro carregando o.mdo:Carga circular de xml.o.mdo"},
    {"ConditionsWithoutText",
     {{"u.mdu", kOneObjectUniverse}, {"o.mdo", "<fact><conditions><a/></conditions></fact>"}},
     "u.mdu",
     "o",
     "Erro carregando o.mdo:conditions: the element holds no condition text"},
    {"ExtendsAnUnknownObject",
     {{"u.mdu", "<cube><objects><object fullname=\"o$$more\" extends=\"x$x\"/></objects></cube>"},
      {"more.mdo", "<fact/>"}},
     "u.mdu",
     "",
     "Erro carregando u.mdu:MDO x$x not found"},
    {"PerspectiveNamesAnUnknownMeasure",
     {{"u.mdu",
       "<cube><perspectives><perspective name=\"p\"><items><measure name=\"nope\"/></items>"
       "</perspective></perspectives></cube>"}},
     "u.mdu",
     "",
     "Erro carregando u.mdu:Measure nope not found"},
    {"PerspectiveNamesAKpiNotDefinedYet",
     {{"u.mdu",
       "<cube><perspectives><perspective name=\"p\"><items><kpi name=\"margem\"/></items>"
       "</perspective></perspectives></cube>"}},
     "u.mdu",
     "",
     "Erro carregando u.mdu:KPI margem not found"},
    {"KpiOfAnUnknownGroup",
     {{"u.mdu",
       "<cube><perspectives><perspective name=\"p\"><items><kpi name=\"k\" expression=\"sum(x)\" "
       "groupname=\"nope\"/></items></perspective></perspectives></cube>"}},
     "u.mdu",
     "",
     "Erro carregando u.mdu:KPIGroup nope not found"},
    {"KpiOfAnUnknownPerspective",
     {{"u.mdu",
       "<cube><perspectives><perspective name=\"p\"><items><kpi name=\"k\" expression=\"sum(x)\" "
       "perspective=\"nope\"/></items></perspective></perspectives></cube>"}},
     "u.mdu",
     "",
     Ansi("Erro carregando u.mdu:Perspectiva nope não encontrada")},
    {"NamespaceMeasureNotFound",
     {{"n.mdn",
       "<namespace><perspectives><perspective name=\"p\"><measure name=\"nope\"/></perspective>"
       "</perspectives></namespace>"}},
     "n.mdn",
     "",
     "Erro carregando n.mdn:Measure nope not found"},
    {"TruncatedUniverseFile", {{"u.mdu", "<cube><objects>"}}, "u.mdu", "",
     "Erro carregando u.mdu:"},
    // A file copied into the folder by hand is read as its write would be: Windows-1252
    // bytes under a UTF-8 declaration (or none) are refused at the first of them.
    {"Windows1252ObjectDeclaredUtf8",
     {{"u.mdu", kOneObjectUniverse},
      {"o.mdo", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fact caption=\"Pre\xE7o\"/>"}},
     "u.mdu",
     "o",
     "Erro carregando o.mdo:the document declares UTF-8 but its bytes are no UTF-8 (at offset 57, line 2): "
     "declare the encoding they are in (encoding=\"windows-1252\") or write it in UTF-8"},
    {"Windows1252UniverseUndeclared", {{"u.mdu", "<cube caption=\"Opera\xE7\xF5" "es\"><objects/></cube>"}}, "u.mdu",
     "",
     "Erro carregando u.mdu:the document declares no encoding (so UTF-8) but its bytes are no UTF-8 (at offset 20, "
     "line 1): declare the encoding they are in (encoding=\"windows-1252\") or write it in UTF-8"},
    {"Windows1252AfterAByteOrderMark", {{"u.mdu", "\xEF\xBB\xBF<cube caption=\"\xE7\"/>"}}, "u.mdu", "",
     "Erro carregando u.mdu:the document begins with a UTF-8 byte order mark but its bytes are no UTF-8 (at "
     "offset 18, line 1): declare the encoding they are in (encoding=\"windows-1252\") or write it in UTF-8"},
};

class ReaderErrorsTest : public DocumentsFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ReaderErrorsTest, FailsNamingTheDocument) {
  const ErrorCase& error_case = GetParam();
  Write(error_case.documents);
  TMDUniverse universe;
  Use(universe);
  // Stays empty when nothing is thrown, and then both kinds of comparison below fail, so a
  // document that loads by mistake is caught.
  std::string message;
  try {
    universe.LoadFromFile(error_case.load);
    // Objects are read on first use, so asking for the attributes is what makes the object read
    // its document and brings out the error.
    if (!error_case.touch.empty()) universe.GetObjects().GetByAlias(error_case.touch).GetAttributes();
  } catch (const Exception& error) {
    // Only Exception is caught; a throw of an unrelated type leaves the body and gtest reports it
    // as a failure.
    message = error.what();
  }
  // Parse errors carry the parser's own words after the document's name.
  if (error_case.message.back() == ':') {
    EXPECT_TRUE(message.starts_with(error_case.message)) << message;
    // The prefix alone is not enough; some words of the parser must follow the colon.
    EXPECT_GT(message.size(), error_case.message.size()) << message;
  } else {
    EXPECT_EQ(message, error_case.message);
  }
  // A failed document leaves nothing in the cache; the next load tries again.
  EXPECT_EQ(CacheHolders("xml.o.mdo"), 0);
}

// The label becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Documents, ReaderErrorsTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// An object whose document is refused fails alone: the universe's other objects, and the
// documents that declare the encoding their bytes are in, are read as before.
TEST_F(DocumentsFixture, ARefusedDocumentLeavesTheOthersServed) {
  // The captions hold the same letter in different bytes: C3 A7 in good, the single byte E7 under
  // a windows-1252 declaration in latin, and that same E7 under a UTF-8 declaration in bad.
  Write({{"u.mdu", "<cube><objects><object fullname=\"good$good\"/><object fullname=\"latin$latin\"/>"
                   "<object fullname=\"bad$bad\"/></objects></cube>"},
         {"good.mdo", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><fact caption=\"Pre\xC3\xA7o\"><attributes>"
                      "<attribute name=\"a\" fieldname=\"A\"/></attributes></fact>"},
         {"latin.mdo", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><fact caption=\"Pre\xE7o\"><attributes>"
                       "<attribute name=\"a\" fieldname=\"A\"/></attributes></fact>"},
         {"bad.mdo", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><fact caption=\"Pre\xE7o\"><attributes>"
                     "<attribute name=\"a\" fieldname=\"A\"/></attributes></fact>"}});
  // Succeeds with bad.mdo in the folder because the universe file only registers the object; its
  // document is read on use.
  const std::unique_ptr<TMDUniverse> universe = Load("u.mdu");
  for (const char* alias : {"good", "latin"}) {
    SCOPED_TRACE(alias);
    EXPECT_NO_THROW(universe->GetObjects().GetByAlias(alias).GetAttributes());
    EXPECT_NE(universe->GetObjects().GetByAlias(alias).GetAttributes().Find("a"), nullptr);
  }
  // The second pass shows that a failed read is not remembered as an empty object: using it again
  // must throw again.
  for (int use = 0; use < 2; ++use) {
    try {
      universe->GetObjects().GetByAlias("bad").GetAttributes();
      // Records a failure without throwing, so the catch below does not see it and the second pass
      // still runs.
      ADD_FAILURE() << "the refused document was read";
    } catch (const Exception& error) {
      // Compares only up to the offset, so the length of the declaration plays no part here.
      EXPECT_TRUE(std::string(error.what()).starts_with("Erro carregando bad.mdo:the document declares UTF-8 but its "
                                                        "bytes are no UTF-8 (at offset"))
          << error.what();
    }
  }
  // The flag is set although reading the universe file itself succeeded: one refused object is
  // enough.
  EXPECT_TRUE(universe->LoadFailed());
}

}  // namespace
}  // namespace qel::test
