/*
 * These tests drive the registry that finds libraries by file name, opens them on demand and hands
 * out their interfaces. Most save a small library into the test folder, look names up through
 * Registry() and compare addresses, messages or counts, so that one library is seen to be one
 * object however it is spelled. Reading goes in stages, from index to header to body, and several
 * tests depend on which stage has been reached. The later tests cover files that are missing,
 * broken or added while threads resolve names, and the last one the registry shared by the
 * process. Settings such as the retry interval have to be in place before the look-ups they
 * govern.
 */
#include "contract/interface_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "library_bytes.h"
#include "library_fixture.h"
#include "platform/debug_output.h"
#include "recordset/interface_error.h"
#include "recordset/symbol_defs_source.h"

namespace qel {
namespace {

using testing::AddDef;
using testing::ErrorOf;
using testing::Eventually;

// Both texts contain accented letters and go through Ansi, so that they can be compared directly
// with the messages raised. The name that was not found follows.
const std::string kNotFound = Ansi("Interface não encontrada:");
const std::string kNoFile = Ansi("Não foi possível acessar arquivo ");

// SaveVendas gives the tests one known library. Its entries are linked by contract type and by
// result structure, which the tests on descriptors and dependents rely on.
class InterfaceRegistryTest : public testing::LibraryFolderTest {
 protected:
  // vendas: a descriptor and three contracts of "clientes", one of "pedidos".
  void SaveVendas(const std::string& file_name = "vendas.qel") {
    TQELLibraryWriter writer;
    TQELLibraryEntry& descritor = writer.AddInterface("clientes", "descritor");
    descritor.header.contract_type = TQELInterface::kDescriptor;
    TQELLibraryEntry& listar = writer.AddInterface("clientes", "listar");
    listar.header.contract_type = TQELInterface::kRead;
    listar.header.command_text = "select codigo, nome from clientes";
    listar.header.version = 3;
    AddDef(listar.fields, "CODIGO", 'N', 4);
    AddDef(listar.fields, "NOME", 'A', 60);
    AddDef(listar.params, "FILTRO", 'A', 20);
    TQELLibraryEntry& gravar = writer.AddInterface("clientes", "gravar");
    gravar.header.contract_type = TQELInterface::kCreate;
    TQELLibraryEntry& ler = writer.AddInterface("pedidos", "ler");
    ler.header.contract_type = 20;  // no dependence on a descriptor
    // This makes pedidos.ler refer to clientes.listar: ler lists it as a reference, and listar
    // lists ler as a dependent.
    ler.header.result_structure_name = "clientes.listar";
    TQELLibraryEntry& velho = writer.AddInterface("pedidos", "velho");
    // The default writer produces format 37, where a deleted entry is dropped on reading, so five
    // entries are written and four are seen.
    velho.header.deleted = true;
    Save(writer, file_name);
  }
};

TEST_F(InterfaceRegistryTest, NamesResolveWithoutRegardToCase) {
  SaveVendas("Vendas.qel");
  TQELInterface& a = Registry().GetInterface("vendas.clientes.listar");
  TQELInterface& b = Registry().GetInterface("VENDAS.CLIENTES.LISTAR");
  TQELInterface& c = Registry().GetInterface("Vendas.Clientes.Listar");
  // Comparing addresses proves that the three spellings reach one object and not equal copies.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(&a, &c);
  EXPECT_EQ(a.GetName(), "clientes.listar");
  EXPECT_EQ(a.GetObjectName(), "clientes");
  EXPECT_EQ(a.GetMethodName(), "listar");
  EXPECT_EQ(a.GetLibraryName(), "Vendas");  // the file's own spelling
  EXPECT_EQ(a.GetFullName(), "Vendas.clientes.listar");
  EXPECT_EQ(a.GetCommandText(), "select codigo, nome from clientes");
  EXPECT_EQ(&a.FieldByName("nome"), &a.FieldByName("NOME"));
  // Three spellings must not open the file three times.
  EXPECT_EQ(Registry().LibraryCount(), 1u);
}

TEST_F(InterfaceRegistryTest, AliasesAndTheExtensionNameTheSameLibrary) {
  SaveVendas();
  TQELInterface& plain = Registry().GetInterface("vendas.clientes.listar");
  // Whatever stands before the colon is ignored in finding the library, and so is a .qel ending,
  // as the next look-ups show.
  EXPECT_EQ(&Registry().GetInterface("banco:vendas.clientes.listar"), &plain);
  EXPECT_EQ(&Registry().GetLibrary("vendas.qel"), &plain.Library());
  EXPECT_EQ(&Registry().GetLibrary("x:VENDAS.QEL"), &plain.Library());
  EXPECT_EQ(Registry().LibraryCount(), 1u);
}

TEST_F(InterfaceRegistryTest, UnknownNamesRaiseTheRepositoryError) {
  SaveVendas();
  // The text after the prefix depends on how far the look-up came: with vendas open only
  // "clientes.apagar" is reported, while a name without a usable library part is reported whole.
  const std::pair<std::string, std::string> cases[] = {
      {"vendas.clientes.apagar", kNotFound + "clientes.apagar"},
      {"clientes.listar", kNotFound + "clientes.listar"},  // no library part
      {"vendas.nada", kNotFound + "vendas.nada"},
      {"estoque.itens.ler", kNoFile + "estoque.qel"},
  };
  for (const auto& [name, message] : cases) {
    try {
      Registry().GetInterface(name);
      ADD_FAILURE() << name;
    } catch (const TQELInterfaceError& error) {
      EXPECT_EQ(error.Message(), message) << name;
      EXPECT_EQ(error.ClassName(), "TQELInterfaceError");
    }
    // InterfaceExists answers false for the same names that make GetInterface raise, including one
    // whose library file does not exist.
    EXPECT_FALSE(Registry().InterfaceExists(name)) << name;
  }
  EXPECT_TRUE(Registry().InterfaceExists("vendas.clientes.listar"));
  // A library that failed to open is not kept.
  EXPECT_EQ(Registry().LibraryCount(), 1u);
}

TEST_F(InterfaceRegistryTest, ALibraryObjectResolvesItsOwnNames) {
  SaveVendas();
  TQELInterfaceLib& library = Registry().GetLibrary("vendas");
  // Within a library object the library part of the name is optional.
  EXPECT_EQ(&library.GetInterface("clientes.listar"),
            &library.GetInterface("vendas.clientes.listar"));
  EXPECT_EQ(ErrorOf([&] { library.GetInterface("clientes.x"); }), kNotFound + "clientes.x");
  EXPECT_TRUE(library.ContainsInterface("CLIENTES.GRAVAR"));
  EXPECT_EQ(library.InterfaceCount(), 4u);  // the deleted one is left out
  // The first and last places are the same in file order and in name order, so these checks do not
  // depend on which of the two the index uses.
  EXPECT_EQ(library.Interface(0).GetName(), "clientes.descritor");
  EXPECT_EQ(library.Interface(3).GetName(), "pedidos.ler");
}

TEST_F(InterfaceRegistryTest, LibraryNamesCannotLeaveTheFolder) {
  SaveVendas();
  std::filesystem::create_directory(folder_ / "sub");
  // Real files are put where some of the names point, so that a refusal comes from the check of
  // the name and not from a file that is absent.
  SaveVendas("sub/segredo.qel");
  WriteInPlace("../fora.qel", "x");
  const char* hostile[] = {
      "../fora",
      "..",
      ".",
      "",
      "sub/segredo",
      "sub\\segredo",
      "/etc/passwd",
      "c:\\vendas",
      "\\\\servidor\\vendas",
      "vendas\x01",
      "a/../vendas",
  };
  for (const char* name : hostile) {
    EXPECT_EQ(ErrorOf([&] { Registry().GetLibrary(name); }),
              "Invalid library name: " + std::string(name))
        << name;
    // The suffix turns each entry into a full interface name. The empty one becomes
    // "x.clientes.listar", a valid name of a library that does not exist.
    EXPECT_FALSE(Registry().InterfaceExists(std::string(name) + "x.clientes.listar")) << name;
  }
  EXPECT_FALSE(Registry().InterfaceExists("sub/segredo.clientes.listar"));
  EXPECT_FALSE(Registry().InterfaceExists("..\\x.clientes.listar"));
  // Nothing was opened on the way, not even vendas, although several names contain it.
  EXPECT_EQ(Registry().LibraryCount(), 0u);
  // This file was written beside the test folder, not in it, so it is removed here by hand.
  std::filesystem::remove(folder_.parent_path() / "fora.qel");
}

TEST_F(InterfaceRegistryTest, FieldsAndParametersNotFound) {
  SaveVendas();
  TQELInterface& listar = Registry().GetInterface("vendas.clientes.listar");
  EXPECT_EQ(ErrorOf([&] { listar.FieldByName("X"); }),
            "Field X not found in vendas.clientes.listar");
  // CODIGO exists, but as a field: fields and parameters are looked up apart. The message repeats
  // the name as it was asked for.
  EXPECT_EQ(ErrorOf([&] { listar.ParamByName("codigo"); }),
            "Parameter codigo not found in vendas.clientes.listar");
  EXPECT_EQ(listar.ParamByName("filtro").Size(), 20);
}

TEST_F(InterfaceRegistryTest, HeadersAndBodiesAreReadOnFirstUse) {
  SaveVendas();
  TQELInterface& listar = Registry().GetInterface("vendas.clientes.listar");
  // Resolving a name needs the index alone, so neither header nor body has been read yet.
  EXPECT_FALSE(listar.HeaderLoaded());
  EXPECT_FALSE(listar.BodyLoaded());
  EXPECT_EQ(listar.GetVersion(), 3);  // the V2 index carries it
  EXPECT_FALSE(listar.HeaderLoaded());
  // Called only for its effect: the command text is in the header, so asking for it reads the
  // header and still leaves the body alone.
  listar.GetCommandText();
  EXPECT_TRUE(listar.HeaderLoaded());
  EXPECT_FALSE(listar.BodyLoaded());
  EXPECT_EQ(listar.GetFields().GetCount(), 2);
  EXPECT_TRUE(listar.BodyLoaded());
  EXPECT_FALSE(listar.GetFields().OwnDefinitions());
  // The set carries the identity of its interface: the full name as caption, the contract type and
  // the version.
  EXPECT_EQ(listar.GetFields().GetCaption(), "vendas.clientes.listar");
  EXPECT_EQ(listar.GetFields().GetType(), TQELInterface::kRead);
  EXPECT_EQ(listar.GetFields().GetVersion(), 3);
}

TEST_F(InterfaceRegistryTest, CommandTextsAreSkippedWhenSwitchedOff) {
  SaveVendas();
  // Switched off before the header is first read, since that is when the command text would be
  // loaded.
  SetCommandTextsEnabled(false);
  TQELInterface& listar = Registry().GetInterface("vendas.clientes.listar");
  EXPECT_EQ(listar.GetCommandText(), "");
  // The fields after a skipped command text must still be read correctly, so skipping may not lose
  // the place in the data.
  EXPECT_EQ(listar.GetFieldCount(), 2);
}

TEST_F(InterfaceRegistryTest, DescriptorsAndDependents) {
  SaveVendas();
  TQELInterface& listar = Registry().GetInterface("vendas.clientes.listar");
  TQELInterface& descritor = Registry().GetInterface("vendas.clientes.descritor");
  TQELInterface& ler = Registry().GetInterface("vendas.pedidos.ler");
  // The descriptor is the interface of kind kDescriptor under the same object name, here clientes.
  // The contract type of pedidos.ler depends on none, so its answer is empty.
  EXPECT_EQ(listar.GetDescriptorInterfaceName(), "vendas.clientes.descritor");
  EXPECT_EQ(ler.GetDescriptorInterfaceName(), "");
  // The expected order is by name: gravar comes before listar although listar was saved first.
  EXPECT_EQ(descritor.GetDependentInterfaces(),
            (std::vector<std::string>{"vendas.clientes.gravar", "vendas.clientes.listar"}));
  EXPECT_EQ(listar.GetDependentInterfaces(), (std::vector<std::string>{"vendas.pedidos.ler"}));
  EXPECT_EQ(ler.GetReferences(), (std::vector<std::string>{"vendas.clientes.listar"}));
  // The descriptor counts as a reference too, next to the link through a result structure that ler
  // has.
  EXPECT_EQ(listar.GetReferences(), (std::vector<std::string>{"vendas.clientes.descritor"}));
  EXPECT_TRUE(ler.GetDependentInterfaces().empty());
}

TEST_F(InterfaceRegistryTest, DeletionMarks) {
  for (int version : {16, 37}) {
    TQELLibraryWriter writer(version);
    writer.AddInterface("a", "vivo");
    writer.AddInterface("a", "morto").header.deleted = true;
    Save(writer, "marcas" + std::to_string(version) + ".qel");
  }
  // Up to version 16 marked interfaces are listed and say so; later they are left out.
  EXPECT_TRUE(Registry().GetInterface("marcas16.a.morto").IsMarkedForDeletion());
  EXPECT_FALSE(Registry().GetInterface("marcas16.a.vivo").IsMarkedForDeletion());
  // The library itself opens, as finding a.vivo in it shows; only the marked entry is hidden.
  EXPECT_FALSE(Registry().InterfaceExists("marcas37.a.morto"));
  EXPECT_TRUE(Registry().InterfaceExists("marcas37.a.vivo"));
}

TEST_F(InterfaceRegistryTest, DuplicateNamesInAnIndex) {
  TQELLibraryWriter writer;
  writer.AddInterface("a", "b");
  writer.AddInterface("A", "B");
  Save(writer, "dup.qel");
  // Names are compared without case, so "A.B" collides with "a.b". The message spells the later
  // entry as the file does.
  EXPECT_EQ(ErrorOf([&] { Registry().GetInterface("dup.a.b"); }), "Interface duplicada A.B");
  // The duplicate makes the whole opening fail, so the library is not registered.
  EXPECT_EQ(Registry().LibraryCount(), 0u);
}

TEST_F(InterfaceRegistryTest, SplitLibrariesReadObjectsFromTheirPartFiles) {
  TQELLibraryWriter writer;
  writer.SetSplit(true);
  AddDef(writer.AddInterface("clientes", "listar").fields, "CODIGO", 'N', 4);
  AddDef(writer.AddInterface("pedidos", "ler").fields, "NUMERO", 'N', 4);
  Save(writer, "partes.qel");
  EXPECT_TRUE(std::filesystem::exists(folder_ / "partes.clientes.qelo"));
  // Renamed with other capitals to show that part files, like libraries, are found without regard
  // to case.
  std::filesystem::rename(folder_ / "partes.clientes.qelo", folder_ / "PARTES.Clientes.QELO");
  std::filesystem::remove(folder_ / "partes.pedidos.qelo");
  // The main file holds the index, so the library opens even though one of its part files is gone.
  EXPECT_FALSE(Registry().GetLibrary("partes").SingleFile());
  EXPECT_EQ(Registry().GetInterface("partes.clientes.listar").GetFields().GetItem(0).Name(),
            "CODIGO");
  TQELInterface& ler = Registry().GetInterface("partes.pedidos.ler");
  // The name resolved without trouble; the missing part file is noticed only when the fields have
  // to be read, and only for this object.
  EXPECT_EQ(ErrorOf([&] { ler.GetFields(); }), kNoFile + "partes.pedidos.qelo");
}

TEST_F(InterfaceRegistryTest, AGroupIndexBeyondTheGroupsLeavesTheDefinitionWithout) {
  // One group; the field names group 5.
  TQELLibraryWriter writer;
  TQELLibraryEntry& e = writer.AddInterface("a", "b");
  e.fields.NewGroup(0).SetName("G");
  AddDef(e.fields, "X", 'N', 4, "G");
  AddDef(e.fields, "Y", 'N', 4);
  Save(writer, "grupos.qel");
  // Patch the stored index of X (the body is written in stored blocks for this).
  writer.SetCompressed(false);
  std::string bytes = writer.SaveToString();
  // The pattern is five bytes: the length 1, the letter X, the type N and the size 4 in two bytes.
  const std::string x = std::string("\x01X", 2) + "N" + testing::Le16(4);
  const std::size_t at = bytes.find(x);
  ASSERT_NE(at, std::string::npos);
  // After the five bytes of the pattern come 2 of flags, 1 of decimals and 1 for the empty mask,
  // so the group index is the two bytes at offset 5 + 4 = 9. It now says 5 where there is one
  // group.
  bytes.replace(at + x.size() + 2 + 1 + 1, 2, testing::Le16(5));  // flags, decimals, mask
  WriteInPlace("grupos.qel", bytes);
  std::vector<std::string> debug;
  // A bad group index raises no error, so the debug output is captured to see that it was
  // reported.
  platform::SetDebugSink([&](const std::string& text) { debug.push_back(text); });
  TQELInterface& b = Registry().GetInterface("grupos.a.b");
  EXPECT_EQ(b.FieldByName("X").GetGroupName(), "");
  // The sink writes into the local vector, so it has to be taken out before that vector goes away.
  platform::SetDebugSink({});
  EXPECT_NE(std::find(debug.begin(), debug.end(), "IIIGGGGGG!!!"), debug.end());
}

// Names of a loaded library resolve meanwhile; what has to be read from the file waits.
TEST_F(InterfaceRegistryTest, LockLibraryHoldsTheLoadsUntilUnlocked) {
  SaveVendas();
  TQELInterfaceLib& library = Registry().LockLibrary("vendas");
  // The lock also counts as one use of the library, which UnlockLibrary takes back.
  EXPECT_EQ(library.UseCount(), 1);
  std::atomic<bool> resolved{false};
  std::atomic<bool> read{false};
  std::thread other([&] {
    TQELInterface& intf = Registry().GetInterface("vendas.clientes.listar");
    resolved = true;
    intf.GetFields();
    read = true;
  });
  // Resolving has to be seen first; otherwise a thread that had not started yet would pass for one
  // that waits.
  EXPECT_TRUE(Eventually([&] { return resolved.load(); }));
  // Gives the other thread time to reach the read, so that the check below finds it held up there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(read);  // waits for the lock
  // The thread that holds the lock can itself load the body.
  library.GetInterface("clientes.listar").GetFields();
  // This has to come before the join, since the other thread cannot finish its read while the lock
  // is held.
  Registry().UnlockLibrary(library);
  other.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(library.UseCount(), 0);
  // A failed lock leaves the registry free.
  EXPECT_NE(ErrorOf([&] { Registry().LockLibrary("nada"); }), "");
  std::thread again([&] { Registry().GetInterface("vendas.clientes.listar"); });
  again.join();
}

TEST_F(InterfaceRegistryTest, DefinitionSetsTakenByInterfaceName) {
  SaveVendas();
  TSymbolDefsSource* previous = GetSymbolDefsSource();
  SetSymbolDefsSource(&Registry());
  // The last argument picks the set: 0 for the fields, 1 for the parameters. The second call below
  // also shows that case does not matter here.
  std::unique_ptr<TQELSymbolDefs> fields =
      TQELSymbolDefs::CreateForInterface("vendas.clientes.listar", true, 0);
  std::unique_ptr<TQELSymbolDefs> params =
      TQELSymbolDefs::CreateForInterface("VENDAS.clientes.listar", true, 1);
  EXPECT_EQ(ErrorOf([&] { TQELSymbolDefs::CreateForInterface("vendas.clientes.x", true, 0); }),
            kNotFound + "clientes.x");
  // The source is put back before the sets are examined; they are complete and need no further
  // look-up.
  SetSymbolDefsSource(previous);
  EXPECT_EQ(fields->GetCount(), 2);
  EXPECT_EQ(fields->GetFullName(), "vendas.clientes.listar");
  EXPECT_EQ(fields->LibraryTag(), "VOX37");
  EXPECT_EQ(fields->FormatVersion(), 37);
  EXPECT_EQ(params->SymbolByName("FILTRO").Size(), 20);
}

TEST_F(InterfaceRegistryTest, AddedInterfacesAndDefinitions) {
  SaveVendas();
  TQELInterfaceLib& library = Registry().GetLibrary("vendas");
  // The new interface exists only in memory, as nothing writes the file. The registry must still
  // find it by its full name.
  TQELInterface& novo = library.AddInterface("clientes", "novo");
  novo.AddField("ID").SetFormat('N');
  novo.AddParam("P");
  EXPECT_TRUE(novo.IsModified());
  EXPECT_EQ(novo.GetFieldCount(), 1);
  EXPECT_EQ(&Registry().GetInterface("vendas.clientes.novo"), &novo);
  // The check for duplicates covers entries read from the file as well as added ones, again
  // without regard to case.
  EXPECT_EQ(ErrorOf([&] { library.AddInterface("CLIENTES", "LISTAR"); }),
            "Interface duplicada CLIENTES.LISTAR");
}

// Counts the tries of library files through the updater, which every opening calls first.
class FileTries {
 public:
  // The callback keeps a pointer to this object, so the object must not move or be copied while it
  // is installed. The stem may stand anywhere in the path.
  explicit FileTries(std::string stem) : stem_(std::move(stem)) {
    SetLibraryUpdater([this](const std::string& path) {
      if (path.find(stem_) != std::string::npos) ++count_;
    });
  }
  // Installs an empty updater, so that no later opening calls into an object that is gone. An
  // updater set before this one is not brought back.
  ~FileTries() { SetLibraryUpdater({}); }
  FileTries(const FileTries&) = delete;
  FileTries& operator=(const FileTries&) = delete;
  int Count() const { return count_; }

