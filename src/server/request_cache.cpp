/*
 * Keeps method results as files and finds them through index records that carry method, version,
 * checksum, tag and path. The index is used directly when index_ is set; otherwise each index call
 * becomes one message exchange with a coordinator process. Lookup asks the index first and then
 * reads the file, while Save writes the file first and stores its record last. After a channel
 * failure broken_ stays set and later exchanges throw at once, which Lookup reports as a miss and
 * Save as false.
 */
#include "server/request_cache.h"

#include <unistd.h>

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

// Goes up two levels, from the index file past its folder: "/srv/app/cache/index" gives
// "/srv/app/". For "cache/index" the base is empty, so result paths are relative to the working
// directory.
std::string BaseFolderOf(const std::string& index_file) {
  std::string base = std::filesystem::path(index_file).parent_path().parent_path().string();
  if (!base.empty() && base.back() != '/') base += '/';
  return base;
}

// The whole text must be a number: "12" gives 12, while "12x" uses two of three characters and
// throws. Text that stoi rejects or that overflows leaves used at 0 and throws the same error.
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

// Releases a mutex that the caller has already acquired; construct it only after WaitFor
// succeeded.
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

TRequestCache::TRequestCache(const std::string& index_file, const std::string& channel,
                             const std::string& domain)
    : base_folder_(BaseFolderOf(index_file)) {
  // Without a channel the mutex and the connection stay null. That holds because index_ is set and
  // the index methods then return before Exchange.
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
  MutexHold hold(*mutex_);
  connection_->Attach(channel_);
}

// The index is borrowed: it must outlive this object.
TRequestCache::TRequestCache(TCacheIndex& index)
    : base_folder_(BaseFolderOf(index.FileName())), index_(&index) {}

TRequestCache::~TRequestCache() = default;

// Does not return. Callers rely on the throw to stop, and only the first failure is logged.
void TRequestCache::Fail(const std::string& what) {
  if (!broken_) WriteLog(0, "REQUEST_CACHE_ERROR " + what);
  broken_ = true;
  throw EIPCSError(what);
}

// The message is one code byte followed by the encoded record, and the answer has the same layout
// and overwrites the record. lock_ keeps the threads of this object apart, the named mutex keeps
// processes apart.
uint8_t TRequestCache::Exchange(uint8_t code, TCacheRecord& record) {
  std::lock_guard guard(lock_);
  if (broken_) throw EIPCSError("The request cache channel failed");
  uint8_t message[kMessageSize];
  message[0] = code;
  record.Encode(message + 1);
  if (!mutex_->WaitFor(kMutexWait)) Fail("Could not lock the request cache");
  // Held from the write through the read, so the answer read belongs to this request and not to
  // another process's.
  MutexHold hold(*mutex_);
  connection_->ClaimServerSide();
  connection_->SetTimeout(kAnswerWait);
  if (connection_->Write(message, kMessageSize) != static_cast<int64_t>(kMessageSize))
    Fail("The request cache coordinator does not take requests");
  if (connection_->Read(message, kMessageSize) != static_cast<int64_t>(kMessageSize))
    Fail("The request cache coordinator does not answer");
  record = TCacheRecord::Decode(message + 1);
  return message[0];
}

bool TRequestCache::Find(TCacheRecord& record) {
  if (index_) return index_->Find(record);
  // Kept because Exchange overwrites the record with the answer.
  const TCacheRecord asked = record;
  const uint8_t answer = Exchange(kFind, record);
  // The coordinator answers with the stored record; a found one is the asked one.
  return answer == kDone && record.Key() == asked.Key();
}

void TRequestCache::Store(const TCacheRecord& record) {
  if (index_) return index_->Store(record);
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
  // The answer carries the drawn number in the version field.
  return record.version;
}

void TRequestCache::InvalidateTag(const std::string& tag) {
  if (index_) return index_->InvalidateTag(tag);
  TCacheRecord record;
  record.tag = tag;
  Exchange(kInvalidateTag, record);
}

// Accepts just a plain file name directly under "cache/": "cache/12%ab.che" is appended to the
// base folder, while "cache/../x" gives an empty string, which Lookup treats as an error.
std::string TRequestCache::ResultFile(const std::string& path) const {
  const std::string folder = kResultFolder;
  if (path.compare(0, folder.size(), folder) != 0) return {};
  const std::string name = path.substr(folder.size());
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos)
    return {};
  return base_folder_ + path;
}

