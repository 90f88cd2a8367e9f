/*
 * Reads, lists, deletes and saves keyed items through broker methods, which a subclass runs by
 * Invoke or InvokeAsync. Saved items gather as rows in pending_ and go to the server together in
 * ApplyUpdates. ReadItem tries those rows first, then the batch load, then the cache, and asks for
 * the whole item last; OpenStream does its reads through callbacks that end in DeliverItem or
 * OnChecksumAnswer. BuildParams makes the parameter row for both kinds of call. The cache belongs
 * to the process, not to a storage, so its functions take cache_lock.
 */
#include "security/qel_storage.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "platform/program.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "security/registry.h"

namespace qel {
namespace {

constexpr char kLoadMethod[] = "castelwyn.users.carregagrupo";
constexpr char kChecksumMethod[] = "castelwyn.users.ConsultaChecksum";
constexpr char kListMethod[] = "castelwyn.users.listagrupos";
constexpr char kDeleteMethod[] = "castelwyn.users.excluirnome";
constexpr char kSaveMethod[] = "castelwyn.users.salvagrupo";

// The cache shared by every storage of the process.
std::mutex cache_lock;
// Guarded by cache_lock. Null while no storage is open and also after a failed open; LookupCache
// then reports a miss and StoreCache does nothing.
std::unique_ptr<TqelRegistry> cache;
int cache_users = 0;
std::string cache_folder;

// Runs once per storage, balanced by ReleaseCache in the destructor. Only the step from 0 to 1
// user reads cache_folder and opens the file, so after a failed open later storages also go
// without a cache until the count has been back at 0.
void AcquireCache() {
  const std::lock_guard lock(cache_lock);
  if (cache_users++ == 0) {
    const std::string folder = cache_folder.empty() ? platform::ProgramFolder() : cache_folder;
    try {
      cache = std::make_unique<TqelRegistry>(folder + "/users.cache");
    } catch (const std::exception&) {
      cache.reset();  // no cache: every item comes from the server
    }
  }
}

void ReleaseCache() {
  const std::lock_guard lock(cache_lock);
  if (--cache_users == 0) cache.reset();
}

// Reads the checksum from the last four bytes of a cached value, lowest byte first: a tail of 01
// 02 00 00 gives 2 << 8 | 1 = 513. The value must hold at least four bytes, or the index runs
// before its start; callers check that first.
int32_t CachedChecksum(const std::string& value) {
  uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = bits << 8 | static_cast<uint8_t>(value[value.size() - 4 + i]);
  return static_cast<int32_t>(bits);
}

// A damaged cache file is a miss, never a failed login: the server holds every item. An
// item whose bytes no longer match the checksum kept with them is damaged too (the server's
// checksum matches the one kept, not the bytes), and is read from the server again.
bool LookupCache(const std::string& key, std::string& bytes) {
  const std::lock_guard lock(cache_lock);
  if (!cache) return false;
  try {
    TqelRegistryEntry entry;
    if (!cache->GetEntry(key, entry) || !cache->ReadValue(key, bytes, true)) return false;
    // The length is cut by at most the value's own size, since a plain size() - 4 would wrap on a
    // shorter value. Three bytes give an empty item here, and the size test in the next statement
    // then refuses them before CachedChecksum is reached.
    const std::string_view item(bytes.data(), bytes.size() - std::min<size_t>(bytes.size(), 4));
    return bytes.size() >= 4 && ItemChecksum(item) == CachedChecksum(bytes);
  } catch (const std::exception&) {
    return false;
  }
}

// Keeps the item with its checksum appended in the byte order CachedChecksum reads, so 513 is
// added as 01 02 00 00. A failed write is dropped: the cache only spares a transfer, and the item
// itself was already read or saved.
void StoreCache(const std::string& key, const std::string& bytes, int32_t checksum) {
  const std::lock_guard lock(cache_lock);
  if (!cache) return;
  std::string value = bytes;
  const auto bits = static_cast<uint32_t>(checksum);
  for (int i = 0; i < 4; ++i) value += static_cast<char>(bits >> (8 * i));
  try {
    cache->WriteValue(key, value, 0);
  } catch (const std::exception&) {
  }
}

// Reads "DATA" of the current row; a value that is not a string, null included, comes back as
// empty text. Callers that must tell a null from an empty item ask HasData first.
std::string DataOf(TqelRecordset& recordset) {
  recordset.SetLoadBlobs(true);
  const Variant data = recordset.GetFieldValueByName("DATA");
  return data.IsString() ? data.AsString() : std::string();
}

// Also false when the recordset has no "DATA" field at all, so an answer of another shape counts
// as an item without content.
bool HasData(TqelRecordset& recordset) {
  const int32_t field = recordset.GetFieldIndex("DATA");
  return field >= 0 && !recordset.IsFieldNull(field);
}

// A write stream: stored in its storage by Close unless cancelled.
class TqelStorageStream final : public TCustomStorageStream {
 public:
  // The values are copied because the save happens later, in Close, when the caller's own may be
  // gone.
  TqelStorageStream(TqelCustomStorage& storage, std::string key, const TStorageValues* values)
      : storage_(storage), key_(std::move(key)) {
    if (values) values_ = *values;
  }
  void Cancel() override { cancelled_ = true; }
  // The flag is set before the save, so a second Close does not save again, even if the first one
  // raised. A stream dropped without Close stores nothing.
  void Close() override {
    if (cancelled_ || closed_) return;
    closed_ = true;
    storage_.SaveItemStream(key_, ToString(), values_.empty() ? nullptr : &values_);
  }

