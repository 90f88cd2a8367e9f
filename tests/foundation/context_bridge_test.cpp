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

TEST(ContextBridge, AbsentLibrarySkipsEveryCall) {
  ContextBridge bridge{platform::DynamicLibrary()};
  EXPECT_FALSE(bridge.Loaded());
  EXPECT_FALSE(bridge.ContextAvailable());
  FakeLogContext context;
  EXPECT_EQ(bridge.SetContext(&context), nullptr);
  EXPECT_EQ(bridge.GetContext(), nullptr);
  bridge.SetInServerEnv(true);
  ScopedRequestContext scope(&context, bridge);
  EXPECT_EQ(bridge.GetContext(), nullptr);
}

TEST(ContextBridge, TheLibraryRemembersThatItRunsInTheServer) {
  ASSERT_EQ(::access(BuiltLibraryPath().c_str(), R_OK), 0)
      << "the qelbrokerbridge library is built with the rest: " << BuiltLibraryPath();
  platform::DynamicLibrary library(BuiltLibraryPath());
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

struct BridgeKind {
  const char* name;
  std::function<std::unique_ptr<ContextBridge>()> make;
};

class ContextBridgeStore : public ::testing::TestWithParam<BridgeKind> {};

TEST_P(ContextBridgeStore, ContextsArePerThreadAndNest) {
  const auto bridge = GetParam().make();
  ASSERT_TRUE(bridge->ContextAvailable());
  FakeLogContext outer, inner, other;
  EXPECT_EQ(bridge->GetContext(), nullptr);
  {
    ScopedRequestContext outer_scope(&outer, *bridge);
    EXPECT_EQ(bridge->GetContext(), &outer);
    LogContext* seen_by_other_thread = &outer;
    LogContext* after_set_there = nullptr;
    std::thread([&] {
      seen_by_other_thread = bridge->GetContext();
      ScopedRequestContext there(&other, *bridge);
      after_set_there = bridge->GetContext();
    }).join();
    EXPECT_EQ(seen_by_other_thread, nullptr);
    EXPECT_EQ(after_set_there, &other);
    EXPECT_EQ(bridge->GetContext(), &outer);
    {
      ScopedRequestContext inner_scope(&inner, *bridge);
      EXPECT_EQ(bridge->GetContext(), &inner);
    }
    EXPECT_EQ(bridge->GetContext(), &outer);
  }
  EXPECT_EQ(bridge->GetContext(), nullptr);
}

TEST_P(ContextBridgeStore, SetContextAnswersThePreviousOne) {
  const auto bridge = GetParam().make();
  FakeLogContext a, b;
  EXPECT_EQ(bridge->SetContext(&a), nullptr);
  EXPECT_EQ(bridge->SetContext(&b), &a);
  EXPECT_EQ(bridge->SetContext(nullptr), &b);
  EXPECT_EQ(bridge->GetContext(), nullptr);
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
                     bridge->UseInProcessStoreForTesting();
                     return bridge;
                   }}),
    [](const ::testing::TestParamInfo<BridgeKind>& info) { return info.param.name; });

}  // namespace
}  // namespace qel
