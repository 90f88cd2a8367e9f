/*
 * Stores call results as files and finds them again through an index, which is either held in this
 * process or reached by messages to a coordinator. Lookup asks the index for the record, takes the
 * form from memory or from its file, lets the caller's check judge its tags, and then gives a
 * recordset or a ready reply. Save goes the other way: it draws a number, writes the file and only
 * then stores the record. Message exchanges are serialized by lock_ and a named mutex; the forms
 * kept in memory are under kept_lock_. Lookup and Save turn exceptions into false.
 */
#include "server/cache/request_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "foundation/byte_stream.h"
#include "foundation/little_endian.h"
#include "foundation/log_files.h"
#include "platform/security_attributes.h"

namespace qel {

namespace {

constexpr char kMutexName[] = "qelRequestCacheMutex";
constexpr char kResultFolder[] = "cache/";
// Save gives up rather than loop when every number it draws names an existing file.
constexpr int kMaxNumberTries = 100;

// Takes the folder two levels up, as TCacheIndex does, so that both resolve a stored path to the
// same file.
std::string BaseFolderOf(const std::string& index_file) {
  std::string base = std::filesystem::path(index_file).parent_path().parent_path().string();
  if (!base.empty() && base.back() != '/') base += '/';
  return base;
}

// The whole text must be a number: "12x" parses as 12 with 2 of 3 characters used and is refused.
// Empty and out-of-range texts make stoi throw and end in the same error.
int32_t ChannelNumber(const std::string& text) {
  std::size_t used = 0;
  int32_t number = -1;
  try {
    number = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size())
    throw EIPCSError("Invalid request cache channel \"" + text + "\"");
  return number;
}

// Only releases: the caller must have taken the mutex with a successful WaitFor before making one,
// and must not make one after a failed wait.
class MutexHold {
 public:
  explicit MutexHold(platform::NamedMutex& mutex) : mutex_(mutex) {}
  ~MutexHold() { mutex_.Release(); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  platform::NamedMutex& mutex_;
};

}  // namespace

// Gives what is left rather than fail: at position 8 of 10 bytes, a request for 5 moves 2. At the
// end, or for a negative count, it moves 0.
int64_t TStoredFormStream::Read(void* buffer, int64_t count) {
  const int64_t size = static_cast<int64_t>(bytes_.size());
  const int64_t moved = std::max<int64_t>(std::min(count, size - position_), 0);
  if (moved > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(moved));
  position_ += moved;
  return moved;
}

// A target outside the form is brought to its nearest end, which keeps position_ within 0 and the
// size, as Read's pointer arithmetic needs.
int64_t TStoredFormStream::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t size = static_cast<int64_t>(bytes_.size());
  position_ = std::clamp<int64_t>(SeekTarget(position_, size, offset, origin), 0, size);
  return position_;
}

void TStoredFormStream::SetSize(int64_t) { throw EStreamError("A stored form cannot change"); }

TRequestCache::TRequestCache(const std::string& index_file, const std::string& channel,
                             const std::string& domain)
    : base_folder_(BaseFolderOf(index_file)) {
  // Without a channel this object opens the index itself and so holds its file lock for as long as
  // it lives. With one, index_ stays null, and that is how the other methods know to send a
  // message.
  if (channel.empty()) {
    own_index_ = std::make_unique<TCacheIndex>(index_file);
    index_ = own_index_.get();
    return;
  }
  channel_ = ChannelNumber(channel);
  const platform::PSecurityAttributes attributes = platform::CreateSecurityAttributes();
  mutex_ = std::make_unique<platform::NamedMutex>(kMutexName, attributes.get());
  connection_ = std::make_unique<TIPCSConnection>(domain);
  if (!mutex_->WaitFor(kMutexWait)) throw EIPCSError("Could not lock the request cache");
  // Attaching happens under the same mutex as Exchange, so it does not fall in the middle of
  // another process's request and answer.
  MutexHold hold(*mutex_);
  connection_->Attach(channel_);
}

// The index is borrowed, not owned, and must outlive this object.
TRequestCache::TRequestCache(TCacheIndex& index)
    : base_folder_(BaseFolderOf(index.FileName())), index_(&index) {}

TRequestCache::~TRequestCache() = default;

// Always throws. Only the first failure in a row is logged, since broken_ stays set until an
// exchange succeeds. An owed answer stays owed through later failures, until Exchange has read it.
void TRequestCache::Fail(const std::string& what, bool answer_owed) {
  if (!broken_) WriteLog(0, "REQUEST_CACHE_ERROR " + what);
  broken_ = true;
  answer_owed_ = answer_owed_ || answer_owed;
  throw EIPCSError(what);
}

// Reads one message and drops it. One is enough, because Exchange sends no new request while an
// answer is owed.
bool TRequestCache::TakeLateAnswer() {
  uint8_t late[kMessageSize];
  connection_->SetTimeout(kLateAnswerWait);
  return connection_->Read(late, kMessageSize) == static_cast<int64_t>(kMessageSize);
}

// Sends the code byte and the encoded record, and overwrites record with the one in the answer,
// whatever code comes back. lock_ keeps this object's threads apart and the mutex keeps processes
// apart; both are held from the write to the read, so that an answer reaches the one who asked.
uint8_t TRequestCache::Exchange(uint8_t code, TCacheRecord& record) {
  std::lock_guard guard(lock_);
  uint8_t message[kMessageSize];
  message[0] = code;
  record.Encode(message + 1);
  if (!mutex_->WaitFor(kMutexWait)) Fail("Could not lock the request cache");
  // Made only after the wait has succeeded; from here on, each Fail releases the mutex as its
  // exception leaves.
  MutexHold hold(*mutex_);
  connection_->ClaimServerSide();
  // A late answer to a failed exchange would otherwise be read as this one's.
  if (answer_owed_ && !TakeLateAnswer())
    Fail("The request cache coordinator still owes an answer", true);
  answer_owed_ = false;
  connection_->SetTimeout(kAnswerWait);
  if (connection_->Write(message, kMessageSize) != static_cast<int64_t>(kMessageSize))
    Fail("The request cache coordinator does not take requests");
  if (connection_->Read(message, kMessageSize) != static_cast<int64_t>(kMessageSize))
    Fail("The request cache coordinator does not answer", true);
  if (broken_) WriteLog(0, "REQUEST_CACHE_RESTORED");
  broken_ = false;
  record = TCacheRecord::Decode(message + 1);
  return message[0];
}

bool TRequestCache::Find(TCacheRecord& record) {
  if (index_) return index_->Find(record);
  const TCacheRecord asked = record;
  const uint8_t answer = Exchange(kFind, record);
  // The coordinator answers with the stored record; a found one is the asked one.
  return answer == kDone && record.Key() == asked.Key();
}

void TRequestCache::Store(const TCacheRecord& record) {
  if (index_) return index_->Store(record);
  // Exchange writes the answer into the record it is given, so a copy protects the caller's. The
  // answer's code is not looked at here; only a failed exchange raises.
  TCacheRecord copy = record;
  Exchange(kStore, copy);
}

void TRequestCache::Invalidate(const TCacheRecord& record) {
  if (index_) return index_->Invalidate(record);
  TCacheRecord copy = record;
  Exchange(kInvalidate, copy);
}

int32_t TRequestCache::NextNumber() {
  if (index_) return index_->NextNumber();
  TCacheRecord record;
  if (Exchange(kNextNumber, record) != kDone) Fail("The request cache gave no number");
  // The coordinator's answer carries the number in the record's version field.
  return record.version;
}

void TRequestCache::InvalidateTag(const std::string& tag) {
  if (index_) return index_->InvalidateTag(tag);
  TCacheRecord record;
  record.tag = tag;
  Exchange(kInvalidateTag, record);
}

// Applies the same rule as TCacheIndex::ResultFile, here to paths that may have come from the
// coordinator: a plain name under "cache/", or empty.
std::string TRequestCache::ResultFile(const std::string& path) const {
  const std::string folder = kResultFolder;
  if (path.compare(0, folder.size(), folder) != 0) return {};
  const std::string name = path.substr(folder.size());
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos)
    return {};
  return base_folder_ + path;
}

