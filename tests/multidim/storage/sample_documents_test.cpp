// The sample's universe documents (sample/mdmeta), the fixture of the model's tests: each
// meets the document rules, has the root its extension asks for, and what they name of
// each other (documents, MDO keys, attributes) exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "foundation/scratch_folder.h"
#include "multidim/storage/meta_document.h"

namespace qel::test {
namespace {

// Checks that the sample documents agree with one another, starting from "sample.mdu" in the
// folder that QEL_SAMPLE_MDMETA names at build time. SetUp turns the universe's object entries
// into two maps with keys of the form "alias$alias", one for base documents and one for
// extensions. The tests then resolve relation sides, outriggers and KPI dimensions through those
// maps to the attributes in the documents. Documents are parsed afresh on each lookup, so the
// tests share no parsed state.
const std::string kFolder = QEL_SAMPLE_MDMETA;

std::unique_ptr<TxpObjModelEx> Parsed(const std::string& name) {
  auto model = std::make_unique<TxpObjModelEx>();
  ParseMetaDocument(ReadFileBytes(kFolder + "/" + name), *model);
  return model;
}

struct TSplitName {
  std::string alias;
  std::string document;
};

// "alias$name", "alias$$document" or a bare name, as the universe files write them.
TSplitName Split(const std::string& text) {
  const std::size_t dollar = text.find('$');
  // Without a dollar sign the text serves as both alias and document.
  if (dollar == std::string::npos) return {text, text};
  const std::string alias = text.substr(0, dollar);
  const std::string rest = text.substr(dollar + 1);
  // "a$b" and "a$$b" both come out as alias "a" and document "b"; the second dollar is only
  // stripped.
  if (!rest.empty() && rest.front() == '$') return {alias, rest.substr(1)};
  return {alias, rest};
}

// The full names of an MDO document's attributes ("level.name" inside a level).
std::set<std::string> AttributesOf(const std::string& document) {
  std::set<std::string> names;
  const auto model = Parsed(document);
  // A missing "attributes" element gives an empty pugixml node, so the loop does not run and the
  // set stays empty.
  for (pugi::xml_node node : model->DocumentElement().child("attributes").children()) {
    if (std::string(node.name()) == "attribute") names.insert(node.attribute("name").value());
    if (std::string(node.name()) != "level") continue;
    // Only attributes directly inside the level are taken: attribute "city" in level "city"
    // becomes "city.city", while one outside any level keeps its bare name.
    for (pugi::xml_node attribute : node.children("attribute"))
      names.insert(std::string(node.attribute("name").value()) + "." +
                   attribute.attribute("name").value());
  }
  return names;
}

class SampleDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    universe_ = Parsed("sample.mdu");
    for (pugi::xml_node object : universe_->DocumentElement().child("objects").children("object")) {
      const TSplitName name = Split(object.attribute("fullname").value());
      // The key repeats the alias whatever the document is called: a fullname "a$$b" is stored as
      // "a$a" with document "b.mdo".
      const std::string key = name.alias + "$" + name.alias;
      if (object.attribute("extends")) {
        // The value of "extends" is used as the key unchanged, so it must already be written
        // "alias$alias" to meet its base document.
        extensions_[object.attribute("extends").value()] = name.document + ".mdo";
      } else {
        documents_[key] = name.document + ".mdo";
      }
    }
  }

  // The attributes of the MDO under the key, its extension documents' included.
  std::set<std::string> Attributes(const std::string& key) {
    // at() throws for a key that was never registered, so callers check documents_ first when the
    // key may be wrong.
    std::set<std::string> names = AttributesOf(documents_.at(key));
    if (extensions_.count(key) != 0) names.merge(AttributesOf(extensions_.at(key)));
    return names;
  }

  // "alias$name.attribute.path" names an attribute of a registered MDO.
  void ExpectSide(const std::string& side) {
    // The first dot ends the key: "customers$customers.city.city" gives the key
    // "customers$customers" and the attribute "city.city".
    const std::size_t dot = side.find('.');
    // A failed ASSERT returns from this helper only; the calling loop goes on to the next side.
    ASSERT_NE(dot, std::string::npos) << side;
    const std::string key = side.substr(0, dot);
    ASSERT_EQ(documents_.count(key), 1u) << side;
    EXPECT_EQ(Attributes(key).count(side.substr(dot + 1)), 1u) << side;
  }

  std::unique_ptr<TxpObjModelEx> universe_;
  std::map<std::string, std::string> documents_;   // MDO key -> document
  std::map<std::string, std::string> extensions_;  // MDO key -> extension document
};

TEST_F(SampleDocumentsTest, EveryDocumentHasTheRootOfItsKind) {
  const std::map<std::string, std::set<std::string>> roots{
      {".mdu", {"cube"}},
      {".mdn", {"namespace"}},
      {".mdo", {"dimension", "fact", "contract"}},
      {".mdc", {"class"}}};
  int documents = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kFolder)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ASSERT_TRUE(IsPlainDocumentName(name));
    // Must come before roots.at() below, which would throw on an unlisted extension instead of
    // reporting it under the traced name.
    ASSERT_EQ(roots.count(entry.path().extension().string()), 1u);
    EXPECT_EQ(
        roots.at(entry.path().extension().string()).count(Parsed(name)->DocumentElement().name()),
        1u);
    ++documents;
  }
  // A lower bound lets documents be added freely, yet still fails when the folder is empty or
  // mostly missing.
  EXPECT_GE(documents, 8);
}

