/*
 * Runs random inserts, updates and deletes on ORDERS from several sessions at once, so that a test
 * can compare a view with its query between batches. Each session has a state with its own ids and
 * random numbers, which lives on from batch to batch. RunBatch gives each state a thread and a
 * connection, and RunSession does the transactions there. Seed works on the first session's state,
 * so it must not overlap a batch.
 */
#include "schema/matview_workload_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

namespace qel::test {
namespace {

constexpr int kTransactionsPerBatch = 4;
// With the three months of Created this leaves at most 12 groups, so the sessions keep meeting on
// the same ones.
constexpr int kProducts = 4;

int Pick(std::mt19937& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

// Days stop at 28 so that each date is valid in February too.
std::string Created(std::mt19937& random) {
  const int month = Pick(random, 1, 3);
  const int day = Pick(random, 1, 28);
  return "'2026-" + std::string(month < 10 ? "0" : "") + std::to_string(month) + "-" +
         (day < 10 ? "0" : "") + std::to_string(day) + " 10:30:00'";
}

}  // namespace

// The sample's dictionary as shipped: it holds the materialized view V_PRODUCT_MONTHS.
std::string SampleDictionaryText() {
  std::ifstream in(QEL_SAMPLE_DICTIONARY_TEXT);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

uint32_t WorkloadSeed() {
  const char* text = std::getenv("QEL_MATVIEW_SEED");
  const uint32_t seed = text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                        : 20261215u;
  // Printed so that a failing run's choices can be repeated; the timing between threads still
  // varies.
  std::printf("materialized view workload seed %u (QEL_MATVIEW_SEED)\n", seed);
  return seed;
}

OrdersWorkload::OrdersWorkload(uint32_t seed, int sessions) {
  for (int i = 0; i < sessions; ++i) {
    SessionState state;
    state.number = i;
    // Session 0 counts from 1000000 and session 1 from 2000000, so sessions do not touch each
    // other's orders and meet only in the view's groups.
    state.next_id = (i + 1) * 1000000;
    state.random.seed(seed + static_cast<uint32_t>(i) * 7919u);
    states_.push_back(std::move(state));
  }
}

std::string OrdersWorkload::InsertSql(SessionState& state, int id) {
  return "insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED) values (" +
         std::to_string(id) + ", 1, " + std::to_string(Pick(state.random, 1, kProducts)) + ", " +
         std::to_string(Pick(state.random, 1, 9)) + ", " + Created(state.random) + ")";
}

void OrdersWorkload::Seed(TWorkloadSession& session, int count) {
  SessionState& state = states_.at(0);
  session.Start();
  for (int i = 0; i < count; ++i) {
    const int id = state.next_id++;
    session.Exec(InsertSql(state, id));
    state.ids.insert(id);
  }
  session.Commit();
}

void OrdersWorkload::RunSession(SessionState& state, TWorkloadSession& session,
                                TWorkloadCounts& counts) {
  for (int t = 0; t < kTransactionsPerBatch; ++t) {
    // Works on a copy that replaces state.ids only after a commit, so a rolled back transaction
    // leaves the known ids as they were. next_id is not wound back, which only leaves gaps.
    std::set<int> ids = state.ids;
    const int statements = Pick(state.random, 2, 6);
    const bool cancel = Pick(state.random, 0, 3) == 0;
    try {
      session.Start();
      for (int s = 0; s < statements; ++s) {
        // Half the statements insert, a quarter delete and a quarter update; with no ids left, an
        // insert is the only choice.
        const int what = ids.empty() ? 0 : Pick(state.random, 0, 3);
        if (what <= 1) {
          const int id = state.next_id++;
          session.Exec(InsertSql(state, id));
          ids.insert(id);
          continue;
        }
        auto at = ids.begin();
        std::advance(at, Pick(state.random, 0, static_cast<int>(ids.size()) - 1));
        // Built before the erase below, which invalidates the iterator.
        const std::string where = " where ID = " + std::to_string(*at);
        if (what == 2) {
          session.Exec("delete from ORDERS" + where);
          ids.erase(at);
        } else {
          const int change = Pick(state.random, 0, 3);
          std::string set = "QTY = " + std::to_string(Pick(state.random, 1, 9));
          if (change == 1) set = "PRODUCT_ID = " + std::to_string(Pick(state.random, 1, kProducts));
          if (change == 2) set = "CREATED = " + Created(state.random);
          if (change == 3) set += ", PRODUCT_ID = " + std::to_string(Pick(state.random, 1, kProducts)) +
                                  ", CREATED = " + Created(state.random);
          session.Exec("update ORDERS set " + set + where);
        }
      }
      if (cancel) {
        session.Rollback();
        ++counts.cancelled;
        continue;
      }
      session.Commit();
      state.ids = std::move(ids);
      ++counts.committed;
    } catch (const std::exception& e) {
      if (counts.failed == 0) std::printf("refused: %.200s\n", e.what());
      // The rollback can fail as well, and an exception leaving a thread would end the whole
      // program.
      try {
        session.Rollback();
      } catch (const std::exception&) {
      }
      ++counts.failed;
    }
  }
}

void OrdersWorkload::RunBatch(const TSessionMaker& maker) {
  while (sessions_.size() < states_.size()) sessions_.push_back(maker());
  // One slot per thread, sized beforehand, so counting needs no lock; the sums are taken after the
  // joins.
  std::vector<TWorkloadCounts> counts(states_.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < states_.size(); ++i) {
    threads.emplace_back([&, i] { RunSession(states_[i], *sessions_[i], counts[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const TWorkloadCounts& c : counts) {
    counts_.committed += c.committed;
    counts_.cancelled += c.cancelled;
    counts_.failed += c.failed;
  }
  std::printf("transactions committed %lld, cancelled %lld, refused %lld\n",
              static_cast<long long>(counts_.committed), static_cast<long long>(counts_.cancelled),
              static_cast<long long>(counts_.failed));
}

}  // namespace qel::test
