/*
 * Runs scripts for a data context on one pooled connection and serves their results as a cursor.
 * Parameters gather in a map until a run; the run takes the context's current settings, wires the
 * engine's events to the context and starts the script. An object is in one of three states: live
 * in its context, parked with its connection, or abandoned, when nearly every entry point refuses
 * work. Joining and leaving a context must stay paired, since both the context's command list and
 * a shared counter follow them.
 */
#include "datapool/custom_data.h"

#include "db/factory_pool.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "foundation/shared_mon.h"
#include "script/recordset_copy.h"
#include "script/script_text.h"

namespace qel {
namespace {

// The counter is registered on the first call and the handle kept for the life of the process.
int32_t DataCountHandle() {
  static const int32_t handle = SharedMon()->RegisterCounter("DATAPOOL.DATACOUNT");
  return handle;
}

// Changes of scratch tables, the system's own tables and replacements are not the call's
// data changes.
bool CountsAsDataChange(const std::string& table) {
  if (table.empty()) return false;
  const std::string upper = AnsiUpperCase(table);
  // The markers match anywhere in the name, not only at its start: both Tmp_Lines and
  // OLD_TMP_LINES are left out.
  for (const char* marker : {"TMP_", "QELSYS_", "#REPLACE"})
    if (upper.find(marker) != std::string::npos) return false;
  return true;
}

}  // namespace

TqelCustomData::TqelCustomData(TqelCustomDataPool& pool, TqelConnectionItem* item)
    : pool_(&pool), pool_reference_(&pool), item_(item) {
  // Alias and dialect are read once and kept, also across Park and Reattach, because the command
  // stays with the same connection.
  alias_ = ReadText([&](IqelString** r) { item->Connection->GetDataSourceName(r); });
  dialect_ = ReadText([&](IqelString** r) { item->Connection->GetDialect(r); });
  if (pool.CallerInput() != nullptr) created_in_ = pool.CallerMethodName();
  SharedMon()->IncrementCounter(DataCountHandle());
  // Joins the list last: if reading the connection throws, the context is left with no pointer to
  // an object that was never completed.
  pool.AddCommand(this);
}

TqelCustomData::~TqelCustomData() {
  // Park has already left the context, lowered the counter and given up the item, so only the
  // engine is left to shut down. LeaveContext would go through a null pool_ here.
  if (parked_) {
    // Freed by its connection, which outlives this.
    try {
      Shutdown();
    } catch (const std::exception& e) {
      WriteLog(-1, std::string("ERROR_QELDATA_DESTROY:") + e.what());
    }
    return;
  }
  if (abandoned_) return;  // everything below was done when the context gave it up
  LeaveAndRelease();
  // Last: the context may go with this reference.
  pool_reference_.Reset();
}

// The counterpart of the last steps of the constructor and of Reattach. It needs pool_, so callers
// reset that pointer only afterwards.
void TqelCustomData::LeaveContext() {
  pool_->RemoveCommand(this);
  SharedMon()->DecrementCounter(DataCountHandle());
}

HRESULT TqelCustomData::QueryInterface(const TGUID& iid, void** object) {
  // IUnknown is answered through the IqelCommand base, the same pointer CommandUnknown gives, so
  // that comparing identities works although the class has several interface bases.
  if (iid == IID_IqelCommand || iid == IID_IqelData || iid == IID_IUnknown) {
    *object = static_cast<IqelCommand*>(this);
    AddRef();
    return S_OK;
  }
  return TqelCustomScriptEngine::QueryInterface(iid, object);
}

void TqelCustomData::CheckAlive() const {
  if (abandoned_)
    throw Exception("This data command was released with its data pool and can not be used");
}

// --- Parameters ------------------------------------------------------------------------

void TqelCustomData::ClearParams() {
  params_.clear();
  // With the flag down, the parameters set from here on add up until the next run.
  executed_ = false;
}

void TqelCustomData::SetParamValue(const std::string& name, const Variant& value) {
  CheckAlive();
  // The first parameter after a run starts a new set. Setting a, running, then setting b leaves
  // only b; setting a and b before one run keeps both.
  if (executed_) ClearParams();
  auto found = params_.find(name);
  if (found != params_.end()) {
    found->second.value = value;  // the kind stays
  } else {
    params_.emplace(name, TAmbientVar{value, 0});
  }
}

void TqelCustomData::SetParam(const char* name, const TqelVarData* value) {
  // A null value pointer sets the parameter to a default Variant; it does not remove it.
  SetParamValue(std::string(TextArg(name)), value ? ToVariant(*value) : Variant());
}

void TqelCustomData::SetParamInterface(const char* name, IUnknown* value) {
  SetParamValue(std::string(TextArg(name)), ToVariant(VarData::Interface(value).Raw()));
}

void TqelCustomData::ResolveParam(const std::string& name, bool& found, int32_t& field_kind,
                                  Variant& value) {
  const auto param = params_.find(name);
  found = param != params_.end();
  // The engine's kind and value stay untouched when the name is no parameter.
  if (!found) return;
  value = param->second.value;
  field_kind = param->second.field_kind != 0 ? param->second.field_kind
                                             : VarTypeToFieldType(param->second.value.Type());
}

// --- Running ---------------------------------------------------------------------------

void TqelCustomData::TakeSettings(const TqelPoolSettings& settings) {
  // Without a caller only the input is dropped; the method name from the last caller stays.
  if (settings.Caller != nullptr) {
    caller_method_name_ = settings.CallerMethodName;
    caller_input_ = settings.Caller;
  } else {
    caller_input_.Reset();
  }
  change_logging_ = settings.ChangeLogging;
  caller_callback_ = settings.CallerCallback;
  session_blob_ = settings.SessionBlob;
}

void TqelCustomData::Execute(const char* text) {
  Run(TextArg(text));
}

void TqelCustomData::Execute(const std::string& text) {
  Run(text);
}

void TqelCustomData::Run(std::string_view text) {
  CheckAlive();
  // A second run without new parameters starts with none, not with those of the run before.
  if (executed_) ClearParams();
  last_script_ = text;
  // Done by a destructor so that a script that throws also uses up its parameters.
  struct MarkExecuted {
    bool& executed;
    ~MarkExecuted() { executed = true; }
  } mark{executed_};

  TChangeLogger& logger = *item_->ChangeLogger;
  if (!logger.InTransaction()) logger.StartTransaction();
  // A command that outlived the context's last commit or rollback brings its connection
  // back, so that its work is part of the context's next commit.
  pool_->Rejoin(item_);
  // Comes back through TakeSettings and refreshes the members that are handed to the engine below,
  // so it has to precede them.
  pool_->ApplySettings(*this);

  if (pool_->Versioner() != nullptr) {
    OnTableAccess = [this](const std::string& database, const std::string& table, bool written) {
      pool_->RecordTableUse(database, table, written ? 1 : 0);
    };
  } else {
    // Reset explicitly, so that no handler of an earlier run stays in place.
    OnTableAccess = nullptr;
  }
  // The handlers read pool_ when they are called, not now, and so follow the command into the
  // context it was last attached to.
  OnTransactionIdSeed = [this](TqelCustomScriptEngine&, int32_t& id) { id = pool_->GetSeed(); };
  OnDataChanged = [this](const std::string& table) { DataChanged(table); };
  OnResolveVariable = [this](TqelCustomScriptEngine&, const std::string& name, bool& found,
                             int32_t& kind,
                             Variant& value) { ResolveParam(name, found, kind, value); };

  SetConnection(item_->Connection.Get());
  SetChangeLogger(change_logging_ ? item_->ChangeLogger.get() : nullptr);
  SetAlias(alias_);
  SetName(caller_method_name_);
  SetDriverName(dialect_);
  SetClientTags(session_blob_);
  SetInput(caller_input_.Get());
  SetCallerCallback(caller_callback_);
  RunScript(text);
}

void TqelCustomData::DataChanged(const std::string& table) {
  // One report per command and transaction: a command that changed data before the
  // context's last commit reports its first change of the new transaction again.
  if (has_changed_ && changed_in_transaction_ == pool_->TransactionSerial()) return;
  item_->ChangeLogger->StartTransaction();
  // A change that does not count leaves the flag down, so the next table is looked at again: after
  // TMP_A, a change of ORDERS is still reported.
  has_changed_ = CountsAsDataChange(table);
  changed_in_transaction_ = pool_->TransactionSerial();
  if (!has_changed_) return;
  WriteLog(6, [&] { return "DATA_CHANGED:" + table; });
  // The context may have committed and given its connections back since the run began. Marking the
  // connection modified and listing it again puts this work under the context's next commit or
  // rollback.
  if (!pool_->HoldsConnection(item_)) {
    item_->Connection->SetModified(true);
    pool_->Rejoin(item_);
  }
  pool_->MarkDataChanged();
}

void TqelCustomData::Cancel() {
  // When the context cancels its commands it already holds its command lock, so the order is that
  // lock first, then this one.
  std::lock_guard guard(cancel_lock_);
  TqelCustomScriptEngine::Cancel();
}

void TqelCustomData::BeginSavePoint(const std::string& name) {
  CheckAlive();
  pool_->BeginSavePoint(name.c_str());
}

void TqelCustomData::RollBackToSavePoint(const std::string& name) {
  CheckAlive();
  pool_->RollBackToSavePoint(name.c_str());
}

void TqelCustomData::BufferOpenResults() {
  // Returns quietly instead of throwing, because the context calls this for all its commands in
  // one loop, which an exception would break off.
  if (!abandoned_) TqelCustomScriptEngine::BufferOpenResults();
}

void TqelCustomData::ClearVariablesAndParams() {
  if (abandoned_) return;
  ClearLocalVars();
  ClearParams();
}

// The two parts fail separately: if shutting down throws, the connection still goes back. The
// engine is shut down first, while the connection is still referenced.
void TqelCustomData::LeaveAndRelease() {
  try {
    LeaveContext();
    Shutdown();
    ClearParams();
  } catch (const std::exception& e) {
    WriteLog(-1, std::string("ERROR_QELDATA_DESTROY:") + e.what());
  }
  try {
    TqelFactoryPool::Instance().Release(item_);
  } catch (const std::exception& e) {
    WriteLog(-1, std::string("ERROR_QELDATA_RELEASE:") + e.what());
  }
}

bool TqelCustomData::Park() {
  if (abandoned_ || parked_ || item_ == nullptr) return false;
  TqelConnectionItem* item = item_;
  if (item->Closing.load() || item->NeedsCleaning.load()) return false;
  // The engine must be bound to this very connection, which Run does; a command that has not run
  // has nothing worth keeping.
  if (Connection() != item->Connection.Get() || !CanKeepStatements()) return false;
  try {
    ForgetCall();
  } catch (const std::exception& e) {
    WriteLog(1, std::string("QELDATA_KEEP_ERROR:") + e.what());
    return false;
  }
  // From here on nothing refuses any more. What belongs to the finished call is dropped, so that
  // it does not stay alive with the connection.
  ClearParams();
  caller_input_.Reset();
  caller_callback_ = nullptr;
  session_blob_.clear();
  has_changed_ = false;
  changed_in_transaction_ = 0;
  LeaveContext();
  parked_ = true;
  item_ = nullptr;
  // Moved to a local so that the context outlives the remaining steps even if this was its last
  // reference.
  ComPtr<IqelDataPool> context = std::move(pool_reference_);
  pool_ = nullptr;
  item->Park(ComPtr<IUnknown>(static_cast<IqelCommand*>(this)));
  try {
    TqelFactoryPool::Instance().Release(item);
  } catch (const std::exception& e) {
    WriteLog(-1, std::string("ERROR_QELDATA_RELEASE:") + e.what());
  }
  return true;  // the context may go here, with the last reference
}

// Repeats what the constructor does for a new command, without reading alias and dialect again.
// The command should have answered true to Serves for this connection.
void TqelCustomData::Reattach(TqelCustomDataPool& pool, TqelConnectionItem* item) {
  pool_ = &pool;
  pool_reference_ = &pool;
  item_ = item;
  parked_ = false;
  executed_ = false;
  last_script_.clear();
  created_in_.clear();
  if (pool.CallerInput() != nullptr) created_in_ = pool.CallerMethodName();
  SharedMon()->IncrementCounter(DataCountHandle());
  pool.AddCommand(this);
}

bool TqelCustomData::Serves(const std::string& text, const IqelConnection* connection) const {
  // The text must match exactly; a difference in case or spacing means another script.
  return parked_ && Parsed() && Connection() == connection && LastText() == text;
}

void TqelCustomData::Abandon() {
  if (abandoned_) return;
  // Raised before the work, so that a call arriving during the shutdown is refused and a second
  // Abandon returns at once.
  abandoned_ = true;
  LeaveAndRelease();
  item_ = nullptr;
  // May free the context, so the caller must hold it, as ReleaseAllData does.
  pool_reference_.Reset();
  pool_ = nullptr;
}

// --- IqelCommand -----------------------------------------------------------------------

void TqelCustomData::GetDataPool(IqelDataPool** result) {
  CheckAlive();
  *result = ComPtr<IqelDataPool>(pool_reference_).Detach();
}

void TqelCustomData::CopyToRecordset(IqelData** result) {
  CheckAlive();
  *result = CopyDataToRecordset(*static_cast<IqelCommand*>(this)).Detach();
}

// The result is the command itself, not a separate cursor, so a later run replaces what it shows.
// It stays null if the script throws.
void TqelCustomData::ExecuteChained(const char* text, IqelData** result) {
  *result = nullptr;
  Run(TextArg(text));
  *result = static_cast<IqelCommand*>(this);
  AddRef();
}

// --- The cursor, refused once abandoned --------------------------------------------------

int32_t TqelCustomData::GetFieldCount() {
  CheckAlive();
  return TqelCustomScriptEngine::GetFieldCount();
}
int32_t TqelCustomData::GetFieldType(int32_t index) {
  CheckAlive();
  return TqelCustomScriptEngine::GetFieldType(index);
}
void TqelCustomData::GetNestedData(const char* name, IqelData** result) {
  CheckAlive();
  TqelCustomScriptEngine::GetNestedData(name, result);
}
void TqelCustomData::GetFieldValue(int32_t index, TqelVarData* result) {
  CheckAlive();
  TqelCustomScriptEngine::GetFieldValue(index, result);
}
void TqelCustomData::GetFieldValueByName(const char* name, TqelVarData* result) {
  CheckAlive();
  TqelCustomScriptEngine::GetFieldValueByName(name, result);
}
void TqelCustomData::GetFieldAsString(const char* name, IqelString** result) {
  CheckAlive();
  TqelCustomScriptEngine::GetFieldAsString(name, result);
}
void TqelCustomData::First() {
  CheckAlive();
  TqelCustomScriptEngine::First();
}
void TqelCustomData::GetBookmark(IqelString** result) {
  CheckAlive();
  TqelCustomScriptEngine::GetBookmark(result);
}
void TqelCustomData::GotoBookmark(const char* bookmark) {
  CheckAlive();
  TqelCustomScriptEngine::GotoBookmark(bookmark);
}
void TqelCustomData::GetFieldName(int32_t index, IqelString** result) {
  CheckAlive();
  TqelCustomScriptEngine::GetFieldName(index, result);
}
int32_t TqelCustomData::GetFieldIndex(const char* name) {
  CheckAlive();
  return TqelCustomScriptEngine::GetFieldIndex(name);
}
LongBool TqelCustomData::GetEof() {
  CheckAlive();
  return TqelCustomScriptEngine::GetEof();
}
void TqelCustomData::Next() {
  CheckAlive();
  TqelCustomScriptEngine::Next();
}
int32_t TqelCustomData::GetFieldSize(int32_t index) {
  CheckAlive();
  return TqelCustomScriptEngine::GetFieldSize(index);
}
bool TqelCustomData::IsRecordsetField(int32_t index) {
  CheckAlive();
  return TqelCustomScriptEngine::IsRecordsetField(index);
}
// These belong to further interfaces of the same object, which a caller may have obtained before
// Abandon, so they check as the cursor methods do.
bool TqelCustomData::GetMaterialized() {
  CheckAlive();
  return TqelCustomScriptEngine::GetMaterialized();
}
void TqelCustomData::SetMaterializeTable(const char* table) {
  CheckAlive();
  TqelCustomScriptEngine::SetMaterializeTable(table);
}
void TqelCustomData::GetMaterializeTable(IqelString** result) {
  CheckAlive();
  TqelCustomScriptEngine::GetMaterializeTable(result);
}
void TqelCustomData::CreateReference(IUnknown** result) {
  CheckAlive();
  TqelCustomScriptEngine::CreateReference(result);
}
void TqelCustomData::GetOrderFields(IqelString** result) {
  CheckAlive();
  TqelCustomScriptEngine::GetOrderFields(result);
}
void TqelCustomData::GetGroupFields(IqelString** result) {
  CheckAlive();
  TqelCustomScriptEngine::GetGroupFields(result);
}

}  // namespace qel
