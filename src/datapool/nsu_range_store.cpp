#include "datapool/nsu_range_store.h"

#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "datapool/custom_data.h"
#include "datapool/data_pool.h"
#include "db/factory_pool.h"
#include "foundation/field_type.h"
#include "foundation/log_files.h"
#include "server/counters/nsu_manager.h"
#include "recordset/var_data.h"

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

// Held while the table is made, so that this process's threads do not race to make it.
void EnsureTable(IqelConnection& connection, const std::string& alias) {
  static std::mutex lock;
  static std::set<std::string, TAnsiTextLess> checked;
  std::lock_guard guard(lock);
  if (checked.count(alias)) return;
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

void EnsureTable(TqelCustomDataPool& pool, const std::string& alias) {
  const TqelConnectionLease lease(pool, alias);
  EnsureTable(lease.Connection(), alias);
}

// A statement of the reservation with its NAME and one number (RANGE or COUNTER).
ComPtr<IqelQuery> CounterQuery(IqelConnection& connection, const char* sql, const std::string& name,
                               const char* number_name, int32_t number) {
  ComPtr<IqelQuery> query;
  connection.PrepareQuery(sql, query.Receive());
  ComPtr<IqelParams> params;
  query->GetParams(params.Receive());
  params->SetValue(params->IndexOf("NAME"), FieldTypeCode(TFieldType::kString), VarData(name).In());
  if (number_name != nullptr)
    params->SetValue(params->IndexOf(number_name), FieldTypeCode(TFieldType::kInteger),
                     VarData(number).In());
  return query;
}

// The counter's new top, raised by size, or low + size for a counter never reserved. The
// top is read back only when this transaction's update raised it: under read committed a
// row that another broker inserted meanwhile would show its top, not one of ours, so a
// missing row is inserted, and a second insert of the same name fails and is tried again.
int32_t RaiseTop(IqelConnection& connection, const std::string& name, int32_t size, int32_t low) {
  const ComPtr<IqelQuery> update = CounterQuery(
      connection, "UPDATE QELSYS_COUNTERS SET COUNTER=COUNTER+:RANGE WHERE NAME=:NAME", name, "RANGE", size);
  update->ExecSQL();
  if (update->RowsAffected() == 0) {
    const int32_t top = low + size;
    CounterQuery(connection, "INSERT INTO QELSYS_COUNTERS(NAME,COUNTER) VALUES (:NAME,:COUNTER)", name,
                 "COUNTER", top)
        ->ExecSQL();
    return top;
  }
  const ComPtr<IqelQuery> select =
      CounterQuery(connection, "SELECT COUNTER FROM QELSYS_COUNTERS WHERE NAME=:NAME", name, nullptr, 0);
  select->Open();
  VarData counter;
  const bool found = !select->Eof();
  if (found) {
    ComPtr<IqelFields> fields;
    select->GetFields(fields.Receive());
    fields->GetValue(0, counter.Out());
  }
  select->Close();
  if (!found || counter.IsNull()) throw ENsuError("Counter \"" + name + "\" lost its row while it was raised");
  return static_cast<int32_t>(counter.AsInt64());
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

// On a connection of its own, outside the pool, committed there: the caller may hold a
// pooled connection of the same data source (a script's #RETURN), and while the counter
// service waits here every other call that asks it for a number waits too, holding its
// own. Through a pooled connection, as many such calls as the pool's connections would
// wait on each other until the pool's time-out. Nothing of it goes to the change log.
int32_t TqelNsuRangeStore::Reserve(const std::string& alias, const std::string& name, int32_t size,
                                   int32_t low) {
  const auto first = std::chrono::steady_clock::now();
  thread_local std::mt19937 jitter{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    try {
      const ComPtr<IqelConnection> own = TqelFactoryPool::Instance().OpenOwnConnection(alias);
      EnsureTable(*own, alias);
      if (own->InTransaction()) own->Commit();
      own->StartTransaction();
      try {
        const int32_t top = RaiseTop(*own, name, size, low);
        own->Commit();
        return top;
      } catch (...) {
        try {
          own->Rollback();
        } catch (...) {
        }
        throw;
      }
    } catch (const std::exception& e) {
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