 private:
  std::string stem_;
  // Atomic, so that openings on several threads can count without a race.
  std::atomic<int> count_{0};
};

TEST_F(InterfaceRegistryTest, AMissingLibraryIsTriedOncePerInterval) {
  SaveVendas();
  // An hour cannot run out during the test, so the first failure stays in force until the interval
  // is changed.
  Registry().SetMissingRetryInterval(std::chrono::hours(1));
  FileTries tries("estoque");
  for (int i = 0; i < 50; ++i) {
    // The case alternates because one remembered failure has to serve every spelling, while each
    // message still repeats the spelling that was asked for.
    const std::string name = i % 2 == 0 ? "estoque.itens.ler" : "ESTOQUE.itens.ler";
    EXPECT_EQ(ErrorOf([&] { Registry().GetInterface(name); }),
              kNoFile + (i % 2 == 0 ? "estoque.qel" : "ESTOQUE.qel"))
        << i;
    try {
      Registry().GetInterface("x:Estoque.itens.ler");
      ADD_FAILURE();
    } catch (const TQELInterfaceError& error) {
      EXPECT_EQ(error.ClassName(), "TQELInterfaceError");
    }
    // FindInterface answers null where GetInterface raises.
    EXPECT_EQ(Registry().FindInterface(name), nullptr);
    EXPECT_FALSE(Registry().InterfaceExists(name));
  }
  // Fifty rounds of four look-ups each make 200 requests, and the file was tried for the first of
  // them alone.
  EXPECT_EQ(tries.Count(), 1);
  EXPECT_EQ(Registry().LibraryCount(), 0u);

  // The file appears: within the interval the library is still taken as missing.
  SaveVendas("estoque.qel");
  EXPECT_EQ(Registry().FindInterface("estoque.clientes.listar"), nullptr);
  EXPECT_EQ(tries.Count(), 1);
  // Once the interval has passed it is tried again and found, and stays open.
  Registry().SetMissingRetryInterval(std::chrono::milliseconds(0));
  TQELInterface* found = Registry().FindInterface("estoque.clientes.listar");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetFullName(), "estoque.clientes.listar");
  EXPECT_EQ(tries.Count(), 2);
  // With the long interval back, the library is still found: the successful opening has replaced
  // the remembered failure.
  Registry().SetMissingRetryInterval(std::chrono::hours(1));
  EXPECT_EQ(&Registry().GetInterface("ESTOQUE.clientes.listar"), found);
  EXPECT_EQ(Registry().LibraryCount(), 1u);
}

// Methods served in-process under a library name without a file are asked for on every
// call: the answer for such a name comes without the registry's lock.
TEST_F(InterfaceRegistryTest, AKnownMissingLibraryIsAnsweredWithoutTheRegistryLock) {
  SaveVendas();
  Registry().SetMissingRetryInterval(std::chrono::hours(1));
  // KnownMissingLibrary only reports what an earlier look-up recorded and does not try the file
  // itself.
  EXPECT_FALSE(Registry().KnownMissingLibrary("estoque.itens.ler"));  // not tried yet
  // This failed look-up is what records the library as missing.
  EXPECT_EQ(Registry().FindInterface("estoque.itens.ler"), nullptr);
  EXPECT_TRUE(Registry().KnownMissingLibrary("ESTOQUE.itens.ler"));
  EXPECT_TRUE(Registry().KnownMissingLibrary("x:estoque.itens.ler"));
  EXPECT_FALSE(Registry().KnownMissingLibrary("vendas.clientes.listar"));
  // A name without a dot has no library part, so there is nothing that could be known as missing.
  EXPECT_FALSE(Registry().KnownMissingLibrary("semlibrary"));

  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard guard(Registry().Mutex());
    // Signalled only once the mutex is held, so the look-ups below are certain to run against a
    // taken lock.
    locked.set_value();
    // The limit of 10 seconds lets the thread end by itself. It is longer than the 2 seconds
    // allowed for the answer, so an answer that needed the lock could not come in time.
    release.get_future().wait_for(std::chrono::seconds(10));
  });
  locked.get_future().wait();
  auto answer = std::async(std::launch::async, [this] {
    return Registry().FindInterface("estoque.itens.ler") == nullptr &&
           Registry().KnownMissingLibrary("estoque.itens.ler");
  });
  const bool in_time = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // Released and joined before the expectations, so that an answer that did wait for the lock can
  // still complete.
  release.set_value();
  holder.join();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(answer.get());

  // Past the interval the name is no longer taken as missing.
  Registry().SetMissingRetryInterval(std::chrono::milliseconds(0));
  EXPECT_FALSE(Registry().KnownMissingLibrary("estoque.itens.ler"));
  Registry().SetMissingRetryInterval(std::chrono::hours(1));
}

