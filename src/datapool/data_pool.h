// The data context of one method call: every database the call touches is reached through
// it, it holds at most one pooled connection per data-source alias (borrowed on first use,
// all given back at the outermost commit or rollback), counts nested transactions, keeps
// savepoints and sets them again on a connection that joins later, commits the
// connections in the order they were first used through their change loggers, collects
// the tables the call read and wrote for the result cache's versions, and pushes its
// settings into every live data command. Only Cancel may come from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "foundation/ansi_case.h"
#include "foundation/com.h"
#include "foundation/exception.h"
#include "recordset/server_objects.h"

namespace qel {

class TqelCaller;
class IqelConnection;
class TqelConnectionItem;
class TqelCustomData;
class TqelRVersioner;

// What a context pushes into its commands before each run.
struct TqelPoolSettings {
  IqelInput* Caller = nullptr;   // the running call's input, or none
  std::string_view CallerMethodName;  // kept by the command while no caller is set
  bool ChangeLogging = false;
  TqelCaller* CallerCallback = nullptr;
  std::string_view SessionBlob;  // the context's own, valid while it is handed over
};

// What a context needs of its live data commands (TqelCustomData is the one kind).
class TqelPoolCommand {
 public:
  // The command as a counted object, held while the context works on it.
  virtual IUnknown* CommandUnknown() = 0;
  virtual void TakeSettings(const TqelPoolSettings& settings) = 0;
  // May come from another thread.
  virtual void CancelCommand() = 0;
  // Client-side copies of open results, so no cursor needs the transaction any more.
  virtual void BufferOpenResults() = 0;
  // Forgets local variables and parameters (which may hold other commands).
  virtual void ClearVariablesAndParams() = 0;
  // Ends a command that is still referenced when the context releases its data: it leaves
  // the context, gives its connection back and refuses every later call.
  virtual void Abandon() = 0;
  virtual std::string CreatedIn() const = 0;
  virtual std::string LastScript() const = 0;

 protected:
  ~TqelPoolCommand() = default;
};

// Case-insensitive order of the sorted name lists.
struct TAnsiTextLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return AnsiCompareText(a, b) < 0;
  }
};

class TqelCustomDataPool : public RefCounted, public IqelDataPool {
 public:
  ~TqelCustomDataPool() override;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // IqelDataPool
  void Cancel() override;
  void Reserved4() override {}
  void Reserved5() override {}
  void NotifyCaller(const char* name, TqelVarData* value, int32_t* data_type) override;
  int32_t GetCounter(const char* name) override;
  void CreateData(const char* alias, IqelData** result) override;
  void StartTransaction() override;
  void Rollback() override;
  void Commit() override;
  void ReleaseAllData() override;
  void CreateDataFromText(const char* structure, bool fields, IqelData** result) override;
  void SetSessionBlob(const void* data, int32_t length) override;
  void Reserved15() override {}
  void SetCaller(IUnknown* caller) override;
  void GetCaller(IUnknown** result) override;
  bool GetDataChanged() override { return data_changed_; }
  bool GetPendingVersions(IqelString** text) override;
  void CommitRetaining() override;
  void CommitWork() override { Commit(); }
  int32_t Reserved22() override { return 0; }
  bool GetChangeLogging() override { return change_logging_; }
  void SetChangeLogging(bool value) override;
  void CreateMDData(const char* name, IqelCommand** result) override;
  void GetNamedObject(const char* name, IUnknown** result) override;
  void PutNamedObject(const char* name, IUnknown* value) override;
  void QueryMetadata(const char* alias, const char* kind, const char* name,
                     IqelData** result) override;
  void EvolveDatabase(const char* alias, const char* table) override;
  void BeginSavePoint(const char* name) override;
  void RollBackToSavePoint(const char* name) override;
  bool TableExists(const char* alias, const char* table) override;
  void SetDefaultAlias(const char* alias) override { default_alias_ = TextArg(alias); }
  void GetDefaultAlias(IqelString** result) override { PutQelString(default_alias_, result); }
  void KeyValue(const char* alias, IUnknown** result) override;
  void Mutex(const char* name, IUnknown** result) override;
  int32_t ExecSQL(const char* sql, const char* const* param_names, int32_t param_names_high,
                  const TqelVarData* param_values, int32_t param_values_high,
                  IqelCommand** result) override;
  void SetUserData(int32_t value) override { access_intent_ = value; }
  int32_t GetUserData() override { return access_intent_; }
  void CreateStructArrayData(IqelDynamicStructArray* fields, IqelData** result) override;

  // --- What data commands use ---

