// A lock by name that a method takes through its data context: it serialises work across
// requests and broker processes that use the same name, because the lock is the database's
// own (a row lock taken by the connection of the context's default alias). The name goes to
// the connection as a value, never into statement text, so any name is just a name.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/com.h"
#include "recordset/server_objects.h"

namespace qel {

class TqelCustomDataPool;

class TqelMutex final : public RefCounted, public IqelNamedLock {
 public:
  // Holds one reference to the context.
  TqelMutex(TqelCustomDataPool& pool, std::string lock_name);
  // Unlocks unless the lock was kept.
  ~TqelMutex() override;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // Each call locks once more (the connection counts); nothing once the lock is kept.
  void Lock() override;
  // From then on the lock ends with the connection's transaction.
  void LockAndKeep() override;
  void Unlock() override;

  bool Locked() const { return locked_; }
  bool Kept() const { return kept_; }

 private:
  ComPtr<IUnknown> pool_reference_;
  TqelCustomDataPool* pool_;
  std::string lock_name_;
  bool locked_ = false;
  bool kept_ = false;
  // Where and in which transaction of the context the lock was taken: a lock ends with
  // its transaction, so an unlock in a later one has nothing left to undo.
  std::string alias_;
  uint64_t transaction_serial_ = 0;
};

}  // namespace qel
