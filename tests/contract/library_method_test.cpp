// The in-process dispatcher: result codes, the error buffer, the thread's current
// objects and the after-call procedures.
#include "contract/library_method.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "recordset/server_object_stubs.h"

namespace qel {
namespace {

using test::MakeStub;
using test::RefCountOf;
using test::StubDataPool;
using test::StubInput;
using test::StubOutput;

// What the procedures below saw, per thread.
thread_local IqelInput* t_seen_input = nullptr;
thread_local IqelOutput* t_seen_output = nullptr;
thread_local IqelDataPool* t_seen_data_pool = nullptr;
// Taken during the call, so that a test can compare it with the count before and after.
thread_local int32_t t_seen_input_refs = 0;

// Records what the Current functions return instead of its own arguments, so a test can prove that
// both agree. The data pool is touched only when there is an output, so a call with an input alone
// works too.
void RecordingMethod(IqelInput* input, IqelOutput* output, IqelDataPool* data_pool) {
  t_seen_input = CurrentInput();
  t_seen_output = CurrentOutput();
  t_seen_data_pool = CurrentDataPool();
  t_seen_input_refs = input ? RefCountOf(input) : 0;
  if (output) output->SetFieldValueByName("POOL_COUNTER", VarData(data_pool->GetCounter("N")).In());
  if (output) output->Post();
}

void RaisingMethod(IqelInput*, IqelOutput*, IqelDataPool*) {
  throw Exception("falhou aqui");
}
// An int is no std::exception and has no text, so the dispatcher must catch it separately and
// supply a message of its own.
void RaisingOtherThing(IqelInput*, IqelOutput*, IqelDataPool*) {
  throw 42;
}
// 20000 characters exceed the 10241 bytes of the error buffer, which forces the cut.
void LongMessageMethod(IqelInput*, IqelOutput*, IqelDataPool*) {
  throw Exception(std::string(20000, 'm'));
}
void EmptyMethod(IqelInput*, IqelOutput*, IqelDataPool*) {}

// The method table outlives a single test, so it is freed before and after each one. Otherwise a
// name registered by one test would be found by the next.
class LibraryMethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeLibraryMethodTable();
    // The filler shows which bytes a call wrote, and the 16 extra bytes lie beyond the size the
    // dispatcher may use.
    error_.assign(kLibErrorBufferSize + 16, 'x');
  }
  void TearDown() override { FreeLibraryMethodTable(); }

  // The buffer is not refilled between calls, so a second Invoke in a test starts with the text
  // the first one left. A successful call must therefore clear it for ErrorText to be empty.
  int32_t Invoke(const char* name) {
    return InvokeLibraryMethod(name, input_.Get(), output_.Get(), data_pool_.Get(), error_.data());
  }
  std::string ErrorText() const { return std::string(error_.data()); }

  ComPtr<StubInput> input_ = MakeStub<StubInput>();
  ComPtr<StubOutput> output_ = MakeStub<StubOutput>();
  ComPtr<StubDataPool> data_pool_ = MakeStub<StubDataPool>();
  std::vector<char> error_;
};

// The number in the message tells the two failures apart: (1) means there is no table at all, (2)
// that the table lacks the name. Without a table the dispatcher leaves the pending procedures
// alone. Running them by hand at the end also empties the list before the captured local goes out
// of scope.
TEST_F(LibraryMethodTest, WithoutTableNothingExistsAndNoAfterCallRuns) {
  bool after_call_ran = false;
  AddAfterCallProcedure([&] { after_call_ran = true; });
  EXPECT_FALSE(LibraryMethodExists("sales.create"));
  EXPECT_EQ(Invoke("sales.create"), kLibResultFailed);
  EXPECT_EQ(ErrorText(), Ansi("Implementação do método sales.create não encontrada (1)"));
  EXPECT_FALSE(after_call_ran);
  RunAfterCallProcedures();  // still pending for this thread
  EXPECT_TRUE(after_call_ran);
}

// Registering an unrelated name is enough to create the table. The call still fails, but this time
// the after-call procedures run.
TEST_F(LibraryMethodTest, MissingNameInExistingTable) {
  RegisterLibraryMethod("other.method", EmptyMethod);
  bool after_call_ran = false;
  AddAfterCallProcedure([&] { after_call_ran = true; });
  EXPECT_FALSE(LibraryMethodExists("sales.create"));
  EXPECT_EQ(Invoke("sales.create"), kLibResultFailed);
  EXPECT_EQ(ErrorText(), Ansi("Implementação do método sales.create não encontrada (2)"));
  EXPECT_TRUE(after_call_ran);
}

