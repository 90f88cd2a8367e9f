/*
 * Checks a data pool with no data source behind it: the database calls tried here are refused with
 * one fixed error, while transaction nesting, the default alias, the caller, named objects and
 * user data still work. Each test creates its own pool, so no state passes between them. Refusals
 * go through MessageOf, which turns an exception into text that the tests compare whole.
 */
#include "server/seams/null_data_pool.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/exception.h"

namespace qel {
namespace {

// Joins the class name and the message, so a refusal with the right words but the wrong class also
// fails. An action that returns gives "no exception"; anything thrown that does not derive from
// Exception is not caught here.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.what();
  }
  return "no exception";
}

TEST(NullDataPool, EveryDataSourceOperationIsRefusedWithOneMessage) {
  const ComPtr<IqelDataPool> pool = TqelNullDataPool::Create();
  const std::string expected =
      "EqelServerError: No data sources: the data pool is not part of this broker";
  ComPtr<IqelData> data;
  EXPECT_EQ(MessageOf([&] { pool->CreateData("db", data.Receive()); }), expected);
  EXPECT_EQ(MessageOf([&] { pool->CreateDataFromText("a.b.c", true, data.Receive()); }),
            expected);
  EXPECT_EQ(MessageOf([&] { pool->ExecSQL("delete from t", nullptr, -1, nullptr, -1, nullptr); }),
            expected);
  EXPECT_EQ(MessageOf([&] { pool->GetCounter("C"); }), expected);
  EXPECT_EQ(MessageOf([&] { pool->TableExists("db", "t"); }), expected);
}

TEST(NullDataPool, CancelledPoolRefusesNewCommands) {
  const ComPtr<IqelDataPool> pool = TqelNullDataPool::Create();
  // The same CreateData call raises EqelServerError on a fresh pool, so the cancelled state is
  // looked at before the missing data source.
  pool->Cancel();
  ComPtr<IqelData> data;
  EXPECT_EQ(MessageOf([&] { pool->CreateData("db", data.Receive()); }),
            "Exception: Request aborted");
}

TEST(NullDataPool, TransactionsNestAndACommitAfterARollbackFails) {
  const ComPtr<IqelDataPool> pool = TqelNullDataPool::Create();
  // Starts and commits pair up: two starts take two commits, and neither commit raises.
  pool->StartTransaction();
  pool->StartTransaction();
  pool->Commit();
  pool->Commit();
  pool->StartTransaction();
  pool->Rollback();
  EXPECT_EQ(MessageOf([&] { pool->Commit(); }),
            "Exception: Commit a transaction is not possible after a RollBack");
  pool->StartTransaction();  // the outermost start begins afresh
  EXPECT_EQ(MessageOf([&] { pool->Commit(); }), "no exception");
}

TEST(NullDataPool, KeepsAliasCallerNamedObjectsAndUserData) {
  const ComPtr<IqelDataPool> pool = TqelNullDataPool::Create();
  pool->SetDefaultAlias("sales");
  ComPtr<IqelString> alias;
  pool->GetDefaultAlias(alias.Receive());
  EXPECT_EQ(ToStdString(alias.Get()), "sales");

  const ComPtr<IqelString> marker = MakeQelString("x");
  pool->SetCaller(marker.Get());
  ComPtr<IUnknown> caller;
  pool->GetCaller(caller.Receive());
  EXPECT_EQ(caller.Get(), static_cast<IUnknown*>(marker.Get()));

  pool->PutNamedObject("obj", marker.Get());
  ComPtr<IUnknown> named;
  pool->GetNamedObject("obj", named.Receive());
  EXPECT_EQ(named.Get(), static_cast<IUnknown*>(marker.Get()));
  // A name never stored gives a null object, not an error.
  pool->GetNamedObject("missing", named.Receive());
  EXPECT_EQ(named.Get(), nullptr);

  pool->SetUserData(42);
  EXPECT_EQ(pool->GetUserData(), 42);
  EXPECT_FALSE(pool->GetDataChanged());
  ComPtr<IqelString> versions;
  EXPECT_FALSE(pool->GetPendingVersions(versions.Receive()));
}

}  // namespace
}  // namespace qel
