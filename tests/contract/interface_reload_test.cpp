/*
 * Checks that an interface registry picks up library files that change on disk while it is in use.
 * Each test saves a library into the fixture's folder, resolves an interface by its dotted name,
 * changes the file, then waits with Eventually until a later lookup shows the new contents.
 * Reloads take effect when the registry is used, so lookups are part of the behaviour under test
 * and not just a way to observe it. The remaining tests cover damaged files, references held
 * across a reload, extension files, watching turned off and concurrent readers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "contract/file_watcher.h"
#include "foundation/ansi.h"
#include "library_bytes.h"
#include "library_fixture.h"

namespace qel {
namespace {

using testing::AddDef;
using testing::Eventually;

class InterfaceReloadTest : public testing::LibraryFolderTest {
 protected:
  // A library with one interface whose single field is named as given.
  static TQELLibraryWriter Library(const std::string& field, bool with_novo = false) {
    // The optional novo has no fields. Its appearance or disappearance tells a test which contents
    // are being served.
    TQELLibraryWriter writer;
    AddDef(writer.AddInterface("clientes", "listar").fields, field, 'N', 4);
    if (with_novo) writer.AddInterface("clientes", "novo");
    return writer;
  }

  // Resolves the name again on each call, so a pending reload is applied before the field is read.
  // The interface must have at least one field, which rules out novo.
  std::string FieldOf(const std::string& name) {
    return Registry().GetInterface(name).GetFields().GetItem(0).Name();
  }
};

TEST_F(InterfaceReloadTest, ARewrittenFileIsSeenOnTheNextUse) {
  Save(Library("CODIGO"), "crm.qel");
  std::atomic<int> reloads{0};
  Registry().SetOnLibraryReloaded([&](TQELInterfaceLib& library) {
    EXPECT_EQ(library.LibraryName(), "crm");
    ++reloads;
  });
  EXPECT_EQ(FieldOf("crm.clientes.listar"), "CODIGO");
  EXPECT_FALSE(Registry().InterfaceExists("crm.clientes.novo"));

  Save(Library("ID", true), "crm.qel");  // replaced by a rename
  // Once novo resolves, the new file has been taken in, so the field check below needs no waiting
  // of its own.
  EXPECT_TRUE(Eventually([&] { return Registry().InterfaceExists("crm.clientes.novo"); }));
  EXPECT_EQ(FieldOf("crm.clientes.listar"), "ID");
  // The count starts at 0 and is still 1 here: the first load is not reported, and the repeated
  // lookups inside Eventually do not reload an unchanged file again.
  EXPECT_EQ(reloads, 1);

  WriteInPlace("crm.qel", Library("CHAVE").SaveToString());  // rewritten in place
  EXPECT_TRUE(Eventually([&] { return !Registry().InterfaceExists("crm.clientes.novo"); }));
  EXPECT_EQ(FieldOf("crm.clientes.listar"), "CHAVE");
  EXPECT_EQ(reloads, 2);
}

// The user's inotify instances or watches used up: the library loads all the same and
// its changes are found by polling.
TEST_F(InterfaceReloadTest, WithoutAWatchTheLibraryLoadsAndReloadsByPolling) {
  // Lives for one pass of the loop: the destructor replaces the fault at the end of the pass, also
  // when an exception leaves it.
  struct Fault {
    explicit Fault(const std::string& fault) { SetFileWatchFault(fault); }
    ~Fault() { SetFileWatchFault(""); }
  };
  for (const char* fault : {"queue", "watch"}) {
    SCOPED_TRACE(fault);
    const Fault injected(fault);
    // Each fault gets its own file, poll_queue.qel or poll_watch.qel, so the second pass loads a
    // library the registry has not opened yet. The fault is set before that first load.
    const std::string file = std::string("poll_") + fault + ".qel";
    const std::string library = std::string("poll_") + fault;
    Save(Library("CODIGO"), file);
    EXPECT_EQ(FieldOf(library + ".clientes.listar"), "CODIGO");
    Save(Library("ID", true), file);
    EXPECT_TRUE(Eventually([&] { return Registry().InterfaceExists(library + ".clientes.novo"); }));
    EXPECT_EQ(FieldOf(library + ".clientes.listar"), "ID");
  }
}

TEST_F(InterfaceReloadTest, AnEmptiedFileKeepsTheOldContents) {
  Save(Library("CODIGO"), "crm.qel");
  TQELInterface& before = Registry().GetInterface("crm.clientes.listar");
  before.GetFields();
  TQELInterfaceLib& library = Registry().GetLibrary("crm");
  WriteInPlace("crm.qel", "");
  // Polls the library object directly. A lookup through the registry would consume the pending
  // reload, and the wait could then miss it.
  ASSERT_TRUE(Eventually([&] { return library.ReloadPending() > 0; }));
  // The same address shows that the failed reload did not replace the interface object.
  EXPECT_EQ(&Registry().GetInterface("crm.clientes.listar"), &before);
  EXPECT_EQ(FieldOf("crm.clientes.listar"), "CODIGO");
  EXPECT_EQ(library.ReloadPending(), 0);  // the check consumed it
  // Written again later, it is read.
  Save(Library("ID"), "crm.qel");
  EXPECT_TRUE(Eventually([&] { return FieldOf("crm.clientes.listar") == "ID"; }));
}

TEST_F(InterfaceReloadTest, InterfacesReplacedByAReloadStayValid) {
  TQELLibraryWriter writer = Library("CODIGO");
  // The rewritten file has no outro, so this interface exists only in the first version.
  writer.AddInterface("clientes", "outro").header.description = "outro";
  Save(writer, "crm.qel");
  TQELInterface& read = Registry().GetInterface("crm.clientes.listar");
  read.GetFields();
  // Only the reference is taken here. Nothing of outro is read before its file is replaced, unlike
  // listar, whose fields are read just above.
  TQELInterface& unread = Registry().GetInterface("crm.clientes.outro");
  Save(Library("ID", true), "crm.qel");
  ASSERT_TRUE(Eventually([&] { return Registry().InterfaceExists("crm.clientes.novo"); }));
  // What was read stays as it was; what was not can no longer be read from the old file.
  EXPECT_EQ(read.GetFields().GetItem(0).Name(), "CODIGO");
  EXPECT_EQ(testing::ErrorOf([&] { unread.GetDescription(); }),
            Ansi("Interface não encontrada:") + "clientes.outro");
  // A new lookup gives a new object for the new contents, while the old reference still answers
  // with CODIGO.
  EXPECT_NE(&Registry().GetInterface("crm.clientes.listar"), &read);
}

TEST_F(InterfaceReloadTest, ADamagedRewriteKeepsTheOldContents) {
  Save(Library("CODIGO"), "crm.qel");
  TQELInterfaceLib& library = Registry().GetLibrary("crm");
  EXPECT_EQ(FieldOf("crm.clientes.listar"), "CODIGO");
  const std::string good = Library("ID").SaveToString();
  // Half of a valid file is not empty but breaks off midway, so this reaches the reader's failure
  // path with real leading data.
  WriteInPlace("crm.qel", good.substr(0, good.size() / 2));
  ASSERT_TRUE(Eventually([&] { return library.ReloadPending() > 0; }));
  // This lookup meets the pending reload of the cut file and must still answer from the old
  // contents.
  EXPECT_EQ(FieldOf("crm.clientes.listar"), "CODIGO");
  WriteInPlace("crm.qel", good);
  EXPECT_TRUE(Eventually([&] { return FieldOf("crm.clientes.listar") == "ID"; }));
}

TEST_F(InterfaceReloadTest, AChangedExtensionLibraryReloadsItsBase) {
  Save(Library("CODIGO"), "crm.qel");
  EXPECT_EQ(Registry().GetInterface("crm.clientes.listar").GetFields().GetCount(), 1);
  TQELLibraryWriter extra;
  // The reference is used again after the first save, to add a second field to the same entry.
  TQELLibraryEntry& e = extra.AddInterface("ext", "mais");
  e.extension_target = "clientes.listar";
  AddDef(e.fields, "EMAIL", 'A', 80);
  Save(extra, "crm!extra.qel");
  // A new extension file is taken in when the base file changes.
  Save(Library("CODIGO"), "crm.qel");
  // The base is saved with the same single field, so a count of 2 can only come from CODIGO plus
  // the extension's EMAIL. It is an ASSERT because the next step needs the extension to be known
  // already.
  ASSERT_TRUE(Eventually(
      [&] { return Registry().GetInterface("crm.clientes.listar").GetFields().GetCount() == 2; }));
  // Then a change of the extension file alone is seen too.
  AddDef(e.fields, "FONE", 'A', 20);
  Save(extra, "crm!extra.qel");
  EXPECT_TRUE(Eventually(
      [&] { return Registry().GetInterface("crm.clientes.listar").GetFields().GetCount() == 3; }));
}

TEST_F(InterfaceReloadTest, WithoutWatchingTheLibraryStaysAsLoaded) {
  Save(Library("CODIGO"), "crm.qel");
  // Turned off before the first lookup, so the library is loaded without watching.
  Registry().SetWatch(false);
  EXPECT_EQ(FieldOf("crm.clientes.listar"), "CODIGO");
  Save(Library("ID"), "crm.qel");
  // That nothing happens cannot be waited for with Eventually, so a fixed pause gives a change
  // time to be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(FieldOf("crm.clientes.listar"), "CODIGO");
}

TEST_F(InterfaceReloadTest, ResolvingWhileTheFileIsRewritten) {
  Save(Library("CODIGO"), "crm.qel");
  // Loads the library before the threads start, so they meet reloads and not the first load.
  Registry().GetInterface("crm.clientes.listar");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        try {
          // The lock is held over both the lookup and the field read, so another thread using the
          // lock cannot come between the two.
          Registry().Lock();
          const std::string name = FieldOf("crm.clientes.listar");
          Registry().Unlock();
          if (name != "CODIGO" && name != "ID") ++failures;
        } catch (...) {
          // A throw from FieldOf skips the Unlock above, and without this one the other readers
          // would block. The exception must also not leave the thread function, which would end
          // the process.
          Registry().Unlock();
          ++failures;
        }
      }
    });
  }
  // Alternates the two names, beginning with CODIGO at 0 and ending with ID at 19. Readers may see
  // either one, but nothing else.
  for (int i = 0; i < 20; ++i) Save(Library(i % 2 ? "ID" : "CODIGO"), "crm.qel");
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace qel
