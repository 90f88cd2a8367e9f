/*
 * These tests check how interfaces of a base library take in fields and parameters from other
 * interfaces that name them as targets, mostly ones in a second file called after the base plus
 * "!" and a suffix. SetUp writes crm.qel, SaveExtension writes the second file, and the merge is
 * then read back through Registry(). Each entry's extension kind and target text decide what it
 * reaches. The extension file has to be on disk before the first look-up in a test, because the
 * expected sets already include it.
 */
#include <gtest/gtest.h>

#include "library_bytes.h"
#include "library_fixture.h"
#include "recordset/lookup_list.h"

namespace qel {
namespace {

using testing::AddDef;

// The base library holds one read interface and one create interface, so a contract-type target
// can reach the first and miss the second.
class InterfaceExtensionsTest : public testing::LibraryFolderTest {
 protected:
  void SetUp() override {
    LibraryFolderTest::SetUp();
    TQELLibraryWriter base;
    TQELLibraryEntry& listar = base.AddInterface("clientes", "listar");
    listar.header.contract_type = TQELInterface::kRead;
    listar.fields.NewGroup(0).SetName("Dados");
    AddDef(listar.fields, "CODIGO", 'N', 4, "Dados").SetOrder(1);
    AddDef(listar.fields, "SITUACAO", 'A', 1, "Dados").SetOrder(2);
    // The single key 'A' collides on purpose with a key in the extension's list, which shows which
    // caption survives the join.
    listar.fields.GetItem(1).SetLookupStruct("list:'A','Ativo';");
    AddDef(listar.params, "FILTRO", 'A', 20);
    TQELLibraryEntry& gravar = base.AddInterface("clientes", "gravar");
    gravar.header.contract_type = TQELInterface::kCreate;
    AddDef(gravar.params, "NOME", 'A', 60);
    // Extends its own library's interface (extension kind 2 in the library itself).
    TQELLibraryEntry& interna = base.AddInterface("clientes", "interna");
    interna.extension_kind = 2;
    // The target starts with the library name, as kind 2 requires, even though the entry sits in
    // that same library.
    interna.extension_target = "crm.clientes.gravar";
    AddDef(interna.params, "ORIGEM", 'A', 10);
    Save(base, "crm.qel");
  }

  // The file name decides which library is extended: the tests pass "crm!extra.qel" and
  // "crm!extra!mais.qel", and both attach to crm.
  void SaveExtension(const std::string& file_name) {
    TQELLibraryWriter extra;
    // kind 0, one interface: adds a field and more lookup items
    TQELLibraryEntry& email = extra.AddInterface("ext", "email");
    email.extension_target = "clientes.listar";
    // The base has only the group "Dados", so "Contato" has to arrive together with the field.
    AddDef(email.fields, "EMAIL", 'A', 80, "Contato").SetOrder(1);
    // The lookup gives no library name. It means the telefones.listar added below in this same
    // file, and the merge has to qualify it.
    email.fields.GetItem(0).SetLookupStruct("telefones.listar");
    // SITUACAO already exists in the target, so only its lookup can grow: 'A' is a repeated key
    // with another caption, 'I' is a new one.
    AddDef(email.fields, "SITUACAO", 'A', 1).SetLookupStruct("list:'A','Outro';'I','Inativo';");
    extra.AddInterface("ext", "auxiliar");
    // The email reference is used after a further AddInterface, so the writer has to keep
    // references to earlier entries valid.
    email.fields.GetItem(1).SetOrder(2);
    extra.AddInterface("telefones", "listar");
    // kind 0 under a contract-type tag: every read interface
    TQELLibraryEntry& leitura = extra.AddInterface("ext", "leitura");
    // Of the crm interfaces this matches clientes.listar, saved as kRead, and not clientes.gravar,
    // saved as kCreate.
    leitura.extension_target = "[read]";
    AddDef(leitura.fields, "ATIVO", 'B', 0);
    // kind 2 for this library and for another one
    TQELLibraryEntry& gravacao = extra.AddInterface("ext", "gravacao");
    gravacao.extension_kind = 2;
    gravacao.extension_target = "crm.clientes.gravar";
    AddDef(gravacao.params, "EMAIL", 'A', 80);
    TQELLibraryEntry& outra = extra.AddInterface("ext", "outra");
    outra.extension_kind = 2;
    // The library part is erp, so the parameter ERP must not turn up in crm.clientes.gravar.
    outra.extension_target = "erp.clientes.gravar";
    AddDef(outra.params, "ERP", 'A', 1);
    // kind 1: an interface of its own that takes in its base
    TQELLibraryEntry& completo = extra.AddInterface("ext", "completo");
    // Kind 1 works the other way round: the target stays as it is and this interface receives the
    // target's definitions.
    completo.extension_kind = 1;
    completo.extension_target = "clientes.listar";
    AddDef(completo.fields, "TOTAL", 'M', 0);
    Save(extra, file_name);
  }

  // Names come back in set order, so comparing the vectors checks the order of the merge as well
  // as its content.
  static std::vector<std::string> Names(TQELCustomSymbolDefs& set) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < set.GetCount(); ++i) names.push_back(set.GetItem(i).Name());
    return names;
  }
};

