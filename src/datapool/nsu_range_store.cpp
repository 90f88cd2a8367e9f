#include "datapool/nsu_range_store.h"

#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "datapool/custom_data.h"
#include "datapool/data_pool.h"
#include "db/factory_pool.h"
#include "foundation/log_files.h"

namespace qel {
namespace {

constexpr const char* kCountersTable = "QELSYS_COUNTERS";
constexpr const char* kInsert =
    "#RPL(no) INSERT INTO QELSYS_COUNTERS(NAME,COUNTER) VALUES (:NAME,:COUNTER);";
// A reservation that keeps meeting other brokers' is tried at least this often, and again
// while this much time has not passed since its first try.
constexpr int kMinAttempts = 4;
constexpr auto kRetryWindow = std::chrono::seconds(10);

TqelCustomDataPool& Context(const ComPtr<IqelDataPool>& pool) {
  return *static_cast<TqelCustomDataPool*>(pool.Get());
}

void EnsureTable(TqelCustomDataPool& pool, const std::string& alias) {
  static std::mutex lock;
  static std::set<std::string, TAnsiTextLess> checked;
  // Held while the table is made, so that this process's threads do not race to make it.
  std::lock_guard guard(lock);
  if (checked.count(alias)) return;
  const TqelConnectionLease lease(pool, alias);
  IqelConnection& connection = lease.Connection();
  if (!connection.TableExists(kCountersTable)) {
    try {
      connection.ExecuteDDL(
          "CREATE TABLE QELSYS_COUNTERS (NAME VARCHAR(254) NOT NULL PRIMARY KEY, COUNTER INTEGER)");
      WriteLog(1, "NSU_CREATE_TABLE " + alias);
    } catch (const std::exception&) {
      if (!connection.TableExists(kCountersTable)) throw;  // another broker made it first
    }
  }
  checked.insert(alias);
}

ComPtr<IqelDataPool> NewContext(const std::string& alias) {
  ComPtr<IqelDataPool> pool = TqelDataPool::Create(nullptr, nullptr, 0);
  pool->SetDefaultAlias(alias.c_str());
  return pool;
}

void RollbackQuietly(IqelDataPool& pool) {
  try {
    pool.Rollback();
  } catch (...) {
  }
}

}  // namespace

TqelNsuRangeStore::TqelNsuRangeStore(std::string copy_alias) : copy_alias_(std::move(copy_alias)) {}

int32_t TqelNsuRangeStore::Reserve(const std::string& alias, const std::string& name, int32_t size,
                                   int32_t low) {
  const auto first = std::chrono::steady_clock::now();
  thread_local std::mt19937 jitter{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    ComPtr<IqelDataPool> pool = NewContext(alias);
    pool->StartTransaction();
    try {
      EnsureTable(Context(pool), alias);
      int32_t top = 0;
      {
        ComPtr<TqelCustomData> update = Context(pool).NewData(alias);
        update->SetParamValue("NAME", Variant(name));
        update->SetParamValue("RANGE", Variant(size));
        update->Execute(
            "#RPL(no) UPDATE QELSYS_COUNTERS SET COUNTER=COUNTER+:RANGE WHERE NAME=:NAME");
        ComPtr<TqelCustomData> select = Context(pool).NewData(alias);
        select->SetParamValue("NAME", Variant(name));
        select->Execute("SELECT COUNTER FROM QELSYS_COUNTERS WHERE NAME=:NAME");
        if (!select->GetEof()) {
          VarData counter;
          select->GetFieldValueByName("COUNTER", counter.Out());
          top = static_cast<int32_t>(counter.AsInt64());
        } else {
          top = low + size;
          ComPtr<TqelCustomData> insert = Context(pool).NewData(alias);
          insert->SetParamValue("NAME", Variant(name));
          insert->SetParamValue("COUNTER", Variant(top));
          insert->Execute(kInsert);
        }
      }
      pool->Commit();
      return top;
    } catch (const std::exception& e) {
      RollbackQuietly(*pool);
      if (attempt >= kMinAttempts && std::chrono::steady_clock::now() - first > kRetryWindow) throw;
      WriteLog(1, "NSU_RESERVE_RETRY " + name + ":" + e.what());
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(jitter)));
    }
  }
}

void TqelNsuRangeStore::CopyCounters(const std::vector<std::pair<std::string, int32_t>>& counters) {
  ComPtr<IqelDataPool> pool = NewContext(copy_alias_);
  pool->StartTransaction();
  try {
    EnsureTable(Context(pool), copy_alias_);
    {
      ComPtr<TqelCustomData> count = Context(pool).NewData(copy_alias_);
      count->Execute("SELECT COUNT(*) AS QTD FROM QELSYS_COUNTERS");
      VarData quantity;
      if (!count->GetEof()) count->GetFieldValueByName("QTD", quantity.Out());
      if (quantity.AsInt64() == 0) {
        for (const auto& [name, value] : counters) {
          ComPtr<TqelCustomData> insert = Context(pool).NewData(copy_alias_);
          insert->SetParamValue("NAME", Variant(name));
          insert->SetParamValue("COUNTER", Variant(value));
          insert->Execute(kInsert);
        }
      }
    }
    pool->Commit();
  } catch (...) {
    RollbackQuietly(*pool);
    throw;
  }
}

}  // namespace qel
