/*
 * Checks a set of symbol definitions: how its full name is built, how definitions are looked up by
 * name, alias and group, and how a set is copied. A test adds definitions to the fixture's set,
 * often looks one up, changes the set and looks again, so that an index left from the first lookup
 * would show up as a wrong answer. Names are single-byte Windows-1252 text and are matched without
 * case. Copies are made in two ways, by Assign from another set and by CreateForInterface through
 * a registry that a fake source stands in for.
 */
#include "recordset/symbol_defs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/failure_text.h"
#include "recordset/symbol_defs_fixtures.h"

namespace qel {
namespace {

using testing::DebugCapture;
using testing::FailureOf;

// A field set of the interface lib.cliente.ler.
class SymbolDefsTest : public ::testing::Test {
 protected:
  // The library name goes in first, since SetFullName puts it in front of a name with one dot at
  // the time of the call: "cliente.ler" becomes "lib.cliente.ler", the name that the duplicate
  // message and the copy tests expect.
  SymbolDefsTest() : defs(TQELCustomSymbolDefs::kFieldKind) {
    defs.SetLibraryName("lib");
    defs.SetFullName("cliente.ler");
  }

  // Appends a definition even when the name is already there, which the duplicate test relies on.
  // The size matters for formats with a length, such as 'A'; others leave it at 0.
  TQELSymbolDef& Add(const std::string& name, char format, uint16_t size = 0) {
    TQELSymbolDef& def = defs.AddSymbol(name);
    def.SetFormat(format);
    def.SetSize(size);
    return def;
  }

  // Gives the names in index order, so a test can check order and content in one comparison.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (int32_t i = 0; i < defs.GetCount(); ++i) names.push_back(defs.GetItem(i).Name());
    return names;
  }

