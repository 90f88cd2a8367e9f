// The context bridge: per-thread contexts that nest, counted references that balance, an
// absent library that skips everything, and an extension library that finds the context
// on its own.
#include "foundation/context_bridge.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/fake_log_context.h"
#include "platform/program.h"

namespace qel {
namespace {

using testing::FakeLogContext;

// The library as the build leaves it.
std::string BuiltLibraryPath() { return QEL_BRIDGE_LIBRARY; }

// The temporary ComPtr gives its reference back before this returns, so the call leaves the counts
// as they were. The raw pointer is for comparing only; it stays valid here because the tests own
// the contexts.
IUnknown* Current(ContextBridge& bridge) { return bridge.GetContext().Get(); }

TEST(ContextBridge, AbsentLibrarySkipsEveryCall) {
  ContextBridge bridge{platform::DynamicLibrary()};
  EXPECT_FALSE(bridge.Loaded());
  EXPECT_FALSE(bridge.ContextAvailable());
  // Contexts are plain locals, and references counts what others hold: it is 0 until somebody
  // takes one and must be 0 again at the end.
  FakeLogContext context;
  EXPECT_EQ(bridge.SetContext(&context).Get(), nullptr);
  EXPECT_EQ(Current(bridge), nullptr);
  bridge.SetInServerEnv(true);
  // Without a library the scope takes no reference, neither when it starts nor when it ends.
  ScopedRequestContext scope(&context, bridge);
  EXPECT_EQ(Current(bridge), nullptr);
  EXPECT_EQ(context.references, 0);
}

TEST(ContextBridge, TheLibraryRemembersThatItRunsInTheServer) {
  // Stops with a clear message if the library file cannot be read; otherwise the bridge would
  // silently act as if it were absent.
  ASSERT_EQ(::access(BuiltLibraryPath().c_str(), R_OK), 0)
      << "the qelbrokerbridge library is built with the rest: " << BuiltLibraryPath();
  platform::DynamicLibrary library(BuiltLibraryPath());
  // The function is looked up before the library moves into the bridge. The pointer stays callable
  // afterwards because the bridge then keeps the library loaded.
  const auto get_in_server_env =
      reinterpret_cast<int32_t (*)()>(library.Symbol("GetInServerEnv"));
  ASSERT_NE(get_in_server_env, nullptr);
  ContextBridge bridge(std::move(library));
  EXPECT_TRUE(bridge.Loaded());
  bridge.SetInServerEnv(true);
  EXPECT_EQ(get_in_server_env(), 1);
  bridge.SetInServerEnv(false);
  EXPECT_EQ(get_in_server_env(), 0);
}

TEST(ContextBridge, TheProcessBridgeIsLookedForInTheProgramFolderOnly) {
  // The tests' folder holds no bridge, although the build's one is loadable by name.
  ASSERT_NE(::access((platform::ProgramFolder() + "libqelbrokerbridge.so").c_str(), F_OK), 0);
  EXPECT_FALSE(ContextBridge::Instance().Loaded());
}

TEST(ContextBridge, AnExtensionLibraryBuiltApartGetsTheCallsContext) {
  ContextBridge bridge{platform::DynamicLibrary(BuiltLibraryPath())};
  // The probe is a second library that is given only the bridge library's path, not the bridge
  // object. It answers 1 and fills seen when it finds a context, and answers 0 when there is none.
  platform::DynamicLibrary probe_library(QEL_BRIDGE_PROBE);
  const auto probe = reinterpret_cast<int32_t (*)(const char*, void**)>(
      probe_library.Symbol("ProbeContext"));
  ASSERT_NE(probe, nullptr);
  void* seen = nullptr;
  EXPECT_EQ(probe(BuiltLibraryPath().c_str(), &seen), 0);
  FakeLogContext context;
  {
    ScopedRequestContext scope(&context, bridge);
    EXPECT_EQ(context.references, 1);  // the bridge's own
    EXPECT_EQ(probe(BuiltLibraryPath().c_str(), &seen), 1);
    // The cast gives the address of the IUnknown part, which is what the probe stored through its
    // void pointer.
    EXPECT_EQ(seen, static_cast<IUnknown*>(&context));
    EXPECT_EQ(context.references, 1);  // the probe gave back what it got
  }
  EXPECT_EQ(context.references, 0);
}

// One way to make a bridge. The tests of ContextBridgeStore run once for each kind, so the library
// and the in-process store must behave alike.
struct BridgeKind {
  const char* name;
  std::function<std::unique_ptr<ContextBridge>()> make;
};

// Lets GoogleTest name the kind in its messages instead of dumping the bytes of the struct.
void PrintTo(const BridgeKind& c, std::ostream* os) { *os << c.name; }

class ContextBridgeStore : public ::testing::TestWithParam<BridgeKind> {};

TEST_P(ContextBridgeStore, ContextsArePerThreadAndNest) {
  const auto bridge = GetParam().make();
  ASSERT_TRUE(bridge->ContextAvailable());
  FakeLogContext outer, inner, other;
  EXPECT_EQ(Current(*bridge), nullptr);
  {
    ScopedRequestContext outer_scope(&outer, *bridge);
    EXPECT_EQ(Current(*bridge), &outer);
    // Starts as the wrong answer, so the null expected below can only come from the other thread.
    IUnknown* seen_by_other_thread = &outer;
    IUnknown* after_set_there = nullptr;
    // The join comes before the checks, so the thread's writes are complete when they are read.
    // Its scope has also ended by then and given back its reference to other.
    std::thread([&] {
      seen_by_other_thread = Current(*bridge);
      ScopedRequestContext there(&other, *bridge);
      after_set_there = Current(*bridge);
    }).join();
    EXPECT_EQ(seen_by_other_thread, nullptr);
    EXPECT_EQ(after_set_there, &other);
    EXPECT_EQ(Current(*bridge), &outer);
    {
      ScopedRequestContext inner_scope(&inner, *bridge);
      EXPECT_EQ(Current(*bridge), &inner);
      EXPECT_EQ(outer.references, 1);  // held by the inner scope, to be put back
    }
    EXPECT_EQ(Current(*bridge), &outer);
  }
  EXPECT_EQ(Current(*bridge), nullptr);
  EXPECT_EQ(outer.references, 0);
  EXPECT_EQ(inner.references, 0);
  EXPECT_EQ(other.references, 0);
}

TEST_P(ContextBridgeStore, SetContextAnswersThePreviousOneAsACountedReference) {
  const auto bridge = GetParam().make();
  FakeLogContext a, b;
  EXPECT_EQ(bridge->SetContext(&a).Get(), nullptr);
  EXPECT_EQ(a.references, 1);
  {
    // The reference moves from the bridge to the caller without changing the count: a stays at 1
    // until previous goes out of scope, then falls to 0.
    const ComPtr<IUnknown> previous = bridge->SetContext(&b);
    EXPECT_EQ(previous.Get(), &a);
    EXPECT_EQ(a.references, 1);  // the bridge's reference, now the caller's
  }
  EXPECT_EQ(a.references, 0);
  {
    const ComPtr<IUnknown> current = bridge->GetContext();
    // One reference belongs to the bridge and one to current.
    EXPECT_EQ(b.references, 2);
  }
  // The returned temporary holds the last reference to b and drops it at the end of this
  // statement, hence the 0 below.
  EXPECT_EQ(bridge->SetContext(nullptr).Get(), &b);
  EXPECT_EQ(Current(*bridge), nullptr);
  EXPECT_EQ(b.references, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ContextBridgeStore,
    ::testing::Values(
        BridgeKind{"Library",
                   [] {
                     return std::make_unique<ContextBridge>(
                         platform::DynamicLibrary(BuiltLibraryPath()));
                   }},
        BridgeKind{"InProcess",
                   [] {
                     auto bridge = std::make_unique<ContextBridge>(platform::DynamicLibrary());
                     // With an empty library this store is what makes ContextAvailable true.
                     bridge->UseInProcessStoreForTesting();
                     return bridge;
                   }}),
    [](const ::testing::TestParamInfo<BridgeKind>& info) { return info.param.name; });

}  // namespace
}  // namespace qel
