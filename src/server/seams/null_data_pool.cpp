/*
 * Serves as a request's data pool where there is no database: it keeps the request's state in
 * memory and turns requests for data down through one shared raise. StartTransaction, Commit and
 * Rollback share a nesting level and a rolled-back mark, so nested brackets succeed or fail
 * together. Cancel only sets a flag, which CreateData tests before it refuses.
 */
#include "server/seams/null_data_pool.h"

#include "server/server_errors.h"

namespace qel {
namespace {

[[noreturn]] void RaiseNoDataSources() {
  throw EqelServerError("No data sources: the data pool is not part of this broker");
}

}  // namespace

ComPtr<IqelDataPool> TqelNullDataPool::Create() {
  return ComPtr<IqelDataPool>(new TqelNullDataPool());
}

HRESULT TqelNullDataPool::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelDataPool) {
    *object = static_cast<IqelDataPool*>(this);
    // The pointer handed out carries its own reference, which the receiver must release.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelNullDataPool::Cancel() {
  cancelled_.store(true);
}

void TqelNullDataPool::CheckCancelled() const {
  if (cancelled_.load()) throw Exception("Request aborted");
}

int32_t TqelNullDataPool::GetCounter(const char* /*name*/) {
  RaiseNoDataSources();
}

void TqelNullDataPool::CreateData(const char* /*alias*/, IqelData** /*result*/) {
  // A cancelled request thus ends with "Request aborted" rather than the missing data sources.
  CheckCancelled();
  RaiseNoDataSources();
}

void TqelNullDataPool::StartTransaction() {
  // Only the outermost start clears the mark: after two starts and a Rollback the level is 1, so a
  // further start leaves the mark set and Commit still raises.
  if (level_++ == 0) rolled_back_ = false;
}

void TqelNullDataPool::Rollback() {
  if (level_ > 0) --level_;
  rolled_back_ = true;
}

void TqelNullDataPool::Commit() {
  // Raises before the level drops, so the bracket stays open until a Rollback closes it.
  if (rolled_back_) throw Exception("Commit a transaction is not possible after a RollBack");
  if (level_ > 0) --level_;
}

void TqelNullDataPool::CreateDataFromText(const char* /*structure*/, bool /*kind*/,
                                          IqelData** /*result*/) {
  RaiseNoDataSources();
}

void TqelNullDataPool::SetSessionBlob(const void* data, int32_t length) {
  // Null data or a length of zero or less stores an empty blob.
  session_blob_.assign(static_cast<const char*>(data), data && length > 0 ? length : 0);
}

void TqelNullDataPool::SetCaller(IUnknown* caller) {
  caller_ = caller;
}

void TqelNullDataPool::GetCaller(IUnknown** result) {
  *result = ComPtr<IUnknown>(caller_).Detach();
}

bool TqelNullDataPool::GetPendingVersions(IqelString** text) {
  PutQelString("", text);
  return false;
}

void TqelNullDataPool::CreateMDData(const char* /*name*/, IqelCommand** /*result*/) {
  RaiseNoDataSources();
}

void TqelNullDataPool::GetNamedObject(const char* name, IUnknown** result) {
  // Uses find, not the index operator, so asking for an unknown name adds no entry.
  const auto found = named_objects_.find(std::string(TextArg(name)));
  *result = found == named_objects_.end() ? nullptr : ComPtr<IUnknown>(found->second).Detach();
}

void TqelNullDataPool::PutNamedObject(const char* name, IUnknown* value) {
  // A name stored twice keeps the later value.
  named_objects_[std::string(TextArg(name))] = value;
}

void TqelNullDataPool::QueryMetadata(const char*, const char*, const char*, IqelData**) {
  RaiseNoDataSources();
}

void TqelNullDataPool::EvolveDatabase(const char*, const char*) {
  RaiseNoDataSources();
}

bool TqelNullDataPool::TableExists(const char*, const char*) {
  RaiseNoDataSources();
}

void TqelNullDataPool::SetDefaultAlias(const char* alias) {
  default_alias_ = TextArg(alias);
}

void TqelNullDataPool::GetDefaultAlias(IqelString** result) {
  PutQelString(default_alias_, result);
}

void TqelNullDataPool::KeyValue(const char*, IUnknown**) {
  RaiseNoDataSources();
}

void TqelNullDataPool::Mutex(const char*, IUnknown**) {
  RaiseNoDataSources();
}

int32_t TqelNullDataPool::ExecSQL(const char*, const char* const*, int32_t, const TqelVarData*,
                                  int32_t, IqelCommand** result) {
  // Cleared before the raise, so the caller is not left holding a stale pointer.
  if (result) *result = nullptr;
  RaiseNoDataSources();
}

void TqelNullDataPool::CreateStructArrayData(IqelDynamicStructArray*, IqelData**) {
  RaiseNoDataSources();
}

}  // namespace qel