// A stored form as read from its file, shared between the kept list and the look-ups using it.
// Dropping it from the list therefore does not pull it from under a running Lookup. Apart from the
// two mutable fields it does not change once ReadForm has returned it.
struct TRequestCache::TKeptForm {
  std::string path;  // the result file the index named for the key
  std::string bytes;
  TqelTagBag tags;
  bool brings_definitions = false;
  // Under kept_lock_: the reply made from it, and the bytes kept_bytes_ counts for both.
  mutable std::shared_ptr<const TStoredReply> reply;
  mutable int64_t counted = 0;
};

std::shared_ptr<const TRequestCache::TKeptForm> TRequestCache::ReadForm(
    const TCacheRecord& record) {
  const std::string file = ResultFile(record.path);
  if (file.empty()) throw ECacheIndexError("Invalid result file \"" + record.path + "\"");
  auto form = std::make_shared<TKeptForm>();
  form->path = record.path;
  {
    // Read whole in one go: the recordset reads its form field by field.
    TFileStream source(file, TFileStream::Mode::kOpenRead);
    const int64_t size = source.Size();
    form->bytes.resize(static_cast<std::size_t>(size));
    source.ReadBuffer(form->bytes.data(), size);
  }
  // The version and flags bytes, then the tags' length and bytes.
  const std::string& bytes = form->bytes;
  const int64_t size = static_cast<int64_t>(bytes.size());
  // The tags' length is at offset 2 and their bytes start at 6. In a file of 50 bytes the length
  // may be 0 to 44; a file under 6 bytes gets -1 and is refused by the same test.
  const int32_t length =
      size >= 6 ? LoadInt32(reinterpret_cast<const uint8_t*>(bytes.data()) + 2) : -1;
  if (length < 0 || length > size - 6)
    throw ECacheIndexError("Invalid result file \"" + record.path + "\"");
  form->tags.LoadFromString(std::string_view(bytes).substr(6, static_cast<std::size_t>(length)));
  TStoredFormStream view(bytes);
  form->brings_definitions = TqelRecordset::FormBringsDefinitions(view);
  return form;
}