TEST_F(InterfaceExtensionsTest, AnExtensionLibraryAddsItsFields) {
  SaveExtension("crm!extra.qel");
  TQELInterface& listar = Registry().GetInterface("crm.clientes.listar");
  // The target's own fields come first, then those of each extension interface. SITUACAO is in
  // both files and is listed once, at its original place.
  EXPECT_EQ(Names(listar.GetFields()),
            (std::vector<std::string>{"CODIGO", "SITUACAO", "EMAIL", "ATIVO"}));
  EXPECT_TRUE(listar.IsExtended());
  const TQELSymbolDef& email = listar.FieldByName("EMAIL");
  EXPECT_EQ(email.ExtensionOrigin(), "crm!extra.ext.email");
  EXPECT_EQ(email.GetGroupName(), "Contato");
  // a lookup naming an interface of the extension library gets that library's name
  EXPECT_EQ(email.LookupStruct(), "crm!extra.telefones.listar");
  EXPECT_EQ(listar.FieldByName("ATIVO").ExtensionOrigin(), "crm!extra.ext.leitura");
  // inline lookup lists are joined: the target's items first, then the new keys
  TLookupList situacao;
  situacao.LoadFromText(listar.FieldByName("SITUACAO").LookupStruct());
  // One item in the base and two in the extension make two, not three: the shared key 'A' keeps
  // the caption "Ativo" and only 'I' is appended.
  ASSERT_EQ(situacao.Count(), 2);
  EXPECT_EQ(situacao.Item(0).caption, "Ativo");
  EXPECT_EQ(situacao.Item(1).key, "I");
  // A field that was merely enlarged still counts as the base's own, so it names no extension as
  // its origin.
  EXPECT_EQ(listar.FieldByName("SITUACAO").ExtensionOrigin(), "");
  // the parameters are untouched
  EXPECT_EQ(Names(listar.GetParams()), (std::vector<std::string>{"FILTRO"}));
  std::vector<std::string> extensions;
  listar.GetExtensionInterfaces(extensions);
  EXPECT_EQ(extensions, (std::vector<std::string>{"crm!extra.ext.email", "crm!extra.ext.leitura"}));
}

TEST_F(InterfaceExtensionsTest, TargetsOfKindTwoMustNameTheLibrary) {
  SaveExtension("crm!extra.qel");
  TQELInterface& gravar = Registry().GetInterface("crm.clientes.gravar");
  // its own library's kind-2 interface and the extension's; not the one for erp, not [read]
  EXPECT_EQ(Names(gravar.GetParams()), (std::vector<std::string>{"NOME", "EMAIL", "ORIGEM"}));
  EXPECT_EQ(gravar.GetFields().GetCount(), 0);
}

TEST_F(InterfaceExtensionsTest, AnExtensionInterfaceTakesInItsBase) {
  SaveExtension("crm!extra.qel");
  TQELInterface& completo = Registry().GetInterface("crm!extra.ext.completo");
  TQELInterfaceSymbolDefs& fields = completo.GetFields();
  // The base is taken in with its extensions already applied: EMAIL and ATIVO come from the
  // extension file, yet their base origin is crm.clientes.listar.
  for (const char* name : {"CODIGO", "SITUACAO", "EMAIL", "ATIVO"}) {
    ASSERT_GE(fields.IndexOf(name), 0) << name;
    EXPECT_EQ(fields.SymbolByName(name).BaseOrigin(), "crm.clientes.listar") << name;
  }
  EXPECT_EQ(fields.SymbolByName("TOTAL").BaseOrigin(), "");
  EXPECT_EQ(Names(completo.GetParams()), (std::vector<std::string>{"FILTRO"}));
}

TEST_F(InterfaceExtensionsTest, ExtensionsCanBeLeftOut) {
  SaveExtension("crm!extra.qel");
  // The definition source is shared by the whole process, so the previous one is kept and put back
  // once the set has been made.
  TSymbolDefsSource* previous = GetSymbolDefsSource();
  SetSymbolDefsSource(&Registry());
  // The false leaves the extensions out and the 0 asks for the fields. SITUACAO and CODIGO are the
  // base's own, while EMAIL and ATIVO must be absent.
  auto plain = TQELSymbolDefs::CreateForInterface("crm.clientes.listar", false, 0);
  SetSymbolDefsSource(previous);
  EXPECT_EQ(Names(*plain), (std::vector<std::string>{"CODIGO", "SITUACAO"}));
}

TEST_F(InterfaceExtensionsTest, AnExtensionOfAnExtensionServesBoth) {
  // No crm!extra.qel exists here; the file with two suffixes still attaches directly to crm.
  SaveExtension("crm!extra!mais.qel");
  TQELInterfaceLib& crm = Registry().GetLibrary("crm");
  ASSERT_EQ(crm.SubLibraryCount(), 1u);
  EXPECT_EQ(crm.SubLibrary(0).LibraryName(), "crm!extra!mais");
  EXPECT_GE(Registry().GetInterface("crm.clientes.listar").GetFields().IndexOf("EMAIL"), 0);
  // another library whose name only begins the same is not extended
  TQELLibraryWriter other;
  AddDef(other.AddInterface("clientes", "listar").fields, "X", 'N', 4);
  // The name crmx begins with crm but has no "!" after it, so neither library may take the other,
  // or crm's extension, as its own.
  Save(other, "crmx.qel");
  EXPECT_EQ(Registry().GetLibrary("crmx").SubLibraryCount(), 0u);
}

TEST_F(InterfaceExtensionsTest, TheTimestampIsTheNewestFile) {
  SaveExtension("crm!extra.qel");
  const TFileStamp base = TFileStamp::Of(PathOf("crm.qel"));
  const TFileStamp extra = TFileStamp::Of(PathOf("crm!extra.qel"));
  // Either file may carry the later stamp, so the expected value is the larger of the two and not
  // a fixed choice.
  EXPECT_DOUBLE_EQ(Registry().GetInterface("crm.clientes.listar").GetLibraryTimestamp(),
                   std::max(base.DateTime(), extra.DateTime()));
}

}  // namespace
}  // namespace qel
