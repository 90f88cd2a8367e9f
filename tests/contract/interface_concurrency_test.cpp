// Calls on a library while its file is replaced on disk, from several threads: every call
// sees one whole version of the library, the new version once the reload happened, and
// the version it already holds stays readable. And the prepared definition sets that
// calls copy: one per interface and library version.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.h"
#include "library_fixture.h"
#include "recordset/interface_error.h"
#include "recordset/symbol_defs.h"

namespace qel {
namespace {

using testing::AddDef;
using testing::Eventually;

constexpr int kInterfaces = 20;

// Version n of the library: every interface says n in its command text, its description,
// its version and the names of its field and parameter, so that a mix of two versions
// shows.
TQELLibraryWriter Version(int n) {
  TQELLibraryWriter writer;
  for (int i = 0; i < kInterfaces; ++i) {
    TQELLibraryEntry& e = writer.AddInterface("pedidos", "m" + std::to_string(i));
    e.header.command_text = "select " + std::to_string(n);
    e.header.description = "v" + std::to_string(n);
    e.header.version = static_cast<uint16_t>(n);
    AddDef(e.fields, "F" + std::to_string(n), 'N', 4);
    AddDef(e.fields, "NOME", 'A', 40);
    AddDef(e.params, "P" + std::to_string(n), 'N', 4);
  }
  return writer;
}

std::string Method(int i) { return "loja.pedidos.m" + std::to_string(i); }

class InterfaceConcurrencyTest : public testing::LibraryFolderTest {
 protected:
  // The version one call sees, or -1 when what it read does not belong to one version.
  // A call whose interface was retired before it read its header starts again on the
  // current version, as the server's calls do.
  int Call(const std::string& method) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      TQELInterface& intf = Registry().GetInterface(method);
      try {
        const TQELSymbolDefs& fields = intf.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, true);
        const TQELSymbolDefs& params = intf.PreparedDefs(TQELCustomSymbolDefs::kParamKind, true);
        const std::string text = intf.GetCommandText();
        const int n = std::stoi(text.substr(7));
        const std::string tag = std::to_string(n);
        bool whole = intf.GetDescription() == "v" + tag && intf.GetVersion() == n &&
                     fields.GetCount() == 2 && fields.GetItem(0).Name() == "F" + tag &&
                     fields.IndexOf("nome") == 1 && params.GetCount() == 1 &&
                     params.GetItem(0).Name() == "P" + tag && fields.GetFullName() == method;
        // A copy by name comes from this version or a newer one, and is whole.
        TQELSymbolDefs copy(TQELCustomSymbolDefs::kFieldKind);
        Registry().CopyInterfaceDefs(method, true, TQELCustomSymbolDefs::kFieldKind, copy);
        whole = whole && copy.GetCount() == 2 && copy.IndexOf("NOME") == 1 &&
                copy.GetFullName() == method && copy.LibraryTag() == "VOX37" &&
                std::stoi(copy.GetItem(0).Name().substr(1)) >= n;
        return whole ? n : -1;
      } catch (const TQELInterfaceError&) {
        if (!intf.Library().Retired()) throw;
      }
    }
    throw Exception("three versions went by under one call");
  }
};

TEST_F(InterfaceConcurrencyTest, CallsWhileTheFileIsReplacedSeeWholeVersions) {
  Save(Version(0), "loja.qel");
  // A call that began before the reloads holds version 0, its body read.
  TQELInterface& held = Registry().GetInterface(Method(0));
  ASSERT_EQ(held.GetFields().GetItem(0).Name(), "F0");
  const TQELSymbolDefs& held_prepared = held.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, true);

  constexpr int kVersions = 12;
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<int> failed{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int last = 0;
      for (int i = 0; i < 200000 && !stop && std::chrono::steady_clock::now() < until; ++i) {
        try {
          const int seen = Call(Method((i + t) % kInterfaces));
          if (seen < 0) ++mixed;
          // A caller never goes back to an older version once it saw a newer one.
          if (seen < last) ++mixed;
          last = std::max(last, seen);
        } catch (const std::exception& error) {
          ADD_FAILURE() << error.what();
          ++failed;
        }
        ++calls;
      }
    });
  }
  for (int n = 1; n <= kVersions; ++n) {
    Save(Version(n), "loja.qel");
    const int calls_before = calls.load();
    // Calls go on between the rewrites, so that reloads happen under them.
    ASSERT_TRUE(Eventually([&] { return calls.load() > calls_before + 50; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The last version is what calls see once its reload happened.
  EXPECT_TRUE(Eventually([&] { return Call(Method(3)) == kVersions; }));
  stop = true;
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(Registry().VersionCount(), 1u);
  EXPECT_EQ(Registry().LibraryCount(), 1u);

  // What the early call holds is still version 0.
  EXPECT_EQ(held.GetFields().GetItem(0).Name(), "F0");
  EXPECT_EQ(held.GetCommandText(), "select 0");
  EXPECT_EQ(&held.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, true), &held_prepared);
  EXPECT_EQ(held_prepared.GetItem(0).Name(), "F0");
  EXPECT_TRUE(held.Library().Retired());
  EXPECT_NE(&Registry().GetInterface(Method(0)), &held);
}

// The lock every call takes is not the one a reload or a first read holds: calls on a
// loaded library are answered while another thread holds the load lock for as long as it
// likes.
TEST_F(InterfaceConcurrencyTest, CallsOnALoadedLibraryDoNotWaitForTheLoadLock) {
  Save(Version(1), "loja.qel");
  ASSERT_EQ(Call(Method(1)), 1);
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    Registry().Lock();
    locked.set_value();
    release.get_future().wait_for(std::chrono::seconds(10));
    Registry().Unlock();
  });
  locked.get_future().wait();
  auto answer = std::async(std::launch::async, [this] {
    int seen = 0;
    for (int i = 0; i < 100; ++i) seen = Call(Method(1));
    return seen;
  });
  const bool in_time = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // An interface of the library not read yet waits: its first read is a load.
  auto first_read = std::async(std::launch::async, [this] { return Call(Method(2)); });
  const bool waited =
      first_read.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
  release.set_value();
  holder.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(answer.get(), 1);
  EXPECT_TRUE(waited);
  EXPECT_EQ(first_read.get(), 1);
}

