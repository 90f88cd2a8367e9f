// The universe: its list of objects, names, first-use loading, path look-ups, the
// relation registry, functions, perspectives and simple filters.
#include "multidim/model/universe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/operator_tables.h"

namespace qel {
namespace {

using model_test::Column;
using model_test::ErrorOf;
using model_test::TTestLoader;
using model_test::TTestUniverse;

// Without a name, the object takes it from the file: folder and extension are dropped, and an
// empty alias falls back to the name. The key is alias, "$", name. A given name and alias win, but
// the base name still comes from the file, so "/m/cliente.mdo" has the key "cli$pessoa" and the
// base name "cliente".
TEST(Objects, IdentityFromTheFileName) {
  TMDUniverse universe;
  TMDO& mdo = universe.AddObject("c:\\u\\vendas.mdo", "", "");
  EXPECT_EQ(mdo.Name(), "vendas");
  EXPECT_EQ(mdo.Alias(), "vendas");
  EXPECT_EQ(mdo.Key(), "vendas$vendas");
  EXPECT_EQ(mdo.FileExt(), ".mdo");
  TMDO& named = universe.AddObject("/m/cliente.mdo", "pessoa", "cli");
  EXPECT_EQ(named.Key(), "cli$pessoa");
  EXPECT_EQ(named.BaseName(), "cliente");
  EXPECT_EQ(named.GetKind(), kMDOKindUnknown);  // nothing to read: no loader
}

TEST(Objects, CaptionsFromTheAlias) {
  TMDUniverse universe;
  TMDO& mdo = universe.AddObject("", "x", "vendas.cliente_novo");
  // The part before the first dot is dropped, underscores become spaces and the first letter is
  // raised: "vendas.cliente_novo" gives "Cliente novo". A further dot becomes a space too, as the
  // last check shows.
  EXPECT_EQ(mdo.GetCaption(), "Cliente novo");
  // A caption that only repeats the alias, in whatever case, is not stored, so the caption goes on
  // being derived from the alias.
  mdo.SetCaption("VENDAS.CLIENTE_NOVO");
  EXPECT_EQ(mdo.StoredCaption(), "");
  EXPECT_EQ(mdo.GetCaption(), "Cliente novo");
  mdo.SetCaption("Clientes");
  EXPECT_EQ(mdo.GetCaption(), "Clientes");
  EXPECT_EQ(universe.AddObject("", "y", "vendas.cliente.cidade").GetCaption(), "Cliente cidade");
}

TEST(ObjectList, LookupsAndTheirMessages) {
  TMDUniverse universe;
  TMDO& vendas = universe.AddObject("", "venda", "vendas");
  TMDOList& objects = universe.GetObjects();
  EXPECT_EQ(objects.Find("VENDAS"), &vendas);
  EXPECT_EQ(objects.FindByKey("Vendas$Venda"), &vendas);
  EXPECT_EQ(objects.FindByName("venda"), &vendas);
  // Find goes by alias. "venda" is the name of the object, not its alias, so it finds nothing
  // although FindByName does.
  EXPECT_EQ(objects.Find("venda"), nullptr);
  EXPECT_EQ(ErrorOf([&] { objects.GetByAlias("x"); }), "MDO Alias x not found");
  EXPECT_EQ(ErrorOf([&] { objects.GetByName("x"); }), "MDO x not found");
  EXPECT_EQ(ErrorOf([&] { objects.GetByKey("x$x"); }), "MDO x$x not found");
  // Keys are compared without regard to case, so "VENDAS$venda" clashes with "vendas$venda". The
  // message shows the key as the new object spells it.
  EXPECT_EQ(ErrorOf([&] { universe.AddObject("", "venda", "VENDAS"); }),
            "Duplicated item: VENDAS$venda");
  // The refused object is not kept, and the alias still leads to the first one.
  EXPECT_EQ(objects.Count(), 1);
  EXPECT_EQ(objects.Find("vendas"), &vendas);
}

TEST(ObjectList, ExtraAliasesFindTheObjectAndReserveKeys) {
  TMDUniverse universe;
  auto cliente = std::make_unique<TMDO>(&universe, "cliente", "cliente", "");
  // The extra aliases are set before Add, since adding the object is what makes them known to the
  // list.
  cliente->ExtraAliases = {"freguês", "comprador"};
  TMDO& added = universe.GetObjects().Add(std::move(cliente));
  EXPECT_EQ(universe.GetObjects().Find("COMPRADOR"), &added);
  // An extra alias leads to the object through Find, but it makes no key of its own.
  EXPECT_EQ(universe.GetObjects().FindByKey("comprador$comprador"), nullptr);
  // The key built from the extra alias is reserved all the same, so another object cannot take it.
  EXPECT_EQ(ErrorOf([&] { universe.AddObject("", "comprador", "comprador"); }),
            "Duplicated item: comprador$comprador");
  auto other = std::make_unique<TMDO>(&universe, "outro", "outro", "");
  other->ExtraAliases = {"cliente"};
  // Here the clash is between an extra alias and the alias of another object, not between keys. It
  // raises a message of its own, which names the holder by key.
  EXPECT_EQ(ErrorOf([&] { universe.GetObjects().Add(std::move(other)); }),
            Ansi("Colisão de nomes detectada. O alias cliente já está sendo usado pela classe "
                 "cliente$cliente"));
  // The refused alias leaves the object in the list without it.
  EXPECT_NE(universe.GetObjects().FindByKey("outro$outro"), nullptr);
  // Removing the object must take its extra aliases out as well as its main one; an entry left
  // behind would lead to a freed object.
  universe.GetObjects().Remove(&added);
  EXPECT_EQ(universe.GetObjects().Find("comprador"), nullptr);
  EXPECT_EQ(universe.GetObjects().Find("cliente"), nullptr);
}

TEST(ObjectList, SharedAliasStaysWithTheObjectThatHoldsIt) {
  TMDUniverse universe;
  TMDO& first = universe.AddObject("", "pessoa", "p");
  // Both objects are accepted because their keys differ, "p$pessoa" and "p$outra". A shared main
  // alias is no error, unlike an extra alias that is already taken.
  TMDO& second = universe.AddObject("", "outra", "p");  // the earlier entry stays
  EXPECT_EQ(universe.GetObjects().Find("p"), &first);
  universe.GetObjects().Remove(&second);
  // Removing an object may drop the alias entry only if the entry is its own. Here "p" belongs to
  // the first object and has to survive.
  EXPECT_EQ(universe.GetObjects().Find("p"), &first);
  TMDO& third = universe.AddObject("", "p", "p");  // alias equals name: takes the alias
  EXPECT_EQ(universe.GetObjects().Find("p"), &third);
}

TEST(ObjectList, ChangesAreReportedButNotOnDestruction) {
  int changes = 0;
  {
    TMDOList objects;
    objects.SetOnChange([&](TMDOList&) { ++changes; });
    objects.Add(std::make_unique<TMDO>(nullptr, "a", "a", ""));
    objects.Add(std::make_unique<TMDO>(nullptr, "b", "b", ""));
    objects.Delete(0);
    // Two additions and one deletion, each reported once.
    EXPECT_EQ(changes, 3);
    objects.Clear();
    EXPECT_EQ(changes, 4);
    // Leaves an object in the list when the block ends. The addition makes five changes, and a
    // report from the destructor would make six.
    objects.Add(std::make_unique<TMDO>(nullptr, "c", "c", ""));
  }
  EXPECT_EQ(changes, 5);
}

TEST(Universe, ObjectNamesAreSortedAndRebuiltAfterChanges) {
  TMDUniverse universe;
  universe.AddObject("", "b", "b");
  universe.AddObject("", "A", "A");
  // Asking once before the next addition matters: a kept list of names would then be out of date,
  // and the second call must still show "a2".
  EXPECT_EQ(universe.GetObjectNames(), (std::vector<std::string>{"A", "b"}));
  universe.AddObject("", "a2", "a2");
  EXPECT_EQ(universe.GetObjectNames(), (std::vector<std::string>{"A", "a2", "b"}));
}

// A universe with a loader that knows the file "vendas.mdo": a fact with two attributes.
class LoadingTest : public testing::Test {
 protected:
  // The test loader runs the function stored under a file name instead of reading a file, and logs
  // each load in its loads list. The pointer is shared with the universe, so tests can read that
  // log and add functions later.
  LoadingTest() : loader(std::make_shared<TTestLoader>()) {
    universe.SetLoader(loader);
    loader->objects["vendas.mdo"] = [](TMDO& mdo) {
      mdo.SetKind(kMDOFact);
      mdo.GetAttributes().AddAttribute("", "valor", true);
      mdo.GetAttributes().AddAttribute("", "cliente", true);
    };
    // Adds an attribute before it fails, so the object is left half filled when the exception
    // comes through.
    loader->objects["bad.mdo"] = [](TMDO& mdo) {
      mdo.GetAttributes().AddAttribute("", "x", true);
      throw Exception("broken file");
    };
    // Adds the object by file name only, so its own file is still unread afterwards. The group
    // number counts the runs: it starts at 1, and one load makes it 2.
    loader->universes["u.mdu"] = [](TMDUniverse& u, bool) {
      u.AddObject("vendas.mdo", "", "");
      ++u.NextRelationGroup;
    };
  }