  // GoogleTest builds a new fixture object for each test, so definitions and groups don't carry
  // over from one test to the next.
  TQELSymbolDefs defs;
};

// A free set owns its definitions from the start, even while empty. A set made for parameters
// starts without ownership and gains it with the first AddSymbol.
TEST(SymbolDefsCreate, NewSetsAreFreeOwnSetsOfTheCurrentFormat) {
  TQELSymbolDefs free_set;
  EXPECT_EQ(free_set.GetKind(), TQELCustomSymbolDefs::kFreeKind);
  EXPECT_EQ(free_set.FormatVersion(), 37);
  EXPECT_TRUE(free_set.OwnDefinitions());
  EXPECT_EQ(free_set.GetCount(), 0);
  TQELSymbolDefs params(TQELCustomSymbolDefs::kParamKind);
  EXPECT_EQ(params.GetKind(), TQELCustomSymbolDefs::kParamKind);
  EXPECT_FALSE(params.OwnDefinitions());
  params.AddSymbol("X");
  EXPECT_TRUE(params.OwnDefinitions());
}

// The library in force when SetFullName runs decides the result. Without one, a name with one dot
// stays as given; with "vendas" it gets that prefix; a name with two dots already carries its
// library and isn't prefixed again.
TEST(SymbolDefsCreate, FullNameWithOneDotIsQualifiedWithTheLibrary) {
  TQELSymbolDefs set;
  set.SetFullName("cliente.ler");
  EXPECT_EQ(set.GetFullName(), "cliente.ler");
  set.SetLibraryName("vendas");
  set.SetFullName("cliente.ler");
  EXPECT_EQ(set.GetFullName(), "vendas.cliente.ler");
  set.SetFullName("outra.cliente.ler");
  EXPECT_EQ(set.GetFullName(), "outra.cliente.ler");
}

// The accented capitals need folding beyond ASCII: \xE7 and \xE3 must equal \xC7 and \xC3. "Cod"
// shows that a mere prefix doesn't match.
TEST_F(SymbolDefsTest, NamesAreFoundWithoutCase) {
  Add("Codigo", 'N');
  Add("Descri\xE7\xE3o", 'A', 40);  // "Descrição"
  EXPECT_EQ(defs.IndexOf("CODIGO"), 0);
  EXPECT_EQ(defs.IndexOf("codigo"), 0);
  EXPECT_EQ(defs.IndexOf("DESCRI\xC7\xC3O"), 1);
  EXPECT_EQ(defs.IndexOf("Cod"), -1);
  EXPECT_EQ(&defs.SymbolByName("codIGO"), &defs.GetItem(0));
}

// The first lookup comes before the second definition, so the duplicate arrives once lookups are
// already in use. Both spellings still lead to index 0, and the message appears once although two
// more lookups follow.
TEST_F(SymbolDefsTest, SecondDefinitionOfANameStaysOutOfTheHash) {
  DebugCapture debug;
  Add("A", 'N');
  EXPECT_EQ(defs.IndexOf("a"), 0);
  Add("a", 'A', 5);
  EXPECT_EQ(defs.IndexOf("A"), 0);
  EXPECT_EQ(defs.IndexOf("a"), 0);
  EXPECT_EQ(debug.texts, std::vector<std::string>{"Detected duplicated item a in lib.cliente.ler"});
}

// FailureOf gives the exception's class and message as one string, so both are pinned. With a
// single definition, index 1 is the first one out of range.
TEST_F(SymbolDefsTest, UnknownNameRaisesTheSymbolMessage) {
  Add("A", 'N');
  EXPECT_EQ(FailureOf([&] { defs.SymbolByName("B"); }),
            "Exception: " + Ansi("Símbolo B não encontrado"));
  EXPECT_EQ(FailureOf([&] { defs.DeleteSymbol("B"); }),
            "Exception: " + Ansi("Símbolo B não encontrado"));
  EXPECT_EQ(FailureOf([&] { defs.GetItem(1); }), "Exception: List index out of bounds (1)");
}

// The lookup before SetName matters: it makes sure that the old name has been indexed, so a rename
// that didn't update the index would still find "ANTIGO".
TEST_F(SymbolDefsTest, RenamingKeepsTheHashRight) {
  TQELSymbolDef& def = Add("ANTIGO", 'N');
  EXPECT_EQ(defs.IndexOf("ANTIGO"), 0);
  def.SetName("NOVO");
  EXPECT_EQ(defs.IndexOf("ANTIGO"), -1);
  EXPECT_EQ(defs.IndexOf("novo"), 0);
}

// An alias takes the place of the name in alias lookups: "COD_CLIENTE" is no longer found there
// once it has one, while "NOME" answers to its name until line by line the test gives it an alias
// too. That later alias must also drop the old entry.
TEST_F(SymbolDefsTest, AliasesAreFoundWithoutCaseAndDefaultToTheName) {
  Add("COD_CLIENTE", 'N').SetAlias("codigoCliente");
  Add("NOME", 'A', 30);
  EXPECT_EQ(defs.IndexOfAlias("CODIGOCLIENTE"), 0);
  EXPECT_EQ(defs.IndexOfAlias("nome"), 1);
  EXPECT_EQ(defs.IndexOfAlias("COD_CLIENTE"), -1);
  defs.GetItem(1).SetAlias("nomeCliente");
  EXPECT_EQ(defs.IndexOfAlias("nome"), -1);
  EXPECT_EQ(defs.IndexOfAlias("nomecliente"), 1);
}

// Deleting must move both the positions and the data offsets of what follows. With A gone, C goes
// from index 2 to 1, and its offset counts just B before it, which takes 4 bytes.
TEST_F(SymbolDefsTest, DeletingMovesTheOffsetsAndTheHash) {
  Add("A", 'A', 9);
  Add("B", 'N');
  Add("C", 'B');
  EXPECT_EQ(defs.IndexOf("C"), 2);
  defs.DeleteSymbol("a");
  EXPECT_EQ(Names(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(defs.IndexOf("C"), 1);
  EXPECT_EQ(defs.IndexOf("A"), -1);
  EXPECT_EQ(defs.GetItem(1).DataOffset(), 4);
  // The name comes from the very definition being deleted. If Name() returns a reference,
  // DeleteSymbol must be done with its argument before it frees the definition.
  defs.DeleteSymbol(defs.GetItem(1).Name());
  EXPECT_EQ(defs.IndexOf("C"), -1);
  EXPECT_EQ(defs.IndexOf("B"), 0);
}

// Clear also puts ownership back to true, which is why the test turns it off first.
TEST_F(SymbolDefsTest, ClearFreesDefinitionsAndGroups) {
  Add("A", 'N').SetGroupName("G");
  defs.SetOwnDefinitions(false);
  defs.Clear();
  EXPECT_EQ(defs.GetCount(), 0);
  EXPECT_EQ(defs.GetGroupCount(), 0);
  EXPECT_EQ(defs.IndexOf("A"), -1);
  EXPECT_TRUE(defs.OwnDefinitions());
}

// Three groups exist before pruning. B leaves its group and "Sobra" never had a member, so only
// "Contato" stays, and A must still point to it afterwards.
TEST_F(SymbolDefsTest, GroupsAreFoundWithoutCaseAndPrunedWhenUnnamed) {
  Add("A", 'N').SetGroupName("Contato");
  Add("B", 'N').SetGroupName("Endere\xE7o");
  TQELGroupDef& spare = defs.NewGroup(0);
  spare.SetName("Sobra");
  EXPECT_EQ(defs.FindGroup("CONTATO"), &defs.GetGroup(0));
  EXPECT_EQ(defs.FindGroup("ENDERE\xC7O"), &defs.GetGroup(1));
  EXPECT_EQ(defs.FindGroup("nada"), nullptr);
  defs.GetItem(1).SetGroupName("");
  defs.PruneGroups();
  ASSERT_EQ(defs.GetGroupCount(), 1);
  EXPECT_EQ(defs.GetGroup(0).Name(), "Contato");
  EXPECT_EQ(defs.GetItem(0).Group(), &defs.GetGroup(0));
}

// The group of the wrong kind isn't changed or removed: it stays at index 0, and the field moves
// to a new group of kind 0 at index 1. The second call finds everything matched and must not add a
// third group.
TEST_F(SymbolDefsTest, ResolveGroupsGivesEachDefinitionAGroupOfItsKind) {
  Add("A", 'N').SetGroupName("Contato");
  // The group turns into one of parameters; the field must get a field group of that name.
  defs.GetGroup(0).SetKind(1);
  defs.ResolveGroups();
  ASSERT_EQ(defs.GetGroupCount(), 2);
  EXPECT_EQ(defs.GetItem(0).Group(), &defs.GetGroup(1));
  EXPECT_EQ(defs.GetGroup(1).Kind(), 0);
  EXPECT_EQ(defs.GetGroup(1).Name(), "Contato");
  defs.ResolveGroups();
  EXPECT_EQ(defs.GetGroupCount(), 2);
}

// Pointers from a definition to its group and its owner must lead into the copy, not back into the
// source. The group's order is copied, but its owned flag isn't: it is false in the source and
// true in the copy.
TEST_F(SymbolDefsTest, AssignMakesAnIndependentDeepCopy) {
  defs.SetVersion(7);
  defs.SetType(6);
  defs.SetCaption("Clientes");
  defs.SetOwnDefinitions(false);
  Add("CODIGO", 'N').SetGroupName("Chave");
  defs.GetGroup(0).SetOrder(3);
  defs.GetGroup(0).SetOwned(false);
  TQELSymbolDef& itens = Add("ITENS", 'R');
  itens.GetRecordDefs().AddSymbol("QTD");
  Add("NOME", 'A', 30).SetAlias("nomeCliente");

  TQELSymbolDefs copy;
  copy.Assign(defs);
  EXPECT_EQ(copy.GetLibraryName(), "lib");
  EXPECT_EQ(copy.GetFullName(), "lib.cliente.ler");
  EXPECT_EQ(copy.GetVersion(), 7);
  EXPECT_EQ(copy.GetType(), 6);
  EXPECT_EQ(copy.GetCaption(), "Clientes");
  EXPECT_EQ(copy.GetKind(), TQELCustomSymbolDefs::kFieldKind);
  EXPECT_TRUE(copy.OwnDefinitions());  // adding definitions made the source its own
  ASSERT_EQ(copy.GetGroupCount(), 1);
  EXPECT_NE(&copy.GetGroup(0), &defs.GetGroup(0));
  EXPECT_TRUE(copy.GetGroup(0).Owned());
  EXPECT_EQ(copy.GetGroup(0).Order(), 3);
  ASSERT_EQ(copy.GetCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(copy.GetItem(i).IsCopy());
    EXPECT_EQ(copy.GetItem(i).Owner(), &copy);
    EXPECT_EQ(copy.GetItem(i).DataOffset(), defs.GetItem(i).DataOffset());
  }
  EXPECT_EQ(copy.GetItem(0).Group(), &copy.GetGroup(0));
  EXPECT_EQ(copy.IndexOf("nome"), 2);
  EXPECT_EQ(copy.IndexOfAlias("NOMECLIENTE"), 2);
  EXPECT_EQ(copy.GetItem(1).GetRecordDefs().GetItem(0).Name(), "QTD");

  // Changes to the source after the copy, one at the top level and one inside the nested record,
  // must not reach the copy. Its nested set therefore still counts 1.
  defs.GetItem(0).SetName("MUDOU");
  defs.GetItem(1).GetRecordDefs().AddSymbol("PRECO");
  EXPECT_EQ(copy.GetItem(0).Name(), "CODIGO");
  EXPECT_EQ(copy.GetItem(1).GetRecordDefs().GetCount(), 1);
}

// Only a free set takes over the kind of its source; a set made for parameters stays one.
TEST_F(SymbolDefsTest, AssignKeepsTheKindOfASetThatHasOne) {
  TQELSymbolDefs params(TQELCustomSymbolDefs::kParamKind);
  params.Assign(defs);
  EXPECT_EQ(params.GetKind(), TQELCustomSymbolDefs::kParamKind);
  TQELSymbolDefs free_set;
  free_set.Assign(defs);
  EXPECT_EQ(free_set.GetKind(), TQELCustomSymbolDefs::kFieldKind);
}

// The registry is asked with the name as the caller wrote it, while the copy carries the
// registered spelling. Unlike a set filled by AddSymbol, this copy doesn't own its definitions.
// The log is compared before the failing request, so it holds one entry.
TEST_F(SymbolDefsTest, InterfaceCopiesComeFromTheRegistry) {
  testing::FakeDefsSource source;
  TQELSymbolDefs& fields = source.Add("lib.cliente.ler");
  fields.AddSymbol("CODIGO").SetFormat('N');
  auto copy = TQELSymbolDefs::CreateForInterface("LIB.CLIENTE.LER", false,
                                                 TQELCustomSymbolDefs::kFieldKind);
  EXPECT_EQ(source.calls, std::vector<std::string>{"LIB.CLIENTE.LER kind 0"});
  EXPECT_EQ(copy->GetKind(), TQELCustomSymbolDefs::kFieldKind);
  EXPECT_EQ(copy->GetFullName(), "lib.cliente.ler");
  EXPECT_EQ(copy->IndexOf("codigo"), 0);
  EXPECT_FALSE(copy->OwnDefinitions());
  EXPECT_EQ(FailureOf([] { TQELSymbolDefs::CreateForInterface("lib.x.y", true, 1); }),
            "TQELInterfaceError: " + Ansi("Interface não encontrada:") + "lib.x.y");
}

}  // namespace
}  // namespace qel
