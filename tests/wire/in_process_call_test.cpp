#include "wire/in_process_call.h"

#include <gtest/gtest.h>

#include "foundation/exception.h"
#include "foundation/log_context.h"

namespace qel {
namespace {

class NoRequest : public LogContext {
 public:
  int32_t GetRequestId() override { return 0; }
  int32_t GetTraceLevel() override { return 0; }
  int32_t GetTraceType() override { return 0; }
  std::string GetFullMethodName() override { return {}; }
  std::string GetUserName() override { return {}; }
};

TEST(InProcessCall, WithoutARegisteredCallerTheCallFails) {
  SetInProcessCaller(nullptr);
  NoRequest context;
  TMemoryStream parameters;
  try {
    CallInProcess(context, "lib.obj.m", "", parameters);
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "No in-process method caller is registered");
  }
}

TEST(InProcessCall, RegisteredCallerGetsTheCallAndAnswers) {
  NoRequest context;
  TMemoryStream parameters;
  parameters.WriteBuffer("abc", 3);
  SetInProcessCaller([&](LogContext& request, const std::string& method, const std::string& text,
                         TStream& stream) {
    EXPECT_EQ(&request, &context);
    EXPECT_EQ(method, "lib.obj.m");
    EXPECT_EQ(text, "ctx");
    EXPECT_EQ(&stream, &parameters);
    TInProcessReply reply;
    reply.kind = 3;
    return reply;
  });
  EXPECT_EQ(CallInProcess(context, "lib.obj.m", "ctx", parameters).kind, 3);
  SetInProcessCaller(nullptr);
}

}  // namespace
}  // namespace qel
