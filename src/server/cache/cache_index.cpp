/*
 * Keeps a table of cached results in a file, with a map of its live records in memory. Opening
 * takes an exclusive lock on the file and loads the slots not flagged deleted into keys_; Find
 * then answers from the map alone, while Store and the invalidating methods write the file first
 * and change the map after it. A replaced or invalidated record is only flagged; Compact, which
 * Store starts once enough numbers have been drawn, rewrites the file without it. The methods that
 * touch this state from outside take lock_, which is recursive because Store calls Compact while
 * holding it.
 */
#include "server/cache/cache_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/ansi_case.h"
#include "foundation/little_endian.h"

namespace qel {

namespace {

// Each offset is the one before it plus that field's size, where a text takes its width and a
// length byte: the version starts at 1 + 1 + 100 = 102 and the path at 106 + 1 + 30 = 137. A
// changed width shifts the fields after it, and existing files would be misread.
constexpr std::size_t kMethodAt = 1, kVersionAt = 102, kChecksumAt = 106, kPathAt = 137,
                      kTagAt = 188;
// Counted in numbers drawn, not in records: with a mark of 2000, a Store that finds the counter at
// 3001 compacts.
constexpr int32_t kCompactEvery = 1000;
constexpr int64_t kOpenPatienceMs = 10000;
// Whole records only: 4096 / 219 gives 18, so a block is 18 * 219 = 3942 bytes and no record is
// split between two reads.
constexpr std::size_t kReadBlock = 4096 / TCacheRecord::kSize * TCacheRecord::kSize;

// Needs width + 1 bytes at the target, and a width of at most 255 for the length byte. A text of
// 40 bytes in a field of 30 becomes length 30 and its first 30 bytes; the unused rest is zeroed so
// that no stray memory reaches the file.
void PutShort(uint8_t* at, std::size_t width, const std::string& text) {
  const std::size_t size = std::min(width, text.size());
  at[0] = static_cast<uint8_t>(size);
  std::memcpy(at + 1, text.data(), size);
  std::memset(at + 1 + size, 0, width - size);
}

// The length byte is capped at the width, so a damaged one, say 200 in a field of 30, does not
// carry the read into the next field.
std::string GetShort(const uint8_t* at, std::size_t width) {
  const std::size_t size = std::min<std::size_t>(at[0], width);
  return std::string(reinterpret_cast<const char*>(at + 1), size);
}

}  // namespace

void TCacheRecord::Encode(uint8_t* bytes) const {
  bytes[0] = deleted ? 1 : 0;
  PutShort(bytes + kMethodAt, kMethodWidth, method);
  StoreInt32(bytes + kVersionAt, version);
  PutShort(bytes + kChecksumAt, kChecksumWidth, checksum);
  PutShort(bytes + kPathAt, kPathWidth, path);
  PutShort(bytes + kTagAt, kTagWidth, tag);
}

TCacheRecord TCacheRecord::Decode(const uint8_t* bytes) {
  TCacheRecord record;
  record.deleted = bytes[0] != 0;
  record.method = GetShort(bytes + kMethodAt, kMethodWidth);
  record.version = LoadInt32(bytes + kVersionAt);
  record.checksum = GetShort(bytes + kChecksumAt, kChecksumWidth);
  record.path = GetShort(bytes + kPathAt, kPathWidth);
  record.tag = GetShort(bytes + kTagAt, kTagWidth);
  return record;
}

bool TCacheRecord::Fits() const {
  return method.size() <= kMethodWidth && checksum.size() <= kChecksumWidth &&
         path.size() <= kPathWidth && tag.size() <= kTagWidth;
}

// For "/srv/qel/cache/cache.idx" the base folder is "/srv/qel/", because stored paths begin with
// "cache/" themselves. For "cache/cache.idx" it is empty, and result files are then relative to
// the working directory.
TCacheIndex::TCacheIndex(std::string file_name) : file_name_(std::move(file_name)) {
  const std::filesystem::path path(file_name_);
  base_folder_ = path.parent_path().parent_path().string();
  if (!base_folder_.empty() && base_folder_.back() != '/') base_folder_ += '/';
  Open();
  // No destructor runs for an object whose constructor throws, so the descriptor, and the lock
  // with it, must be given up here.
  try {
    Load();
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

TCacheIndex::~TCacheIndex() {
  if (fd_ >= 0) ::close(fd_);
}

// A failed open is retried like a lock held elsewhere, every 50 ms, so a missing folder too is
// reported only after about ten seconds.
void TCacheIndex::Open() {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int fd = ::open(file_name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The lock lives with this open file: closing fd_ gives it up, and another holder may then
      // change the slots that keys_ points to.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        struct stat info {};
        // Looked at only under the lock, so of two processes that create the file together the
        // second finds the first one's header and does not write over the counter.
        if (::fstat(fd_, &info) == 0 && info.st_size == 0) {
          counter_ = 0;
          mark_ = 0;
          WriteHeader();
        }
        return;
      }
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kOpenPatienceMs - 1))
      throw ECacheIndexError("Coul'd not open file " + file_name_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TCacheIndex::ReadAt(int64_t position, uint8_t* bytes, std::size_t size) {
  const ssize_t got = ::pread(fd_, bytes, size, position);
  if (got != static_cast<ssize_t>(size))
    throw ECacheIndexError("Could not read the cache index " + file_name_);
}

void TCacheIndex::WriteAt(int64_t position, const uint8_t* bytes, std::size_t size) {
  const ssize_t put = ::pwrite(fd_, bytes, size, position);
  if (put != static_cast<ssize_t>(size))
    throw ECacheIndexError("Could not write the cache index " + file_name_);
}

void TCacheIndex::WriteHeader() {
  uint8_t header[kHeaderSize];
  header[0] = 5;
  std::memcpy(header + 1, "CHIDX", 5);
  header[6] = 1;
  StoreInt32(header + 7, counter_);
  StoreInt32(header + 11, mark_);
  WriteAt(0, header, sizeof header);
}

// Rebuilds counter_, mark_ and keys_ from the file, both at construction and after Compact has put
// a new file in place.
void TCacheIndex::Load() {
  uint8_t header[kHeaderSize];
  ReadAt(0, header, sizeof header);
  if (header[0] != 5 || std::memcmp(header + 1, "CHIDX", 5) != 0)
    throw ECacheIndexError("Not a cache index: " + file_name_);
  counter_ = LoadInt32(header + 7);
  mark_ = LoadInt32(header + 11);
  keys_.clear();
  struct stat info {};
  if (::fstat(fd_, &info) != 0) throw ECacheIndexError("Could not read the cache index " + file_name_);
  // The division leaves out a torn tail: a file of 772 bytes has (772 - 15) / 219 = 3 records, and
  // its last 100 bytes are ignored.
  const int64_t records = (info.st_size - static_cast<int64_t>(kHeaderSize)) /
                          static_cast<int64_t>(TCacheRecord::kSize);
  std::vector<uint8_t> block(kReadBlock);
  for (int64_t i = 0; i < records;) {
    const int64_t count = std::min<int64_t>(records - i, kReadBlock / TCacheRecord::kSize);
    const std::size_t size = static_cast<std::size_t>(count) * TCacheRecord::kSize;
    const int64_t position = static_cast<int64_t>(kHeaderSize) + i * TCacheRecord::kSize;
    ReadAt(position, block.data(), size);
    for (int64_t j = 0; j < count; ++j) {
      const uint8_t* bytes = block.data() + j * TCacheRecord::kSize;
      if (bytes[0] != 0) continue;
      TCacheRecord record = TCacheRecord::Decode(bytes);
      std::string key = record.Key();
      // Should two live slots have the same key, the later one in the file wins.
      keys_[std::move(key)] = {position + j * static_cast<int64_t>(TCacheRecord::kSize),
                               std::move(record)};
    }
    i += count;
  }
}

// The key has no version in it, so a record of another version is a miss although it has replaced
// the caller's. The fields are compared besides the key because joined keys can coincide: method
// "a%b" with checksum "c" and method "a" with checksum "b%c" both give "a%b%c".
bool TCacheIndex::Find(TCacheRecord& record) {
  std::lock_guard guard(lock_);
  const auto found = keys_.find(record.Key());
  if (found == keys_.end()) return false;
  const TCacheRecord asked = record;
  record = found->second.record;
  return AnsiSameText(record.method, asked.method) && record.version == asked.version &&
         record.checksum == asked.checksum && !record.deleted;
}

// Answers the position of the new slot, which the caller, holding lock_, must enter in keys_.
int64_t TCacheIndex::Append(const TCacheRecord& record) {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) throw ECacheIndexError("Could not read the cache index " + file_name_);
  // A torn record at the end (a crash while appending) is overwritten.
  const int64_t records = (info.st_size - static_cast<int64_t>(kHeaderSize)) /
                          static_cast<int64_t>(TCacheRecord::kSize);
  const int64_t position = static_cast<int64_t>(kHeaderSize) + records * TCacheRecord::kSize;
  uint8_t bytes[TCacheRecord::kSize];
  record.Encode(bytes);
  WriteAt(position, bytes, sizeof bytes);
  return position;
}

void TCacheIndex::Store(const TCacheRecord& record) {
  std::lock_guard guard(lock_);
  const std::string key = record.Key();
  uint8_t bytes[TCacheRecord::kSize];
  record.Encode(bytes);
  // Decoding the encoded bytes gives the record as a later Load would read it, with long texts
  // already cut.
  TCacheRecord written = TCacheRecord::Decode(bytes);
  const auto found = keys_.find(key);
  if (found != keys_.end()) {
    const TCacheRecord& stored = found->second.record;
    // A slot is rewritten in place only when it still names the same result, for instance to
    // change the tag. Otherwise the old slot has to survive, flagged, because its path is how
    // Compact finds the old result file to remove.
    if (stored.path == record.path && stored.version == record.version &&
        stored.checksum == record.checksum && !stored.deleted) {
      WriteAt(found->second.position, bytes, sizeof bytes);
      found->second.record = std::move(written);
    } else {
      // Flagged before the new record is appended: a stop between the two writes leaves the key
      // with no live record rather than with two.
      const uint8_t deleted = 1;
      WriteAt(found->second.position, &deleted, 1);
      found->second.record.deleted = true;  // as on disk, should the append fail
      found->second = {Append(record), std::move(written)};
    }
  } else {
    keys_[key] = {Append(record), std::move(written)};
  }
  if (counter_ - mark_ > kCompactEvery) Compact();
}

// The whole slot is overwritten with the caller's record, path included, and Compact later removes
// the file that path names. Pass the record as Find returned it, or the result file is left
// behind. An unknown key is ignored.
void TCacheIndex::Invalidate(const TCacheRecord& record) {
  std::lock_guard guard(lock_);
  const auto found = keys_.find(record.Key());
  if (found == keys_.end()) return;
  TCacheRecord deleted = record;
  deleted.deleted = true;
  uint8_t bytes[TCacheRecord::kSize];
  deleted.Encode(bytes);
  WriteAt(found->second.position, bytes, sizeof bytes);
  keys_.erase(found);
}

// Walks the slots on disk rather than keys_, so records flagged earlier but not yet compacted
// match too. Unlike Invalidate, it removes the result files at once.
void TCacheIndex::InvalidateTag(const std::string& tag) {
  std::lock_guard guard(lock_);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return;
  const int64_t records = (info.st_size - static_cast<int64_t>(kHeaderSize)) /
                          static_cast<int64_t>(TCacheRecord::kSize);
  uint8_t bytes[TCacheRecord::kSize];
  for (int64_t i = 0; i < records; ++i) {
    const int64_t position = static_cast<int64_t>(kHeaderSize) + i * TCacheRecord::kSize;
    ReadAt(position, bytes, sizeof bytes);
    const TCacheRecord record = TCacheRecord::Decode(bytes);
    if (!AnsiSameText(record.tag, tag)) continue;
    bytes[0] = 1;
    WriteAt(position, bytes, sizeof bytes);
    const std::string file = ResultFile(record.path);
    if (!file.empty()) ::unlink(file.c_str());
    const auto found = keys_.find(record.Key());
    // A matching slot may be an old one whose key has since been stored again elsewhere; comparing
    // positions keeps that newer entry in the map.
    if (found != keys_.end() && found->second.position == position) keys_.erase(found);
  }
}

int32_t TCacheIndex::NextNumber() {
  std::lock_guard guard(lock_);
  const int32_t number = counter_;
  // Goes through unsigned arithmetic so that 2147483647 is followed by -2147483648 without a
  // signed overflow. The header is written before the number is handed out, so a restart does not
  // give it again.
  counter_ = static_cast<int32_t>(static_cast<uint32_t>(counter_) + 1u);
  WriteHeader();
  return number;
}

// "cache/12%ab.che" is accepted, while "cache/../x" and "cache/a/b" give an empty text, so a
// damaged record cannot make the callers unlink a file outside the cache folder.
std::string TCacheIndex::ResultFile(const std::string& path) const {
  static constexpr std::string_view kFolder = "cache/";
  if (path.compare(0, kFolder.size(), kFolder) != 0) return {};
  const std::string name = path.substr(kFolder.size());
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos)
    return {};
  return base_folder_ + path;
}

void TCacheIndex::Compact() {
  std::lock_guard guard(lock_);
  const std::string temporary = std::filesystem::path(file_name_).replace_extension(".tmp").string();
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw ECacheIndexError("Could not compact the cache index " + file_name_);
  std::vector<uint8_t> buffer;
  buffer.reserve(kReadBlock + kHeaderSize);
  bool failed = false;
  auto flush = [&] {
    if (!buffer.empty() &&
        ::write(out, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size()))
      failed = true;
    buffer.clear();
  };
  const int32_t previous_mark = mark_;
  // With the mark at the counter, the count towards the next compaction starts from 0. The
  // previous mark is put back if the new file cannot take the old one's place.
  mark_ = counter_;
  uint8_t header[kHeaderSize];
  header[0] = 5;
  std::memcpy(header + 1, "CHIDX", 5);
  header[6] = 1;
  StoreInt32(header + 7, counter_);
  StoreInt32(header + 11, mark_);
  buffer.insert(buffer.end(), header, header + kHeaderSize);
  struct stat info {};
  ::fstat(fd_, &info);
  const int64_t records = (info.st_size - static_cast<int64_t>(kHeaderSize)) /
                          static_cast<int64_t>(TCacheRecord::kSize);
  uint8_t bytes[TCacheRecord::kSize];
  for (int64_t i = 0; i < records && !failed; ++i) {
    ReadAt(static_cast<int64_t>(kHeaderSize) + i * TCacheRecord::kSize, bytes, sizeof bytes);
    if (bytes[0] != 0) {
      // Dropped once its result file is gone; kept for the next compaction otherwise.
      const std::string file = ResultFile(TCacheRecord::Decode(bytes).path);
      // A file already gone counts as removed, so a compaction that failed after this step can be
      // repeated. A record whose path names no valid result file is dropped without removing
      // anything.
      if (file.empty() || ::unlink(file.c_str()) == 0 || errno == ENOENT) continue;
    }
    buffer.insert(buffer.end(), bytes, bytes + sizeof bytes);
    if (buffer.size() >= kReadBlock) flush();
  }
  flush();
  if (::close(out) != 0) failed = true;
  if (failed) {
    ::unlink(temporary.c_str());
    mark_ = previous_mark;
    throw ECacheIndexError("Could not compact the cache index " + file_name_);
  }
  // The rename swaps the index in one step; until it succeeds the old file remains in use with its
  // positions unchanged.
  if (::rename(temporary.c_str(), file_name_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    mark_ = previous_mark;
    throw ECacheIndexError("Could not compact the cache index " + file_name_);
  }
  ::close(fd_);
  // The old descriptor still refers to the replaced file, and positions have moved: with two slots
  // dropped before it, slot 5 becomes slot 3. So the new file is opened, locked and loaded afresh.
  fd_ = -1;
  Open();
  Load();
}

int32_t TCacheIndex::Counter() {
  std::lock_guard guard(lock_);
  return counter_;
}

int32_t TCacheIndex::CompactionMark() {
  std::lock_guard guard(lock_);
  return mark_;
}

std::size_t TCacheIndex::LiveCount() {
  std::lock_guard guard(lock_);
  return keys_.size();
}

}  // namespace qel
