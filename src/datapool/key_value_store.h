// Typed values by namespace and name that methods keep in the table QELSYS_KEY_VALUES of a
// data source, with an optional lifetime in seconds, counters, and read-and-lock operations
// that let concurrent requests compute a missing value once. Texts longer than 100
// characters live in the column VALUE_BLOB and are mirrored in files of the folder
// "kvcache/", named by the value's random handle and the hex form of its namespace and
// name, so that no name can lead outside that folder. The database stays the reference:
// a missing or unwritable cache file is only a slower read.
//
// Key locks are the database's own (the connection's lock by the name "KV" + namespace +
// name): a locking read keeps the lock until the next write, release or the store's end,
// and a write under the lock runs in a subtransaction of the store's connection and
// commits at once. A key that the call itself changed in its own, uncommitted transaction
// is the exception: its locked work stays in the call's transaction (a subtransaction
// would wait on the call's own row) and ends with it. Ages are measured in the database's time on both sides (written with the
// database's now, compared with the database's now); a clock given to the store replaces
// the database's now on both sides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/com.h"
#include "foundation/variant.h"
#include "recordset/server_objects.h"
#include "recordset/var_data.h"

namespace qel {

class TqelConnectionItem;
class TqelCustomData;
class TqelCustomDataPool;
class IqelConnection;

class TqelCommandKeyValue final : public RefCounted, public IqelKeyValueStore {
 public:
  // The current date-time; empty: the database's.
  using Clock = std::function<double()>;

  // Borrows the context's connection of the alias (empty: the default alias) and creates
  // the table when the database lacks it. Holds no reference to the context, which must
  // outlive the store.
  TqelCommandKeyValue(TqelCustomDataPool& pool, const std::string& alias);
  // A held key lock is released with rollback.
  ~TqelCommandKeyValue() override;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void SetInteger(const char* ns, const char* name, int32_t value, int32_t timeout) override;
  void SetString(const char* ns, const char* name, const char* value, int32_t timeout) override;
  void SetBoolean(const char* ns, const char* name, bool value, int32_t timeout) override;
  void SetDateTime(const char* ns, const char* name, double value, int32_t timeout) override;
  void ClearNamespace(const char* ns) override;
  void DeleteKey(const char* ns, const char* name) override;
  bool CompareAndSubtract(const char* ns, const char* name, int32_t expected,
                          int32_t amount) override;
  bool GetValueOrLock(const char* ns, const char* name, TqelVarData* value) override;
  void GetValue(const char* ns, const char* name, TqelVarData* value) override;
  bool Increment(const char* ns, const char* name, int32_t* value, int32_t delta) override;
  bool KeyExists(const char* ns, const char* name) override;
  int32_t CountKeys(const char* ns) override;
  void SetStream(const char* ns, const char* name, IUnknown* stream, int32_t timeout) override;
  void GetValueAndLock(const char* ns, const char* name, TqelVarData* value) override;

  // The same operations in the system's own types.
  Variant ReadValue(const std::string& ns, const std::string& name);
  void WriteValue(const std::string& ns, const std::string& name, const Variant& value,
                  int32_t timeout);

  // Ends the held key lock, committing or rolling back what was written under it;
  // "Key value is NOT locked" without one.
  void ReleaseKeyLock(bool commit);

  void SetClock(Clock clock) { clock_ = std::move(clock); }
  bool Locked() const { return locked_; }
  const std::string& Alias() const { return alias_; }

 private:
  IqelConnection& Connection() const;
  void Join();
  ComPtr<TqelCustomData> Command(const std::string& ns, const std::string& name);
  // "#NOW()", or a parameter of the command holding the clock's now.
  std::string NowText(TqelCustomData& command, const char* parameter);
  bool Expired(const Variant& timeout, const Variant& created, const Variant& db_now) const;
  // The lock of one key, or of a whole namespace when name is none.
  void TakeKeyLock(const std::string& ns, const std::string* name);
  bool ChangedInCall(const std::string& ns, const std::string* name) const;
  void NoteChangedInCall(const std::string& ns, const std::string* name);
  void KeepKeyLock();
  void WriteRow(const std::string& ns, const std::string& name, const char* column,
                int32_t type_code, const Variant& bound, int32_t timeout, int32_t handle);
  // Releases a held key lock with rollback after a failure, keeping the first failure.
  void AbandonKeyLock() noexcept;
  void ForgetRemembered(const std::string& ns, const std::string* name);

  TqelCustomDataPool* pool_;
  bool locked_ = false;
  // The held key lock's work runs in the call's own transaction (no subtransaction).
  bool in_call_transaction_ = false;
  std::string alias_;
  TqelConnectionItem* item_;
  std::string dialect_;
  Clock clock_;
};

// The folder of the cache files, ending in '/' (empty when it could not be made); the
// program's folder + "kvcache/" unless set.
std::string KeyValueCacheFolder();
void SetKeyValueCacheFolder(const std::string& folder);
// The cache file of a long text.
std::string KeyValueCacheFileName(int32_t handle, const std::string& ns, const std::string& name);

// The named lock a key takes ("KV" + namespace + name). The lock table's names hold 100
// characters: a longer text keeps its start and ends in two checksums of the whole, so
// distinct long keys still lock apart.
std::string KeyLockName(const std::string& lock_name);

}  // namespace qel
