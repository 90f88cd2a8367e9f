#include "server/method_invoker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "contract/library_method.h"

namespace qel {
namespace {

std::atomic<int> g_calls{0};

void CountingMethod(IqelInput*, IqelOutput*, IqelDataPool*) { ++g_calls; }
void FailingMethod(IqelInput*, IqelOutput*, IqelDataPool*) {
  throw Exception("the method failed");
}

TEST(MethodInvoker, NameWithoutLibraryIsTheTextAfterTheFirstDot) {
  EXPECT_EQ(TqelMethod::NameWithoutLibrary("lib.obj.meth"), "obj.meth");
  EXPECT_EQ(TqelMethod::NameWithoutLibrary("obj.meth"), "meth");
  EXPECT_EQ(TqelMethod::NameWithoutLibrary("single"), "single");
}

TEST(MethodInvoker, RunsTheMethodRegisteredUnderTheNameWithoutLibrary) {
  RegisterLibraryMethod("invoker.count", CountingMethod);
  const int before = g_calls.load();
  TqelMethod method("anylib.INVOKER.Count");
  EXPECT_EQ(method.GetKind(), TqelMethod::Kind::kInProcess);
  method.Execute(nullptr, nullptr, nullptr);
  EXPECT_EQ(g_calls.load(), before + 1);
  EXPECT_TRUE(TqelMethod::Exists("other.invoker.count"));
}

TEST(MethodInvoker, FailureComesBackAsMethodErrorWithTheMethodsText) {
  RegisterLibraryMethod("invoker.fail", FailingMethod);
  TqelMethod method("lib.invoker.fail");
  try {
    method.Execute(nullptr, nullptr, nullptr);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.ClassName(), "EqelMethodError");
    EXPECT_STREQ(e.what(), "the method failed");
  }
}

TEST(MethodInvoker, MethodWithoutImplementationIsRefusedAtCreation) {
  EXPECT_FALSE(TqelMethod::Exists("lib.invoker.nothing"));
  try {
    TqelMethod method("lib.invoker.nothing");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Can not find qel extension to lib.invoker.nothing");
  }
}

}  // namespace
}  // namespace qel
