// The binary form of definition sets: byte layouts worked out by hand from the entry tables,
// forms of older format versions, and damaged forms.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "stream/failure_text.h"
#include "stream/stream_fixtures.h"
#include "recordset/symbol_def_reader.h"
#include "recordset/symbol_defs.h"
#include "recordset/symbol_defs_fixtures.h"

namespace qel {
namespace {

using testing::Bytes;
using testing::Contents;
using testing::FailureOf;
using testing::Fill;

// Little-endian fields and length-prefixed texts, as the tables lay them out.
std::string U8(int v) {
  // Keeps just the low byte, so a value above 255 wraps: 300 would go out as 44.
  return Bytes({v & 0xFF});
}
// Low byte first: U16(37) gives the bytes 0x25 0x00, and U16(300) gives 0x2C 0x01.
std::string U16(int v) {
  return Bytes({v & 0xFF, (v >> 8) & 0xFF});
}
// The parameter is unsigned so that damaged forms can state lengths and counts with the top bit
// set, such as 0xFFFFFFFE, which is -2 when taken as signed.
std::string U32(uint32_t v) {
  return Bytes({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>((v >> 16) & 0xFF), static_cast<int>(v >> 24)});
}
// The text must fit its one-byte length. With 256 bytes the prefix would wrap to 0 while the text
// still followed whole, and the expected bytes after it would no longer line up.
std::string S1(const std::string& text) {
  return U8(static_cast<int>(text.size())) + text;
}
// Same rule as S1 with a two-byte length, so the text may have up to 65535 bytes.
std::string S2(const std::string& text) {
  return U16(static_cast<int>(text.size())) + text;
}
// The form of the two header names and, in entries up to format version 7, of the texts inside an
// entry as well.
std::string L4(const std::string& text) {
  return U32(static_cast<uint32_t>(text.size())) + text;
}

// Failures are compared as whole texts, exception class first. kInvalid stands for a length, count
// or nesting that the reader refuses, kReadError for a read that runs past the end of the stream.
// Rewording either message breaks the damage tests.
const std::string kInvalid = "Exception: Invalid symboldef stream";
const std::string kReadError = "EReadError: Stream read error";

// Mode 0 writes full entries and mode 1 compact ones. The level is not stored in the bytes, so
// whoever loads them has to pass the same level again.
std::string Saved(const TQELCustomSymbolDefs& defs, uint8_t mode, bool with_groups, int32_t level) {
  TMemoryStream stream;
  defs.SaveToStream(stream, mode, with_groups, level);
  return Contents(stream);
}

// Reading is forced, so the definitions are read even when the header equals that of the target
// set. The boolean result is dropped, and exceptions pass through to the caller, where FailureOf
// turns them into text.
void Load(TQELCustomSymbolDefs& defs, const std::string& bytes, bool with_groups,
          int32_t level = 2) {
  TMemoryStream stream;
  Fill(stream, bytes);
  defs.LoadFromStream(stream, true, with_groups, level);
}

// --- Writing ---

TEST(SymbolDefsWrite, CompactEntryCarriesTheCoreAttributesOnly) {
  TQELSymbolDefs defs(TQELCustomSymbolDefs::kFieldKind);
  defs.SetLibraryName("lib");
  // The name is given without its library and is stored as "lib.obj.met": 3 + 1 + 7 bytes, hence
  // the length 11 below.
  defs.SetFullName("obj.met");
  defs.SetVersion(3);
  TQELSymbolDef& id = defs.AddSymbol("ID");
  id.SetFormat('N');
  id.SetSize(4);
  id.SetFlags(kSymbolRequired);
  // The mask is left out of a compact entry just like the hint. After the decimals the expected
  // bytes go straight on to the record type name.
  id.SetMask("999");
  id.SetHint("not in compact entries");
  // clang-format off
  EXPECT_EQ(Saved(defs, 1, false, 2),
            Bytes({1,                                                   // mode
                   3, 0, 0, 0, 'l', 'i', 'b',                           // library name
                   11, 0, 0, 0, 'l', 'i', 'b', '.', 'o', 'b', 'j', '.',
                   'm', 'e', 't',                                       // full name
                   3, 0,                                                // version
                   37, 0,                                               // format version
                   0,                                                   // kind
                   1, 0, 0, 0,                                          // definitions
                   2, 'I', 'D', 'N', 4, 0,                              // name, type, size
                   0x10, 0,                                             // flags
                   0,                                                   // decimals
                   0,                                                   // record type name
                   0, 0,                                                // calculation
                   0,                                                   // projection type
                   0,                                                   // nested flag
                   0, 0}));                                             // source expression
  // clang-format on
}

TEST(SymbolDefsWrite, FullEntriesWithGroups) {
  TQELSymbolDefs defs(TQELCustomSymbolDefs::kParamKind);
  defs.SetLibraryName("lib");
  defs.SetFullName("pedido.gravar");
  defs.SetVersion(2);
  // The argument is the group's kind. It is written as the byte between style and option, so this
  // group has 2, 1, 4 there.
  TQELGroupDef& group = defs.NewGroup(1);
  group.SetName("Itens");
  group.SetOrder(1);
  group.SetStyle(2);
  group.SetOption(4);
  group.SetShortText("I");
  group.SetLongText("Itens do pedido");
  TQELSymbolDef& qtd = defs.AddSymbol("QTD");
  qtd.SetFormat('N');
  qtd.SetSize(9);
  // The spelling differs from "Itens" in case only. The expected entry holds index 0 and the group
  // count stays 1, so the lookup ignores case and adds no second group.
  qtd.SetGroupName("itens");
  // The two bytes differ, so a swapped byte order would show up; 0x0101 would hide it.
  qtd.SetOrder(0x0102);
  TQELSymbolDef& obs = defs.AddSymbol("OBS");
  obs.SetFormat('A');
  obs.SetMask("!");
  obs.SetLookupStruct("list:'1','Sim';");
  obs.SetLookupKey("K");
  obs.SetLookupDisplay("D");
  obs.SetLookupDisplay2("E");
  obs.SetStoredCaption("Obs.");
  obs.SetRecordTypeName("lib.x.y");
  obs.SetDefault("'-'");
  obs.SetConstraint("OBS<>''");
  obs.SetStyle(5);
  obs.SetVisibilityRule("V");
  obs.SetEnablingRule("E");
  obs.SetExtraText("X");
  obs.SetHint("H");
  obs.SetCrossTab(6);
  obs.SetCalcExpression("C");
  obs.SetProjectionType(7);
  // Setting an origin also turns on flag 0x1000, which is why the expected flags of OBS are 0x1000
  // although no flags were set here. The reader needs that bit to know that an origin text
  // follows.
  obs.SetExtensionOrigin("lib!e.pedido.gravar");
  obs.SetSourceExpression("S");

  // Mode, library, full name, version of the set, format version, kind. The full name has gained
  // its "lib." prefix, and 37 is the format version that the writer puts in.
  const std::string header = U8(0) + L4("lib") + L4("lib.pedido.gravar") + U16(2) + U16(37) + U8(1);
  const std::string groups =
      U32(1) + S1("Itens") + U16(1) + U8(2) + U8(1) + U8(4) + S1("I") + S2("Itens do pedido");
  // QTD has no extension origin, and nothing is written in its place: the source expression comes
  // directly after the nested flag. The other empty texts still cost their length prefix.
  const std::string qtd_entry =
      S1("QTD") + "N" + U16(9) + U16(0) + U8(0) +   // core
      S1("") + U16(0) +                             // mask, group 0
      S2("") + S1("") + S1("") + S1("") + S1("") +  // lookup, caption
      S1("") +                                      // record type name
      U16(0x0102) + S1("") + S2("") + U8(0) +       // order, default, constraint, style
      S2("") + S2("") + S2("") + S2("") + U8(0) +   // rules, extra, hint, crosstab
      S2("") + U8(0) + U8(0) + S2("");              // calc, projection, nested, source
  // 0xFFFF is the index of an entry without a group. The origin text stands between the nested
  // flag and the source expression.
  const std::string obs_entry = S1("OBS") + "A" + U16(0) + U16(0x1000) + U8(0) + S1("!") +
                                U16(0xFFFF) + S2("list:'1','Sim';") + S1("K") + S1("D") + S1("E") +
                                S1("Obs.") + S1("lib.x.y") + U16(0) + S1("'-'") + S2("OBS<>''") +
                                U8(5) + S2("V") + S2("E") + S2("X") + S2("H") + U8(6) + S2("C") +
                                U8(7) + U8(0) + S2("lib!e.pedido.gravar") + S2("S");
  EXPECT_EQ(Saved(defs, 0, true, 2), header + groups + U32(2) + qtd_entry + obs_entry);
  // Without groups the group count is left out and no entry names a group.
  std::string no_groups = qtd_entry;
  // The group index follows the name (4 bytes), type (1), size (2), flags (2), decimals (1) and
  // the empty mask (1), so it starts at offset 4 + 7 = 11 and takes 2 bytes.
  no_groups.replace(S1("QTD").size() + 7, 2, U16(0xFFFF));
  EXPECT_EQ(Saved(defs, 0, false, 2), header + U32(2) + no_groups + obs_entry);
}

// The level decides about nested sets in entries and must not change the layout of a group. A
// reader that skipped option and texts at a low level would take them for the definition count.
TEST(SymbolDefsWrite, GroupsCarryTheirExtraFieldsAtEveryLevel) {
  TQELSymbolDefs defs;
  TQELGroupDef& group = defs.NewGroup(0);
  group.SetName("G");
  group.SetOption(3);
  group.SetShortText("s");
  group.SetLongText("long");
  // A set built without a kind writes 2. The head ends with the group's name, order, style and
  // kind; the option and the two texts are added in the loop.
  const std::string head = U8(1) + L4("") + L4("") + U16(0) + U16(37) + U8(2) + U32(1) +
                           S1("G") + U16(0) + U8(0) + U8(0);
  for (const int32_t level : {0, 1, 2, 3}) {
    // The closing U32(0) is the count of definitions, which is written for an empty set too.
    EXPECT_EQ(Saved(defs, 1, true, level), head + U8(3) + S1("s") + S2("long") + U32(0))
        << "level " << level;
  }
}

// Whatever a level writes reads back at that level: groups, their members, nested sets.
TEST(SymbolDefsWrite, SetsWithGroupsReadBackAtEveryLevelAndMode) {
  TQELSymbolDefs defs;
  defs.SetLibraryName("lib");
  defs.SetFullName("lib.pedido.gravar");
  TQELGroupDef& group = defs.NewGroup(defs.GetKind());
  group.SetName("Itens");
  group.SetOrder(2);
  group.SetStyle(1);
  group.SetOption(4);
  group.SetShortText("I");
  group.SetLongText("Itens do pedido");
  TQELSymbolDef& qtd = defs.AddSymbol("QTD");
  qtd.SetFormat('N');
  qtd.SetSize(9);
  qtd.SetGroupName("Itens");
  TQELSymbolDef& itens = defs.AddSymbol("ITENS");
  itens.SetFormat('R');
  itens.GetRecordDefs().AddSymbol("Q").SetFormat('N');
  defs.AddSymbol("OBS").SetFormat('A');
  // Two modes at four levels give eight round trips. The set is saved afresh in each, and the copy
  // is new, so nothing carries over from one to the next.
  for (const uint8_t mode : {0, 1}) {
    for (const int32_t level : {0, 1, 2, 3}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " level " + std::to_string(level));
      TMemoryStream stream;
      defs.SaveToStream(stream, mode, true, level);
      const int64_t size = stream.Size();
      // Saving leaves the position behind the last byte, so the stream has to be rewound before it
      // is read.
      stream.SetPosition(0);
      TQELSymbolDefs copy;
      ASSERT_EQ(FailureOf([&] { copy.LoadFromStream(stream, true, true, level); }), "");
      // Ending exactly at the size shows that reader and writer agree on the length of the form. A
      // field read too short or too long might otherwise go unnoticed behind the last entry.
      EXPECT_EQ(stream.Position(), size);
      ASSERT_EQ(copy.GetGroupCount(), 1);
      const TQELGroupDef& read = copy.GetGroup(0);
      EXPECT_EQ(read.Name(), "Itens");
      EXPECT_EQ(read.Order(), 2);
      EXPECT_EQ(read.Style(), 1);
      EXPECT_EQ(read.Option(), 4);
      EXPECT_EQ(read.ShortText(), "I");
      EXPECT_EQ(read.LongText(), "Itens do pedido");
      ASSERT_EQ(copy.GetCount(), 3);
      EXPECT_EQ(copy.GetItem(0).Name(), "QTD");
      // The group index is part of full entries alone. In compact mode the groups are read, but no
      // entry is linked to them. The address is compared to show that the link leads to the copy's
      // own group.
      EXPECT_EQ(copy.GetItem(0).Group() == &read, mode == 0);
      // Nested sets are written from level 2 on. At levels 0 and 1 ITENS still arrives, but
      // without its inner definition Q.
      EXPECT_EQ(copy.GetItem(1).RecordDefs() != nullptr && copy.GetItem(1).RecordDefs()->GetCount() == 1,
                level >= 2);
      // OBS comes after the record, so a nested set consumed wrongly would garble this name.
      EXPECT_EQ(copy.GetItem(2).Name(), "OBS");
    }
  }
}

// The same record is written in three ways: with its set at level 2, without it at level 1, and
// with an interface name in place of the set.
TEST(SymbolDefsWrite, NestedSetFollowsARecordWithoutTypeNameAtLevelTwo) {
  TQELSymbolDefs defs;
  TQELSymbolDef& itens = defs.AddSymbol("ITENS");
  itens.SetFormat('R');
  // GetRecordDefs gives the definition a nested set if it has none yet. RecordDefs, used for
  // checking, returns a pointer that is null when there is no set.
  itens.GetRecordDefs().AddSymbol("Q").SetFormat('N');
  // One head serves both sets, since a nested set is written as a complete form with its own mode,
  // names, versions, kind and count. Here both have empty names, kind 2 and one definition.
  const std::string head = U8(1) + L4("") + L4("") + U16(0) + U16(37) + U8(2) + U32(1);
  const std::string core = S1("ITENS") + "R" + U16(0) + U16(0) + U8(0) + S1("") + S2("") + U8(0);
  const std::string nested =
      head + S1("Q") + "N" + U16(0) + U16(0) + U8(0) + S1("") + S2("") + U8(0) + U8(0) + S2("");
  // Flag 1 announces the nested form, and the record's own source expression comes after that
  // form, not before it.
  EXPECT_EQ(Saved(defs, 1, false, 2), head + core + U8(1) + nested + S2(""));
  // Below level 2 the nested flag itself is gone, not just set to 0, while the source expression
  // stays.
  EXPECT_EQ(Saved(defs, 1, false, 1), head + core + S2(""));
  // A record that names its interface carries the name, not the set.
  itens.SetRecordTypeName("lib.item.struct");
  // The definition holds both a type name and a set, here an empty one. The name decides: the flag
  // is written as 0 and no set follows.
  itens.SetRecordDefs(std::make_unique<TQELSymbolDefs>());
  const std::string named =
      S1("ITENS") + "R" + U16(0) + U16(0) + U8(0) + S1("lib.item.struct") + S2("") + U8(0);
  EXPECT_EQ(Saved(defs, 1, false, 2), head + named + U8(0) + S2(""));
}

// A mask of 300 bytes with a one-byte length would announce 300 - 256 = 44, and the other 256
// bytes would be read as the next fields. The writer therefore cuts the text to 255 bytes, or to
// 65535 with a two-byte length. Mode 0 is needed because compact entries carry neither text.
TEST(SymbolDefsWrite, TextsLongerThanTheirPrefixAllowsAreCut) {
  TQELSymbolDefs defs;
  TQELSymbolDef& def = defs.AddSymbol("M");
  def.SetMask(std::string(300, 'm'));
  def.SetHint(std::string(70000, 'h'));
  TQELSymbolDefs copy;
  Load(copy, Saved(defs, 0, false, 2), false);
  EXPECT_EQ(copy.GetItem(0).Mask(), std::string(255, 'm'));
  EXPECT_EQ(copy.GetItem(0).Hint(), std::string(65535, 'h'));
}

TEST(SymbolDefsWrite, SetsFromOlderFormatsAreWrittenInTheCurrentOne) {
  TQELSymbolDefs defs;
  defs.SetFormatVersion(12);
  defs.AddSymbol("A");
  const std::string form = Saved(defs, 1, false, 2);
  // With empty names the format version starts at 1 (mode) + 4 + 4 (lengths) + 2 (version) = 11.
  // It is 37 although the set was marked as version 12.
  EXPECT_EQ(form.substr(11, 2), U16(37));
}

// --- Reading back ---

// A set holding every attribute, nested sets and groups.
void FillSet(TQELSymbolDefs& defs) {
  defs.SetLibraryName("vendas");
  defs.SetFullName("pedido.ler");
  defs.SetVersion(9);
  TQELSymbolDef& valor = defs.AddSymbol("VALOR");
  valor.SetFormat('N');
  valor.SetSize(15);
  valor.SetDecimals(2);
  valor.SetFlags(kSymbolRequired | 0x0002);
  valor.SetMask("#,##0.00");
  // No group is created beforehand: naming one that does not exist adds it to the set. The lines
  // on GetGroup(0) further down depend on this.
  valor.SetGroupName("Totais");
  valor.SetLookupStruct("list:'1','Um';");
  valor.SetLookupKey("K");
  valor.SetLookupDisplay("D1");
  valor.SetLookupDisplay2("D2");
  valor.SetStoredCaption("Valor total");
  valor.SetOrder(300);
  valor.SetDefault("0");
  valor.SetConstraint("VALOR >= 0");
  valor.SetStyle(2);
  valor.SetVisibilityRule("TIPO = 1");
  valor.SetEnablingRule("TIPO <> 2");
  valor.SetExtraText("extra");
  valor.SetHint("Soma");
  valor.SetCrossTab(1);
  valor.SetCalcExpression("QTD * PRECO");
  valor.SetProjectionType(3);
  valor.SetSourceExpression("SUM(X)");
  // Adds the origin flag to the two flags set above, so the reading tests expect three.
  valor.SetExtensionOrigin("vendas!x.pedido.ler");
  TQELSymbolDef& itens = defs.AddSymbol("ITENS");
  itens.SetFormat('R');
  // ITENS holds SUB, and SUB holds FOLHA: a set inside a set, so that reading has to recurse more
  // than once.
  TQELSymbolDef& sub = itens.GetRecordDefs().AddSymbol("SUB");
  sub.SetFormat('R');
  sub.GetRecordDefs().AddSymbol("FOLHA").SetFormat('B');
  defs.AddSymbol("NOME").SetFormat('A');
  defs.GetItem(2).SetSize(40);
  defs.GetGroup(0).SetStyle(4);
  defs.GetGroup(0).SetLongText("Totais do pedido");
}

// Each attribute has a value other than its default, so a field that is dropped or swapped with
// its neighbour fails a check here.
TEST(SymbolDefsRead, FullFormReadsBackEveryStoredAttribute) {
  TQELSymbolDefs defs;
  FillSet(defs);
  TQELSymbolDefs copy;
  Load(copy, Saved(defs, 0, true, 2), true);
  EXPECT_EQ(copy.GetLibraryName(), "vendas");
  EXPECT_EQ(copy.GetFullName(), "vendas.pedido.ler");
  EXPECT_EQ(copy.GetVersion(), 9);
  EXPECT_EQ(copy.FormatVersion(), 37);
  ASSERT_EQ(copy.GetCount(), 3);
  const TQELSymbolDef& valor = copy.GetItem(0);
  EXPECT_EQ(valor.Flags(), kSymbolRequired | 0x0002 | kSymbolHasExtensionOrigin);
  EXPECT_EQ(valor.Size(), 15);
  EXPECT_EQ(valor.Decimals(), 2);
  EXPECT_EQ(valor.Mask(), "#,##0.00");
  EXPECT_EQ(valor.GetGroupName(), "Totais");
  EXPECT_EQ(valor.GetGroupStyle(), 4);
  EXPECT_EQ(valor.LookupStruct(), "list:'1','Um';");
  EXPECT_EQ(valor.LookupKey(), "K");
  EXPECT_EQ(valor.LookupDisplay(), "D1");
  EXPECT_EQ(valor.LookupDisplay2(), "D2");
  EXPECT_EQ(valor.GetStoredCaption(), "Valor total");
  EXPECT_EQ(valor.Order(), 300);
  EXPECT_EQ(valor.Default(), "0");
  EXPECT_EQ(valor.Constraint(), "VALOR >= 0");
  EXPECT_EQ(valor.Style(), 2);
  EXPECT_EQ(valor.VisibilityRule(), "TIPO = 1");
  EXPECT_EQ(valor.EnablingRule(), "TIPO <> 2");
  EXPECT_EQ(valor.ExtraText(), "extra");
  EXPECT_EQ(valor.Hint(), "Soma");
  EXPECT_EQ(valor.CrossTab(), 1);
  EXPECT_EQ(valor.CalcExpression(), "QTD * PRECO");
  EXPECT_EQ(valor.ProjectionType(), 3);
  EXPECT_EQ(valor.SourceExpression(), "SUM(X)");
  EXPECT_EQ(valor.ExtensionOrigin(), "vendas!x.pedido.ler");
  ASSERT_NE(copy.GetItem(1).RecordDefs(), nullptr);
  const TQELSymbolDefs& nested = *copy.GetItem(1).RecordDefs();
  EXPECT_EQ(nested.GetItem(0).Name(), "SUB");
  ASSERT_NE(nested.GetItem(0).RecordDefs(), nullptr);
  EXPECT_EQ(nested.GetItem(0).RecordDefs()->GetItem(0).Format(), 'B');
  // Offsets are not in the form but worked out while loading. The two definitions in front of NOME
  // take 8 bytes together.
  EXPECT_EQ(copy.GetItem(2).DataOffset(), 8);
  // The name index is rebuilt by the load, and it ignores case: the stored name is "NOME".
  EXPECT_EQ(copy.IndexOf("nome"), 2);
  ASSERT_EQ(copy.GetGroupCount(), 1);
  EXPECT_EQ(copy.GetGroup(0).LongText(), "Totais do pedido");
  // Saving the copy must give the same bytes again, which also covers what the checks above do not
  // ask for, such as the size of NOME.
  EXPECT_EQ(Saved(copy, 0, true, 2), Saved(defs, 0, true, 2));
}

// FillSet gives these attributes values, so an empty result shows that the compact form did not
// carry them.
TEST(SymbolDefsRead, CompactFormLeavesThePresentationEmpty) {
  TQELSymbolDefs defs;
  FillSet(defs);
  TQELSymbolDefs copy;
  Load(copy, Saved(defs, 1, false, 2), false);
  const TQELSymbolDef& valor = copy.GetItem(0);
  EXPECT_EQ(valor.Name(), "VALOR");
  EXPECT_EQ(valor.Format(), 'N');
  EXPECT_EQ(valor.Size(), 15);
  // The origin bit has to survive in the flags, as it tells the reader that the origin text
  // checked below is present.
  EXPECT_EQ(valor.Flags(), kSymbolRequired | 0x0002 | kSymbolHasExtensionOrigin);
  EXPECT_EQ(valor.Decimals(), 2);
  EXPECT_EQ(valor.CalcExpression(), "QTD * PRECO");
  EXPECT_EQ(valor.ProjectionType(), 3);
  EXPECT_EQ(valor.ExtensionOrigin(), "vendas!x.pedido.ler");
  EXPECT_EQ(valor.SourceExpression(), "SUM(X)");
  EXPECT_NE(copy.GetItem(1).RecordDefs(), nullptr);
  for (const std::string& text :
       {valor.Mask(), valor.GetGroupName(), valor.LookupStruct(), valor.LookupKey(),
        valor.LookupDisplay(), valor.LookupDisplay2(), valor.GetStoredCaption(), valor.Default(),
        valor.Constraint(), valor.VisibilityRule(), valor.EnablingRule(), valor.ExtraText(),
        valor.Hint()}) {
    EXPECT_EQ(text, "");
  }
  EXPECT_EQ(valor.Order(), 0);
  EXPECT_EQ(valor.Style(), 0);
  EXPECT_EQ(valor.CrossTab(), 0);
  // The set has the group "Totais", but it was saved without groups, and compact entries name
  // none, so the copy has no reason to create one.
  EXPECT_EQ(copy.GetGroupCount(), 0);
}

TEST(SymbolDefsRead, ReadingAtLevelOneTakesNoNestedFlag) {
  TQELSymbolDefs defs;
  defs.AddSymbol("A").SetFormat('N');
  defs.AddSymbol("B").SetFormat('A');
  TQELSymbolDefs copy;
  // Writer and reader must use the same level. Read at level 2, the first length byte of the
  // source expression would be taken for the nested flag, and B would start one byte off.
  Load(copy, Saved(defs, 1, false, 1), false, 1);
  ASSERT_EQ(copy.GetCount(), 2);
  EXPECT_EQ(copy.GetItem(1).Name(), "B");
}

TEST(SymbolDefsRead, SameHeaderWithoutForceStopsAfterTheHeader) {
  TQELSymbolDefs defs;
  FillSet(defs);
  const std::string form = Saved(defs, 1, false, 2);
  TQELSymbolDefs copy;
  Load(copy, form, false);
  // A mark that is not in the compact form. It stays as long as the definitions are left alone and
  // disappears once they are read again.
  copy.GetItem(0).SetHint("kept");
  TMemoryStream stream;
  Fill(stream, form);
  // Mode 1 and the names and versions match what the copy already holds, so without force the call
  // returns false and leaves the definitions as they are.
  EXPECT_FALSE(copy.LoadFromStream(stream, false, false, 2));
  // Mode, library name (4 + 6), full name (4 + 17), version, format version and kind add up to 37
  // bytes. The stream stays there, in front of the definition count.
  EXPECT_EQ(stream.Position(), 1 + 4 + 6 + 4 + 17 + 2 + 2 + 1);
  EXPECT_EQ(copy.GetItem(0).Hint(), "kept");
  stream.SetPosition(0);
  EXPECT_TRUE(copy.LoadFromStream(stream, true, false, 2));
  EXPECT_EQ(copy.GetItem(0).Hint(), "");
  // Another version reads the whole form without force.
  TQELSymbolDefs other;
  // This set has version 8 where the form has 9. The definition X is replaced and not kept beside
  // the new ones, so the count below is 3 and not 4.
  other.SetLibraryName("vendas");
  other.SetVersion(8);
  other.AddSymbol("X");
  stream.SetPosition(0);
  EXPECT_TRUE(other.LoadFromStream(stream, false, false, 2));
  EXPECT_EQ(other.GetCount(), 3);
}

// With one group read, index 0 is the last valid one. Index 1 is out of range and leaves the entry
// without a group, with no failure, just as 0xFFFF does.
TEST(SymbolDefsRead, GroupIndexesLinkOnlyToGroupsRead) {
  const std::string head = U8(0) + L4("lib") + L4("lib.a.b") + U16(1) + U16(37) + U8(0);
  const std::string groups = U32(1) + S1("G") + U16(0) + U8(9) + U8(0) + U8(0) + S1("") + S2("");
  // Builds a full entry of version 37 in which the name and the group index vary and the other
  // fields are zero or empty.
  auto entry = [](const std::string& name, int group) {
    return S1(name) + "N" + U16(0) + U16(0) + U8(0) + S1("") + U16(group) + S2("") + S1("") +
           S1("") + S1("") + S1("") + S1("") + U16(0) + S1("") + S2("") + U8(0) + S2("") + S2("") +
           S2("") + S2("") + U8(0) + S2("") + U8(0) + U8(0) + S2("");
  };
  const std::string body = U32(3) + entry("A", 0) + entry("B", 1) + entry("C", 0xFFFF);
  TQELSymbolDefs defs;
  Load(defs, head + groups + body, true);
  EXPECT_EQ(defs.GetItem(0).Group(), &defs.GetGroup(0));
  EXPECT_EQ(defs.GetItem(0).GetGroupStyle(), 9);
  EXPECT_EQ(defs.GetItem(1).Group(), nullptr);
  EXPECT_EQ(defs.GetItem(2).Group(), nullptr);
  TQELSymbolDefs without;
  // The same entries without a group list: even index 0 has nothing to point to and is dropped.
  Load(without, head + body, false);
  EXPECT_EQ(without.GetItem(0).Group(), nullptr);
  EXPECT_EQ(without.GetGroupCount(), 0);
}

// A record type name of two parts gets the library in front. One that already has three parts, or
// has a single part, is taken as it stands.
TEST(SymbolDefsRead, NameOfARecordInterfaceIsQualifiedWithTheLibrary) {
  const std::string head =
      U8(1) + L4("vendas") + L4("vendas.a.b") + U16(1) + U16(37) + U8(0) + U32(3);
  auto entry = [](const std::string& record_type) {
    return S1("R") + "R" + U16(0) + U16(0) + U8(0) + S1(record_type) + S2("") + U8(0) + U8(0) +
           S2("");
  };
  TQELSymbolDefs defs;
  Load(defs, head + entry("item.struct") + entry("outra.item.struct") + entry("struct"), false);
  EXPECT_EQ(defs.GetItem(0).RecordTypeName(), "vendas.item.struct");
  EXPECT_EQ(defs.GetItem(1).RecordTypeName(), "outra.item.struct");
  EXPECT_EQ(defs.GetItem(2).RecordTypeName(), "struct");
}

TEST(SymbolDefsRead, DuplicatedNamesAreReportedAndTheFirstIsFound) {
  testing::DebugCapture debug;
  TQELSymbolDefs defs;
  defs.SetLibraryName("lib");
  defs.SetFullName("lib.a.b");
  defs.AddSymbol("A").SetFormat('N');
  defs.AddSymbol("a").SetFormat('A');
  // Messages from building the set above are thrown away, so that the comparison sees just those
  // of the load.
  debug.texts.clear();
  TQELSymbolDefs copy;
  Load(copy, Saved(defs, 1, false, 2), false);
  // Names are compared without regard to case, so "A" and "a" collide. The lookup leads to the
  // earlier entry, and the message names the later one in its own spelling.
  EXPECT_EQ(copy.IndexOf("A"), 0);
  EXPECT_EQ(debug.texts, std::vector<std::string>{"Detected duplicated item a in lib.a.b"});
}

// --- Older format versions ---

struct OldFormatCase {
  // Becomes part of the test's name, so it must be unique in the table and consist of letters,
  // digits and underscores.
  const char* name;
  int format_version;
  int mode;
  std::string groups;  // with groups when not empty
  std::string entry;
  // Runs on the loaded set after the test has made sure that it holds exactly one definition, so
  // GetItem(0) is valid here.
  std::function<void(const TQELCustomSymbolDefs&)> check;
};

// GoogleTest finds this by argument type and prints the case name; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const OldFormatCase& c, std::ostream* os) {
  *os << c.name;
}