  // The connection item of the alias (empty: the default alias) with one reference for
  // the caller; the first use of an alias borrows it from the connection pool.
  TqelConnectionItem* GetConnection(const std::string& alias);
  // A new data command on the alias (empty: the default alias).
  ComPtr<TqelCustomData> NewData(const std::string& alias);
  // Whether the item is among the connections of the current transaction.
  bool HoldsConnection(const TqelConnectionItem* item) const;
  // Puts an item whose reference the caller keeps back among the connections (with one
  // more reference of the context's own): a command that outlived a commit.
  void Rejoin(TqelConnectionItem* item);
  // A data command of the default alias for a script: one kept with the connection that
  // last ran this text when there is one, else a new one.
  ComPtr<TqelCustomData> NewScriptData(const std::string& text);
  void AddCommand(TqelPoolCommand* command);
  void RemoveCommand(TqelPoolCommand* command);
  void ApplySettings(TqelPoolCommand& command);
  void RefreshAll();
  // Kind 0: a table read; 1: a table written; others nothing. Only with a versioner.
  void RecordTableUse(const std::string& database, const std::string& table, int32_t kind);
  // The counter "_RPL_SYSTEM_SEED", read once per context.
  int32_t GetSeed();
  void MarkDataChanged() {
    data_changed_ = true;
    wrote_ = true;
  }
  // Whether the call's transaction wrote, or may have, by any road: a script's statement, a
  // data command, a plain statement on a connection, a subtransaction. Known through the
  // end of the outermost transaction, until the next one starts: a result is not kept for
  // later calls when this says yes.
  bool Wrote() const { return wrote_; }
  // The texts the key/value stores' GetValueOrLock read during this call, by namespace and
  // name: kept here, on the server, never in tags that a client sends.
  using TKeyValueMemo = std::map<std::pair<std::string, std::string>, std::string>;
  TKeyValueMemo& KeyValueMemo() { return key_value_memo_; }
  // The keys the key/value stores changed in the call's own transaction (not yet
  // committed): a locked operation on one of them runs in that transaction too, since a
  // separate transaction would wait on the call's own uncommitted row. Forgotten at every
  // commit and rollback.
  struct TKeyValueWrites {
    std::set<std::tuple<std::string, std::string, std::string>> Keys;  // alias, ns, name
    std::set<std::pair<std::string, std::string>> Namespaces;          // alias, ns: all
    void Clear() {
      Keys.clear();
      Namespaces.clear();
    }
  };
  TKeyValueWrites& KeyValueWrites() { return key_value_writes_; }
  bool IsCancelled() const { return cancelled_.load(); }
  TqelRVersioner* Versioner() const { return versioner_; }
  TqelCaller* CallerCallback() const { return caller_callback_; }
  IqelInput* CallerInput() const { return caller_input_.Get(); }
  // The caller's full method name, read once when the caller is set.
  const std::string& CallerMethodName() const { return caller_method_name_; }
  // Counts outermost transaction ends, so that a command can tell a new transaction.
  uint64_t TransactionSerial() const { return transaction_serial_; }
  int32_t Depth() const { return depth_; }
  // Who holds the context's connections in the pool: a number of its own, never reused,
  // so that a context made where a freed one lived is not taken for it.
  const void* Identity() const { return identity_; }

 protected:
  TqelCustomDataPool(TqelCaller* caller_callback, TqelRVersioner* versioner, int32_t intent);

 private:
  using CommandLock = std::lock_guard<std::recursive_mutex>;

  void ReleaseAllDataLocked();
  void RollbackEverything();
  void FreeNamedObjects();
  void GiveConnectionsBack();
  void BufferAllOpenResults();
  void BumpWrittenVersions();
  void CheckNotCancelled() const;
  // Asks every connection of the transaction whether it wrote, before the transaction ends.
  void NoteConnectionWrites();

  TqelRVersioner* versioner_;
  // "database\\table" as first read (names without case) -> its version then.
  std::map<std::string, int32_t, TAnsiTextLess> read_tables_;
  std::vector<std::string> written_tables_;
  int32_t access_intent_;
  std::string session_blob_;
  ComPtr<IUnknown> caller_;
  ComPtr<IqelInput> caller_input_;
  std::string caller_method_name_;
  std::vector<TqelConnectionItem*> connections_;  // first-use order; one reference each
  mutable std::recursive_mutex commands_lock_;
  std::vector<TqelPoolCommand*> commands_;
  TqelCaller* caller_callback_;
  int32_t seed_counter_ = -1;
  bool rolled_back_ = false;
  int32_t depth_ = 0;
  bool data_changed_ = false;
  bool wrote_ = false;
  std::atomic<bool> cancelled_{false};
  bool change_logging_;
  std::unordered_map<std::string, ComPtr<IUnknown>> named_objects_;
  std::set<std::string, TAnsiTextLess> save_points_;
  std::string default_alias_;
  bool unversioned_ = false;
  uint64_t transaction_serial_ = 0;
  const void* identity_;
  TKeyValueMemo key_value_memo_;
  TKeyValueWrites key_value_writes_;
};

class TqelDataPool final : public TqelCustomDataPool {
 public:
  static ComPtr<IqelDataPool> Create(TqelCaller* caller_callback, TqelRVersioner* versioner,
                                     int32_t intent);

 private:
  using TqelCustomDataPool::TqelCustomDataPool;
};

// The context's connection of an alias for one call: one reference taken at construction
// and given back to the connection pool at the end of the scope (a failure to give it
// back is logged, never raised).
class TqelConnectionLease {
 public:
  TqelConnectionLease(TqelCustomDataPool& pool, const std::string& alias);
  ~TqelConnectionLease();
  TqelConnectionLease(const TqelConnectionLease&) = delete;
  TqelConnectionLease& operator=(const TqelConnectionLease&) = delete;

  IqelConnection& Connection() const;

 private:
  TqelConnectionItem* item_;
};

// The context's default for change logging: on when the counter range is split in two or
// more parts (the counter setting RangeMax), read once.
bool DefaultChangeLogging();

}  // namespace qel