 private:
  // Not owned: the storage must outlive each write stream that is still to be closed.
  TqelCustomStorage& storage_;
  std::string key_;
  TStorageValues values_;
  bool cancelled_ = false;
  bool closed_ = false;
};

// The first entry whose name matches without regard to case. A missing name and an empty value
// both give an empty string, which SaveItemStream treats alike.
std::string ValueOf(const TStorageValues& values, const std::string& name) {
  for (const auto& [key, value] : values) {
    if (AnsiSameText(key, name)) return value;
  }
  return {};
}

}  // namespace

void TqelCustomStorage::SetCacheFolder(std::string folder) {
  const std::lock_guard lock(cache_lock);
  cache_folder = std::move(folder);
}

TqelCustomStorage::TqelCustomStorage() {
  AcquireCache();
  pending_ = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  pending_->SetLoadBlobs(true);
  // A library being replaced describes its methods again a moment later: the storage is
  // made all the same (its reads, a login's, then find the library away and say so), and
  // the first write describes its rows again.
  try {
    pending_->SetStructure(kSaveMethod);
  } catch (const std::exception&) {
    library_failed_ = true;
  }
}

TqelCustomStorage::~TqelCustomStorage() { ReleaseCache(); }

std::unique_ptr<TqelRecordset> TqelCustomStorage::Invoke(const std::string&, TqelRecordset&) {
  throw Exception("Not implemented");
}

int32_t TqelCustomStorage::InvokeAsync(const std::string&, std::unique_ptr<TqelRecordset>, int32_t,
                                       TStorageCallEvent, std::shared_ptr<IAsyncToken>) {
  throw Exception("Not implemented");
}

// The callback has run to its end before this returns, so an exception from Invoke has to become
// an error result here; otherwise the caller of an asynchronous method would get a throw in place
// of its answer. An exception raised by the callback itself is not caught.
int32_t TqelCustomStorage::InvokeNow(const std::string& method,
                                     std::unique_ptr<TqelRecordset> params,
                                     const TStorageCallEvent& callback,
                                     std::shared_ptr<IAsyncToken> token) {
  std::unique_ptr<TqelRecordset> result;
  try {
    result = Invoke(method, *params);
  } catch (const std::exception& e) {
    result = std::make_unique<TqelRecordset>();
    result->SetError(true, e.what());
  }
  // The callback takes the result by reference, so a null answer is turned into an error result as
  // well.
  if (!result) {
    result = std::make_unique<TqelRecordset>();
    result->SetError(true, "No answer from " + method);
  }
  if (result->GetRecordCount() > 0) result->First();
  params->First();
  if (callback) callback(*params, *result, token);
  // The call is already over, so there is no running call to number.
  return 0;
}

int32_t TqelCustomStorage::Call(const std::string& method, const std::vector<std::string>& names,
                                int32_t flags, TStorageCallEvent callback,
                                std::shared_ptr<IAsyncToken> token,
                                const std::vector<Variant>& values) {
  std::unique_ptr<TqelRecordset> params = BuildParams(method, names, values);
  return InvokeAsync(method, std::move(params), flags, std::move(callback), std::move(token));
}

int32_t TqelCustomStorage::CallAsync(const std::string& method, std::unique_ptr<TqelRecordset> params,
                                     TStorageCallEvent callback, std::shared_ptr<IAsyncToken> token) {
  if (!params) throw Exception("CallAsync needs a parameter recordset for " + method);
  return InvokeAsync(method, std::move(params), 0, std::move(callback), std::move(token));
}

void TqelCustomStorage::OpenStream(const std::string& key, bool for_write,
                                   std::shared_ptr<IAsyncToken>& token, int32_t flags,
                                   TStorageStreamEvent callback) {
  // A caller that gets its item from the batch, or that asks to write, is left with a null token:
  // no call is under way.
  token.reset();
  if (for_write) {
    if (read_only_) throw Exception("Can not create a write stream on a ReadOnly storage");
    return;
  }
  if (batch_) {
    for (batch_->First(); !batch_->GetEof(); batch_->Next()) {
      // The search leaves the batch's cursor on the matching row, and that is the row DeliverItem
      // reads.
      if (VarToText(batch_->GetFieldValueByName("NOME")) == key) {
        DeliverItem(key, batch_.get(), callback, {});
        return;
      }
    }
  }
  auto async = std::make_shared<TAsyncToken>();
  // The caller's token is set before any call starts, because a subclass that uses InvokeNow runs
  // the callback before Call returns.
  token = async;
  if (!use_cache_ || !LookupCache(key, async->GetCachedStream())) {
    // A refused lookup can leave damaged bytes behind in the token.
    async->GetCachedStream().clear();
    async->SetCallNumber(StartLoad(key, 0, token, callback));
    return;
  }
  // The lambda holds the token by shared pointer, so the cached bytes live until the answer comes
  // even if the caller lets go of its own. It holds the storage by plain pointer, so the storage
  // must outlive the call.
  async->SetCallNumber(Call(
      kChecksumMethod, {}, flags,
      [this, key, async, callback](TqelRecordset&, TqelRecordset& result,
                                   std::shared_ptr<IAsyncToken>& answered) {
        OnChecksumAnswer(key, result, *async, answered, callback);
      },
      token, {Variant(key)}));
}

int32_t TqelCustomStorage::StartLoad(const std::string& key, int32_t flags,
                                     std::shared_ptr<IAsyncToken> token,
                                     const TStorageStreamEvent& callback) {
  return Call(
      kLoadMethod, {}, flags,
      [this, key, callback](TqelRecordset&, TqelRecordset& result, std::shared_ptr<IAsyncToken>&) {
        // An answer without rows is no error: DeliverItem then gets a null source with an empty
        // message, and the callback receives an empty stream.
        const bool found = !result.GetError() && result.GetRecordCount() > 0;
        if (found) result.First();
        DeliverItem(key, found ? &result : nullptr, callback,
                    result.GetError() ? result.GetErrorMessage() : std::string());
      },
      std::move(token), {Variant(key)});
}

void TqelCustomStorage::OnChecksumAnswer(const std::string& key, TqelRecordset& result,
                                         TAsyncToken& token, std::shared_ptr<IAsyncToken> held,
                                         const TStorageStreamEvent& callback) {
  // A failed confirmation ends the read with the error and a null stream; neither the unconfirmed
  // bytes nor a fresh load is tried.
  if (result.GetError()) {
    std::unique_ptr<TCustomStorageStream> none;
    if (callback) callback(*this, key, result.GetErrorMessage(), none);
    return;
  }
  // At least four bytes long, since LookupCache accepts nothing shorter; both the checksum read
  // and the size() - 4 below depend on it.
  const std::string& cached = token.GetCachedStream();
  const bool confirmed = result.GetRecordCount() > 0 && !result.IsFieldNull(0) &&
                         VarToInteger(result.GetFieldValue(0)) == CachedChecksum(cached);
  if (!confirmed) {
    // The item changed on the server: read it anew, in the mode the answer came in.
    token.SetCallNumber(StartLoad(key, result.GetAsync() ? 0 : 1, std::move(held), callback));
    return;
  }
  std::unique_ptr<TCustomStorageStream> stream = std::make_unique<TqelStorageStream>(*this, key, nullptr);
  stream->Cancel();
  stream->WriteBuffer(cached.data(), static_cast<int64_t>(cached.size() - 4));
  stream->SetPosition(0);
  if (callback) callback(*this, key, {}, stream);
}

void TqelCustomStorage::DeliverItem(const std::string& key, TqelRecordset* source,
                                    const TStorageStreamEvent& callback, const std::string& error) {
  std::unique_ptr<TCustomStorageStream> stream;
  if (error.empty()) {
    stream = std::make_unique<TqelStorageStream>(*this, key, nullptr);
    stream->Cancel();  // a read stream never stores itself
    if (source && HasData(*source)) {
      const std::string bytes = DataOf(*source);
      StoreCache(key, bytes, ItemChecksum(bytes));
      stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      stream->SetPosition(0);
    }
  }
  if (callback) callback(*this, key, error, stream);
}

// Builds the single parameter row of a call, with the cursor on it. With names, each value goes to
// the field of its name; without names, values go in by position, which needs the method's
// description. That is why a failed description raises only when no names were given.
std::unique_ptr<TqelRecordset> TqelCustomStorage::BuildParams(const std::string& method,
                                                              const std::vector<std::string>& names,
                                                              const std::vector<Variant>& values) {
  auto params = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  bool described = true;
  try {
    params->SetStructure(method);
  } catch (const std::exception&) {
    if (names.empty()) {
      // Nothing in this class clears the flag again, so LibraryFailed stays true for the rest of
      // the storage's life.
      library_failed_ = true;
      throw;
    }
    described = false;
  }
  if (!described || (!names.empty() && params->GetFieldCount() == 0)) {
    // A method no contract describes ("qelsystem.users.login") takes its named
    // parameters as texts.
    auto defs = std::make_unique<TQELSymbolDefs>();
    for (const std::string& name : names) defs->AddSymbol(name).SetFormat('A');
    params->SetFieldDefs(std::move(defs));
    params->SetName(method);
  }
  params->Append();
  if (!names.empty()) {
    // Checked before the loop, which indexes values by the positions of names.
    if (names.size() != values.size()) throw Exception("Parameter list and names don't match");
    for (size_t i = 0; i < names.size(); ++i) params->SetFieldValueByName(names[i], values[i]);
  } else {
    // The shorter side decides: three values for a method of two fields store the first two, and
    // one value leaves the second field as Append made it.
    const size_t count = std::min(values.size(), static_cast<size_t>(params->GetFieldCount()));
    for (size_t i = 0; i < count; ++i) params->StoreFieldValue(static_cast<int32_t>(i), values[i]);
  }
  params->Post();
  params->First();
  return params;
}

// Raises both on a missing answer and on an error answer, so callers need to test only for rows.
// The result stands on its first row.
std::unique_ptr<TqelRecordset> TqelCustomStorage::CallRecordset(
    const std::string& method, const std::vector<std::string>& names,
    const std::vector<Variant>& values) {
  std::unique_ptr<TqelRecordset> params = BuildParams(method, names, values);
  std::unique_ptr<TqelRecordset> result = Invoke(method, *params);
  if (!result) throw Exception("No answer from " + method);
  if (result->GetError()) throw Exception(result->GetErrorMessage());
  result->First();
  return result;
}

// The output is cleared even when false is returned, so no values of an earlier call remain in it.
bool TqelCustomStorage::CallValues(const std::string& method,
                                   const std::vector<std::string>& names,
                                   const std::vector<Variant>& values,
                                   std::vector<Variant>& result) {
  std::unique_ptr<TqelRecordset> answer = CallRecordset(method, names, values);
  result.clear();
  if (answer->GetRecordCount() == 0) return false;
  answer->First();
  for (int32_t i = 0; i < answer->GetFieldCount(); ++i) {
    // Null fields are kept as null entries, so that an index in the vector equals the field's
    // index.
    result.push_back(answer->IsFieldNull(i) ? Variant::Null() : answer->GetFieldValue(i));
  }
  return true;
}

// On success the cursor of pending_ stands on the key's row; ReadItem then reads that row and
// SaveItemStream overwrites it.
bool TqelCustomStorage::LocatePending(const std::string& key) {
  if (pending_->GetRecordCount() == 0) return false;
  return pending_->Locate({"nome"}, 1, {Variant(key)}, false);
}

std::unique_ptr<TCustomStorageStream> TqelCustomStorage::ReadItem(const std::string& key,
                                                                  bool for_write,
                                                                  const TStorageValues* values) {
  if (for_write) {
    if (read_only_) throw Exception("Can not create a write stream on a ReadOnly storage");
    return std::make_unique<TqelStorageStream>(*this, key, values);
  }
  auto stream = std::make_unique<TqelStorageStream>(*this, key, values);
  stream->Cancel();  // a read stream never stores itself
  // Pending rows come before every other source, so a storage reads back what it has saved but not
  // yet applied.
  if (LocatePending(key)) {
    const std::string bytes = DataOf(*pending_);
    stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream->SetPosition(0);
    return stream;
  }
  TqelRecordset* source = nullptr;
  // Owns the answer that source may point into, so it is declared outside the block that fills it
  // and lives until the bytes are copied.
  std::unique_ptr<TqelRecordset> loaded;
  if (batch_) {
    for (batch_->First(); !batch_->GetEof(); batch_->Next()) {
      if (VarToText(batch_->GetFieldValueByName("NOME")) == key) {
        source = batch_.get();
        break;
      }
    }
  }
  bool from_cache = false;
  std::string cached;
  if (!source && use_cache_ && LookupCache(key, cached) && cached.size() >= 4) {
    std::vector<Variant> answer;
    // A missing, null or different checksum falls through to a full load. An error answer raises
    // from CallValues instead and fails the read.
    if (CallValues(kChecksumMethod, {}, {Variant(key)}, answer) && !answer.empty() &&
        !answer[0].IsNull() && VarToInteger(answer[0]) == CachedChecksum(cached)) {
      stream->WriteBuffer(cached.data(), static_cast<int64_t>(cached.size() - 4));
      from_cache = true;
    }
  }
  // When the load gives no row, or a row without data, the caller gets an empty stream and nothing
  // is cached.
  if (!source && !from_cache) {
    loaded = CallRecordset(kLoadMethod, {}, {Variant(key)});
    if (loaded->GetRecordCount() > 0) source = loaded.get();
  }
  if (source && HasData(*source)) {
    const std::string bytes = DataOf(*source);
    stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    StoreCache(key, bytes, ItemChecksum(bytes));
  }
  // Writing left the position at the end; the reader has to start at the first byte.
  stream->SetPosition(0);
  return stream;
}

void TqelCustomStorage::SaveItemStream(const std::string& key, const std::string& bytes,
                                       const TStorageValues* values) {
  const int32_t checksum = ItemChecksum(bytes);
  if (pending_->GetFieldCount() == 0) pending_->SetStructure(kSaveMethod);
  // One row per key: a second save before ApplyUpdates overwrites the first, so only the latest
  // bytes are sent. The fields below are filled by number and rely on the field order of the save
  // method.
  if (!LocatePending(key)) pending_->Append();
  pending_->StoreFieldValue(0, Variant(key));
  pending_->StoreFieldValue(1, Variant(bytes));
  pending_->StoreFieldValue(2, Variant(checksum));
  // An overwritten row may still carry the login fields of an earlier save, so they are emptied
  // before this save decides whether to fill them.
  for (int32_t field = 3; field <= 5 && field < pending_->GetFieldCount(); ++field) {
    pending_->SetFieldNull(field);
  }
  if (AnsiStartsText(key, "user=") && values && !ValueOf(*values, "LOGIN").empty()) {
    pending_->StoreFieldValue(3, Variant(ValueOf(*values, "LOGIN")));
    pending_->StoreFieldValue(4, Variant(ValueOf(*values, "GROUP")));
    pending_->StoreFieldValue(5, Variant(ValueOf(*values, "FUNCIONARIO")));
  }
  // A row just appended is posted, while a row found by LocatePending already exists and is
  // updated in place.
  if (pending_->AppendPending()) {
    pending_->Post();
  } else {
    pending_->UpdateRow();
  }
  // The cache is filled before the server has the item. If the save is never applied, the server's
  // checksum does not match the one kept here and a later read loads the item anew.
  StoreCache(key, bytes, checksum);
}

// The rows are cleared only after a call without error. When Invoke raises or the answer carries
// an error they stay pending, and the next ApplyUpdates sends them again.
void TqelCustomStorage::ApplyUpdates() {
  if (!HasPendingUpdates()) return;
  pending_->First();
  std::unique_ptr<TqelRecordset> result = Invoke(kSaveMethod, *pending_);
  if (result && result->GetError()) throw Exception(result->GetErrorMessage());
  pending_->ClearData();
}

bool TqelCustomStorage::HasPendingUpdates() { return pending_->GetRecordCount() > 0; }

// Joins the keys of unsaved rows with those the server lists, unsaved ones first. Keys that differ
// only in case count as one, and the spelling met first is kept.
std::vector<std::string> TqelCustomStorage::ListItems(const std::string& pattern) {
  std::unique_ptr<TqelRecordset> result = CallRecordset(kListMethod, {}, {Variant(pattern)});
  std::vector<std::string> keys;
  auto contains = [&keys](const std::string& key) {
    for (const std::string& known : keys) {
      if (AnsiSameText(known, key)) return true;
    }
    return false;
  };
  for (pending_->First(); pending_->GetRecordCount() > 0 && !pending_->GetEof(); pending_->Next()) {
    const std::string key = VarToText(pending_->GetFieldValue(0));
    const size_t semicolon = key.find(';');
    // A pending key is compared by its part from the first semicolon on: "a;b" gives ";b" and is
    // listed for the pattern "%;b". A key without a semicolon is compared whole, so "abc" needs
    // "%abc".
    const std::string tail = semicolon == std::string::npos ? key : key.substr(semicolon);
    if (AnsiSameText("%" + tail, pattern) && !contains(key)) keys.push_back(key);
  }
  for (result->First(); result->GetRecordCount() > 0 && !result->GetEof(); result->Next()) {
    const std::string key = VarToText(result->GetFieldValue(0));
    if (!contains(key)) keys.push_back(key);
  }
  return keys;
}

// Returns 0 when the server has no checksum for the key, which a caller can't tell from a real
// checksum of 0.
int32_t TqelCustomStorage::GetChecksum(const std::string& key) {
  std::vector<Variant> answer;
  if (!CallValues(kChecksumMethod, {}, {Variant(key)}, answer) || answer.empty() ||
      answer[0].IsNull()) {
    return 0;
  }
  return VarToInteger(answer[0]);
}

// The answer's values are of no use here, but an error answer still raises through CallRecordset.
void TqelCustomStorage::DeleteItem(const std::string& key) {
  std::vector<Variant> ignored;
  CallValues(kDeleteMethod, {}, {Variant(key)}, ignored);
}

// The old batch is dropped first, so a load that raises leaves no batch and reads go back to the
// cache and the server. Until EndBatchLoad, reads take the items they find in this snapshot
// without asking for a checksum.
int32_t TqelCustomStorage::BeginBatchLoad() {
  batch_.reset();
  batch_ = CallRecordset(kLoadMethod, {}, {Variant::Null()});
  return batch_->GetRecordCount();
}

void TqelCustomStorage::EndBatchLoad() { batch_.reset(); }

}  // namespace qel
