/*
 * Takes and releases a database lock through the connection of the context's default alias,
 * borrowing that connection for each call only. Lock records the alias and the transaction serial,
 * and Unlock uses them to reach the same connection and to do nothing in a later transaction.
 */
#include "datapool/named_lock.h"

#include "datapool/data_pool.h"
#include "db/factory_pool.h"
#include "foundation/log_files.h"

namespace qel {
namespace {

// The context's connection of the alias for one call on it; the reference goes back after.
template <typename Action>
void OnConnection(TqelCustomDataPool& pool, const std::string& alias, Action action) {
  const TqelConnectionLease lease(pool, alias);
  action(lease.Connection());
}

}  // namespace

TqelMutex::TqelMutex(TqelCustomDataPool& pool, std::string lock_name)
    : pool_reference_(static_cast<IqelDataPool*>(&pool)),
      pool_(&pool),
      lock_name_(std::move(lock_name)) {}

TqelMutex::~TqelMutex() {
  // An exception leaving a destructor would end the program, so a failed release is only logged.
  try {
    Unlock();
  } catch (const std::exception& e) {
    WriteLog(-1, std::string("ERROR_NAMED_LOCK_RELEASE:") + e.what());
  }
}

HRESULT TqelMutex::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelNamedLock) {
    *object = static_cast<IqelNamedLock*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelMutex::Lock() {
  if (kept_) return;
  const std::string alias = ReadText([&](IqelString** r) { pool_->GetDefaultAlias(r); });
  WriteLog(1, "DBLOCK NAME=" + lock_name_);
  OnConnection(*pool_, alias,
               [&](IqelConnection& connection) { connection.DbLock(lock_name_.c_str()); });
  // Reached only when DbLock did not throw, so a failed call records nothing.
  locked_ = true;
  alias_ = alias;
  transaction_serial_ = pool_->TransactionSerial();
}

void TqelMutex::LockAndKeep() {
  Lock();
  // Set after Lock, which would otherwise return at once without locking.
  kept_ = true;
}

void TqelMutex::Unlock() {
  if (!locked_ || kept_) return;
  // Cleared before the database call, so the destructor does not repeat an unlock that failed.
  locked_ = false;
  if (transaction_serial_ != pool_->TransactionSerial()) return;  // ended with its transaction
  OnConnection(*pool_, alias_, [](IqelConnection& connection) { connection.DbUnlock(); });
  WriteLog(1, "DBUNLOCK");
}

}  // namespace qel
