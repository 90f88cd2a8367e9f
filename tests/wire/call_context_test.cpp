/*
 * Checks which text accompanies a call: the tags given by the caller win over the text set on the
 * thread, which wins over the process block. Inside a request the process block is left out. The
 * fixture puts a known text in the block and restores the old one.
 */
#include "wire/call_context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/context_bridge.h"
#include "foundation/fake_log_context.h"
#include "foundation/process_info_block.h"

namespace qel {
namespace {

using SomeRequest = testing::FakeLogContext;

class CallContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextBridge::Instance().UseInProcessStoreForTesting();
    saved_block_ = TProcessInfoBlock::Current().ReadText();
    TProcessInfoBlock::Current().WriteText("from the process");
  }
  void TearDown() override {
    // Tests share one thread, so text left here would reach the next test.
    SetThreadCallContext("");
    TProcessInfoBlock::Current().WriteText(saved_block_);
  }

  std::string saved_block_;
};

TEST_F(CallContextTest, TagBagTextComesFirst) {
  SetThreadCallContext("from the thread");
  const std::string tags = "from the tags";
  EXPECT_EQ(CallContextText(&tags), "from the tags");
}

TEST_F(CallContextTest, ThreadTextComesBeforeTheProcessBlock) {
  SetThreadCallContext("from the thread");
  EXPECT_EQ(CallContextText(nullptr), "from the thread");
  std::string other;
  // A new thread has no text of its own and falls back to the process block. The join makes the
  // result ready to read.
  std::thread([&] { other = CallContextText(nullptr); }).join();
  EXPECT_EQ(other, "from the process");
}

TEST_F(CallContextTest, InsideARequestNothingIsCarriedByDefault) {
  SomeRequest request;
  EXPECT_FALSE(InServerContext());
  {
    ScopedRequestContext inside(&request);
    EXPECT_TRUE(InServerContext());
    EXPECT_EQ(GetBridgeContext().Get(), static_cast<IUnknown*>(&request));
    EXPECT_EQ(CallContextText(nullptr), "");
    SetThreadCallContext("set by the method");
    EXPECT_EQ(CallContextText(nullptr), "set by the method");
  }
  EXPECT_FALSE(InServerContext());
}

}  // namespace
}  // namespace qel
