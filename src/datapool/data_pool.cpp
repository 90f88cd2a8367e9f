/*
 * Keeps together what one call does to its databases: the connections it has borrowed, its live
 * commands, its transaction depth and the tables it read and wrote. Connections join on first use
 * and stay listed until the outermost commit or rollback, which finishes their work one by one and
 * gives them back. Commands register themselves here and receive the caller's settings from here.
 * The record of reads and writes outlives a commit, so that versions for the call's result can
 * still be asked for, and is reset when the next outermost transaction starts.
 */
#include "datapool/data_pool.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "datapool/database_evolution.h"
#include "datapool/key_value_store.h"
#include "datapool/metadata_query.h"
#include "datapool/named_lock.h"
#include "db/db_errors.h"
#include "db/factory_pool.h"
#include "db/table_metadata.h"
#include "foundation/log_files.h"
#include "platform/program.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/symbol_defs.h"
#include "server/counters/nsu_config.h"
#include "server/server_errors.h"
#include "stream/buffered_temp_stream.h"
#include "wire/resource_versioner.h"

namespace qel {
namespace {

constexpr const char* kVoidStructure = "qelsystem.internaltypes.void";
// A commit has to take longer than this to be logged as slow; exactly 1000 ms is not.
constexpr int64_t kSlowMilliseconds = 1000;

std::string DataSourceOf(const TqelConnectionItem* item) {
  return ReadText([&](IqelString** r) { item->Connection->GetDataSourceName(r); });
}

std::string ErrorText(const std::exception& e) {
  return e.what();
}

// Appends a field for each element, nesting elements that have children.
void AppendStructFields(IqelDynamicStructArray* fields, TQELCustomSymbolDefs& defs) {
  if (fields == nullptr) return;
  const int32_t count = fields->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    ComPtr<IqelDynamicStruct> element;
    fields->GetItem(i, element.Receive());
    if (!element) continue;
    TQELSymbolDef& def = defs.AddSymbol(ReadText([&](IqelString** r) { element->GetName(r); }));
    ComPtr<IqelDynamicStructArray> children;
    element->GetChildren(children.Receive());
    // An empty array of children counts as none, and the element becomes a plain field.
    if (children && children->GetCount() > 0) {
      def.SetFormat('R');
      def.SetRecordTypeName(kVoidStructure);
      // The nested set is filled completely before its ownership passes to the definition.
      auto nested = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
      nested->SetFullName(kVoidStructure);
      AppendStructFields(children.Get(), *nested);
      def.SetRecordDefs(std::move(nested));
    } else {
      def.SetFormat(element->GetFieldType());
      def.SetSize(static_cast<uint16_t>(element->GetSize()));
      def.SetDecimals(static_cast<uint8_t>(element->GetDecimals()));
    }
  }
}

}  // namespace

bool DefaultChangeLogging() {
  // Read once per process; a configuration changed later has no effect on it.
  static const bool value = NsuConfig::RangeMax() >= 2;
  return value;
}

// The identity is a running number, not the object's address: an address can be reused after a
// context is freed, and the factory pool would take the new context for the old borrower. It is
// only a token and must not be dereferenced.
TqelCustomDataPool::TqelCustomDataPool(TqelCaller* caller_callback, TqelRVersioner* versioner,
                                       int32_t intent)
    : versioner_(versioner),
      access_intent_(intent),
      caller_callback_(caller_callback),
      change_logging_(DefaultChangeLogging()) {
  static std::atomic<uintptr_t> last_identity{0};
  identity_ = reinterpret_cast<const void*>(++last_identity);
}

TqelCustomDataPool::~TqelCustomDataPool() {
  try {
    // Not ReleaseAllData: that one takes a reference on this object, and giving it back during
    // destruction would start the destruction again.
    ReleaseAllDataLocked();
  } catch (const std::exception& e) {
    WriteLog(-1, "ERROR_RELEASE_DATA:" + ErrorText(e));
  }
  // Whatever was not committed by now is undone, and the connections go back.
  RollbackEverything();
}

