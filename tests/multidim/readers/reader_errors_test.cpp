// Malformed documents, each with the message it fails with: the message names the document
// being read and keeps the reader's own words (the unknown name, the element at fault).
#include "multidim/readers/documents_fixture.h"

namespace qel::test {
namespace {

const std::string kOneObjectUniverse = "<cube><objects><object fullname=\"o$o\"/></objects></cube>";

struct ErrorCase {
  const char* label;
  TDocuments documents;
  std::string load;   // the universe-level document
  std::string touch;  // an object to use after the load, or empty
  std::string message;
};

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
};

class ReaderErrorsTest : public DocumentsFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ReaderErrorsTest, FailsNamingTheDocument) {
  const ErrorCase& error_case = GetParam();
  Write(error_case.documents);
  TMDUniverse universe;
  Use(universe);
  std::string message;
  try {
    universe.LoadFromFile(error_case.load);
    if (!error_case.touch.empty()) universe.GetObjects().GetByAlias(error_case.touch).GetAttributes();
  } catch (const Exception& error) {
    message = error.what();
  }
  // Parse errors carry the parser's own words after the document's name.
  if (error_case.message.back() == ':') {
    EXPECT_TRUE(message.starts_with(error_case.message)) << message;
    EXPECT_GT(message.size(), error_case.message.size()) << message;
  } else {
    EXPECT_EQ(message, error_case.message);
  }
  // A failed document leaves nothing in the cache; the next load tries again.
  EXPECT_EQ(CacheHolders("xml.o.mdo"), 0);
}

INSTANTIATE_TEST_SUITE_P(Documents, ReaderErrorsTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qel::test
