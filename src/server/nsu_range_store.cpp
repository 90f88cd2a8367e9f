/*
 * Reserves blocks of numbers in the QELSYS_COUNTERS table, so that brokers sharing a database draw
 * from one counter per name. Both operations work through a Reservation, which holds one
 * transaction and rolls it back unless Commit is reached, so an exception or early return leaves
 * no change behind. Reserve raises a counter and returns its new top; CopyCounters fills the table
 * once, while it is still empty.
 */
#include "server/nsu_range_store.h"

#include <chrono>
#include <thread>

#include "foundation/com.h"
#include "recordset/server_objects.h"
#include "recordset/var_data.h"
#include "server/data_pool_services.h"

namespace qel {
namespace {

constexpr char kCopyAlias[] = "CASTELWYN";
constexpr int kInsertAttempts = 4;
constexpr auto kInsertRetryWait = std::chrono::milliseconds(100);

// One data pool, its transaction and a data command on the alias. The transaction ends
// in a rollback unless it was committed; the command goes before the pool.
class Reservation {
 public:
  explicit Reservation(const std::string& alias)
      : pool_(DataPoolServices().CreateDataPool(nullptr, nullptr, 0)) {
    pool_->StartTransaction();
    open_ = true;
    ComPtr<IqelData> data;
    pool_->CreateData(alias.c_str(), data.Receive());
    command_ = QueryAs<IqelCommand>(data.Get(), IID_IqelCommand);
    if (!command_) throw Exception("The data pool made no data command");
  }
  ~Reservation() {
    command_.Reset();
    if (open_) {
      try {
        pool_->Rollback();
      } catch (...) {
      }
    }
  }

  IqelCommand& Command() { return *command_; }
  void Set(const char* name, const VarData& value) { command_->SetParam(name, value.In()); }
  // Ends the use of this object: the command is gone, so Command and Set must not follow. The flag
  // is cleared first, so a commit that throws is not followed by a rollback in the destructor.
  void Commit() {
    command_.Reset();
    open_ = false;
    pool_->Commit();
  }

 private:
  ComPtr<IqelDataPool> pool_;
  ComPtr<IqelCommand> command_;
  bool open_ = false;
};

// The counter's top in the table, or nothing when it has no row.
bool ReadTop(Reservation& reservation, const std::string& name, int32_t& top) {
  reservation.Set("NAME", VarData(name));
  ComPtr<IqelData> row;
  reservation.Command().ExecuteChained("SELECT COUNTER FROM QELSYS_COUNTERS WHERE NAME=:NAME",
                                       row.Receive());
  // With no row, top keeps the value the caller gave it.
  if (!row || row->GetEof()) return false;
  VarData value;
  row->GetFieldValueByName("COUNTER", value.Out());
  top = static_cast<int32_t>(value.AsInt64());
  return true;
}

void Insert(Reservation& reservation, const std::string& name, int32_t counter) {
  reservation.Set("NAME", VarData(name));
  reservation.Set("COUNTER", VarData(counter));
  reservation.Command().Execute(
      "#RPL(no) INSERT INTO QELSYS_COUNTERS(NAME,COUNTER) VALUES (:NAME,:COUNTER);");
}

}  // namespace

// Returns the counter's value after the block was added: a row at 40 with size 10 is moved to 50,
// and 50 is returned. low matters only for a name without a row.
int32_t TNsuDataPoolRangeStore::Reserve(const std::string& alias, const std::string& name,
                                        int32_t size, int32_t low) {
  for (int attempt = 1;; ++attempt) {
    // Made anew for each attempt: leaving the loop body destroys it, which rolls back the failed
    // insert before the next one starts.
    Reservation reservation(alias);
    reservation.Set("NAME", VarData(name));
    reservation.Set("RANGE", VarData(size));
    reservation.Command().Execute(
        "#RPL(no) UPDATE QELSYS_COUNTERS SET COUNTER=COUNTER+:RANGE WHERE NAME=:NAME");
    int32_t top = 0;
    // Read in the same transaction as the update, so it sees the raised value. A missing row shows
    // up here, as the update then changed nothing.
    if (!ReadTop(reservation, name, top)) {
      // The first block starts from low: low 1000 and size 10 store and return 1010.
      top = low + size;
      try {
        Insert(reservation, name, top);
      } catch (...) {
        // Another broker made the row first: start again over it.
        if (attempt >= kInsertAttempts) throw;
        // At most three waits of 100 ms, since the fourth failed insert is thrown to the caller.
        std::this_thread::sleep_for(kInsertRetryWait);
        continue;
      }
    }
    reservation.Commit();
    return top;
  }
}

// The given values are stored as they are, all in one transaction, so a failed insert leaves the
// table empty and the copy can be tried again.
void TNsuDataPoolRangeStore::CopyCounters(const std::vector<std::pair<std::string, int32_t>>& counters) {
  Reservation reservation(kCopyAlias);
  ComPtr<IqelData> count;
  reservation.Command().ExecuteChained("SELECT COUNT(*) AS QTD FROM QELSYS_COUNTERS",
                                       count.Receive());
  VarData rows;
  if (count && !count->GetEof()) count->GetFieldValueByName("QTD", rows.Out());
  // Lets go of the result before the same command is used for the inserts.
  count.Reset();
  // Existing rows may already have moved on, so even one of them stops the whole copy; the return
  // rolls the transaction back.
  if (rows.AsInt64() != 0) return;
  for (const auto& [name, next] : counters) Insert(reservation, name, next);
  reservation.Commit();
}

}  // namespace qel
