// A randomized workload over the sample's ORDERS for the materialized-view tests: each
// of several connections inserts, updates and deletes its own orders in transactions of
// a few statements, committing most and cancelling some; every connection works on its
// own rows (its own id range) but on the same products and months, so that writers meet
// on the view's groups. After each batch the caller compares the view with the aggregate
// query over ORDERS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qel::test {

class TWorkloadSession {
 public:
  virtual ~TWorkloadSession() = default;
  virtual void Start() = 0;
  virtual void Exec(const std::string& sql) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
};

using TSessionMaker = std::function<std::unique_ptr<TWorkloadSession>()>;

// The view's rows with orders, and what the aggregate query over ORDERS answers, in the
// same order ("product|month|qty|orders").
inline constexpr const char* kViewRows =
    "select PRODUCT_ID, SALES_MONTH, QTY, ORDERS from V_PRODUCT_MONTHS where ORDERS <> 0 "
    "order by 1, 2";
inline constexpr const char* kAggregateRows =
    "select PRODUCT_ID, cast(extract(year from CREATED)*100+extract(month from CREATED) as "
    "integer), sum(QTY), count(*) from ORDERS group by 1, 2 order by 1, 2";
inline constexpr const char* kOrdersTable =
    "create table ORDERS (ID integer not null primary key, CUSTOMER_ID integer not null, "
    "PRODUCT_ID integer not null, QTY integer not null, CREATED timestamp not null)";

// The text of the sample's dictionary.
std::string SampleDictionaryText();
// The workload's seed: QEL_MATVIEW_SEED or a fixed one; printed, so a failure can be
// run again.
uint32_t WorkloadSeed();

struct TWorkloadCounts {
  int64_t committed = 0;
  int64_t cancelled = 0;
  int64_t failed = 0;  // transactions the database refused (deadlocks, conflicts)
};

class OrdersWorkload {
 public:
  OrdersWorkload(uint32_t seed, int sessions);
  // A few orders of one session, committed (rows the view must find when generated).
  void Seed(TWorkloadSession& session, int count);
  // One batch: every session runs its transactions on a thread of its own (the sessions
  // are made at the first batch and kept).
  void RunBatch(const TSessionMaker& maker);
  const TWorkloadCounts& Counts() const { return counts_; }

 private:
  struct SessionState {
    int number = 0;
    int next_id = 0;
    std::set<int> ids;
    std::mt19937 random;
  };
  void RunSession(SessionState& state, TWorkloadSession& session, TWorkloadCounts& counts);
  static std::string InsertSql(SessionState& state, int id);

  std::vector<SessionState> states_;
  std::vector<std::unique_ptr<TWorkloadSession>> sessions_;
  TWorkloadCounts counts_;
};

}  // namespace qel::test