TEST_F(LibraryMethodTest, RegisteredMethodRunsByNameIgnoringCase) {
  RegisterLibraryMethod("Sales.Create", RecordingMethod);
  EXPECT_TRUE(LibraryMethodExists("sales.create"));
  EXPECT_TRUE(LibraryMethodExists("SALES.CREATE"));
  // The upper and lower case letters differ by 0x20, E7 against C7 and E3 against C3, outside the
  // range that plain ASCII folding covers.
  RegisterLibraryMethod("vendas.opera\xE7\xE3o", EmptyMethod);  // Windows-1252 letters fold too
  EXPECT_TRUE(LibraryMethodExists("VENDAS.OPERA\xC7\xC3O"));
  const int32_t refs_before = RefCountOf(input_.Get());

  EXPECT_EQ(Invoke("sales.CREATE"), kLibResultOk);
  EXPECT_EQ(ErrorText(), "");
  EXPECT_EQ(t_seen_input, input_.Get());
  EXPECT_EQ(t_seen_output, output_.Get());
  EXPECT_EQ(t_seen_data_pool, data_pool_.Get());
  // The dispatcher takes references of its own for the duration of the call, and the next check
  // proves that it gives them all back.
  EXPECT_GT(t_seen_input_refs, refs_before);  // held for the call
  EXPECT_EQ(RefCountOf(input_.Get()), refs_before);
  ASSERT_EQ(output_->Rows().size(), 1u);
  EXPECT_EQ(output_->Rows()[0].at("POOL_COUNTER").AsInt64(), 1);
  EXPECT_EQ(CurrentInput(), nullptr);
  EXPECT_EQ(CurrentOutput(), nullptr);
  EXPECT_EQ(CurrentDataPool(), nullptr);
}

// The two spellings are the same key. If the first procedure were still in place, the call would
// raise and fail.
TEST_F(LibraryMethodTest, RegisteringANameAgainReplacesItsProcedure) {
  RegisterLibraryMethod("m", RaisingMethod);
  RegisterLibraryMethod("M", EmptyMethod);
  EXPECT_EQ(Invoke("m"), kLibResultOk);
}

TEST_F(LibraryMethodTest, FailuresBecomeResult100WithTheirText) {
  struct Case {
    const char* name;
    LibraryMethodProc proc;
    std::string text;
  };
  // The first text is passed on as raised; the second is the fixed one used for anything that is
  // not an exception object.
  const Case cases[] = {
      {"raises", RaisingMethod, "falhou aqui"},
      {"raises_other", RaisingOtherThing, Ansi("Erro de SO desconhecido")},
  };
  for (const Case& c : cases) {
    RegisterLibraryMethod(c.name, c.proc);
    EXPECT_EQ(Invoke(c.name), kLibResultFailed) << c.name;
    EXPECT_EQ(ErrorText(), c.text) << c.name;
  }
}

TEST_F(LibraryMethodTest, LongMessageIsCutAndTerminated) {
  RegisterLibraryMethod("long", LongMessageMethod);
  EXPECT_EQ(Invoke("long"), kLibResultFailed);
  // The limit includes the terminator: one character less than the limit is copied, and the zero
  // takes the last place.
  EXPECT_EQ(ErrorText(), std::string(kLibErrorTextLimit - 1, 'm'));
  EXPECT_EQ(error_[kLibErrorTextLimit - 1], '\0');
  EXPECT_EQ(error_[kLibErrorTextLimit], 'x');  // nothing written past the limit
}

TEST_F(LibraryMethodTest, NullBuffersStillAnswer100) {
  // Without a buffer the message has nowhere to go, and the result code alone reports the failure.
  RegisterLibraryMethod("raises", RaisingMethod);
  EXPECT_EQ(InvokeLibraryMethod("raises", input_.Get(), output_.Get(), data_pool_.Get(), nullptr),
            kLibResultFailed);
  // Without a method name the buffer is only cleared.
  EXPECT_EQ(
      InvokeLibraryMethod(nullptr, input_.Get(), output_.Get(), data_pool_.Get(), error_.data()),
      kLibResultFailed);
  EXPECT_EQ(ErrorText(), "");
}

TEST_F(LibraryMethodTest, NullObjectsAreAccepted) {
  RegisterLibraryMethod("empty", EmptyMethod);
  EXPECT_EQ(InvokeLibraryMethod("empty", nullptr, nullptr, nullptr, error_.data()), kLibResultOk);
}