  TTestUniverse universe;
  std::shared_ptr<TTestLoader> loader;
};

TEST_F(LoadingTest, UniverseFileIsReadOncePerName) {
  EXPECT_EQ(universe.NextRelationGroup, 1);
  universe.LoadFromFile("u.mdu");
  // The same name again does nothing: the log keeps one entry and the group number stays at 2.
  universe.LoadFromFile("u.mdu");
  EXPECT_EQ(loader->loads, std::vector<std::string>{"universe:u.mdu"});
  EXPECT_EQ(universe.NextRelationGroup, 2);
  // The extension picks the kind of load, and ".MDN" in capitals is read as a namespace.
  universe.LoadFromFile("n.MDN");
  universe.LoadExtension("ext.mdu");
  EXPECT_EQ(loader->loads, (std::vector<std::string>{"universe:u.mdu", "namespace:n.MDN",
                                                     "universe:ext.mdu+"}));
  // An extension, logged with a trailing "+", adds to the universe without becoming its file name,
  // so the last file loaded in full is still the one reported.
  EXPECT_EQ(universe.FileName(), "n.MDN");
}

TEST_F(LoadingTest, FailedUniverseFileKeepsWhatWasReadAndIsNotRetried) {
  loader->universes["half.mdu"] = [](TMDUniverse& u, bool) {
    u.AddObject("", "a", "a");
    throw Exception("broken universe");
  };
  EXPECT_EQ(ErrorOf([&] { universe.LoadFromFile("half.mdu"); }), "broken universe");
  // The name was recorded although the load failed, so this call returns without reading or
  // raising. The object added before the failure is still there.
  universe.LoadFromFile("half.mdu");
  EXPECT_EQ(universe.FileName(), "half.mdu");
  EXPECT_EQ(universe.GetObjects().Count(), 1);
  EXPECT_EQ(loader->loads.size(), 1u);
}

TEST_F(LoadingTest, ObjectsLoadOnFirstUse) {
  universe.LoadFromFile("u.mdu");
  TMDO& vendas = universe.GetObjects().GetByAlias("vendas");
  // Finding the object and asking for its name need no file, so the log still holds the universe's
  // entry alone.
  EXPECT_FALSE(vendas.IsLoaded());
  EXPECT_EQ(vendas.Name(), "vendas");
  EXPECT_EQ(loader->loads.size(), 1u);
  // The kind is known only from the file, so this call reads it. The attributes and levels asked
  // for next come from that same load, and the log ends at two entries.
  EXPECT_EQ(vendas.GetKind(), kMDOFact);
  EXPECT_TRUE(vendas.IsLoaded());
  EXPECT_EQ(vendas.GetAttributes().Count(), 2);
  EXPECT_EQ(vendas.GetLevels().Count(), 1);  // the default level
  EXPECT_EQ(loader->loads.back(), "object:vendas.mdo");
  EXPECT_EQ(loader->loads.size(), 2u);
  // Extending reads a file into an object that is already loaded, and the "+" in the log sets it
  // apart from a first load.
  vendas.Extend("vendas.mdo");
  EXPECT_EQ(loader->loads.back(), "object:vendas.mdo+");
  TMDO& klass = universe.AddObject("c.MDC", "", "");
  // The function can be stored after the object was added, because nothing is read until
  // EnsureLoaded. The ".MDC" extension makes it a class load.
  loader->objects["c.MDC"] = [](TMDO&) {};
  klass.EnsureLoaded();
  EXPECT_EQ(loader->loads.back(), "class:c.MDC");
}

// The object holds part of its file at most: every later use raises the same failure
// (without reading again), it is not loaded, and the universe knows a load failed.
TEST_F(LoadingTest, FailedLoadIsRaisedAgainAtEveryUse) {
  TMDO& bad = universe.AddObject("bad.mdo", "", "");
  // Adding the object reads nothing, so there is no failure to know of yet.
  EXPECT_FALSE(universe.LoadFailed());
  EXPECT_EQ(ErrorOf([&] { bad.GetAttributes(); }), "broken file");
  EXPECT_FALSE(bad.IsLoaded());
  EXPECT_TRUE(bad.LoadFailed());
  EXPECT_TRUE(universe.LoadFailed());
  EXPECT_EQ(ErrorOf([&] { bad.GetAttributes(); }), "broken file");
  EXPECT_EQ(ErrorOf([&] { bad.GetLevels(); }), "broken file");
  // Three calls raised the failure, but the file was read once.
  EXPECT_EQ(loader->loads.size(), 1u);
}

TEST_F(LoadingTest, ImplementorsFromTheStoredHeaders) {
  universe.LoadFromFile("u.mdu");
  // Headers are grouped by kind, then by object name. "IVendaBase" only begins with the wanted
  // name and must not match, and "alheio" implements it but is no object of this universe.
  loader->headers["fact"] = {{"vendas", {{"IMPLEMENTS", "IVendaBase,IOutra"}}},
                             {"alheio", {{"implements", "IVenda"}}}};
  // This header gives the match: "ivenda" fits "IVenda" without regard to case, so "vendas" is
  // found.
  loader->headers["dimension"] = {{"vendas", {{"implements", "ivenda"}}}};
  std::vector<std::string> found;
  universe.FindImplementors("IVenda", found);
  EXPECT_EQ(found, std::vector<std::string>{"vendas"});
}

// "vendas" with attribute "valor"; "vendas.cliente" with attribute "nome".
class PathTest : public testing::Test {
 protected:
  // One alias is the beginning of the other, so a path such as "vendas.cliente.nome" can be cut in
  // two places and the look-up has to choose.
  PathTest() {
    universe.AddObject("", "vendas", "vendas").GetAttributes().AddAttribute("", "valor", true);
    universe.AddObject("", "cliente", "vendas.cliente").GetAttributes().AddAttribute("", "nome", true);
  }

