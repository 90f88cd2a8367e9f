// Libraries of every format version the repository reads, single-file and split, in
// compressed and stored blocks, each read back through the repository. Bodies of older
// versions are laid out here by hand from the definition table; version 37 bodies come
// from the writer.
#include <gtest/gtest.h>

#include "foundation/ansi.h"
#include "library_bytes.h"
#include "library_fixture.h"
#include "recordset/group_def.h"

namespace qel {
namespace {

using testing::Le16;
using testing::Le32;

// A string of the definition layout: before version 8 every length is 4 bytes; from 8
// "short" strings have 1 byte and "long" ones 2.
std::string Text(int f, const std::string& text, bool long_text = false) {
  // For "dica" as a long text, version 7 would give 04 00 00 00 before the letters and version 18
  // gives 04 00. A short text from version 8 must stay within 255 bytes, since the cast keeps only
  // the low byte of the length.
  if (f < 8) return Le32(static_cast<uint32_t>(text.size())) + text;
  if (long_text) return Le16(static_cast<uint16_t>(text.size())) + text;
  return std::string(1, static_cast<char>(text.size())) + text;
}

std::string Byte(int v) {
  return std::string(1, static_cast<char>(v));
}

// One definition in mode 0, level 2, of version f, with the given group index (versions
// from 9) or group name (before 9).
std::string Definition(int f, const std::string& name, char format, uint16_t size, uint16_t flags,
                       int group_index, const std::string& group_name, uint16_t order) {
  // The order of the appends is the layout itself, and each condition adds an item from the
  // version that has it. In version 1, CODIGO takes 21 bytes: 2 leading, 10 for the name, 1
  // format, 2 size, 1 flags, 1 decimals and 4 for the empty mask.
  std::string b;
  if (f < 3) b += Le16(0);
  b += Text(f, name) + std::string(1, format) + Le16(size);
  b += f >= 24 ? Le16(flags) : Byte(flags);
  b += Byte(2);      // decimals
  b += Text(f, "");  // mask
  if (f > 2) {
    // Versions 3 to 8 carry the group's name in each definition, while later ones refer to a group
    // entry by position. Versions 1 and 2 have neither, nor a caption.
    b += f < 9 ? Text(f, group_name) : Le16(static_cast<uint16_t>(group_index));
    b += Text(f, "", true) + Text(f, "") + Text(f, "") + Text(f, "") + Text(f, "Legenda");
    b += Text(f, "");  // record type name
  }
  // Absent before version 4, one byte in 4 to 20, two bytes from 21.
  if (f >= 4) b += f <= 20 ? Byte(order) : Le16(order);
  if (f >= 5) b += Text(f, "0") + Text(f, "", true) + Byte(0);
  if (f >= 12) b += Text(f, "", true) + Text(f, "", true);
  if (f >= 18) b += Text(f, "", true) + Text(f, "dica", true);
  if (f >= 19) b += Byte(0);
  if (f >= 22) b += Text(f, "", true);
  if (f >= 23) b += Byte(0);
  if (f >= 35) b += Byte(0);  // not nested
  if (f >= 37) b += Text(f, "", true);
  return b;
}

// A group entry; the extra fields from version 25.
std::string Group(int f, const std::string& name, int kind) {
  // Used only from version 9, so the name always has a one-byte length here.
  std::string b = Text(f, name) + Le16(1) + Byte(0) + Byte(kind);
  if (f >= 25) b += Byte(0) + Text(f, "curto") + Text(f, "", true);
  return b;
}

struct Layout {
  int version;
  bool compressed;
  bool split;
};

// The folder fixture supplies Save and Registry, and WithParamInterface supplies GetParam, so one
// test body runs for each layout.
class InterfaceVersionsTest : public testing::LibraryFolderTest,
                              public ::testing::WithParamInterface<Layout> {};

// Both branches must describe the same interfaces, because the test checks one set of expectations
// for all versions. Version 37 gets definition objects that the writer lays out, and older
// versions get finished body bytes.
void AddInterfaces(TQELLibraryWriter& writer) {
  const int f = writer.FormatVersion();
  TQELLibraryEntry& listar = writer.AddInterface("clientes", "listar");
  listar.header.command_text = "select * from clientes";
  listar.header.description = "Lista os clientes";
  listar.header.contract_type = 6;
  listar.header.version = 4;
  listar.header.result_structure_name = "clientes.resultado";
  if (f == 37) {
    listar.fields.NewGroup(0).SetName("Principal");
    testing::AddDef(listar.fields, "CODIGO", 'N', 4, "Principal").SetDecimals(2);
    listar.fields.GetItem(0).SetStoredCaption("Legenda");
    listar.fields.GetItem(0).SetOrder(3);
    testing::AddDef(listar.params, "NOME", 'A', 40).SetDecimals(2);
    listar.params.GetItem(0).SetStoredCaption("Legenda");
    listar.params.GetItem(0).SetOrder(3);
  } else {
    // The counts are set by hand to match the raw body, whose order is groups, then fields, then
    // parameters. Before version 9 there are no group entries, so that count stays 0.
    listar.header.field_count = 1;
    listar.header.param_count = 1;
    listar.header.group_count = f >= 9 ? 1 : 0;
    if (f >= 9) listar.body += Group(f, "Principal", 0);
    // Index 0 points at the one group entry written above. NOME below gets 0xFFFF and is expected
    // to read back without a group.
    listar.body += Definition(f, "CODIGO", 'N', 4, 0x10, 0, "Principal", 3);
    listar.body += Definition(f, "NOME", 'A', 40, 0, 0xFFFF, "", 3);
  }
  TQELLibraryEntry& ler = writer.AddInterface("pedidos", "ler");
  ler.header.contract_type = 6;
  ler.header.version = 5;
  ler.header.description = "Pedidos";
  if (f == 37) {
    testing::AddDef(ler.fields, "NUMERO", '+', 4);
  } else {
    ler.header.field_count = 1;
    ler.body = Definition(f, "NUMERO", '+', 4, 0, 0xFFFF, "", 0);
  }
}

TEST_P(InterfaceVersionsTest, ReadsTheLibraryBack) {
  const Layout layout = GetParam();
  TQELLibraryWriter writer(layout.version);
  writer.SetCompressed(layout.compressed);
  writer.SetSplit(layout.split);
  AddInterfaces(writer);
  Save(writer, "vendas.qel");
  const int f = layout.version;

  TQELInterface& listar = Registry().GetInterface("vendas.clientes.listar");
  EXPECT_EQ(listar.Library().FormatVersion(), f);
  EXPECT_EQ(listar.Library().SingleFile(), !layout.split);
  EXPECT_EQ(listar.Library().IndexKind(), f < 36 ? 1 : 2);
  EXPECT_EQ(listar.GetDescription(), "Lista os clientes");
  EXPECT_EQ(listar.GetCommandText(), "select * from clientes");
  // Versions 1 and 2 do not store the contract type, so the 6 given to the writer reads back as 0.
  EXPECT_EQ(listar.GetContractType(), f > 2 || f >= 36 ? 6 : 0);
  EXPECT_EQ(listar.GetVersion(), f > 5 ? 4 : 0);  // from the header when the index has none
  EXPECT_EQ(listar.GetResultStructureName(), f >= 30 ? "clientes.resultado" : "");

  ASSERT_EQ(listar.GetFieldCount(), 1);
  ASSERT_EQ(listar.GetParamCount(), 1);
  // The field is stored as CODIGO, so finding it in lower case also checks that the lookup ignores
  // case.
  const TQELSymbolDef& codigo = listar.FieldByName("codigo");
  EXPECT_EQ(codigo.Name(), "CODIGO");
  EXPECT_EQ(codigo.Format(), 'N');
  EXPECT_EQ(codigo.Size(), 4);
  EXPECT_EQ(codigo.Decimals(), 2);
  // In versions 3 to 8 the name comes straight from the definition; from 9 it is found through the
  // group index.
  EXPECT_EQ(codigo.GetGroupName(), f >= 3 ? "Principal" : "");
  EXPECT_EQ(codigo.GetStoredCaption(), f > 2 ? "Legenda" : "");
  EXPECT_EQ(codigo.Order(), f >= 4 ? 3 : 0);
  const TQELSymbolDef& nome = listar.ParamByName("Nome");
  EXPECT_EQ(nome.Format(), 'A');
  EXPECT_EQ(nome.Size(), 40);
  EXPECT_EQ(nome.GetGroupName(), "");

  // Upper case finds the library, object and method alike, while the full name below keeps the
  // spelling they were saved with.
  TQELInterface& ler = Registry().GetInterface("VENDAS.PEDIDOS.LER");
  EXPECT_EQ(ler.GetDescription(), "Pedidos");
  EXPECT_EQ(ler.GetFields().GetItem(0).Name(), "NUMERO");
  EXPECT_EQ(ler.GetFields().GetFullName(), "vendas.pedidos.ler");
  EXPECT_EQ(ler.GetParamCount(), 0);
}

std::vector<Layout> AllLayouts() {
  std::vector<Layout> layouts;
  // Many of these sit on both sides of a layout change, such as 7 and 8, 8 and 9, 20 and 21, or 35
  // and 36. A new condition in Definition needs its neighbouring versions here.
  for (int version :
       {1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 16, 17, 18, 20, 21, 22, 24, 25, 30, 35, 36, 37}) {
    for (bool compressed : {true, false}) {
      // The 10 versions below 13 keep only the compressed pass, giving 2 layouts each, and the
      // other 13 give 4 each: 72 in all.
      if (!compressed && version < 13) continue;  // no blocks before 13
      for (bool split : {false, true}) layouts.push_back({version, compressed, split});
    }
  }
  return layouts;
}

// Becomes part of the test name, for example v13_stored_split. GoogleTest needs these names to be
// unique and made of letters, digits and underscores, so all three members have to show.
std::string LayoutText(const Layout& layout) {
  return "v" + std::to_string(layout.version) + (layout.compressed ? "_compressed" : "_stored") +
         (layout.split ? "_split" : "");
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Layout.
// Without it, failures would print the raw bytes of the parameter.
void PrintTo(const Layout& layout, std::ostream* os) { *os << LayoutText(layout); }

std::string LayoutName(const ::testing::TestParamInfo<Layout>& info) {
  return LayoutText(info.param);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, InterfaceVersionsTest, ::testing::ValuesIn(AllLayouts()),
                         LayoutName);

}  // namespace
}  // namespace qel
