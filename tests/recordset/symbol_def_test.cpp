/*
 * Checks that a single field definition keeps its derived values in step with its attributes: size
 * and offset, flags, caption, group and nested record definitions. Offsets, shared groups and
 * lookups by name depend on the owning set, so the tests work on the fixture's set and use free
 * definitions to show what changes without an owner. Nested definitions are fetched on demand
 * through one global registry, so a test must construct its FakeDefsSource before asking for them.
 * The caption hook is global as well and has to be reset by the test that installs it.
 */
#include "recordset/symbol_def.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/failure_text.h"
#include "recordset/symbol_defs.h"
#include "recordset/symbol_defs_fixtures.h"

namespace qel {
namespace {

using testing::FailureOf;
using testing::FakeDefsSource;

// A field set of the interface lib.cliente.ler.
class SymbolDefTest : public ::testing::Test {
 protected:
  // The two names are joined as lib.cliente.ler in the error messages expected further down, so
  // changing either breaks those tests.
  SymbolDefTest() : defs(TQELCustomSymbolDefs::kFieldKind) {
    defs.SetLibraryName("lib");
    defs.SetFullName("cliente.ler");
  }
  TQELSymbolDefs defs;
};

struct DataSizeCase {
  char format;
  uint16_t size;
  uint8_t decimals;
  int32_t data_size;
};

TEST_F(SymbolDefTest, DataSizeFollowsTheTypeAndOffsetsAddUp) {
  // Format 'A' takes one byte more than its size, 10 giving 11, yet size 0 gives 0 and not 1. 'I'
  // takes its size unchanged, while 'B' and the date-like rows have a fixed width whatever the
  // size says.
  const std::vector<DataSizeCase> cases = {
      {'A', 10, 0, 11}, {'N', 9, 0, 4}, {'N', 15, 2, 8}, {'+', 9, 0, 4},
      {'B', 1, 0, 2},   {'D', 0, 0, 8}, {'H', 0, 0, 8},  {'T', 0, 0, 8},
      {'M', 0, 0, 8},   {'A', 0, 0, 0}, {'I', 7, 0, 7},  {'R', 0, 0, 0},
  };
  int32_t offset = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TQELSymbolDef& def = defs.AddSymbol("F" + std::to_string(i));
    def.SetDecimals(cases[i].decimals);
    def.SetFormat(cases[i].format);
    def.SetSize(cases[i].size);
    EXPECT_EQ(def.GetDataSize(), cases[i].data_size) << cases[i].format << cases[i].size;
    // An offset is the sum of the sizes before it: 0, 11, 15, 23, 27 and so on. The empty 'A'
    // takes no room, so it and the 'I' after it both start at 61.
    EXPECT_EQ(def.DataOffset(), offset) << i;
    offset += cases[i].data_size;
  }
}

TEST_F(SymbolDefTest, SizeChangesMoveTheOffsetsOfTheDefinitionsAfter) {
  TQELSymbolDef& a = defs.AddSymbol("A");
  a.SetFormat('A');
  a.SetSize(10);
  TQELSymbolDef& b = defs.AddSymbol("B");
  b.SetFormat('N');
  EXPECT_EQ(b.DataOffset(), 11);
  // The offset of b must follow without b being touched: 20 + 1 gives 21. After the switch to 'B'
  // it becomes 2, although the size of a is still 20. The reference a is used after a second
  // AddSymbol, so the set must not move its definitions when it grows.
  a.SetSize(20);
  EXPECT_EQ(b.DataOffset(), 21);
  a.SetFormat('B');
  EXPECT_EQ(b.DataOffset(), 2);
}

TEST_F(SymbolDefTest, AutoIncrementTypeKeepsItsFlag) {
  TQELSymbolDef& def = defs.AddSymbol("ID");
  def.SetFormat('+');
  EXPECT_EQ(def.Flags(), kSymbolAutoIncrement);
  // SetFlags replaces the previous value, but the auto-increment bit comes from the '+' format and
  // is added back even when the caller leaves it out.
  def.SetFlags(kSymbolRequired);
  EXPECT_EQ(def.Flags(), kSymbolRequired | kSymbolAutoIncrement);
}

TEST_F(SymbolDefTest, ExtensionOriginFlagFollowsTheOrigin) {
  TQELSymbolDef& def = defs.AddSymbol("EXTRA");
  // This bit is derived from the origin text, so setting it by hand has no effect while that text
  // is empty, and leaving it out later does not clear it.
  def.SetFlags(kSymbolHasExtensionOrigin);
  EXPECT_EQ(def.Flags(), 0);
  def.SetExtensionOrigin("lib!extra.cliente.ler");
  EXPECT_EQ(def.Flags(), kSymbolHasExtensionOrigin);
  def.SetFlags(kSymbolRequired);
  EXPECT_EQ(def.Flags(), kSymbolRequired | kSymbolHasExtensionOrigin);
  def.SetExtensionOrigin("");
  EXPECT_EQ(def.Flags(), kSymbolRequired);
}

TEST_F(SymbolDefTest, CaptionWithoutStoredTextIsTheAliasInProperCase) {
  TQELSymbolDef& def = defs.AddSymbol("DATA_NASC");
  EXPECT_EQ(def.GetCaption(), "Data Nasc");
  // Underscores become spaces, and only the first letter of each word is upper case. A capital
  // inside a word does not start a new one, so this alias stays a single word.
  def.SetAlias("dataDeNASCIMENTO");
  EXPECT_EQ(def.GetCaption(), "Datadenascimento");
  // The text is in a single-byte encoding. A hex escape swallows all hex digits that follow, so a
  // letter from A to F right after it would change the character.
  TQELSymbolDef& accented = defs.AddSymbol("\xC9POCA DO_ANO");  // "ÉPOCA DO_ANO"
  EXPECT_EQ(accented.GetCaption(), "\xC9poca Do Ano");
}

TEST_F(SymbolDefTest, CaptionEqualToTheProperCaseNameIsNotStored) {
  TQELSymbolDef& def = defs.AddSymbol("DATA_NASC");
  // Differences in case do not count: this text matches "Data Nasc", so nothing is stored and the
  // caption keeps following the alias.
  def.SetCaption("data nasc");
  EXPECT_EQ(def.GetStoredCaption(), "");
  def.SetCaption("Nascimento");
  EXPECT_EQ(def.GetStoredCaption(), "Nascimento");
  EXPECT_EQ(def.GetCaption(), "Nascimento");
}

// Leaves one pair of brackets for each pass, so the result shows how often a caption was rendered.
std::string Bracketed(std::string_view text) {
  return "[" + std::string(text) + "]";
}

TEST_F(SymbolDefTest, CaptionsGoThroughTheCaptionDictionary) {
  SetCaptionRender(&Bracketed);
  TQELSymbolDef& def = defs.AddSymbol("CODIGO");
  def.SetCaption("codigo do cliente");
  EXPECT_EQ(def.GetStoredCaption(), "[codigo do cliente]");
  // Rendered once when set and again when read, hence two pairs. A caption derived from the name,
  // checked below, is not rendered at all.
  EXPECT_EQ(def.GetCaption(), "[[codigo do cliente]]");
  def.SetStoredCaption("");
  EXPECT_EQ(def.GetCaption(), "Codigo");
  // Without this reset later tests would see bracketed captions. The checks above use EXPECT, so a
  // failed one still reaches this line.
  SetCaptionRender(nullptr);
}

TEST_F(SymbolDefTest, GeneralDataGroupMeansNoGroup) {
  TQELSymbolDef& def = defs.AddSymbol("NOME");
  def.SetGroupName("Endere\xE7o");
  ASSERT_NE(def.Group(), nullptr);
  EXPECT_EQ(def.GetGroupName(), "Endere\xE7o");
  def.SetGroupName("Dados Gerais");
  EXPECT_EQ(def.Group(), nullptr);
  EXPECT_EQ(def.GetGroupName(), "");
  TQELSymbolDef free_def;
  free_def.SetGroupName("DADOS GERAIS");
  EXPECT_EQ(free_def.GetGroupName(), "");
}

// Owned definitions find their group by name in the owner, ignoring case, so a style set on the
// group is seen through each member.
TEST_F(SymbolDefTest, OwnedDefinitionsShareTheGroupOfTheirName) {
  TQELSymbolDef& a = defs.AddSymbol("A");
  TQELSymbolDef& b = defs.AddSymbol("B");
  a.SetGroupName("Contato");
  b.SetGroupName("CONTATO");
  EXPECT_EQ(a.Group(), b.Group());
  ASSERT_EQ(defs.GetGroupCount(), 1);
  EXPECT_EQ(defs.GetGroup(0).Kind(), 0);
  EXPECT_TRUE(defs.GetGroup(0).Owned());
  defs.GetGroup(0).SetStyle(3);
  EXPECT_EQ(b.GetGroupStyle(), 3);
  TQELSymbolDef& c = defs.AddSymbol("C");
  // An owned definition without a group has nowhere to keep a style, so the value is dropped and
  // reads back as 0. A free definition keeps its own.
  c.SetGroupStyle(7);
  EXPECT_EQ(c.GetGroupStyle(), 0);
  TQELSymbolDef free_def;
  free_def.SetGroupStyle(7);
  EXPECT_EQ(free_def.GetGroupStyle(), 7);
}

TEST_F(SymbolDefTest, IndexIsThePositionInTheOwner) {
  defs.AddSymbol("A");
  TQELSymbolDef& b = defs.AddSymbol("B");
  EXPECT_EQ(b.GetIndex(), 1);
  TQELSymbolDef free_def;
  EXPECT_EQ(free_def.GetIndex(), -1);
}

TEST_F(SymbolDefTest, RecordDefsOfARecordWithoutTypeNameAreAnEmptyFreeSet) {
  TQELSymbolDef& def = defs.AddSymbol("ITENS");
  def.SetFormat('R');
  TQELSymbolDefs& record = def.GetRecordDefs();
  EXPECT_EQ(record.GetCount(), 0);
  EXPECT_EQ(record.GetKind(), TQELCustomSymbolDefs::kFreeKind);
  // The set is created on the first call and then reused, so references to it stay usable.
  EXPECT_EQ(&def.GetRecordDefs(), &record);
}

TEST_F(SymbolDefTest, RecordDefsOfAnotherTypeRaise) {
  TQELSymbolDef& def = defs.AddSymbol("NOME");
  def.SetFormat('A');
  EXPECT_EQ(FailureOf([&] { def.GetRecordDefs(); }),
            "TQELInterfaceError: This field is not of RECORD TYPE");
}

TEST_F(SymbolDefTest, RecordDefsAreTheParametersOfTheNamedInterface) {
  FakeDefsSource source;
  source.Add("lib.item.struct").AddSymbol("QTD").SetFormat('N');
  TQELSymbolDef& def = defs.AddSymbol("ITENS");
  def.SetFormat('R');
  def.SetRecordTypeName("lib.item.struct");
  TQELSymbolDefs& record = def.GetRecordDefs();
  // One entry proves that the registry was asked once, with extensions applied.
  EXPECT_EQ(source.calls, std::vector<std::string>{"lib.item.struct +ext kind 1"});
  ASSERT_EQ(record.GetCount(), 1);
  EXPECT_EQ(record.GetItem(0).Name(), "QTD");
  EXPECT_EQ(record.GetKind(), TQELCustomSymbolDefs::kParamKind);
  EXPECT_FALSE(record.OwnDefinitions());
  // The fake sets 33 after copying, so this shows that the registry's changes reach the nested
  // set.
  EXPECT_EQ(record.FormatVersion(), 33);
  // Setting the same name again keeps the loaded set, while another name drops it. RecordDefs only
  // looks and does not fetch, so it returns null then, and record must not be used any more.
  def.SetRecordTypeName("lib.item.struct");
  EXPECT_EQ(&def.GetRecordDefs(), &record);
  def.SetRecordTypeName("lib.item.other");
  EXPECT_EQ(def.RecordDefs(), nullptr);
}

TEST_F(SymbolDefTest, RecordDefsOfAnUnknownInterfaceNameTheField) {
  FakeDefsSource source;
  TQELSymbolDef& def = defs.AddSymbol("ITENS");
  def.SetFormat('R');
  def.SetRecordTypeName("lib.nada.aqui");
  // The registry's own message is kept and prefixed with the field and its interface.
  EXPECT_EQ(FailureOf([&] { def.GetRecordDefs(); }),
            "TQELInterfaceError: Erro lendo estrutura do campo ITENS em lib.cliente.ler:" +
                Ansi("Interface não encontrada:") + "lib.nada.aqui");
}

// With no source registered the failure reads the same as for an unknown name. This relies on
// earlier fakes having unregistered themselves on destruction.
TEST_F(SymbolDefTest, RecordDefsWithoutARegistryFindNoInterface) {
  TQELSymbolDef& def = defs.AddSymbol("ITENS");
  def.SetFormat('R');
  def.SetRecordTypeName("lib.item.struct");
  EXPECT_EQ(FailureOf([&] { def.GetRecordDefs(); }),
            "TQELInterfaceError: Erro lendo estrutura do campo ITENS em lib.cliente.ler:" +
                Ansi("Interface não encontrada:") + "lib.item.struct");
}

// A definition with every attribute set.
void FillAll(TQELSymbolDef& def) {
  def.SetName("VALOR");
  def.SetFormat('N');
  def.SetSize(15);
  def.SetDecimals(2);
  def.SetFlags(kSymbolRequired | 0x0001);
  def.SetMask("#,##0.00");
  def.SetLookupStruct("list:'1','Um';");
  def.SetLookupKey("K");
  def.SetLookupDisplay("D1");
  def.SetLookupDisplay2("D2");
  def.SetGroupName("Totais");
  def.SetOrder(4);
  def.SetStoredCaption("Valor total");
  def.SetDefault("0");
  def.SetConstraint("VALOR >= 0");
  def.SetStyle(2);
  def.SetGroupStyle(5);
  def.SetVisibilityRule("TIPO = 1");
  def.SetEnablingRule("TIPO <> 2");
  def.SetExtraText("extra");
  def.SetHint("Soma dos itens");
  def.SetCrossTab(1);
  def.SetCalcExpression("QTD * PRECO");
  def.SetProjectionType(3);
  def.SetSourceExpression("SUM(X)");
  def.SetAlias("valorTotal");
  def.SetExtensionOrigin("lib!x.cliente.ler");
  def.SetBaseOrigin("lib.base.ler");
}

TEST_F(SymbolDefTest, AssignCopiesEveryAttributeButOwnerOffsetCopyFlagAndBaseOrigin) {
  TQELSymbolDef source;
  FillAll(source);
  // GetRecordDefs raises for formats other than 'R', so the format is switched while the nested
  // set is filled and then put back. The set survives the switch.
  source.SetFormat('R');
  source.SetRecordDefs(std::make_unique<TQELSymbolDefs>());
  source.GetRecordDefs().AddSymbol("SUB");
  source.SetFormat('N');
  defs.AddSymbol("PRIMEIRO").SetFormat('N');
  TQELSymbolDef& target = defs.AddSymbol("ALVO");
  // Passing false keeps the target's own name. The 'N' field before it takes 4 bytes, which is the
  // offset expected below.
  target.Assign(source, false);
  EXPECT_EQ(target.Name(), "ALVO");
  EXPECT_EQ(target.Owner(), &defs);
  EXPECT_EQ(target.DataOffset(), 4);
  EXPECT_EQ(target.Format(), 'N');
  EXPECT_EQ(target.Size(), 15);
  EXPECT_EQ(target.Decimals(), 2);
  EXPECT_EQ(target.Flags(), kSymbolRequired | 0x0001 | kSymbolHasExtensionOrigin);
  EXPECT_EQ(target.Mask(), "#,##0.00");
  EXPECT_EQ(target.LookupStruct(), "list:'1','Um';");
  EXPECT_EQ(target.LookupKey(), "K");
  EXPECT_EQ(target.LookupDisplay(), "D1");
  EXPECT_EQ(target.LookupDisplay2(), "D2");
  EXPECT_EQ(target.GetGroupName(), "Totais");
  // The group is looked up by name in the target's owner and not shared with the source.
  EXPECT_EQ(target.Group(), defs.FindGroup("totais"));
  EXPECT_EQ(target.Order(), 4);
  EXPECT_EQ(target.GetStoredCaption(), "Valor total");
  EXPECT_EQ(target.Default(), "0");
  EXPECT_EQ(target.Constraint(), "VALOR >= 0");
  EXPECT_EQ(target.Style(), 2);
  EXPECT_EQ(target.VisibilityRule(), "TIPO = 1");
  EXPECT_EQ(target.EnablingRule(), "TIPO <> 2");
  EXPECT_EQ(target.ExtraText(), "extra");
  EXPECT_EQ(target.Hint(), "Soma dos itens");
  EXPECT_EQ(target.CrossTab(), 1);
  EXPECT_EQ(target.CalcExpression(), "QTD * PRECO");
  EXPECT_EQ(target.ProjectionType(), 3);
  EXPECT_EQ(target.SourceExpression(), "SUM(X)");
  EXPECT_EQ(target.GetAlias(), "valorTotal");
  EXPECT_EQ(target.ExtensionOrigin(), "lib!x.cliente.ler");
  EXPECT_EQ(target.BaseOrigin(), "");
  EXPECT_FALSE(target.IsCopy());
  ASSERT_NE(target.RecordDefs(), nullptr);
  // The nested set is a separate copy, so the two definitions can change or be destroyed
  // independently.
  EXPECT_NE(target.RecordDefs(), source.RecordDefs());
  EXPECT_EQ(target.RecordDefs()->GetItem(0).Name(), "SUB");
  EXPECT_EQ(defs.IndexOfAlias("VALORTOTAL"), 1);

  TQELSymbolDef plain;
  // Assigning an empty definition clears what was there, including the nested set, and with true
  // the empty name is copied too.
  target.Assign(plain, true);
  EXPECT_EQ(target.RecordDefs(), nullptr);
  EXPECT_EQ(target.Name(), "");
  EXPECT_EQ(target.Group(), nullptr);
}

TEST_F(SymbolDefTest, AssignAndReindexFindsTheNewName) {
  defs.AddSymbol("A");
  TQELSymbolDef& b = defs.AddSymbol("B");
  TQELSymbolDef source;
  source.SetName("NOVO");
  source.SetFormat('A');
  source.SetSize(3);
  EXPECT_EQ(defs.IndexOf("NOVO"), -1);
  // The definition keeps position 1, but the owner now finds it under the new name, in any case,
  // and no longer under "B".
  b.AssignAndReindex(source, true);
  EXPECT_EQ(defs.IndexOf("novo"), 1);
  EXPECT_EQ(defs.IndexOf("B"), -1);
}

}  // namespace
}  // namespace qel