bool TRequestCache::Lookup(const std::string& method, int32_t version,
                           const std::string& checksum, const TValidityCheck& check,
                           std::unique_ptr<TqelRecordset>& result) {
  TCacheRecord record;
  record.method = method;
  record.version = version;
  record.checksum = checksum;
  if (!record.Fits()) return false;
  bool found = false;
  try {
    found = Find(record);
    // A result saved under version -1 serves when the asked version has none: a miss for 7 is
    // followed by a try for -1. The record is rebuilt because the first try may have overwritten
    // it.
    if (!found && version != -1) {
      record = TCacheRecord{};
      record.method = method;
      record.version = -1;
      record.checksum = checksum;
      found = Find(record);
    }
    if (!found) return false;
    const std::string file = ResultFile(record.path);
    if (file.empty()) throw ECacheIndexError("Invalid result file \"" + record.path + "\"");
    // Read whole in one go: the recordset reads its form field by field.
    TMemoryStream stream;
    {
      TFileStream source(file, TFileStream::Mode::kOpenRead);
      const int64_t size = source.Size();
      stream.SetSize(size);
      source.ReadBuffer(stream.Memory(), size);
    }
    stream.SetPosition(0);
    if (check) {
      // The form starts with two bytes, then a 32-bit length, then that many bytes of tags. The
      // length is checked before the allocation: a file of 100 bytes allows at most 94.
      uint8_t head[6];
      stream.ReadBuffer(head, sizeof head);
      const int32_t length = LoadInt32(head + 2);
      if (length < 0 || length > stream.Size() - 6)
        throw ECacheIndexError("Invalid result file \"" + record.path + "\"");
      std::string bytes(static_cast<std::size_t>(length), '\0');
      stream.ReadBuffer(bytes.data(), length);
      TqelTagBag tags;
      tags.LoadFromString(bytes);
      if (!check(tags)) {
        // A result the check refuses is dropped from the index, so the next lookup does not read
        // it again.
        Invalidate(record);
        return false;
      }
      stream.SetPosition(0);
    }
    auto loaded = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
    // Save writes definitions only when the recordset owns them, so the caller's are in place
    // before the form is read.
    if (result && result->GetFieldDefs() != nullptr)
      loaded->SetFieldDefsCopy(*result->GetFieldDefs());
    loaded->LoadFromStream(stream, true);
    loaded->SetName(method);
    if (result) {
      // The caller's recordset is touched only after the whole file has loaded, so a damaged file
      // leaves it as it was.
      result->Get(*loaded);
      result->SetName(method);
    } else {
      result = std::move(loaded);
    }
    return true;
  } catch (const std::exception& error) {
    WriteLog(0, std::string("REQUEST_CACHE_MISS_ERROR ") + method + " " + error.what());
    // A record whose file failed to load is invalidated, or each later lookup would fail on it
    // again. On a broken channel that would only throw.
    if (found && !broken_) {
      try {
        Invalidate(record);
      } catch (const std::exception&) {
      }
    }
    return false;
  }
}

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
      // Number 12 and checksum "ab" give "cache/12%ab.che". When that file exists, another number
      // is drawn.
      record.path = kResultFolder + std::to_string(NextNumber()) + "%" + checksum + ".che";
      if (record.path.size() > TCacheRecord::kPathWidth) return false;
      file = base_folder_ + record.path;
      if (::access(file.c_str(), F_OK) != 0) break;
    }
    // Readers in other processes see the whole file or none.
    temporary = file + ".tmp";
    {
      // The form is built in memory first, so a failure while serializing leaves no file behind.
      TMemoryStream form;
      const TQELSymbolDefs* defs = result.GetFieldDefs();
      const uint8_t flags = defs != nullptr && defs->OwnDefinitions()
                                ? recordset_flags::kDefinitions | recordset_flags::kFullDefinitions
                                : 0;
      result.SaveToStream(form, flags);
      TFileStream stream(temporary, TFileStream::Mode::kCreate);
      stream.WriteBuffer(form.Memory(), form.Size());
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0)
      throw ECacheIndexError("Could not write \"" + record.path + "\"");
    temporary.clear();
    // Stored after the rename, so the index does not name a file that is still being written.
    Store(record);
    return true;
  } catch (const std::exception& error) {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    WriteLog(0, std::string("REQUEST_CACHE_SAVE_ERROR ") + record.method + " " + error.what());
    return false;
  }
}

}  // namespace qel