// A reload that waits for its file to come back holds only the load lock: calls on other
// libraries go on meanwhile.
TEST_F(InterfaceConcurrencyTest, AReloadWaitingForItsFileDoesNotStopOtherLibraries) {
  Save(Version(1), "loja.qel");
  Save(Version(5), "outra.qel");
  ASSERT_EQ(Call(Method(0)), 1);
  ASSERT_EQ(Registry().GetInterface("outra.pedidos.m1").GetCommandText(), "select 5");
  TQELInterfaceLib& loja = Registry().GetLibrary("loja");
  std::filesystem::remove(PathOf("loja.qel"));
  ASSERT_TRUE(Eventually([&] { return loja.ReloadPending() > 0; }));
  auto reload = std::async(std::launch::async, [this] { return Call(Method(0)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it waits for the file
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Registry().GetInterface("outra.pedidos.m1").GetCommandText(), "select 5");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  Save(Version(2), "loja.qel");
  EXPECT_EQ(reload.get(), 2);
}

TEST_F(InterfaceConcurrencyTest, PreparedSetsAreMadeOncePerLibraryVersion) {
  Save(Version(1), "loja.qel");
  TQELInterface& intf = Registry().GetInterface(Method(4));
  EXPECT_FALSE(intf.BodyLoaded());
  // Many first calls at once: one set is made, and all of them copy it.
  std::vector<const TQELSymbolDefs*> seen(8, nullptr);
  std::vector<int> versions(8, 0);
  std::vector<std::thread> callers;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    callers.emplace_back([&, t] {
      seen[t] = &Registry().GetInterface(Method(4)).PreparedDefs(
          TQELCustomSymbolDefs::kParamKind, true);
      versions[t] = Call(Method(4));
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (std::size_t t = 0; t < seen.size(); ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(versions[t], 1);
  }
  const TQELSymbolDefs& fields = intf.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, true);
  EXPECT_EQ(&intf.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, false), &fields);
  EXPECT_EQ(fields.GetFullName(), Method(4));
  EXPECT_EQ(fields.FormatVersion(), 37);
  EXPECT_EQ(fields.LibraryTag(), "VOX37");
  EXPECT_FALSE(fields.OwnDefinitions());

  // A copy taken by name is the prepared set's, and independent of it.
  std::unique_ptr<TQELSymbolDefs> copy;
  {
    TSymbolDefsSource* previous = GetSymbolDefsSource();
    SetSymbolDefsSource(&Registry());
    copy = TQELSymbolDefs::CreateForInterface(Method(4), true, TQELCustomSymbolDefs::kFieldKind);
    SetSymbolDefsSource(previous);
  }
  EXPECT_EQ(copy->GetCount(), 2);
  EXPECT_EQ(copy->GetItem(0).Name(), "F1");
  EXPECT_EQ(copy->LibraryTag(), "VOX37");
  copy->AddSymbol("EXTRA");
  EXPECT_EQ(fields.GetCount(), 2);

  // Changing the interface's sets drops the prepared one.
  intf.AddField("NOVO");
  const TQELSymbolDefs& changed = intf.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, true);
  EXPECT_NE(&changed, &fields);
  EXPECT_EQ(changed.GetCount(), 3);
  EXPECT_EQ(fields.GetCount(), 2);  // still there for a call that copies it

  // A new version of the file: new sets, the old ones untouched.
  Save(Version(2), "loja.qel");
  ASSERT_TRUE(Eventually([&] { return Call(Method(4)) == 2; }));
  TQELInterface& reloaded = Registry().GetInterface(Method(4));
  const TQELSymbolDefs& fresh = reloaded.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, true);
  EXPECT_EQ(fresh.GetItem(0).Name(), "F2");
  EXPECT_EQ(&reloaded.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, true), &fresh);
  EXPECT_EQ(changed.GetItem(2).Name(), "NOVO");
  EXPECT_EQ(fields.GetItem(0).Name(), "F1");
}

// The extension switch counts only for the call that reads the body first.
TEST_F(InterfaceConcurrencyTest, ThePreparedSetFollowsTheFirstReadOfTheBody) {
  Save(Version(1), "loja.qel");
  TQELLibraryWriter extra;
  TQELLibraryEntry& e = extra.AddInterface("ext", "mais");
  e.extension_target = "pedidos.m0";
  AddDef(e.fields, "EMAIL", 'A', 80);
  TQELLibraryEntry& other = extra.AddInterface("ext", "outro");
  other.extension_target = "pedidos.m1";
  AddDef(other.fields, "FONE", 'A', 20);
  Save(extra, "loja!extra.qel");
  TQELInterface& plain = Registry().GetInterface(Method(0));
  EXPECT_EQ(plain.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, false).GetCount(), 2);
  EXPECT_EQ(plain.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, true).GetCount(), 2);
  TQELInterface& extended = Registry().GetInterface(Method(1));
  EXPECT_EQ(extended.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, true).GetCount(), 3);
  EXPECT_EQ(extended.PreparedDefs(TQELCustomSymbolDefs::kFieldKind, false).GetCount(), 3);
}

}  // namespace
}  // namespace qel
