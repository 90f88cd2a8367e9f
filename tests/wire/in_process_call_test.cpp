/*
 * Checks in-process method calls with and without a registered caller: with none the call throws,
 * with one the caller receives the same context and stream objects and its reply comes back. The
 * registration outlives a test, so each test sets it itself.
 */
#include "wire/in_process_call.h"

#include <gtest/gtest.h>

#include "foundation/exception.h"
#include "foundation/fake_log_context.h"

namespace qel {
namespace {

using NoRequest = testing::FakeLogContext;

TEST(InProcessCall, AContextThatIsNoInputTakesNoCalls) {
  SetInProcessCaller(nullptr);
  NoRequest context;
  TMemoryStream parameters;
  try {
    CallInProcess(context, "lib.obj.m", "", parameters);
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "The running request takes no method calls");
  }
  EXPECT_EQ(context.references, 0);
}

TEST(InProcessCall, RegisteredCallerGetsTheCallAndAnswers) {
  NoRequest context;
  TMemoryStream parameters;
  parameters.WriteBuffer("abc", 3);
  SetInProcessCaller([&](IUnknown& request, const std::string& method, const std::string& text,
                         TStream& stream) {
    EXPECT_EQ(&request, static_cast<IUnknown*>(&context));
    EXPECT_EQ(method, "lib.obj.m");
    EXPECT_EQ(text, "ctx");
    EXPECT_EQ(&stream, &parameters);
    TInProcessReply reply;
    reply.kind = 3;
    return reply;
  });
  EXPECT_EQ(CallInProcess(context, "lib.obj.m", "ctx", parameters).kind, 3);
  // The lambda refers to this test's locals, so it must be unregistered before they go.
  SetInProcessCaller(nullptr);
}

}  // namespace
}  // namespace qel
