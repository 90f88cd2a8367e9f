#include "wire/caller.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>

#include "foundation/exception.h"

namespace qel {
namespace {

// What the hook saw. Recordsets and sessions are only passed along here, never used, so
// the test names them by addresses of its own.
struct Seen {
  int calls = 0;
  TqelCaller* caller = nullptr;
  TqelRecordset* params = nullptr;
  std::string context;
  bool new_pool = false;
  TqelSession* session_in = nullptr;
  std::unique_ptr<TqelRecordset>* result = nullptr;
};

int session_a = 0;
int session_b = 0;
int params_object = 0;

TqelSession* SessionA() {
  return reinterpret_cast<TqelSession*>(&session_a);
}
TqelSession* SessionB() {
  return reinterpret_cast<TqelSession*>(&session_b);
}
TqelRecordset& Params() {
  return *reinterpret_cast<TqelRecordset*>(&params_object);
}

// The out result slot lives in static storage and is never destroyed: its destructor
// would need the full recordset type, which this test has no use for.
std::unique_ptr<TqelRecordset>& ResultSlot() {
  alignas(std::unique_ptr<TqelRecordset>) static unsigned char
      storage[sizeof(std::unique_ptr<TqelRecordset>)];
  static auto* slot = ::new (storage) std::unique_ptr<TqelRecordset>();
  return *slot;
}

void Record(void* user_data, TqelCaller& caller, TqelRecordset& params, const std::string& context,
            bool new_pool, TqelSession*& session, std::unique_ptr<TqelRecordset>& result) {
  Seen& seen = *static_cast<Seen*>(user_data);
  ++seen.calls;
  seen.caller = &caller;
  seen.params = &params;
  seen.context = context;
  seen.new_pool = new_pool;
  seen.session_in = session;
  seen.result = &result;
  session = SessionB();
}

TEST(CallerTest, InvokePassesUserDataItselfAndEveryArgument) {
  Seen seen;
  TqelCaller caller(&Record, &seen);
  TqelSession* session = SessionA();
  caller.Invoke(Params(), "client_username=ana", true, session, ResultSlot());

  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.caller, &caller);
  EXPECT_EQ(seen.params, &Params());
  EXPECT_EQ(seen.context, "client_username=ana");
  EXPECT_TRUE(seen.new_pool);
  EXPECT_EQ(seen.session_in, SessionA());
  EXPECT_EQ(session, SessionB()) << "the session goes back to the caller";
  EXPECT_EQ(seen.result, &ResultSlot());
}

TEST(CallerTest, AHookCanBeInstalledLater) {
  Seen seen;
  TqelCaller caller;
  EXPECT_EQ(caller.Proc(), nullptr);
  caller.SetProc(&Record, &seen);
  EXPECT_EQ(caller.UserData(), &seen);
  TqelSession* session = nullptr;
  caller.Invoke(Params(), "", false, session, ResultSlot());
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.new_pool);
  EXPECT_EQ(seen.session_in, nullptr);
}

TEST(CallerTest, InvokeWithoutAHookRaises) {
  TqelCaller caller;
  TqelSession* session = SessionA();
  try {
    caller.Invoke(Params(), "", false, session, ResultSlot());
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "No method call handler");
  }
  EXPECT_EQ(session, SessionA());
}

}  // namespace
}  // namespace qel