// True means a hit, but the answer may be in wish->reply with result still empty, so a caller that
// passes a wish must look there too. Every exception caught here is logged and counts as a miss.
bool TRequestCache::Lookup(const std::string& method, int32_t version,
                           const std::string& checksum, const TValidityCheck& check,
                           std::unique_ptr<TqelRecordset>& result,
                           const std::function<void()>& prepare, TReplyWish* wish) {
  TCacheRecord record;
  record.method = method;
  record.version = version;
  record.checksum = checksum;
  // A text that does not fit would be cut in the index and could then match a different call, so
  // such a call is not looked up.
  if (!record.Fits()) return false;
  const std::string key = record.Key();
  bool found = false;
  try {
    found = Find(record);
    // A result stored without a version serves any version asked: a call with version 3 misses
    // first and then matches a record stored with -1. The record is filled again because the first
    // Find may have replaced it.
    if (!found && version != -1) {
      record = TCacheRecord{};
      record.method = method;
      record.version = -1;
      record.checksum = checksum;
      found = Find(record);
    }
    if (!found) return false;
    // A reply answers only the wish of a call that gives no result of its own: only then
    // is the result's shape the stored form's and the stamp's alone.
    const bool wished = wish != nullptr && wish->save != nullptr && !result;
    std::shared_ptr<const TStoredReply> reply;
    std::shared_ptr<const TKeptForm> form =
        KeptFor(key, record.path, wished ? wish->stamp : 0, wished ? &reply : nullptr);
    const bool kept = form != nullptr;
    if (!kept) form = ReadForm(record);
    // Runs on kept forms and before a ready reply is handed out, so nothing from memory gets past
    // the check. A refused form leaves both the memory and the index.
    if (check && !check(form->tags)) {
      if (kept) Forget(key);
      Invalidate(record);
      return false;
    }
    if (reply) {
      wish->reply = std::move(reply);
      return true;
    }
    auto loaded = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
    // A form with definitions of its own replaces whatever the result was given.
    if (!form->brings_definitions) {
      // Called before the result's field definitions are read, so those it puts there are the ones
      // the loaded recordset copies.
      if (prepare) prepare();
      if (result && result->GetFieldDefs() != nullptr)
        loaded->SetFieldDefsCopy(*result->GetFieldDefs());
    }
    TStoredFormStream view(form->bytes);
    loaded->LoadFromStream(view, true);
    loaded->SetName(method);
    // Kept only after it has loaded, so a damaged form does not enter the memory.
    if (!kept) Keep(key, form);
    if (result) {
      result->Get(*loaded);
      result->SetName(method);
    } else {
      result = std::move(loaded);
    }
    if (wished) {
      TMemoryStream encoded;
      wish->save(*result, encoded);
      auto made = std::make_shared<TStoredReply>();
      made->form.assign(encoded.Memory(), static_cast<std::size_t>(encoded.Size()));
      made->storage_size = result->GetStorageSize();
      made->stamp = wish->stamp;
      KeepReply(key, *form, made);
      wish->reply = std::move(made);
    }
    return true;
  } catch (const std::exception& error) {
    WriteLog(0, std::string("REQUEST_CACHE_MISS_ERROR ") + method + " " + error.what());
    Forget(key);
    // Only a record the index returned is invalidated, and not while the coordinator is failing,
    // which would mean waiting on it once more. A failure here is swallowed, as the call is a miss
    // already.
    if (found && !broken_) {
      try {
        Invalidate(record);
      } catch (const std::exception&) {
      }
    }
    return false;
  }
}