  struct TResolved {
    std::string object_name;
    TMDOAttribute* attribute = nullptr;
    TMDO* mdo = nullptr;
    std::string attribute_name;
  };
  // The outputs are new at each call, so a null or empty result belongs to this path and is not
  // left from an earlier one.
  TResolved Resolve(const std::string& path) {
    TResolved r;
    universe.ResolveName(path, r.object_name, r.attribute, r.mdo, r.attribute_name);
    return r;
  }

  TMDUniverse universe;
};

TEST_F(PathTest, LongestAliasWithTheRestAsAttribute) {
  // "vendas" is an object too, but the longer alias "vendas.cliente" wins, which leaves "nome" as
  // the attribute.
  TResolved r = Resolve("vendas.cliente.nome");
  EXPECT_EQ(r.object_name, "vendas.cliente");
  EXPECT_EQ(r.attribute_name, "nome");
  ASSERT_NE(r.attribute, nullptr);
  EXPECT_EQ(r.attribute->Name, "nome");
  r = Resolve("vendas.valor");
  EXPECT_EQ(r.object_name, "vendas");
  EXPECT_EQ(r.attribute->Name, "valor");
  // A key may stand where the alias would, and the object name comes back in the form it was
  // written in.
  r = Resolve("vendas.cliente$cliente.nome");
  EXPECT_EQ(r.object_name, "vendas.cliente$cliente");
  EXPECT_EQ(r.attribute_name, "nome");
}

TEST_F(PathTest, ObjectAloneOrNothing) {
  TResolved r = Resolve("vendas");
  EXPECT_EQ(r.object_name, "vendas");
  EXPECT_EQ(r.mdo, &universe.GetObjects().GetByAlias("vendas"));
  EXPECT_EQ(r.attribute, nullptr);
  EXPECT_EQ(r.attribute_name, "");
  // A single word that names no object is handed back as the object name, with no object. With a
  // dot, as in "compras.x", even the name comes back empty.
  r = Resolve("compras");
  EXPECT_EQ(r.mdo, nullptr);
  EXPECT_EQ(r.object_name, "compras");
  r = Resolve("compras.x");
  EXPECT_EQ(r.object_name, "");
  // The first candidate that names no object after one was found ends the search.
  r = Resolve("vendas.produto.nome");
  // "vendas" was found and "vendas.produto" was not, so the search stops with "vendas", and the
  // rest of the path is not handed back as an attribute.
  EXPECT_EQ(r.object_name, "vendas");
  EXPECT_EQ(r.attribute, nullptr);
  EXPECT_EQ(r.attribute_name, "");
}

TEST_F(PathTest, LookupMessages) {
  EXPECT_EQ(universe.FindAttribute("vendas.valor", true)->Name, "valor");
  // The flag decides what a miss does: false gives null, true raises the message. GetObject below
  // follows the same rule.
  EXPECT_EQ(universe.FindAttribute("vendas.x", false), nullptr);
  EXPECT_EQ(ErrorOf([&] { universe.FindAttribute("vendas.x", true); }),
            Ansi("O atributo vendas.x não foi encontrado"));
  EXPECT_EQ(universe.GetObject("VENDAS", true), &universe.GetObjects().GetByAlias("vendas"));
  EXPECT_EQ(universe.GetObject("x", false), nullptr);
  EXPECT_EQ(ErrorOf([&] { universe.GetObject("x", true); }), Ansi("Objeto x não encontrado"));
  std::string object_name;
  std::string attribute_name;
  universe.DecodeExpr("vendas.valor", object_name, true, attribute_name);
  EXPECT_EQ(object_name, "vendas");
  EXPECT_EQ(attribute_name, "valor");
  // An object alone is not enough for DecodeExpr: "vendas" resolves to an object but names no
  // attribute, so with the flag set it raises.
  EXPECT_EQ(ErrorOf([&] { universe.DecodeExpr("vendas", object_name, true, attribute_name); }),
            Ansi("Não foi possível decodificar expressão:vendas. O objeto ou atributo não existem."));
}

// One case of SplitKeyPath: the text to split, the parts expected and whether the key names an
// object. The label becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
struct TSplitCase {
  const char* label;
  const char* text;
  const char* key;
  const char* attribute;
  bool found;
};

// GoogleTest finds this function through the namespace of the type. Without it, a failing case
// would be shown as the raw bytes of the struct.
void PrintTo(const TSplitCase& c, std::ostream* os) { *os << c.label; }

// Takes the two objects from PathTest and the case from the parameter interface; a fixture that
// already derives from testing::Test needs only the latter for GetParam.
class SplitKeyPathTest : public PathTest, public testing::WithParamInterface<TSplitCase> {};

TEST_P(SplitKeyPathTest, Splits) {
  std::string key;
  std::string attribute;
  TMDO* mdo = nullptr;
  universe.SplitKeyPath(GetParam().text, key, mdo, attribute);
  EXPECT_EQ(key, GetParam().key);
  EXPECT_EQ(attribute, GetParam().attribute);
  EXPECT_EQ(mdo != nullptr, GetParam().found);
}

// With both signs present, the key runs through "$" up to the dot after it, so a dotted alias
// stays whole. With only one of the two, the text is cut there: "a$b" gives "a" and "b", "x.y"
// gives "x" and "y". With neither, all of it is the attribute and the key is empty.
INSTANTIATE_TEST_SUITE_P(
    Model, SplitKeyPathTest,
    testing::Values(TSplitCase{"KeyAndAttribute", "vendas$vendas.valor", "vendas$vendas", "valor", true},
                    TSplitCase{"DottedAlias", "vendas.cliente$cliente.nome", "vendas.cliente$cliente",
                               "nome", true},
                    TSplitCase{"NoDot", "a$b", "a", "b", false},
                    TSplitCase{"NoDollar", "x.y", "x", "y", false},
                    TSplitCase{"Plain", "abc", "", "abc", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PathTest, RelationRegistry) {
  TMDO& vendas = universe.GetObjects().GetByAlias("vendas");
  auto relation = std::make_unique<TMDORelation>(&universe, &universe.Relations());
  // Only the side texts are given. Registering has to split them into key and attribute, which the
  // checks below read back.
  relation->Left().SideText = "vendas$vendas.valor";
  relation->Right().SideText = "vendas$vendas.valor";
  EXPECT_FALSE(universe.RelationExists(*relation));
  // Registering comes before the move because the local pointer is empty afterwards. The object
  // itself stays at its address, so the entries made for it in the objects' lists remain valid.
  universe.RegisterRelation(*relation);
  TMDORelation& registered = universe.Relations().AppendOwned(std::move(relation));
  EXPECT_EQ(registered.Left().MDOKey, "vendas$vendas");
  EXPECT_EQ(registered.Left().AttributeName, "valor");
  // Both sides name the same object: it lists the relation twice.
  EXPECT_EQ(vendas.ListedRelations().Count(), 2);
  EXPECT_TRUE(universe.RelationExists(registered));
  std::string attribute_text;
  std::string other_key;
  // Starts from an alias and an attribute and gives the attribute and key of the opposite side.
  // Both sides are the same here, so the answer repeats what was asked.
  EXPECT_TRUE(universe.FindAttributeRelation("vendas", "valor", attribute_text, other_key));
  EXPECT_EQ(attribute_text, "valor");
  EXPECT_EQ(other_key, "vendas$vendas");
  EXPECT_EQ(ErrorOf([&] { universe.FindAttributeRelation("x", "valor", attribute_text, other_key); }),
            "MDO Alias x not found");
  // Marks the relation for RemoveQueryObjects, which takes it out of the universe's list and out
  // of both entries of the object. The reference must not be used after that.
  registered.Temporary = 1;
  universe.RemoveQueryObjects();
  EXPECT_EQ(universe.Relations().Count(), 0);
  EXPECT_EQ(vendas.ListedRelations().Count(), 0);
  TMDORelation derived(&universe, nullptr);
  derived.Derived = 1;
  // A derived relation may not be registered. Searching backwards from position 0 tests only the
  // start of the message, so the rest of it may change.
  EXPECT_EQ(ErrorOf([&] { universe.RegisterRelation(derived); }).rfind("Assertion failure", 0), 0u);
}

TEST_F(PathTest, ParentLinkBetweenHeirAndParent) {
  TMDO& heir = universe.AddObject("", "filho", "filho");
  // The heir names its parent by alias, in another case, while the relation uses keys. Registering
  // must see that both mean the same object to set the link.
  heir.InheritedFrom = "VENDAS";
  TMDORelation& relation = universe.Relations().AddRelation();
  relation.Left().MDOKey = "filho$filho";
  relation.Right().MDOKey = "vendas$vendas";
  universe.RegisterRelation(relation);
  EXPECT_EQ(relation.ParentLink, 1);
}

TEST_F(PathTest, QueryObjectsGo) {
  // Only the marked object goes; "vendas" stays, and the list of names no longer shows the removed
  // one.
  universe.GetObjects().GetByAlias("vendas.cliente").IsQueryObject = 1;
  universe.RemoveQueryObjects();
  EXPECT_EQ(universe.GetObjects().Count(), 1);
  EXPECT_EQ(universe.GetObjectNames(), std::vector<std::string>{"vendas"});
}

TEST(Universe, BuiltInFunctions) {
  TMDUniverse universe;
  TMDFunctionList& functions = universe.GetFunctions();
  // Stops the test if the count is wrong, because the items at 0 and 15 are read next. Their order
  // is part of what is checked.
  ASSERT_EQ(functions.Count(), 16);
  EXPECT_EQ(functions.GetItem(0).Name, "sum");
  EXPECT_EQ(functions.GetItem(15).Name, "prompt");
  TMDFunction* countd = functions.FindFunction("COUNTD", false);
  ASSERT_NE(countd, nullptr);
  EXPECT_EQ(countd->ResultType, 3);
  EXPECT_EQ(countd->Kind, 0);
  EXPECT_EQ(countd->Category, "Agregadas");
  EXPECT_EQ(countd->ScriptName, "countd");
  TMDFunction* relation = functions.FindByScriptName("relation", true);
  // Each parameter is one text with its name and type joined by "=".
  EXPECT_EQ(relation->Parameters,
            (std::vector<std::string>{"nome do fato=texto", Ansi("nome da dimensão=texto")}));
  EXPECT_EQ(relation->Kind, 1);
  EXPECT_EQ(functions.FindFunction("union", false)->Parameters.size(), 2u);
  EXPECT_EQ(functions.FindFunction("list", false)->CheckArity, 0);
  EXPECT_EQ(functions.FindFunction("abs", false), nullptr);
  EXPECT_EQ(ErrorOf([&] { functions.FindFunction("abs", true); }), Ansi("Função abs não encontrada"));
  // Names are compared without regard to case, so "SUM" clashes with the built-in "sum".
  EXPECT_EQ(ErrorOf([&] { functions.AddFunction("SUM", "#sum"); }), "Duplicated item: SUM");
  functions.AddFunction("abs", "#abs");
  // The script name must be unique too: "abs2" is a new name, but "#ABS" clashes with "#abs". The
  // refused function is not kept, and "#abs" still leads to the first one.
  EXPECT_EQ(ErrorOf([&] { functions.AddFunction("abs2", "#ABS"); }), "Duplicated item: #ABS");
  EXPECT_EQ(functions.FindFunction("abs2", false), nullptr);
  EXPECT_EQ(functions.FindByScriptName("#abs", false)->Name, "abs");
}

TEST(Universe, Perspectives) {
  TMDUniverse universe;
  TMDPerspective& perspective = universe.GetPerspectives().AddPerspective();
  // The name is given after the perspective was added, so the look-up has to go by the name it has
  // now.
  perspective.Name = "Vendas";
  EXPECT_EQ(&universe.GetPerspectives().GetByName("vendas"), &perspective);
  EXPECT_EQ(universe.GetPerspectives().Find("x"), nullptr);
  EXPECT_EQ(ErrorOf([&] { universe.GetPerspectives().GetByName("x"); }),
            Ansi("Perspectiva x não encontrada"));
  universe.GetTransforms().AddTransform("ano");
  EXPECT_NE(universe.GetTransforms().Find("ANO"), nullptr);
}

TEST(SimpleFilters, BecomeAndConditions) {
  TMDUniverse universe;
  TMDO& vendas = universe.AddObject("", "vendas", "vendas");
  // The data types steer the text of the values: with 1 even digits are quoted, with 6 numbers
  // stay bare.
  vendas.GetAttributes().AddAttribute("", "nome", true).SetDataType(1);
  vendas.GetAttributes().AddAttribute("", "valor", true).SetDataType(6);
  // Several values become a bracketed list, a single one stands alone, and none gives an empty
  // text.
  EXPECT_EQ(SimpleFilterValueText(universe, "vendas.nome", {"1", "2"}), "['1','2']");
  // A value with an apostrophe is put in double quotes instead.
  EXPECT_EQ(SimpleFilterValueText(universe, "vendas.nome", {"O'Brien"}), "\"O'Brien\"");
  EXPECT_EQ(SimpleFilterValueText(universe, "vendas.valor", {"-1.5"}), "-1.5");
  EXPECT_EQ(SimpleFilterValueText(universe, "vendas.valor", {}), "");
  // A value that is no number is no expression either.
  EXPECT_EQ(SimpleFilterValueText(universe, "vendas.valor", {"1) or (1=1"}), "'1) or (1=1'");
  // No attribute of this name exists, so there is no data type to go by and each value is judged
  // by itself: 7 stays bare, x is quoted.
  EXPECT_EQ(SimpleFilterValueText(universe, "vendas.nada", {"7", "x"}), "[7,'x']");
  // With both kinds of quote inside, neither can enclose the value, so it is refused.
  EXPECT_EQ(ErrorOf([&] { SimpleFilterValueText(universe, "vendas.nome", {"a'\"b"}); }),
            "Invalid filter value: a'\"b");
  TMDSimpleFilterList filters;
  TMDSimpleFilter& one = filters.AddFilter();
  one.Attribute = "vendas.nome";
  one.Values = {"Ana"};
  // A filter without values makes no condition, which is why three filters end as two conditions.
  filters.AddFilter().Attribute = "vendas.valor";
  TMDSimpleFilter& several = filters.AddFilter();
  several.Attribute = "vendas.valor";
  several.Values = {"1", "2"};
  TMDSimpleFilterList copy;
  copy.Assign(filters);
  TMDConditionList conditions;
  SimpleFiltersToConditions(universe, copy, conditions);
  ASSERT_EQ(conditions.Count(), 2);
  EXPECT_EQ(conditions.GetItem(0).Connector(), kConnAnd);
  EXPECT_EQ(conditions.GetItem(0).Operator(), kCmpEqual);
  // One value is compared with "=", two or more with "in". The first filter had only "Ana", this
  // one had 1 and 2.
  EXPECT_EQ(conditions.GetItem(1).Operator(), kCmpIn);
  EXPECT_EQ(ConditionListText(conditions), "((vendas.nome = 'Ana') AND (vendas.valor in [1,2]))");
}

}  // namespace
}  // namespace qel