TEST_F(SampleDocumentsTest, UniverseNamesDocumentsThatExist) {
  for (const char* key :
       {"orders$orders", "customers$customers", "products$products", "calendar$calendar"})
    ASSERT_EQ(documents_.count(key), 1u) << key;
  for (const auto& [key, document] : documents_)
    EXPECT_TRUE(std::filesystem::exists(kFolder + "/" + document)) << key;
  // The parsed document is a temporary that lives until the end of this statement, and name()
  // points into it, so the pointer must not be kept.
  EXPECT_STREQ(Parsed(documents_.at("orders$orders"))->DocumentElement().name(), "fact");
  EXPECT_EQ(extensions_.count("orders$orders"), 1u);
}

TEST_F(SampleDocumentsTest, DimensionsHaveTheirLevels) {
  EXPECT_EQ(Attributes("customers$customers").count("city.city"), 1u);
  EXPECT_EQ(Attributes("calendar$calendar").count("year.year"), 1u);
  EXPECT_EQ(Attributes("calendar$calendar").count("month.month"), 1u);
  // "quantity" has no level prefix because it stands outside any level, unlike the dimension
  // attributes above.
  EXPECT_EQ(Attributes("orders$orders").count("quantity"), 1u);
}

TEST_F(SampleDocumentsTest, RelationsAndOutriggersJoinAttributesThatExist) {
  for (pugi::xml_node relation :
       universe_->DocumentElement().child("relations").children("relation")) {
    ExpectSide(relation.attribute("left").value());
    ExpectSide(relation.attribute("right").value());
  }
  // Outriggers are declared in the fact's own document and not in the universe, but their
  // condition sides use the same notation and resolve through the same maps.
  const auto orders = Parsed("orders.mdo");
  int outriggers = 0;
  for (pugi::xml_node outrigger :
       orders->DocumentElement().child("outriggers").children("outrigger")) {
    const TSplitName target = Split(outrigger.attribute("fullname").value());
    EXPECT_EQ(documents_.count(target.alias + "$" + target.alias), 1u) << target.alias;
    for (pugi::xml_node condition : outrigger.child("relation").children("condition")) {
      ExpectSide(condition.attribute("left").value());
      ExpectSide(condition.attribute("right").value());
    }
    ++outriggers;
  }
  // An exact count, so an outrigger added to "orders.mdo" has to be counted here too.
  EXPECT_EQ(outriggers, 3);
}

TEST_F(SampleDocumentsTest, MeasuresAndKpisOfTheOrders) {
  std::set<std::string> measures;
  for (pugi::xml_node measure : universe_->DocumentElement().child("measures").children("measure"))
    measures.insert(measure.attribute("name").value());
  EXPECT_EQ(measures, (std::set<std::string>{"quantity", "amount"}));
  // child() returns the first match, so just the first KPI group is examined.
  const pugi::xml_node group = universe_->DocumentElement().child("kpigroups").child("kpigroup");
  EXPECT_STREQ(group.attribute("name").value(), "sales");
  for (pugi::xml_node dimension : group.child("dimensions").children("dimension")) {
    const std::string path = dimension.attribute("name").value();
    // "customers.city.city" splits at its first dot into alias "customers" and attribute
    // "city.city"; the alias is then doubled to form the map key.
    const std::string alias = path.substr(0, path.find('.'));
    EXPECT_EQ(Attributes(alias + "$" + alias).count(path.substr(path.find('.') + 1)), 1u) << path;
  }
  int kpis = 0;
  for (pugi::xml_node perspective :
       universe_->DocumentElement().child("perspectives").children("perspective")) {
    for (pugi::xml_node item : perspective.child("items").children("kpi")) {
      // Items without an expression are skipped, so they neither need the group name nor count
      // towards the minimum below.
      if (!item.attribute("expression")) continue;
      EXPECT_STREQ(item.attribute("groupname").value(), "sales");
      ++kpis;
    }
  }
  EXPECT_GE(kpis, 1);
}

TEST_F(SampleDocumentsTest, NamespaceClassesLiveInTheClassFile) {
  const auto name_space = Parsed("sample.mdn");
  std::set<std::string> classes;
  for (pugi::xml_node item : name_space->DocumentElement().child("classes").children("class")) {
    const std::string document = Split(item.attribute("name").value()).document;
    const std::size_t slash = document.find('/');
    // With no slash, substr(0, npos) is the whole name, so a bare class must have a parsable
    // ".mdc" file as well. For "a/b" the file is "a.mdc" and "b" is looked up inside it.
    const auto file = Parsed(document.substr(0, slash) + ".mdc");
    if (slash == std::string::npos) {
      classes.insert(document);
      continue;
    }
    const std::string nested = document.substr(slash + 1);
    // The search covers direct children of the root only, so a class nested deeper would not be
    // found.
    EXPECT_TRUE(file->DocumentElement().find_child_by_attribute("class", "name", nested.c_str()))
        << nested;
    classes.insert(nested);
  }
  EXPECT_EQ(classes, (std::set<std::string>{"shop", "stock"}));
}

}  // namespace
}  // namespace qel::test