std::shared_ptr<const TRequestCache::TKeptForm> TRequestCache::KeptFor(
    const std::string& key, const std::string& path, uint64_t stamp,
    std::shared_ptr<const TStoredReply>* reply) {
  std::lock_guard guard(kept_lock_);
  const auto found = kept_keys_.find(key);
  if (found == kept_keys_.end()) return nullptr;
  const TKeptList::iterator entry = found->second;
  if (entry->second->path != path) {
    // The index names another file now: what is kept was stored before it.
    kept_bytes_ -= entry->second->counted;
    kept_.erase(entry);
    kept_keys_.erase(found);
    return nullptr;
  }
  // Moves the entry to the front, so the back of the list is the one unused longest. A splice
  // leaves list iterators valid, so kept_keys_ needs no change.
  kept_.splice(kept_.begin(), kept_, entry);
  const TKeptForm& form = *entry->second;
  if (reply != nullptr && form.reply && form.reply->stamp == stamp) *reply = form.reply;
  return entry->second;
}

void TRequestCache::Keep(const std::string& key, std::shared_ptr<const TKeptForm> form) {
  std::lock_guard guard(kept_lock_);
  const int64_t size = static_cast<int64_t>(form->bytes.size());
  // A form larger than the whole limit is not kept; adding it would push out the others and then
  // itself.
  if (size > memory_limit_) return;
  const auto found = kept_keys_.find(key);
  // Two look-ups that miss together both read the file and both come here; the second replaces the
  // first's entry, whose bytes must be taken off the count.
  if (found != kept_keys_.end()) {
    kept_bytes_ -= found->second->second->counted;
    kept_.erase(found->second);
    kept_keys_.erase(found);
  }
  form->reply.reset();
  form->counted = size;
  kept_.emplace_front(key, std::move(form));
  kept_keys_[key] = kept_.begin();
  kept_bytes_ += size;
  TrimKept();
}

void TRequestCache::KeepReply(const std::string& key, const TKeptForm& form,
                              std::shared_ptr<const TStoredReply> reply) {
  std::lock_guard guard(kept_lock_);
  const auto found = kept_keys_.find(key);
  // The reply was encoded outside the lock, and the entry may have been dropped or replaced
  // meanwhile. The reply then serves its own call only, and the count stays right.
  if (found == kept_keys_.end() || found->second->second.get() != &form) return;
  kept_bytes_ -= form.counted;
  // The form and its reply count together: for a form of 1000 bytes and a reply of 400,
  // kept_bytes_ loses 1000 and gains 1400. A reply with an older stamp is replaced and no longer
  // counted.
  form.counted = static_cast<int64_t>(form.bytes.size() + reply->form.size());
  form.reply = std::move(reply);
  kept_bytes_ += form.counted;
  TrimKept();
}