class SymbolDefsOldFormat : public ::testing::TestWithParam<OldFormatCase> {};

TEST_P(SymbolDefsOldFormat, ReadsTheEntryOfItsVersion) {
  const OldFormatCase& c = GetParam();
  // The header keeps one layout for all the versions tested; what changes with the version is the
  // groups and the entry. The set's own version is 4 and its kind 1.
  const std::string form = U8(c.mode) + L4("lib") + L4("lib.a.b") + U16(4) + U16(c.format_version) +
                           U8(1) + c.groups + U32(1) + c.entry;
  TQELSymbolDefs defs;
  TMemoryStream stream;
  Fill(stream, form);
  ASSERT_TRUE(defs.LoadFromStream(stream, true, !c.groups.empty(), 2));
  // An entry layout chosen for the wrong version usually still yields some values, but it leaves
  // bytes over or wants more of them. This check catches fields that a case does not look at.
  EXPECT_EQ(stream.Position(), stream.Size());
  ASSERT_EQ(defs.GetCount(), 1);
  c.check(defs);
}

// The versions chosen sit around changes in the layout. Lengths have four bytes in version 7 and
// one or two in version 8. The group goes from a name in version 8 to an index in version 12. The
// order has one byte in version 20 and two in 23, and the flags of full entries one byte in 23 and
// two in 24.
INSTANTIATE_TEST_SUITE_P(
    Versions, SymbolDefsOldFormat,
    ::testing::Values(
        OldFormatCase{"V2SkipsTwoBytesAndHasFourByteLengths", 2, 0, "",
                      Bytes({0xAA, 0xBB}) + L4("ID") + "N" + U16(4) + U8(0x10) + U8(0) + L4("99"),
                      [](const TQELCustomSymbolDefs& d) {
                        EXPECT_EQ(d.GetItem(0).Name(), "ID");
                        EXPECT_EQ(d.GetItem(0).Size(), 4);
                        EXPECT_EQ(d.GetItem(0).Flags(), kSymbolRequired);
                        EXPECT_EQ(d.GetItem(0).Mask(), "99");
                        // A loaded set keeps the format version it came from; saving it would
                        // write 37.
                        EXPECT_EQ(d.FormatVersion(), 2);
                      }},
        OldFormatCase{"V3NotNullMaskAndGroupName", 3, 0, "",
                      L4("NOME") + "A" + U16(10) + U8(0) + U8(0) + L4("NOT NULL") +
                          L4("Principal") + L4("") + L4("") + L4("") + L4("") + L4("Nome") +
                          L4("obj.met"),
                      [](const TQELCustomSymbolDefs& d) {
                        const TQELSymbolDef& def = d.GetItem(0);
                        // The stored flags byte is 0. The required flag comes from the mask text
                        // "NOT NULL", which is turned into the flag and then removed from the
                        // mask.
                        EXPECT_EQ(def.Flags(), kSymbolRequired);
                        EXPECT_EQ(def.Mask(), "");
                        EXPECT_EQ(def.GetGroupName(), "Principal");
                        // No group list was read; the group was made from the name in the entry.
                        EXPECT_EQ(d.GetGroupCount(), 1);
                        EXPECT_EQ(def.GetStoredCaption(), "Nome");
                        EXPECT_EQ(def.RecordTypeName(), "lib.obj.met");
                        // The entry ends with the record type name, so order and the later
                        // attributes keep their defaults.
                        EXPECT_EQ(def.Order(), 0);
                      }},
        OldFormatCase{"V7OrderByteAndDefaults", 7, 0, "",
                      L4("N") + "N" + U16(0) + U8(0) + U8(0) + L4("") + L4("") + L4("lk") + L4("") +
                          L4("") + L4("") + L4("") + L4("") + U8(12) + L4("1") + L4("N > 0") +
                          U8(3),
                      [](const TQELCustomSymbolDefs& d) {
                        // Eight texts follow the decimals: mask, group name, lookup struct, key,
                        // two displays, caption and record type name. Then come order, default,
                        // constraint and style.
                        const TQELSymbolDef& def = d.GetItem(0);
                        EXPECT_EQ(def.LookupStruct(), "lk");
                        EXPECT_EQ(def.Order(), 12);
                        EXPECT_EQ(def.Default(), "1");
                        EXPECT_EQ(def.Constraint(), "N > 0");
                        EXPECT_EQ(def.Style(), 3);
                      }},
        OldFormatCase{"V8ShortAndLongLengthsWithGroupName", 8, 0, "",
                      S1("N") + "N" + U16(0) + U8(0) + U8(0) + S1("") + S1("Dados Gerais") +
                          S2("lk") + S1("") + S1("") + S1("") + S1("") + S1("") + U8(12) + S1("1") +
                          S2("c") + U8(3),
                      [](const TQELCustomSymbolDefs& d) {
                        // The group name is consumed but creates no group, unlike in version 3.
                        // That the constraint "c" arrives intact shows that the text was passed
                        // over at its right length.
                        EXPECT_EQ(d.GetItem(0).Group(), nullptr);
                        EXPECT_EQ(d.GetGroupCount(), 0);
                        EXPECT_EQ(d.GetItem(0).Constraint(), "c");
                      }},
        OldFormatCase{"V12GroupIndexAndRules", 12, 0, U32(1) + S1("G") + U16(5) + U8(1) + U8(1),
                      S1("N") + "N" + U16(0) + U8(0) + U8(0) + S1("") + U16(0) + S2("") + S1("") +
                          S1("") + S1("") + S1("") + S1("") + U8(12) + S1("") + S2("") + U8(0) +
                          S2("vis") + S2("ena"),
                      [](const TQELCustomSymbolDefs& d) {
                        EXPECT_EQ(d.GetItem(0).GetGroupName(), "G");
                        EXPECT_EQ(d.GetGroup(0).Order(), 5);
                        // A group of this version ends after style and kind. It has no option or
                        // texts, so the option stays 0.
                        EXPECT_EQ(d.GetGroup(0).Option(), 0);
                        EXPECT_EQ(d.GetItem(0).VisibilityRule(), "vis");
                        EXPECT_EQ(d.GetItem(0).EnablingRule(), "ena");
                      }},
        OldFormatCase{"V20ExtraTextHintAndCrossTab", 20, 0, "",
                      S1("N") + "N" + U16(0) + U8(0x10) + U8(0) + S1("") + U16(0xFFFF) + S2("") +
                          S1("") + S1("") + S1("") + S1("") + S1("") + U8(200) + S1("") + S2("") +
                          U8(0) + S2("") + S2("") + S2("x") + S2("h") + U8(1),
                      [](const TQELCustomSymbolDefs& d) {
                        EXPECT_EQ(d.GetItem(0).Flags(), kSymbolRequired);
                        // The order is one unsigned byte; read as signed, 200 would become -56.
                        EXPECT_EQ(d.GetItem(0).Order(), 200);
                        EXPECT_EQ(d.GetItem(0).ExtraText(), "x");
                        EXPECT_EQ(d.GetItem(0).Hint(), "h");
                        EXPECT_EQ(d.GetItem(0).CrossTab(), 1);
                      }},
        OldFormatCase{"V23TwoByteOrderCalculationAndProjection", 23, 0, "",
                      S1("N") + "N" + U16(0) + U8(0) + U8(0) + S1("") + U16(0xFFFF) + S2("") +
                          S1("") + S1("") + S1("") + S1("") + S1("") + U16(300) + S1("") + S2("") +
                          U8(0) + S2("") + S2("") + S2("") + S2("") + U8(0) + S2("A+B") + U8(2),
                      [](const TQELCustomSymbolDefs& d) {
                        // 300 does not fit in one byte, so this fails if the order is still read
                        // in its older width.
                        EXPECT_EQ(d.GetItem(0).Order(), 300);
                        EXPECT_EQ(d.GetItem(0).CalcExpression(), "A+B");
                        EXPECT_EQ(d.GetItem(0).ProjectionType(), 2);
                      }},
        OldFormatCase{
            "V24TwoByteFlagsAndExtensionOrigin", 24, 0, "",
            S1("N") + "N" + U16(0) + U16(0x1010) + U8(0) + S1("") + U16(0xFFFF) + S2("") + S1("") +
                S1("") + S1("") + S1("") + S1("") + U16(0) + S1("") + S2("") + U8(0) + S2("") +
                S2("") + S2("") + S2("") + U8(0) + S2("") + U8(0) + S2("lib!x.a.b"),
            [](const TQELCustomSymbolDefs& d) {
              // 0x1010 is the required flag 0x10 plus the origin flag 0x1000. The origin text
              // comes right after the projection type, as this version has neither a nested flag
              // nor a source expression.
              EXPECT_EQ(d.GetItem(0).Flags(), kSymbolRequired | kSymbolHasExtensionOrigin);
              EXPECT_EQ(d.GetItem(0).ExtensionOrigin(), "lib!x.a.b");
            }},
        OldFormatCase{"StoredVersionZeroReadsAs25", 0, 0,
                      U32(1) + S1("G") + U16(0) + U8(0) + U8(1) + U8(7) + S1("s") + S2("l"),
                      S1("N") + "N" + U16(0) + U16(0) + U8(0) + S1("") + U16(0) + S2("") + S1("") +
                          S1("") + S1("") + S1("") + S1("") + U16(0) + S1("") + S2("") + U8(0) +
                          S2("") + S2("") + S2("") + S2("") + U8(0) + S2("") + U8(0),
                      [](const TQELCustomSymbolDefs& d) {
                        // Zero is replaced by 25 on reading, and the layout follows the replaced
                        // value: groups with option and texts, flags of two bytes, no nested flag.
                        EXPECT_EQ(d.FormatVersion(), 25);
                        EXPECT_EQ(d.GetGroup(0).Option(), 7);
                        EXPECT_EQ(d.GetGroup(0).LongText(), "l");
                      }},
        OldFormatCase{"V34CompactHasNoFlags", 34, 1, "",
                      S1("N") + "N" + U16(3) + U8(1) + S1("obj.met") + S2("c") + U8(4),
                      [](const TQELCustomSymbolDefs& d) {
                        EXPECT_EQ(d.GetItem(0).Flags(), 0);
                        // The byte after the size is the decimals. If flags were expected in
                        // between, this 1 would be taken for part of them.
                        EXPECT_EQ(d.GetItem(0).Decimals(), 1);
                        EXPECT_EQ(d.GetItem(0).RecordTypeName(), "lib.obj.met");
                        EXPECT_EQ(d.GetItem(0).ProjectionType(), 4);
                      }},
        OldFormatCase{"V35CompactHasTheNestedFlag", 35, 1, "",
                      S1("R") + "R" + U16(0) + U8(0) + S1("") + S2("") + U8(0) + U8(1) + U8(1) +
                          L4("") + L4("") + U16(0) + U16(35) + U8(2) + U32(1) + S1("Q") + "N" +
                          U16(0) + U8(0) + S1("") + S2("") + U8(0) + U8(0),
                      [](const TQELCustomSymbolDefs& d) {
                        // The nested form repeats the header with version 35 and its entry Q is in
                        // that layout too, without flags or source expression. Asserted, because
                        // the next line follows the pointer.
                        ASSERT_NE(d.GetItem(0).RecordDefs(), nullptr);
                        EXPECT_EQ(d.GetItem(0).RecordDefs()->GetItem(0).Name(), "Q");
                      }},
        OldFormatCase{
            "V36CompactHasFlagsButNoSource", 36, 1, "",
            S1("N") + "N" + U16(0) + U16(0x0011) + U8(0) + S1("") + S2("") + U8(0) + U8(0),
            [](const TQELCustomSymbolDefs& d) { EXPECT_EQ(d.GetItem(0).Flags(), 0x0011); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Damaged forms ---

// A full form of FillSet with groups, the widest form there is.
std::string FullForm() {
  TQELSymbolDefs defs;
  FillSet(defs);
  return Saved(defs, 0, true, 2);
}

TEST(SymbolDefsDamaged, EveryCutShortFormFails) {
  const std::string form = FullForm();
  for (std::size_t length = 0; length < form.size(); ++length) {
    TQELSymbolDefs defs;
    // Both failures are right, depending on the cut: a length or count that promises more than is
    // left is refused, and a field that simply breaks off is a read error. An empty text, meaning
    // success, is not accepted for any length.
    const std::string failure = FailureOf([&] { Load(defs, form.substr(0, length), true); });
    EXPECT_TRUE(failure == kInvalid || failure == kReadError) << length << ": " << failure;
  }
}

TEST(SymbolDefsDamaged, ChangedBytesFailCleanlyOrReadSomething) {
  const std::string form = FullForm();
  // The fixed seed gives the same damage on every run, so a failing round can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = form;
    for (int n = 0; n < 3; ++n) {
      damaged[random() % damaged.size()] = static_cast<char>(random() & 0xFF);
    }
    TQELSymbolDefs defs;
    const std::string failure = FailureOf([&] { Load(defs, damaged, true); });
    // Success is allowed, since a changed letter or number may still make a valid form. What must
    // not appear is a different exception, such as one from allocating memory for a damaged
    // length.
    EXPECT_TRUE(failure.empty() || failure == kInvalid || failure == kReadError) << failure;
  }
}

struct DamageCase {
  const char* name;
  std::string bytes;
  std::string failure;
  // Last and with a default, so that the cases without groups can leave it out.
  bool with_groups = false;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

class SymbolDefsDamage : public ::testing::TestWithParam<DamageCase> {};

// The expected text also tells where reading stopped: at a count or length that was refused, or in
// the middle of a field when the bytes ran out.
TEST_P(SymbolDefsDamage, FailsWithoutReadingFurther) {
  TQELSymbolDefs defs;
  EXPECT_EQ(FailureOf([&] { Load(defs, GetParam().bytes, GetParam().with_groups); }),
            GetParam().failure);
}

// A compact header of format version F with an empty library and full name.
std::string Head(int f) {
  // Ends before the counts, so callers add U32 for the groups, if there are any, and U32 for the
  // definitions. It also serves as the head of a nested set.
  return U8(1) + L4("") + L4("") + U16(0) + U16(f) + U8(2);
}
// A compact entry of format version 37, 13 bytes.
const std::string kEntry =
    S1("A") + "N" + U16(0) + U16(0) + U8(0) + S1("") + S2("") + U8(0) + U8(0) + S2("");

// The entries share the name A. Duplicates do not make a load fail, so the failures below come
// from the damage alone.
std::string Entries(int n) {
  std::string entries;
  for (int i = 0; i < n; ++i) entries += kEntry;
  return entries;
}

// 0xFFFFFFFF and 0xFFFFFFFE are -1 and -2 as signed values. GroupCutShort has one byte where the
// long text needs a two-byte length, so the read itself fails. LongTextPastTheEnd has its length
// complete, but it announces 65535 bytes with 40 left, so it is refused. The same difference
// separates EndInsideAnEntry, with two entries announced and a good part of them present, from
// NestedSetCutShort, with five announced and one there.
INSTANTIATE_TEST_SUITE_P(
    Forms, SymbolDefsDamage,
    ::testing::Values(
        DamageCase{"HugeLibraryName", U8(1) + U32(0x7FFFFFF0) + "lib", kInvalid},
        DamageCase{"NegativeFullName", U8(1) + L4("") + U32(0xFFFFFFFF) + "x", kInvalid},
        DamageCase{"NegativeCount", Head(37) + U32(0xFFFFFFFE) + kEntry, kInvalid},
        DamageCase{"CountBeyondTheBytesLeft", Head(37) + U32(1000000) + Entries(3), kInvalid},
        DamageCase{"HugeGroupCount", Head(37) + U32(0x7FFFFFFF) + U32(0), kInvalid, true},
        DamageCase{"GroupCutShort",
                   Head(37) + U32(1) + S1("G") + U16(0) + U8(0) + U8(0) + U8(0) + S1("s") + U8(9),
                   kReadError, true},
        DamageCase{"EndBeforeEntryFifty", Head(37) + U32(100) + Entries(50), kInvalid},
        DamageCase{"EndInsideAnEntry", Head(37) + U32(2) + kEntry + kEntry.substr(0, 6),
                   kReadError},
        DamageCase{"OldHugeStringLength", Head(7) + U32(1) + U32(0x7FFFFFFF) + "abc", kInvalid},
        DamageCase{"LongTextPastTheEnd",
                   Head(37) + U32(1) + S1("A") + "N" + U16(0) + U16(0) + U8(0) + S1("") +
                       U16(0xFFFF) + std::string(40, 'x'),
                   kInvalid},
        DamageCase{"NestedSetCutShort",
                   Head(37) + U32(1) + S1("R") + "R" + U16(0) + U16(0) + U8(0) + S1("") + S2("") +
                       U8(0) + U8(1) + Head(37) + U32(5) + kEntry,
                   kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// A chain of record sets nested depth times inside a top-level set.
std::string NestedDefsForm(int depth) {
  auto top = std::make_unique<TQELSymbolDefs>();
  TQELSymbolDefs* current = top.get();
  for (int i = 0; i < depth; ++i) {
    TQELSymbolDef& def = current->AddSymbol("R" + std::to_string(i));
    def.SetFormat('R');
    // Steps into the set just created, which the definition owns, so top keeps the whole chain
    // alive. With depth 2 the result is top, R0, R1 and an empty set inside R1.
    current = &def.GetRecordDefs();
  }
  return Saved(*top, 1, false, 2);
}

TEST(SymbolDefsDamaged, NestingIsBounded) {
  // Exactly kMaxNesting sets below the top one must load, and one more must fail, so an error by
  // one in the limit shows on either side.
  TQELSymbolDefs deepest_allowed;
  Load(deepest_allowed, NestedDefsForm(TSymbolDefReader::kMaxNesting), false);
  const TQELSymbolDefs* current = &deepest_allowed;
  // Follows the chain down; a level missing from the loaded set would give a null pointer here.
  for (int i = 0; i < TSymbolDefReader::kMaxNesting; ++i)
    current = current->GetItem(0).RecordDefs();
  EXPECT_EQ(current->GetCount(), 0);
  TQELSymbolDefs too_deep;
  EXPECT_EQ(
      FailureOf([&] { Load(too_deep, NestedDefsForm(TSymbolDefReader::kMaxNesting + 1), false); }),
      kInvalid);
}

TEST(SymbolDefsDamaged, EndlessSelfNestingFails) {
  // Every nested set announces one entry that holds a nested set again.
  std::string form;
  // The entries are never completed; each opens the next set. For the nesting limit to be what
  // stops the load, 200 has to stay above kMaxNesting.
  for (int i = 0; i < 200; ++i) {
    form += Head(37) + U32(1) + S1("R") + "R" + U16(0) + U16(0) + U8(0) + S1("") + S2("") + U8(0) +
            U8(1);
  }
  TQELSymbolDefs defs;
  EXPECT_EQ(FailureOf([&] { Load(defs, form, false); }), kInvalid);
}

TEST(SymbolDefsDamaged, LibraryFilesBoundEveryString) {
  // 102401 is one byte over the limit, the other two are extreme lengths. For the first, the
  // 200000 bytes that follow would be enough, so it is the limit that refuses it and not the end
  // of the stream.
  for (uint32_t length : {102401u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
    TMemoryStream stream;
    Fill(stream, U32(length) + std::string(200000, 'n'));
    // Here the reader is used directly, without a set or header, so the layout has to be handed
    // in: entries of version 7 with four-byte lengths. With true as its last value, an oversized
    // string fails with its own message and not with kInvalid.
    TSymbolDefReader reader(stream, TSymbolDefLayout{7, 0, 2, true});
    TQELSymbolDef def;
    EXPECT_EQ(FailureOf([&] { reader.ReadDefinition(def, "lib"); }),
              "Exception: Bad string size.The qel file can be corrupt")
        << length;
  }
  TMemoryStream stream;
  // A complete version 7 entry whose name has exactly the largest allowed length, 102400 bytes.
  // The remaining fields are needed because ReadDefinition reads the entry to its end.
  Fill(stream, L4(std::string(102400, 'n')) + "N" + U16(0) + U8(0) + U8(0) + L4("") + L4("") +
                   L4("") + L4("") + L4("") + L4("") + L4("") + L4("") + U8(0) + L4("") + L4("") +
                   U8(0));
  TSymbolDefReader reader(stream, TSymbolDefLayout{7, 0, 2, true});
  TQELSymbolDef def;
  reader.ReadDefinition(def, "lib");
  EXPECT_EQ(def.Name().size(), 102400u);
}

// A failed load is not rolled back: the two complete entries stay in the set, and the third, cut
// after 3 bytes, is not added.
TEST(SymbolDefsDamaged, DefinitionsReadWholeBeforeTheDamageStay) {
  TQELSymbolDefs defs;
  EXPECT_EQ(FailureOf([&] {
              Load(defs, Head(37) + U32(3) + kEntry + kEntry + kEntry.substr(0, 3), false);
            }),
            kReadError);
  EXPECT_EQ(defs.GetCount(), 2);
  // The name lookup also works after the failure and finds the first of the two entries called A.
  EXPECT_EQ(defs.IndexOf("A"), 0);
}

}  // namespace
}  // namespace qel