HRESULT TqelCustomDataPool::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelDataPool) {
    *object = static_cast<IqelDataPool*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelCustomDataPool::CheckNotCancelled() const {
  // The flag is atomic because Cancel may set it from another thread while this one reads it
  // without the command lock.
  if (cancelled_.load()) throw Exception("Request aborted");
}

// --- Connections ---------------------------------------------------------------------

TqelConnectionItem* TqelCustomDataPool::GetConnection(const std::string& requested) {
  const std::string alias = requested.empty() ? default_alias_ : requested;
  for (TqelConnectionItem* item : connections_) {
    // A second request for a data source, in whatever case, gets the connection already held, so
    // both work in the same transaction.
    if (AnsiSameText(DataSourceOf(item), alias)) {
      TqelFactoryPool::Instance().AddReference(item);
      return item;
    }
  }
  TqelFactoryPool& pool = TqelFactoryPool::Instance();
  TqelConnectionItem* item = nullptr;
  try {
    WriteLog(7, [&] { return "DATAPOOL_WAITCONN " + alias; });
    const int64_t start = GetTimerTicks();
    const bool fresh = pool.Acquire(Identity(), alias, item, access_intent_);
    try {
      // A connection that joins after savepoints were set gets them too, so that rolling
      // back to one undoes its work as well.
      if (fresh) {
        for (const std::string& name : save_points_) item->ChangeLogger->BeginSavePoint(name);
      }
      WriteLog(7, [&] {
        return "DATAPOOL_WAITCONN_END " + alias +
               " TIME:" + std::to_string(ElapsedMilliseconds(start));
      });
      bool listed = false;
      for (TqelConnectionItem* held : connections_) listed = listed || held == item;
      // The factory pool can answer with an item already listed. The reference from Acquire is
      // then one too many and goes back; otherwise it becomes the list's.
      if (listed) {
        pool.Release(item);
      } else {
        connections_.push_back(item);
      }
    } catch (const Exception& e) {
      WriteLog(7, "DATAPOOL_CREATEDATA_ERROR:" + e.Message());
      const std::string tag = ReadText([&](IqelString** r) { item->Connection->GetTag(r); });
      // Not kept: the connection goes back rather than staying lent to nobody.
      pool.Release(item);
      // The connection's tag is added to the message, and the class name is carried over so that
      // callers can still tell the kind of error.
      const std::string message = e.Message() + " (LCI=" + tag + ")";
      if (IsConnectionLostError(e)) throw EqelDatabaseUnavailable(DatabaseUnavailableMessage(message));
      throw Exception(message, e.ClassName());
    } catch (...) {
      pool.Release(item);
      throw;
    }
  } catch (const std::exception& e) {
    WriteLog(7, "DATAPOOL_WAITCONN_ERROR " + alias + " MSG:" + ErrorText(e));
    // A database that takes no connection now (stopped, restarting) is told as such to
    // whichever caller asked: a script, a JavaScript method, an extension library.
    if (IsConnectionLostError(e) && dynamic_cast<const EqelDatabaseUnavailable*>(&e) == nullptr)
      throw EqelDatabaseUnavailable(DatabaseUnavailableMessage(e.what()));
    throw;
  }
  // For a new connection this makes two references: one for the list, dropped at the end of the
  // transaction, and one for the caller.
  pool.AddReference(item);
  return item;
}

bool TqelCustomDataPool::HoldsConnection(const TqelConnectionItem* item) const {
  for (const TqelConnectionItem* held : connections_)
    if (held == item) return true;
  return false;
}

// Has no effect on a connection already listed, so it may be called before each run. The list
// takes its own reference; the command's stays separate.
void TqelCustomDataPool::Rejoin(TqelConnectionItem* item) {
  if (HoldsConnection(item)) return;
  TqelFactoryPool::Instance().AddReference(item);
  connections_.push_back(item);
}

void TqelCustomDataPool::GiveConnectionsBack() {
  std::vector<TqelConnectionItem*> items;
  // The list is emptied before the first release, so nothing reached from a release finds a
  // connection already given back. One failure does not keep the others from going back.
  items.swap(connections_);
  for (TqelConnectionItem* item : items) {
    try {
      TqelFactoryPool::Instance().Release(item);
    } catch (const std::exception& e) {
      WriteLog(-1, "ERROR_RELEASE_CONNECTION:" + ErrorText(e));
    }
  }
}

TqelConnectionLease::TqelConnectionLease(TqelCustomDataPool& pool, const std::string& alias)
    : item_(pool.GetConnection(alias)) {}

// Drops only the lease's reference: the connection stays listed in the context and its work is
// still open. A failure is logged, since a destructor must not throw.
TqelConnectionLease::~TqelConnectionLease() {
  try {
    TqelFactoryPool::Instance().Release(item_);
  } catch (const std::exception& e) {
    WriteLog(-1, "ERROR_RELEASE_CONNECTION:" + ErrorText(e));
  }
}

IqelConnection& TqelConnectionLease::Connection() const { return *item_->Connection; }

// --- Commands --------------------------------------------------------------------------

void TqelCustomDataPool::AddCommand(TqelPoolCommand* command) {
  CommandLock guard(commands_lock_);
  commands_.push_back(command);
}

// Also called while ReleaseAllDataLocked holds the lock on the same thread, so commands_lock_ has
// to allow being taken again by its owner. A command not in the list is ignored.
void TqelCustomDataPool::RemoveCommand(TqelPoolCommand* command) {
  CommandLock guard(commands_lock_);
  for (auto it = commands_.begin(); it != commands_.end(); ++it) {
    if (*it == command) {
      commands_.erase(it);
      return;
    }
  }
}

void TqelCustomDataPool::ApplySettings(TqelPoolCommand& command) {
  TqelPoolSettings settings;
  // A plain pointer, valid only during the call; the command takes its own reference.
  settings.Caller = caller_input_.Get();
  settings.CallerMethodName = caller_method_name_;
  settings.ChangeLogging = change_logging_;
  settings.CallerCallback = caller_callback_;
  settings.SessionBlob = session_blob_;
  command.TakeSettings(settings);
}

// Commands keep copies of the settings, so each setter below ends with this. The engine itself
// sees them at the command's next run, which asks for them again.
void TqelCustomDataPool::RefreshAll() {
  CommandLock guard(commands_lock_);
  for (TqelPoolCommand* command : commands_) ApplySettings(*command);
}

void TqelCustomDataPool::BufferAllOpenResults() {
  CommandLock guard(commands_lock_);
  for (TqelPoolCommand* command : commands_) command->BufferOpenResults();
}

void TqelCustomDataPool::ReleaseAllData() {
  // A command given up below drops its reference to this context; the caller's reference
  // keeps the context alive until the end of the call.
  ComPtr<IqelDataPool> self(this);
  ReleaseAllDataLocked();
}

void TqelCustomDataPool::ReleaseAllDataLocked() {
  CommandLock guard(commands_lock_);
  // Clearing variables and parameters frees commands that only they referenced.
  const std::vector<TqelPoolCommand*> snapshot = commands_;
  auto live = [&](TqelPoolCommand* command) {
    for (TqelPoolCommand* c : commands_)
      if (c == command) return true;
    return false;
  };
  for (TqelPoolCommand* command : snapshot) {
    // The command may have been freed by clearing an earlier one. The test compares addresses only
    // and does not touch the object.
    if (!live(command)) continue;
    // Keeps the command alive while it clears variables that may hold the last reference to it.
    ComPtr<IUnknown> hold(command->CommandUnknown());
    command->ClearVariablesAndParams();
  }
  // What is still listed now is held by someone outside. It is logged with its origin and its last
  // script, then cut off from the context.
  while (!commands_.empty()) {
    TqelPoolCommand* command = commands_.front();
    WriteLog(0, "ERROR_QELDATA_IN_USE: A data command allocated in " + command->CreatedIn() +
                    " has leaked. Command:" + command->LastScript());
    ComPtr<IUnknown> hold(command->CommandUnknown());
    command->Abandon();  // leaves the list
    // Abandon returns early on a command abandoned before and may fail on the way. Removing the
    // entry here makes sure the loop ends.
    if (!commands_.empty() && commands_.front() == command) commands_.erase(commands_.begin());
  }
}

void TqelCustomDataPool::Cancel() {
  WriteLog(0, "DATAPOOL_CANCEL_REQUEST_START");
  {
    // Held throughout, so that no command can leave the list and be freed while it is being
    // cancelled. The flag goes up first, and one command that fails to cancel does not spare the
    // rest.
    CommandLock guard(commands_lock_);
    cancelled_.store(true);
    for (TqelPoolCommand* command : commands_) {
      try {
        command->CancelCommand();
      } catch (const std::exception& e) {
        WriteLog(0, "DATAPOOL_CANCEL_ERROR:" + ErrorText(e));
      }
    }
  }
  WriteLog(0, "DATAPOOL_CANCEL_REQUEST_DONE");
}

// --- Transactions ----------------------------------------------------------------------

void TqelCustomDataPool::StartTransaction() {
  // Only the outermost start opens a new record; a nested one adds to the record of the level
  // around it.
  if (depth_ == 0) {
    rolled_back_ = false;
    read_tables_.clear();
    written_tables_.clear();
    data_changed_ = false;
    wrote_ = false;
    unversioned_ = false;
  }
  ++depth_;
  // Covers the connections held at this moment; the matching inner Commit ends the scope.
  for (TqelConnectionItem* item : connections_) item->Connection->BeginTempTableScope();
}

void TqelCustomDataPool::Commit() {
  if (rolled_back_) throw Exception("Commit a transaction is not possible after a RollBack");
  // Without this check an unmatched commit would push the depth below zero and turn the
  // next outermost commit into an inner one, whose work would then never be committed.
  if (depth_ <= 0) throw Exception("Commit without a transaction started");
  // With a depth of 2 the first Commit ends here and leaves the work open; the second one brings
  // the depth to 0 and goes on.
  if (--depth_ > 0) {
    for (TqelConnectionItem* item : connections_) item->Connection->EndTempTableScope();
    return;
  }
  // Asked while the connections are still listed and their work is not yet committed.
  NoteConnectionWrites();
  // Stored objects are released before the commits, so that changes made by their release are
  // still part of the transaction.
  FreeNamedObjects();
  std::vector<std::string> committed;  // data sources whose commit went through
  std::string failing;
  try {
    for (TqelConnectionItem* item : connections_) {
      // Noted before the commit, so that the handler below can name the source that failed.
      failing = DataSourceOf(item);
      const int64_t start = GetTimerTicks();
      item->ChangeLogger->Commit();
      const int64_t elapsed = ElapsedMilliseconds(start);
      if (elapsed > kSlowMilliseconds)
        WriteLog(1, "COMMIT TIME:" + std::to_string(elapsed), "SLOW_DB");
      committed.push_back(failing);
    }
  } catch (const std::exception& e) {
    // The outermost level is over: what was not committed is rolled back now, on every
    // connection still open, instead of waiting for a rollback that can no longer come.
    rolled_back_ = true;
    RollbackEverything();
    ++transaction_serial_;
    // A client told only of the failure would take the call for undone and may repeat it:
    // the error says when work is committed or may be.
    std::string done;
    for (const std::string& source : committed) done += (done.empty() ? "" : ", ") + source;
    const bool unknown = dynamic_cast<const ECommitOutcomeUnknown*>(&e) != nullptr;
    // Nothing was committed and the failure is certain: the call is undone as a whole and the
    // error passes on unchanged.
    if (!unknown && done.empty()) throw;
    const Exception* known = dynamic_cast<const Exception*>(&e);
    const std::string class_name = known != nullptr ? known->ClassName() : "Exception";
    std::string text;
    if (unknown) {
      text = "The outcome of the call is unknown: the connection to " + failing +
             " failed during its commit, which may have gone through";
      if (!done.empty()) text += " (" + done + " committed before)";
    } else {
      // If A went through and B failed, the text names A as committed before the commit of B
      // failed.
      text = "Part of the call's work is committed: " + done +
             " committed before the commit of " + failing + " failed";
    }
    const std::string message = text + ": " + (known != nullptr ? known->Message() : e.what());
    WriteLog(0, "COMMIT_INCOMPLETE:" + message, "CRITICAL");
    throw Exception(message, class_name);
  }
  // Commands compare this number with the one of their last reported change, so the next change
  // they make counts as new.
  ++transaction_serial_;
  data_changed_ = false;
  save_points_.clear();
  key_value_writes_.Clear();
  // The work is committed: what follows must not turn the call into a failure.
  try {
    BumpWrittenVersions();
  } catch (const std::exception& e) {
    WriteLog(-1, "ERROR_VERSIONS_AFTER_COMMIT:" + ErrorText(e));
  }
  GiveConnectionsBack();
}

void TqelCustomDataPool::Rollback() {
  if (depth_ <= 0) throw Exception("Rollback without a transaction started");
  if (--depth_ > 0) return;
  // Until the next outermost StartTransaction, Commit refuses with the message about a rollback.
  rolled_back_ = true;
  ++transaction_serial_;
  RollbackEverything();
}

// Also runs from the destructor and from a failed commit, so each step catches its own failure and
// the following ones still take place.
void TqelCustomDataPool::RollbackEverything() {
  NoteConnectionWrites();
  try {
    FreeNamedObjects();
  } catch (const std::exception& e) {
    WriteLog(-1, "ERROR_CLEANUP_FREE_OBJECTS:" + ErrorText(e));
  }
  for (TqelConnectionItem* item : connections_) {
    try {
      item->ChangeLogger->Rollback();
    } catch (const std::exception& e) {
      WriteLog(-1, "ERROR_ROLLBACK:" + ErrorText(e));
      try {
        // A connection that could not roll back is closed, so that its unfinished work does not
        // reach the next borrower.
        item->Connection->CloseDatabase();
      } catch (const std::exception& close_error) {
        WriteLog(-1, "ERROR_CLEANUP_CLOSE:" + ErrorText(close_error));
      }
    }
  }
  // With no reads left on record, GetPendingVersions answers false after a rollback.
  read_tables_.clear();
  written_tables_.clear();
  data_changed_ = false;
  key_value_writes_.Clear();
  // Savepoints end with their transaction: none is set again on a later one's connections.
  save_points_.clear();
  GiveConnectionsBack();
}

void TqelCustomDataPool::CommitRetaining() {
  if (rolled_back_) throw Exception("Commit a transaction is not possible after a RollBack");
  // Done before the commits, while the open cursors still stand in their transaction.
  BufferAllOpenResults();
  NoteConnectionWrites();
  for (TqelConnectionItem* item : connections_) item->ChangeLogger->CommitRetaining();
  key_value_writes_.Clear();
  // The list of written tables is kept, so the final Commit raises the same versions once more.
  // Unlike there, a failure here reaches the caller.
  BumpWrittenVersions();
  data_changed_ = false;
}

void TqelCustomDataPool::NoteConnectionWrites() {
  for (TqelConnectionItem* item : connections_) {
    // Once a write is known the answer can not change, so the remaining connections are not asked.
    if (wrote_) return;
    try {
      wrote_ = item->Connection->GetModified();
    } catch (const std::exception& e) {
      wrote_ = true;  // not known: taken for written
      WriteLog(-1, "ERROR_CONNECTION_MODIFIED:" + ErrorText(e));
    }
  }
}

void TqelCustomDataPool::BumpWrittenVersions() {
  // Each write adds an entry, so a table written three times is listed three times.
  if (versioner_ != nullptr && !written_tables_.empty()) versioner_->IncrementList(written_tables_);
}

void TqelCustomDataPool::FreeNamedObjects() {
  // Released outside the table: a stored object may call back into this context.
  std::unordered_map<std::string, ComPtr<IUnknown>> objects;
  objects.swap(named_objects_);
  objects.clear();
}

void TqelCustomDataPool::BeginSavePoint(const char* name) {
  const std::string text(TextArg(name));
  BufferAllOpenResults();
  // Remembered for connections that join later; GetConnection sets the same savepoints on them.
  save_points_.insert(text);
  for (TqelConnectionItem* item : connections_) item->ChangeLogger->BeginSavePoint(text);
}

void TqelCustomDataPool::RollBackToSavePoint(const char* name) {
  const std::string text(TextArg(name));
  // Through the change loggers, which forget the records of what the rollback undoes.
  for (TqelConnectionItem* item : connections_) item->ChangeLogger->RollBackToSavePoint(text);
  save_points_.erase(text);
}

// --- Tables and versions ---------------------------------------------------------------

void TqelCustomDataPool::RecordTableUse(const std::string& database, const std::string& table,
                                        int32_t kind) {
  // Noted even without a versioner, ahead of the test that ends the method in that case.
  if (kind == 1) wrote_ = true;
  if (versioner_ == nullptr) return;
  std::string entry;
  entry.reserve(database.size() + 1 + table.size());
  // Database MAIN and table ORDERS give the entry MAIN\ORDERS.
  entry.append(database).append(1, '\\').append(table);
  if (kind == 1) {
    written_tables_.push_back(std::move(entry));
    return;
  }
  if (kind != 0) return;
  // The version of the first read stays. If another call changes the table between two reads, the
  // older number is kept and shows the result to be out of date.
  if (read_tables_.count(entry) > 0) return;
  ComPtr<IqelTableMetadata> metadata;
  for (TqelConnectionItem* item : connections_) {
    metadata = GetCachedTableMetadata(item->Connection.Get(), table);
    if (metadata) break;
  }
  int32_t version = 0;
  if (metadata && !metadata->IsView()) {
    version = versioner_->GetVersion(entry);
  } else {
    // A view, or a table whose metadata none of the held connections gives, has no version to
    // compare. One such read makes GetPendingVersions refuse for the whole transaction.
    unversioned_ = true;
  }
  read_tables_.emplace(std::move(entry), version);
}

bool TqelCustomDataPool::GetPendingVersions(IqelString** text) {
  if (depth_ > 0) NoteConnectionWrites();  // asked before the end of the transaction
  // Versions are given only for a call that read at least one table, wrote nothing and read only
  // tables that have versions. Otherwise the text is empty and the answer false.
  if (wrote_ || !written_tables_.empty() || read_tables_.empty() || unversioned_ || !versioner_) {
    PutQelString("", text);
    return false;
  }
  std::vector<TNameVersion> list;
  for (const auto& [entry, version] : read_tables_) list.push_back({entry, version});
  PutQelString(TqelRVersioner::EncodeVersions(list), text);
  return true;
}

// --- Settings --------------------------------------------------------------------------

void TqelCustomDataPool::NotifyCaller(const char* name, TqelVarData* value, int32_t* data_type) {
  // Without a caller input, value and data_type keep what the caller put there.
  if (caller_input_) caller_input_->GetParamTyped(name, value, data_type);
}

void TqelCustomDataPool::SetSessionBlob(const void* data, int32_t length) {
  // A null pointer, or a length of zero or less, leaves an empty blob.
  session_blob_.assign(static_cast<const char*>(data), data != nullptr && length > 0 ? length : 0);
  RefreshAll();
}

void TqelCustomDataPool::SetCaller(IUnknown* caller) {
  caller_ = caller;
  // Null for a caller that does not offer IqelInput; such a caller is kept, but commands get no
  // input from it.
  caller_input_ = QueryAs<IqelInput>(caller, IID_IqelInput);
  // Emptied first, so that the name of the caller before does not stay when the new one has no
  // input.
  caller_method_name_.clear();
  if (caller_input_)
    caller_method_name_ = ReadText([&](IqelString** r) { caller_input_->GetFullMethodName(r); });
  RefreshAll();
}

void TqelCustomDataPool::GetCaller(IUnknown** result) {
  *result = ComPtr<IUnknown>(caller_).Detach();
}

void TqelCustomDataPool::SetChangeLogging(bool value) {
  change_logging_ = value;
  RefreshAll();
}

void TqelCustomDataPool::GetNamedObject(const char* name, IUnknown** result) {
  // An unknown name and a name stored with null both give null.
  const auto found = named_objects_.find(std::string(TextArg(name)));
  *result = found == named_objects_.end() ? nullptr : ComPtr<IUnknown>(found->second).Detach();
}

void TqelCustomDataPool::PutNamedObject(const char* name, IUnknown* value) {
  // Keeps the old object alive until the new one is in place. Its release at the end of the method
  // may call back into this context and then finds the new value.
  ComPtr<IUnknown> previous;
  ComPtr<IUnknown>& slot = named_objects_[std::string(TextArg(name))];
  previous = slot;
  slot = value;
}

// --- Data ------------------------------------------------------------------------------

void TqelCustomDataPool::CreateDataFromText(const char* structure, bool fields, IqelData** result) {
  *result = nullptr;
  auto recordset = std::make_unique<TqelRecordset>(
      std::make_unique<TqelBufferedTempStream>(8192),
      fields ? TStructureKind::kResultFields : TStructureKind::kParameters);
  recordset->SetStructure(TextArg(structure));
  recordset->SetNoDataShift(true);
  recordset->SetKeepCursorAfterDelete(false);
  ComPtr<TqelRecordsetAdapter> adapter(new TqelRecordsetAdapter(std::move(recordset)));
  *result = static_cast<IqelData*>(adapter->AsWriteData());
  (*result)->AddRef();
}

void TqelCustomDataPool::CreateStructArrayData(IqelDynamicStructArray* fields, IqelData** result) {
  *result = nullptr;
  auto defs = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kFieldKind);
  defs->SetFullName(kVoidStructure);
  // A null array is accepted and gives data without fields.
  AppendStructFields(fields, *defs);
  auto recordset = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  recordset->SetFieldDefs(std::move(defs));
  ComPtr<TqelRecordsetAdapter> adapter(new TqelRecordsetAdapter(std::move(recordset)));
  *result = static_cast<IqelData*>(adapter->AsWriteData());
  (*result)->AddRef();
}