void TRequestCache::Forget(const std::string& key) {
  std::lock_guard guard(kept_lock_);
  const auto found = kept_keys_.find(key);
  if (found == kept_keys_.end()) return;
  kept_bytes_ -= found->second->second->counted;
  kept_.erase(found->second);
  kept_keys_.erase(found);
}

// The caller holds kept_lock_. With a limit of 3000 and entries of 900, 1500 and 1000 bytes from
// front to back, the last goes and 2400 remain. The map entry is erased first, while the key in
// the list node still exists.
void TRequestCache::TrimKept() {
  while (kept_bytes_ > memory_limit_ && !kept_.empty()) {
    kept_bytes_ -= kept_.back().second->counted;
    kept_keys_.erase(kept_.back().first);
    kept_.pop_back();
  }
}

void TRequestCache::SetMemoryLimit(int64_t bytes) {
  std::lock_guard guard(kept_lock_);
  // A negative limit becomes 0, under which no form with any bytes stays in memory; a lower limit
  // takes effect at once.
  memory_limit_ = std::max<int64_t>(bytes, 0);
  TrimKept();
}

int64_t TRequestCache::MemoryLimit() {
  std::lock_guard guard(kept_lock_);
  return memory_limit_;
}

int64_t TRequestCache::KeptBytes() {
  std::lock_guard guard(kept_lock_);
  return kept_bytes_;
}

std::size_t TRequestCache::KeptCount() {
  std::lock_guard guard(kept_lock_);
  return kept_.size();
}

// The result's own name becomes the method name that Lookup must ask for. False means nothing was
// stored in the index.
bool TRequestCache::Save(const std::string& checksum, const std::string& tag,
                         TqelRecordset& result, int32_t version) {
  TCacheRecord record;
  record.method = result.GetName();
  record.version = version;
  record.checksum = checksum;
  record.tag = tag;
  if (!record.Fits()) return false;
  std::string temporary;
  try {
    std::string file;
    for (int attempt = 0;; ++attempt) {
      if (attempt == kMaxNumberTries) return false;
      // Number 12 and checksum "ab" give "cache/12%ab.che". The fixed parts take 11 of the 50
      // bytes, so a checksum of 30 leaves room for a number of 9 digits.
      record.path = kResultFolder + std::to_string(NextNumber()) + "%" + checksum + ".che";
      if (record.path.size() > TCacheRecord::kPathWidth) return false;
      file = base_folder_ + record.path;
      // A name already taken is passed over: an index made anew counts from 0 while earlier result
      // files may still be in the folder.
      if (::access(file.c_str(), F_OK) != 0) break;
    }
    // Readers in other processes see the whole file or none.
    temporary = file + ".tmp";
    {
      TMemoryStream form;
      const TQELSymbolDefs* defs = result.GetFieldDefs();
      // Definitions the result owns are written with its form. Otherwise the flags are 0, and
      // Lookup takes the definitions from the caller's result.
      const uint8_t flags = defs != nullptr && defs->OwnDefinitions()
                                ? recordset_flags::kDefinitions | recordset_flags::kFullDefinitions
                                : 0;
      result.SaveToStream(form, flags);
      TFileStream stream(temporary, TFileStream::Mode::kCreate);
      stream.WriteBuffer(form.Memory(), form.Size());
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0)
      throw ECacheIndexError("Could not write \"" + record.path + "\"");
    // The temporary name no longer exists after the rename, so the handler has nothing to remove.
    // The record is stored last, so the index does not name a file before it is complete.
    temporary.clear();
    Store(record);
    return true;
  } catch (const std::exception& error) {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    WriteLog(0, std::string("REQUEST_CACHE_SAVE_ERROR ") + record.method + " " + error.what());
    return false;
  }
}

}  // namespace qel