// A method that dispatches another, failing one: afterwards its own objects are current again.
void NestingMethod(IqelInput*, IqelOutput*, IqelDataPool*) {
  // Remembered before the inner call, which makes another input current and then leaves through an
  // exception. If the dispatcher restored only on a normal return, the comparison below would
  // fail.
  IqelInput* const outer_input = CurrentInput();
  ComPtr<StubInput> inner_input = MakeStub<StubInput>();
  char error[kLibErrorBufferSize];
  // The inner failure stays a result code here. Should the nesting go wrong, the exception thrown
  // below becomes the outer call's failure and its text is printed by the test.
  const int32_t result = InvokeLibraryMethod("raises", inner_input.Get(), nullptr, nullptr, error);
  if (result != kLibResultFailed || CurrentInput() != outer_input) throw Exception("nesting broke");
}

TEST_F(LibraryMethodTest, CurrentObjectsAreRestoredAfterARaise) {
  RegisterLibraryMethod("raises", RaisingMethod);
  RegisterLibraryMethod("nesting", NestingMethod);
  EXPECT_EQ(Invoke("nesting"), kLibResultOk) << ErrorText();
  EXPECT_EQ(CurrentInput(), nullptr);
}

TEST_F(LibraryMethodTest, AfterCallProceduresRunInOrderOnce) {
  RegisterLibraryMethod("empty", EmptyMethod);
  std::vector<int> order;
  AddAfterCallProcedure([&] { order.push_back(1); });
  AddAfterCallProcedure([&] { order.push_back(2); });
  EXPECT_EQ(Invoke("empty"), kLibResultOk);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Nothing was added in between, so the size stays 2 only if the first call emptied the list.
  EXPECT_EQ(Invoke("empty"), kLibResultOk);
  EXPECT_EQ(order.size(), 2u);
}

// The exception changes neither the result nor the error text. The procedure behind it is dropped
// rather than kept for the next call, so the counter is still 0 after two calls.
TEST_F(LibraryMethodTest, RaisingAfterCallProcedureIsSwallowedAndTheListForgotten) {
  RegisterLibraryMethod("empty", EmptyMethod);
  int later_runs = 0;
  AddAfterCallProcedure([] { throw Exception("after"); });
  AddAfterCallProcedure([&] { ++later_runs; });
  EXPECT_EQ(Invoke("empty"), kLibResultOk);
  EXPECT_EQ(ErrorText(), "");
  EXPECT_EQ(Invoke("empty"), kLibResultOk);
  EXPECT_EQ(later_runs, 0);
}

// Registration happens before the threads start, so they only look the name up. Each thread adds
// to its own element of the vector, and the counts are read after the joins, so no lock is needed.
// The output is null, which keeps the recording procedure away from the null data pool.
TEST_F(LibraryMethodTest, ThreadsSeeTheirOwnObjects) {
  RegisterLibraryMethod("record", RecordingMethod);
  constexpr int kThreads = 8;
  std::vector<ComPtr<StubInput>> inputs;
  for (int i = 0; i < kThreads; ++i) inputs.push_back(MakeStub<StubInput>());
  std::vector<int> matched(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 50; ++round) {
        char error[kLibErrorBufferSize];
        if (InvokeLibraryMethod("record", inputs[i].Get(), nullptr, nullptr, error) ==
                kLibResultOk &&
            t_seen_input == inputs[i].Get()) {
          ++matched[i];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(matched[i], 50) << i;
}

// Freeing removes the table itself and not just its names, which is why the message ends in (1)
// again.
TEST_F(LibraryMethodTest, FreeingTheTableForgetsEveryName) {
  RegisterLibraryMethod("a", EmptyMethod);
  FreeLibraryMethodTable();
  EXPECT_FALSE(LibraryMethodExists("a"));
  EXPECT_EQ(Invoke("a"), kLibResultFailed);
  EXPECT_EQ(ErrorText(), Ansi("Implementação do método a não encontrada (1)"));
}

TEST(LibEntry, DispatcherHasTheEntrySignature) {
  // The assignment is a check at compile time: it stops building when the dispatcher's signature
  // drifts from the entry type.
  const LibEntryProc entry = &InvokeLibraryMethod;
  EXPECT_NE(entry, nullptr);
  EXPECT_STREQ(kLibEntryName, "qelLibEntry");
  EXPECT_EQ(kLibErrorBufferSize, 10241u);
}

}  // namespace
}  // namespace qel