TEST_F(InterfaceRegistryTest, ABrokenLibraryFileIsNotTakenAsMissing) {
  SaveVendas();
  WriteInPlace("quebrada.qel", "nada disto e uma biblioteca");
  Registry().SetMissingRetryInterval(std::chrono::hours(1));
  FileTries tries("quebrada");
  const std::string first = ErrorOf([&] { Registry().GetInterface("quebrada.a.b"); });
  EXPECT_NE(first, "");
  // The file exists and cannot be read as a library, so the error must differ from the one for an
  // absent file.
  EXPECT_NE(first, kNoFile + "quebrada.qel");
  EXPECT_EQ(ErrorOf([&] { Registry().GetInterface("quebrada.a.b"); }), first);
  EXPECT_EQ(tries.Count(), 2);  // every look-up tries the file again
  SaveVendas("quebrada.qel");
  // Found at once despite the interval of an hour, since a broken file leaves no record of a
  // missing library.
  EXPECT_NE(Registry().FindInterface("quebrada.clientes.listar"), nullptr);
}

TEST_F(InterfaceRegistryTest, ResolvingWhileAnotherLibraryIsAdded) {
  SaveVendas();
  // With a zero interval each look-up of an absent library tries the file again, so openings keep
  // failing in all threads while others resolve names.
  Registry().SetMissingRetryInterval(std::chrono::milliseconds(0));
  TQELInterface& listar = Registry().GetInterface("vendas.clientes.listar");
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::atomic<int> found_new{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The address must stay the same throughout: adding a library may not move or reopen one
        // that is already in use.
        if (Registry().FindInterface("vendas.clientes.listar") != &listar) ++wrong;
        if (Registry().FindInterface("metodos.interno.rodar") != nullptr) ++wrong;
        if (Registry().GetInterface("VENDAS.clientes.listar").GetVersion() != 3) ++wrong;
        if (TQELInterface* added = Registry().FindInterface("compras.clientes.listar")) {
          if (added->GetCommandText() != "select codigo, nome from clientes") ++wrong;
          ++found_new;
        }
        // Thread 0 adds the file in round 100 of 300. Its own 199 remaining rounds then look for
        // it, which is why found_new has to end above zero.
        if (t == 0 && i == kRounds / 3) {  // complete when it appears under its name
          SaveVendas("compras.tmp");
          // The rename makes the finished file appear in one step, so no thread can open it half
          // written.
          std::filesystem::rename(PathOf("compras.tmp"), PathOf("compras.qel"));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(found_new, 0);
  // Only vendas and compras are kept; the many failed tries for metodos add nothing.
  EXPECT_EQ(Registry().LibraryCount(), 2u);
  EXPECT_EQ(Registry().FindInterface("metodos.interno.rodar"), nullptr);
}


// The process's registry is made on first use and stays the same object, the source of
// definition sets by name, until it is freed; the next use makes a new one, also from
// threads that ask at the same time.
TEST(ProcessRegistry, IsMadeOnceAndAgainAfterItIsFreed) {
  // An earlier test may have made the registry already, so the test starts by freeing it.
  FreeQELInterfaces();
  std::vector<TQELInterfaces*> seen(8, nullptr);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = &QELInterfaces(); });
    for (std::thread& thread : threads) thread.join();
  }
  TQELInterfaces* first = seen.front();
  for (TQELInterfaces* registry : seen) EXPECT_EQ(registry, first);
  EXPECT_EQ(&QELInterfaces(), first);
  // The registry is registered as a definition source when it is made, so the pointers are
  // compared as the base type.
  EXPECT_EQ(GetSymbolDefsSource(), static_cast<TSymbolDefsSource*>(first));

  FreeQELInterfaces();
  EXPECT_EQ(GetSymbolDefsSource(), nullptr);
  // The new registry is not compared with the first pointer: that object is gone, and a new one
  // may be given the same address.
  TQELInterfaces& again = QELInterfaces();
  EXPECT_EQ(&QELInterfaces(), &again);
  EXPECT_EQ(GetSymbolDefsSource(), static_cast<TSymbolDefsSource*>(&again));
}

}  // namespace
}  // namespace qel
