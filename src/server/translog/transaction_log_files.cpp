/*
 * Stores one part of the log in three files: records, the data blocks they point to, and an index
 * from keys to record positions. A writer enters through Commit, which gathers waiting writers
 * into a batch and lets one of them run the given function for the batch outside the lock. Blocks
 * go to disk before the records that name them, and records before the index. Opening a record
 * file settles its version and its end, on which later reads and appends rely. Registries count
 * the users of open files, and a background thread drops those left idle.
 */
#include "server/translog/transaction_log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/little_endian.h"
#include "foundation/log_files.h"
#include "foundation/os_error.h"
#include "foundation/positioned_io.h"
#include "platform/program.h"

namespace qel {
namespace {

// The sixth byte is part of the mark. A 16-bit version follows it, so the header takes 8 bytes and
// the first record stands at 8.
constexpr char kMagic[6] = {'Q', 'E', 'L', 'T', 'L', '\0'};

int OpenFile(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw EOSError("Can not open " + name + ": " + std::strerror(errno), errno);
  return fd;
}

// The fixed part of a record from its bytes (version 1 lacks the three chain fields).
void DecodeFixed(const char* at, int32_t version, TTransactionRec& record, size_t lengths[3]) {
  // The caller has checked that the fixed bytes are there. Stepping over the 12 bytes of chain
  // fields lets the offsets below serve both layouts: 26 shared bytes, so 38 with the chain
  // fields.
  if (version >= 2) {
    record.prev_record = LoadInt32(at);
    record.prev_object = LoadInt32(at + 4);
    record.prev_user = LoadInt32(at + 8);
    at += 12;
  } else {
    record.prev_record = record.prev_object = record.prev_user = 0;
  }
  std::memcpy(&record.date, at, 8);  // little-endian hosts only, as everywhere in the system
  record.version = LoadInt32(at + 8);
  record.data_pos = LoadInt32(at + 12);
  record.data_size = LoadInt32(at + 16);
  for (int i = 0; i < 3; ++i) lengths[i] = LoadUInt16(at + 20 + 2 * i);
}

}  // namespace

// The layout must stay the mirror of DecodeFixed. Texts are cut to 65535 bytes because their
// lengths are stored in 16 bits. Texts of 3, 3 and 3 bytes give a record of 38 + 9 = 47 bytes.
std::string EncodeTransactionRec(const TTransactionRec& record) {
  const std::string_view texts[3] = {
      std::string_view(record.user_name).substr(0, 65535),
      std::string_view(record.user_group).substr(0, 65535),
      std::string_view(record.method).substr(0, 65535)};
  std::string bytes;
  bytes.reserve(TqelTransactionLogFile::kFixedSize + texts[0].size() + texts[1].size() + texts[2].size());
  AppendInt32(bytes, record.prev_record);
  AppendInt32(bytes, record.prev_object);
  AppendInt32(bytes, record.prev_user);
  char date[8];
  std::memcpy(date, &record.date, 8);
  bytes.append(date, 8);
  AppendInt32(bytes, record.version);
  AppendInt32(bytes, record.data_pos);
  AppendInt32(bytes, record.data_size);
  for (const std::string_view text : texts) AppendUInt16(bytes, static_cast<uint16_t>(text.size()));
  for (const std::string_view text : texts) bytes += text;
  return bytes;
}

// Without the mark the bytes count as version 1, whose records start at 0. A mark without a
// complete version number counts as version 2; TranslogHeaderDamaged reports such a short file.
void ReadTranslogFileHeader(std::string_view bytes, int32_t& version, int32_t& first_record) {
  if (bytes.size() >= 6 && std::memcmp(bytes.data(), kMagic, 6) == 0) {
    version = bytes.size() >= 8 ? LoadUInt16(bytes.data() + 6) : 2;
    first_record = 8;
  } else {
    version = 1;
    first_record = 0;
  }
}

// An empty file is not damaged, one of 1 to 7 bytes is. Otherwise five equal bytes of eight tell a
// spoilt header from a foreign record. A header with another version number still matches in at
// least six bytes, so it counts as damaged too.
bool TranslogHeaderDamaged(std::string_view bytes) {
  std::string header(kMagic, 6);
  AppendUInt16(header, 2);
  // Fewer bytes than a header hold no record of another writer either.
  if (!bytes.empty() && bytes.size() < header.size()) return true;
  const size_t length = std::min<size_t>(bytes.size(), header.size());
  if (length == header.size() && bytes.substr(0, length) == header) return false;
  // A first record of another writer begins with its date, a floating-point number: it
  // shares a byte or two with the header at most.
  size_t same = 0;
  for (size_t i = 0; i < length; ++i) same += bytes[i] == header[i] ? 1 : 0;
  return same >= 5;
}

// Returns false when the record does not fit whole into the bytes; next is then unchanged, but the
// record's fixed fields may already be overwritten.
bool DecodeTransactionRecAt(std::string_view bytes, int64_t position, int32_t version,
                            TTransactionRec& record, int64_t& next) {
  const int64_t fixed = version >= 2 ? TqelTransactionLogFile::kFixedSize : TqelTransactionLogFile::kFixedSizeV1;
  const auto size = static_cast<int64_t>(bytes.size());
  if (position < 0 || position + fixed > size) return false;
  size_t lengths[3];
  DecodeFixed(bytes.data() + position, version, record, lengths);
  const auto total = static_cast<int64_t>(lengths[0] + lengths[1] + lengths[2]);
  if (position + fixed + total > size) return false;
  const std::string_view texts = bytes.substr(static_cast<size_t>(position + fixed), static_cast<size_t>(total));
  record.user_name = texts.substr(0, lengths[0]);
  record.user_group = texts.substr(lengths[0], lengths[1]);
  record.method = texts.substr(lengths[0] + lengths[1]);
  next = position + fixed + total;
  return true;
}

// --- TqelTransactionLogFile ---

namespace {

// Whether the data or the index file of the part of a record file holds bytes.
bool PartFilesBesideHoldBytes(const std::string& tlg_name) {
  const std::string stem = tlg_name.substr(0, tlg_name.size() - 4);
  for (const char* extension : {".dat", ".idx"}) {
    struct stat info {};
    if (::stat((stem + extension).c_str(), &info) == 0 && info.st_size > 0) return true;
  }
  return false;
}

}  // namespace

TqelTransactionLogFile::TqelTransactionLogFile(const std::string& name) : name_(name) {
  fd_ = OpenFile(name);
  try {
    // An empty record file beside filled companions has lost its records. Version 0 keeps it as it
    // is: no header is written, ReadAt finds nothing and Append throws.
    if (FileSizeOf(fd_) == 0 && PartFilesBesideHoldBytes(name)) {
      version_ = 0;
      first_record_ = 0;
      return;
    }
    if (FileSizeOf(fd_) == 0) {
      std::string header(kMagic, 6);
      AppendUInt16(header, 2);
      WriteFileAt(fd_, header.data(), header.size(), 0, name_);
    }
    const std::string header = ReadFileAt(fd_, 0, 8);
    ReadTranslogFileHeader(header, version_, first_record_);
    if (TranslogHeaderDamaged(header)) {
      // Set before ScanEnd, which would otherwise take the unreadable bytes for a torn record and
      // cut them off.
      version_ = 0;
      WriteLog(0, "TRANSLOG_HEADER_DAMAGED " + name_ + ": the part is neither read nor written", "FAULTS");
    }
    end_ = ScanEnd();
  } catch (...) {
    ::close(fd_);
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    throw;
  }
}

TqelTransactionLogFile::~TqelTransactionLogFile() {
  ::close(fd_);
}

// Steps from record to record by their lengths alone. With records of 47 bytes at 8 and 55 in a
// file of 120 bytes, the scan stops at 102, since 102 + 38 is past the end; the file is cut to 102
// and the last record is 55.
int64_t TqelTransactionLogFile::ScanEnd() {
  const int64_t size = FileSizeOf(fd_);
  if (version_ < 2) return size;  // another writer's file: read, never repaired
  const std::string bytes = ReadFileAt(fd_, 0, size);
  int64_t at = first_record_;
  while (at + kFixedSize <= size) {
    TTransactionRec record;
    size_t lengths[3];
    DecodeFixed(bytes.data() + at, version_, record, lengths);
    const int64_t next = at + kFixedSize + static_cast<int64_t>(lengths[0] + lengths[1] + lengths[2]);
    if (next > size) break;
    last_record_ = at;
    at = next;
  }
  // Without the cut, remains of the torn record could follow the next appended one and be read as
  // a record.
  if (at < size) {
    WriteLog(0, "TRANSLOG_TORN_RECORD_REMOVED " + name_ + " AT:" + std::to_string(at), "FAULTS");
    if (::ftruncate(fd_, at) != 0) RaiseLastOSError();
  }
  return at;
}

// Returns the position that chain fields and index entries use. Nothing is synced here: Sync must
// follow before the index names the record.
int32_t TqelTransactionLogFile::Append(const TTransactionRec& record) {
  // The buffer is made to fit the record, whatever the length of its texts.
  const std::string bytes = EncodeTransactionRec(record);
  std::lock_guard guard(lock_);
  // Records of this writer go only after a header of its own.
  if (version_ != 2) throw EOSError("Transaction log file not writable (version " + std::to_string(version_) + "): " + name_);
  const int64_t position = end_;
  // Positions are stored as signed 32-bit numbers, so the file may not grow past what they can
  // name.
  if (position + static_cast<int64_t>(bytes.size()) > INT32_MAX)
    throw EOSError("Transaction log file full: " + name_);
  WriteFileAt(fd_, bytes.data(), bytes.size(), position, name_);
  // Moved only after the write succeeded, so that the next append overwrites what a failed one
  // left.
  end_ = position + static_cast<int64_t>(bytes.size());
  last_record_ = position;
  return static_cast<int32_t>(position);
}

// Takes no lock_, so reads and appends are not held up by the disk.
void TqelTransactionLogFile::Sync() {
  qel::SyncFileData(fd_, name_);
}

int64_t TqelTransactionLogFile::LastRecord() {
  std::lock_guard guard(lock_);
  return last_record_;
}

int64_t TqelTransactionLogFile::Size() {
  std::lock_guard guard(lock_);
  return end_ > 0 ? end_ : FileSizeOf(fd_);
}

std::unique_ptr<TqelTransactionLogIterator> TqelTransactionLogFile::NewIterator() {
  return std::make_unique<TqelTransactionLogIterator>(*this);
}

// Reads the fixed part first, because only it tells how long the texts are. The lock keeps a
// half-written append out of sight; false means no whole record starts at this position.
bool TqelTransactionLogFile::ReadAt(int64_t position, TTransactionRec& record, int64_t& next) {
  std::lock_guard guard(lock_);
  if (version_ == 0 || position < first_record_) return false;
  const int32_t fixed = version_ >= 2 ? kFixedSize : kFixedSizeV1;
  const std::string head = ReadFileAt(fd_, position, fixed);
  if (head.size() != static_cast<size_t>(fixed)) return false;
  size_t lengths[3];
  DecodeFixed(head.data(), version_, record, lengths);
  const size_t total = lengths[0] + lengths[1] + lengths[2];
  const std::string texts = ReadFileAt(fd_, position + fixed, static_cast<int64_t>(total));
  if (texts.size() != total) return false;
  record.user_name = texts.substr(0, lengths[0]);
  record.user_group = texts.substr(lengths[0], lengths[1]);
  record.method = texts.substr(lengths[0] + lengths[1]);
  next = position + fixed + static_cast<int64_t>(total);
  return true;
}

// The queue holds a pointer to the caller's write, which must live until this returns. While A
// commits, B and C queue up; then whichever wakes first commits both, and the other finds its
// write finished.
void TqelTransactionLogFile::Commit(TTranslogPendingWrite& write,
                                    const std::function<void(TTranslogBatch&, bool)>& commit_batch) {
  std::unique_lock guard(commit_lock_);
  commit_queue_.push_back(&write);
  while (!write.finished) {
    if (committing_) {
      commit_done_.wait(guard);
      continue;
    }
    committing_ = true;
    TTranslogBatch batch;
    // The caller's own write is in this batch: a write leaves the queue only with a batch, which
    // marks it finished before committing_ is cleared.
    batch.swap(commit_queue_);
    const bool first = !committed_once_;
    // Released during the disk work so that further writers can queue for the next batch.
    guard.unlock();
    std::exception_ptr error;
    try {
      commit_batch(batch, first);
    } catch (...) {
      // Kept rather than thrown: leaving here would keep committing_ set and the waiting writers
      // would never wake.
      error = std::current_exception();
    }
    guard.lock();
    // A failed first commit does not count, so the next batch is told again that it is the first.
    if (!error) committed_once_ = true;
    for (TTranslogPendingWrite* done : batch) {
      // An error already noted for a single write is kept; the batch's error goes to the others.
      if (error && !done->error) done->error = error;
      // Once the lock is released, a finished write's owner may return and destroy it, so it is
      // not touched after that.
      done->finished = true;
    }
    committing_ = false;
    commit_done_.notify_all();
  }
  if (write.error) std::rethrow_exception(write.error);
}

// The position moves only on success, so a call after the end can still find a record appended
// since.
bool TqelTransactionLogIterator::Next(TTransactionRec& record) {
  int64_t next = 0;
  if (!file_.ReadAt(position_, record, next)) return false;
  position_ = next;
  return true;
}

// --- TqelTransactionDataFile ---

TqelTransactionDataFile::TqelTransactionDataFile(const std::string& name) : name_(name) {
  fd_ = OpenFile(name);
}

TqelTransactionDataFile::~TqelTransactionDataFile() {
  ::close(fd_);
}

int32_t TqelTransactionDataFile::AppendBlock(const std::string& bytes) {
  const int32_t position = AppendBlockUnsynced(bytes);
  // The block is on disk before any record points to it.
  qel::SyncFileData(fd_, name_);
  return position;
}

int32_t TqelTransactionDataFile::AppendBlockUnsynced(const std::string& bytes) {
  std::lock_guard guard(lock_);
  // Size and write must be one step under the lock, or two writers would get the same position.
  const int64_t position = FileSizeOf(fd_);
  if (position + static_cast<int64_t>(bytes.size()) > INT32_MAX)
    throw EOSError("Transaction data file full: " + name_);
  WriteFileAt(fd_, bytes.data(), bytes.size(), position, name_);
  return static_cast<int32_t>(position);
}

void TqelTransactionDataFile::Sync() {
  qel::SyncFileData(fd_, name_);
}

// Gives an empty string for a negative position, a size of 0 or less, or a start at or past the
// end. A block is clipped at the end: 20 bytes from 90 in a file of 100 give 10, so callers must
// check the length.
std::string TqelTransactionDataFile::ReadBlock(int64_t position, int64_t size) {
  std::lock_guard guard(lock_);
  if (position < 0 || size <= 0) return {};
  const int64_t file_size = FileSizeOf(fd_);
  if (position >= file_size) return {};
  return ReadFileAt(fd_, position, std::min(size, file_size - position));
}

int64_t TqelTransactionDataFile::Size() {
  std::lock_guard guard(lock_);
  return FileSizeOf(fd_);
}

// --- TqelTransactionLogIndex ---

TqelTransactionLogIndex::TqelTransactionLogIndex(const std::string& name) : name_(name), tree_(name) {
  tree_.SetUseWAL(true);
  if (tree_.Duplicates() != 3) {
    try {
      tree_.SetDuplicates(3);
    } catch (const EBTree&) {
      // An index made by another writer in another mode: lookups still work.
    }
  }
}

// Find cuts keys in the same way, so long keys are found again; keys equal in their first kMaxKey
// bytes cannot be told apart.
void TqelTransactionLogIndex::Add(const std::string& key, int32_t position) {
  std::lock_guard guard(lock_);
  tree_.Add(std::string_view(key).substr(0, kMaxKey), position);
}

// Enters one record's position under several keys in one update. EndUpdate must also follow a
// failed Add, or the tree would stay in the update.
void TqelTransactionLogIndex::Store(const std::vector<std::string>& keys, int32_t position) {
  std::lock_guard guard(lock_);
  tree_.BeginUpdate();
  try {
    for (const std::string& key : keys) tree_.Add(std::string_view(key).substr(0, kMaxKey), position);
  } catch (...) {
    tree_.EndUpdate();
    throw;
  }
  tree_.EndUpdate();
}

// For a whole batch: the map holds one position for each key, however many of the batch's records
// share it.
void TqelTransactionLogIndex::Store(const std::map<std::string, int32_t>& positions) {
  std::lock_guard guard(lock_);
  tree_.BeginUpdate();
  try {
    for (const auto& [key, position] : positions) tree_.Add(std::string_view(key).substr(0, kMaxKey), position);
  } catch (...) {
    tree_.EndUpdate();
    throw;
  }
  tree_.EndUpdate();
}

bool TqelTransactionLogIndex::Find(const std::string& key, int32_t& position) {
  std::lock_guard guard(lock_);
  return tree_.Find(std::string_view(key).substr(0, kMaxKey), position);
}

int32_t TqelTransactionLogIndex::EntryCount() {
  std::lock_guard guard(lock_);
  return tree_.EntryCount();
}

// --- registries ---

template <class T>
void TqelTranslogRegistry<T>::Release(T*& object) {
  // The object stays open for the next user; only its idle time starts. Clearing the caller's
  // pointer makes a second release do nothing.
  if (object == nullptr) return;
  std::lock_guard guard(lock_);
  --object->users;
  object->released_at = platform::GetTickCount64();
  object = nullptr;
}

// True means the registry no longer holds the name, also when it never did; false means that
// somebody still uses the object.
template <class T>
bool TqelTranslogRegistry<T>::Close(const std::string& name) {
  std::lock_guard guard(lock_);
  const auto found = objects_.find(name);
  if (found == objects_.end()) return true;
  if (found->second->users > 0) return false;
  objects_.erase(found);
  return true;
}

template <class T>
void TqelTranslogRegistry<T>::ReleaseIdle(uint64_t idle_ms) {
  std::lock_guard guard(lock_);
  const uint64_t now = platform::GetTickCount64();
  for (auto it = objects_.begin(); it != objects_.end();) {
    // With an idle time of 60000, an object released at tick 100000 goes in the first pass from
    // tick 160000 on, unless it is in use again.
    if (it->second->users <= 0 && now - it->second->released_at >= idle_ms) {
      it = objects_.erase(it);
    } else {
      ++it;
    }
  }
}

// The member templates are defined in this source file, so another type needs its own line here to
// link.
template class TqelTranslogRegistry<TqelTransactionLogFile>;
template class TqelTranslogRegistry<TqelTransactionDataFile>;
template class TqelTranslogRegistry<TqelTransactionLogIndex>;

// Made at the first call, which the language keeps safe between threads; the whole process shares
// the one registry.
TqelTransactionLogFileManager& TransactionLogFiles() {
  static TqelTransactionLogFileManager registry;
  return registry;
}

TqelTransactionLogDataManager& TransactionLogData() {
  static TqelTransactionLogDataManager registry;
  return registry;
}

TqelTransactionLogIndexManager& TransactionLogIndexes() {
  static TqelTransactionLogIndexManager registry;
  return registry;
}

// --- TqelFileReleaser ---

TqelFileReleaser::TqelFileReleaser(uint32_t interval_ms)
    : interval_ms_(interval_ms), thread_([this] { Execute(); }) {}

TqelFileReleaser::~TqelFileReleaser() {
  {
    // Set under the lock, so that Execute cannot miss it between its test and its wait. The lock
    // must be free again before the join, because Execute takes it after each pass.
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// An exception leaving the thread's function would end the process. One that is caught here skips
// the remaining registries until the next pass.
void TqelFileReleaser::ReleaseIdleFiles() {
  try {
    TransactionLogIndexes().ReleaseIdle();
    TransactionLogFiles().ReleaseIdle();
    TransactionLogData().ReleaseIdle();
  } catch (...) {
  }
}

// The thread starts in the constructor's initialiser list, so the fields used here must be
// declared before thread_.
void TqelFileReleaser::Execute() {
  std::unique_lock guard(lock_);
  while (!stop_) {
    if (wake_.wait_for(guard, std::chrono::milliseconds(interval_ms_), [this] { return stop_; })) break;
    // The files are released without the lock, so the destructor can set stop_ during a pass; its
    // join then waits only for that pass.
    guard.unlock();
    ReleaseIdleFiles();
    guard.lock();
  }
}

}  // namespace qel