bool TqelCustomDataPool::TableExists(const char* alias, const char* table) {
  if (cancelled_.load()) throw Exception("DataPool has been cancelled.");
  std::string name(TextArg(alias));
  if (name.empty()) name = default_alias_;
  // Lives until the return, so the connection stays referenced during the query. A connection
  // taken up for this remains in the context until its transaction ends.
  const TqelConnectionLease lease(*this, name);
  return lease.Connection().TableExists(table);
}

int32_t TqelCustomDataPool::GetSeed() {
  // The value -1 stands for not asked yet. The counter is then read once, and the commands of this
  // context share that id.
  if (seed_counter_ == -1) seed_counter_ = GetCounter("_RPL_SYSTEM_SEED");
  return seed_counter_;
}

}  // namespace qel

namespace qel {

void TqelCustomDataPool::QueryMetadata(const char* universe, const char* object_type, const char* key,
                                       IqelData** result) {
  *result = nullptr;
  // Checked before any work, so that a cancelled call does not start another query.
  CheckNotCancelled();
  ComPtr<TqelRecordsetAdapter> adapter(new TqelRecordsetAdapter(QueryUniverseMetadata(
      *this, std::string(TextArg(universe)), std::string(TextArg(object_type)), std::string(TextArg(key)))));
  *result = static_cast<IqelData*>(adapter->AsWriteData());
  (*result)->AddRef();
}

// A schema evolution pauses the server and changes tables under every caller: it is
// started by the broker itself (its administrators' method, the operator's tool) on a
// context of its own, never from a context that serves a caller's method.
void TqelCustomDataPool::EvolveDatabase(const char* alias, const char* table) {
  ComPtr<IqelDataPool> hold(this);
  if (caller_ || caller_callback_ != nullptr) {
    throw Exception("A schema evolution is not started from a method's data context");
  }
  // The qualifier is needed: inside the class the bare name would find this method, not the free
  // function.
  qel::EvolveDatabase(std::string(TextArg(alias)), std::string(TextArg(table)));
}

void TqelCustomDataPool::KeyValue(const char* alias, IUnknown** result) {
  *result = nullptr;
  CheckNotCancelled();
  // The store works through this context and so shares its connections and transaction.
  ComPtr<TqelCommandKeyValue> store(new TqelCommandKeyValue(*this, std::string(TextArg(alias))));
  *result = static_cast<IqelKeyValueStore*>(store.Get());
  (*result)->AddRef();
}

void TqelCustomDataPool::Mutex(const char* name, IUnknown** result) {
  *result = nullptr;
  ComPtr<TqelMutex> lock(new TqelMutex(*this, std::string(TextArg(name))));
  *result = static_cast<IqelNamedLock*>(lock.Get());
  (*result)->AddRef();
}

}  // namespace qel
