/*
 * Keeps a version counter per name in a file and answers whether a version noted earlier still
 * matches. Opening loads the file into an index of versions and file offsets. Opened privately,
 * that index serves lookups and increments write through the file stream. Opened shared, the
 * creating process copies the index into a shared-memory table and marks it ready; lookups then
 * read the table's atomics, while increments write the file and then the table under a named
 * mutex. lock_ guards which mode is in force, so methods test table_ under it before choosing a
 * path.
 */
#include "wire/resource_versioner.h"

#include "foundation/little_endian.h"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "stream/buffered_stream.h"

namespace qel {

namespace {

constexpr int32_t kReadBufferSize = 8192;
// The smallest entry: an empty name's length and a version.
constexpr int64_t kMinEntrySize = 8;

// A file opened for reading and writing, created (owner-only) when missing, in one step so
// that two processes starting together never truncate each other's file.
class TVersionFileStream : public TFileStream {
 public:
  // OpenOrCreate is static because it runs before the base class is built, when this object has no
  // members to use yet.
  explicit TVersionFileStream(const std::string& path) : TFileStream(path, OpenOrCreate(path)) {}

 private:
  static int OpenOrCreate(const std::string& path) {
    // An existing file keeps its bytes, since there is no O_TRUNC. A new one has size 0, which
    // tells Open and OpenShared to write the zero count. O_CLOEXEC keeps the descriptor out of
    // programs started with exec.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw EFOpenError("Cannot open file \"" + path + "\". " + std::strerror(errno));
    }
    return fd;
  }
};

[[noreturn]] void RaiseCorrupt(const std::string& file_name, const std::string& detail) {
  throw EVersionFileError("Corrupt version file \"" + file_name + "\": " + detail);
}

// Wraps like the 32-bit counter it is, without signed overflow.
int32_t NextVersion(int32_t version) {
  // 2147483647 goes to -2147483648, so a version may be negative; the checks for currency test
  // equality, not order.
  return static_cast<int32_t>(static_cast<uint32_t>(version) + 1u);
}

// Reads a version list text without trusting any of its lengths.
class TListReader {
 public:
  // Holds a view, so the text must outlive the reader.
  explicit TListReader(std::string_view text) : text_(text) {}

  // On false neither the value nor the offset has changed.
  bool ReadInteger(int32_t& value) {
    if (Left() < 4) return false;
    value = LoadInt32(text_.data() + offset_);
    offset_ += 4;
    return true;
  }

  // With 7 bytes left and a stored length of 5, reading the length leaves 3, and 5 > 3 gives
  // false. The offset is past the length by then, so reading must stop at the first failure.
  bool ReadString(std::string& value) {
    int32_t length = 0;
    if (!ReadInteger(length) || length < 0 || static_cast<std::size_t>(length) > Left()) {
      return false;
    }
    value.assign(text_.substr(offset_, static_cast<std::size_t>(length)));
    offset_ += static_cast<std::size_t>(length);
    return true;
  }

  // The offset never passes the end of the text, so this unsigned subtraction cannot wrap.
  std::size_t Left() const { return text_.size() - offset_; }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
};

}  // namespace

// The shared table: a 64-byte header, then kSlots slots of 128 bytes in open addressing by
// a hash of the name. A slot goes from free to in use once, under the named mutex, and its
// name and file position never change after that; only its version does.
class TqelRVersioner::TSharedTable {
 public:
  // The mutex name is derived from the table name, so processes that open the same table meet at
  // the same mutex.
  TSharedTable(const std::string& name, bool create)
      : memory_(name, kSegmentSize,
                create ? platform::TSharedMemory::Mode::kCreateFresh
                       : platform::TSharedMemory::Mode::kOpen),
        mutex_(name + "_LOCK") {
    if (!mutex_.Valid()) throw EVersionFileError("Cannot open the lock of version table " + name);
    // An opener needs the marker that MarkReady writes after the entries are loaded, so it fails
    // here rather than work with a half-filled table.
    if (!create && std::memcmp(memory_.Data(), kMagic, sizeof kMagic) != 0) {
      throw EVersionFileError("Version table " + name + " is not ready");
    }
  }

  // The creator marks the table ready once it holds the file's entries.
  void MarkReady() { std::memcpy(memory_.Data(), kMagic, sizeof kMagic); }

  // Names compare with case; a slot is read only once it is marked in use.
  const uint8_t* Find(std::string_view name) const {
    // Add stores the length in one byte and the name in 111, so a longer name cannot have a slot.
    if (name.size() > kSharedNameWidth) return nullptr;
    // Linear probing that wraps by the mask: after slot 16383 comes 16384 & 16383 = 0.
    for (uint32_t i = 0, at = Hash(name); i < kSlots; ++i, at = (at + 1) & (kSlots - 1)) {
      const uint8_t* slot = Slot(at);
      // A free slot ends the search because slots are never freed again, so a name cannot lie
      // beyond the first gap on its path. The acquire pairs with the release in Add and makes the
      // slot's other fields visible before they are read.
      if (State(slot).load(std::memory_order_acquire) == 0) return nullptr;
      if (slot[kLengthAt] == name.size() &&
          std::memcmp(slot + kNameAt, name.data(), name.size()) == 0) {
        return slot;
      }
    }
    return nullptr;
  }

  // A name without a slot reports the overflow counter once that exists. IsCurrent looks in the
  // same order, so a name read at overflow version 5 stops being current when that counter goes to
  // 6.
  int32_t Version(std::string_view name) const {
    if (const uint8_t* slot = Find(name)) return VersionOf(slot).load(std::memory_order_acquire);
    const uint8_t* overflow = Find(kOverflowName);
    return overflow ? VersionOf(overflow).load(std::memory_order_acquire) : 0;
  }

  bool IsCurrent(std::string_view name, int32_t version) const {
    const uint8_t* slot = Find(name);
    if (slot == nullptr) slot = Find(kOverflowName);
    return slot == nullptr || VersionOf(slot).load(std::memory_order_acquire) == version;
  }

  // Whether the name may take a slot of its own: it fits, and there is room (one more
  // slot is kept for the overflow counter).
  bool HasRoomFor(std::string_view name) const {
    if (name.size() > kSharedNameWidth) return false;
    // With 12288 slots in use an ordinary name is refused, while the overflow name still passes,
    // as 12288 < 12289.
    const int32_t limit = name == kOverflowName ? kSharedEntries + 1 : kSharedEntries;
    return Header<int32_t>(kUsedAt) < limit;
  }

  // Takes a free slot for a name that has none (the named mutex held, or before the table
  // is ready); its version is published with the slot.
  void Add(std::string_view name, int64_t position, int32_t version) {
    // The caller must have looked for the name with Find, since a repeat would take a second slot,
    // and the name must fit the width, which is not checked here.
    for (uint32_t i = 0, at = Hash(name); i < kSlots; ++i, at = (at + 1) & (kSlots - 1)) {
      uint8_t* slot = Slot(at);
      if (State(slot).load(std::memory_order_relaxed) != 0) continue;
      slot[kLengthAt] = static_cast<uint8_t>(name.size());
      std::memcpy(slot + kNameAt, name.data(), name.size());
      std::memcpy(slot + kPositionAt, &position, sizeof position);
      VersionOf(slot).store(version, std::memory_order_relaxed);
      // This store comes last: until a reader sees 1 it takes the slot for free, and once it does,
      // the release order guarantees that the length, name, position and version are there. The
      // earlier stores can therefore be relaxed.
      State(slot).store(1, std::memory_order_release);
      Header<int32_t>(kUsedAt) += 1;
      return;
    }
    throw EVersionFileError("Version table is full");
  }

  static int64_t PositionOf(const uint8_t* slot) {
    int64_t position = 0;
    std::memcpy(&position, slot + kPositionAt, sizeof position);
    return position;
  }
  // The const_cast lets lookups holding a const slot use atomic_ref, which needs a mutable object.
  // Slots start at multiples of 64, so offset 4 keeps the alignment an int32 needs.
  static std::atomic_ref<int32_t> VersionOf(const uint8_t* slot) {
    return std::atomic_ref<int32_t>(
        *reinterpret_cast<int32_t*>(const_cast<uint8_t*>(slot) + kVersionAt));
  }

  // The file's entry count and end, which only writers holding the mutex touch.
  int32_t& FileCount() { return Header<int32_t>(kFileCountAt); }
  int64_t& FileEnd() { return Header<int64_t>(kFileEndAt); }

  platform::NamedMutex& Mutex() { return mutex_; }

 private:
  static constexpr char kMagic[8] = {'Q', 'E', 'L', 'R', 'V', 'T', '1', '\0'};
  // Must stay a power of two, because the probe and the hash use kSlots - 1 as a mask. At most
  // 12289 slots are taken, so 4095 stay free and an unsuccessful search stays short of a full
  // round.
  static constexpr uint32_t kSlots = 16384;
  static constexpr std::size_t kHeaderSize = 64;
  static constexpr std::size_t kSlotSize = 128;
  static constexpr std::size_t kSegmentSize = kHeaderSize + kSlots * kSlotSize;
  static constexpr std::size_t kUsedAt = 8;
  // Differs from the used count when the file repeats a name or holds names without room: those
  // entries count in the file but take no slot.
  static constexpr std::size_t kFileCountAt = 12;
  static constexpr std::size_t kFileEndAt = 16;
  // Slot layout: state at 0, version at 4, position at 8, length at 16 and the name from 17 to
  // 127.
  static constexpr std::size_t kVersionAt = 4;
  static constexpr std::size_t kPositionAt = 8;
  static constexpr std::size_t kLengthAt = 16;
  static constexpr std::size_t kNameAt = 17;
  static_assert(kNameAt + kSharedNameWidth == kSlotSize);
  static_assert(kSharedEntries + 1 < static_cast<int32_t>(kSlots));
  // An atomic that is not lock-free may rely on a lock private to one process, which would not
  // protect memory mapped by several.
  static_assert(std::atomic_ref<int32_t>::is_always_lock_free &&
                std::atomic_ref<uint32_t>::is_always_lock_free);

  // 64-bit FNV-1a, with the high half folded into the low before masking. Processes sharing a
  // table must compute the same slot for a name, so a change here has to reach them together.
  static uint32_t Hash(std::string_view name) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return static_cast<uint32_t>(hash ^ (hash >> 32)) & (kSlots - 1);
  }
  uint8_t* Slot(uint32_t index) const { return memory_.Data() + kHeaderSize + index * kSlotSize; }
  static std::atomic_ref<uint32_t> State(const uint8_t* slot) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(slot)));
  }
  // The type must match the field at that offset: int32_t for the used and file counts, int64_t
  // for the file end.
  template <typename T>
  T& Header(std::size_t at) const {
    return *reinterpret_cast<T*>(memory_.Data() + at);
  }

  platform::TSharedMemory memory_;
  platform::NamedMutex mutex_;
};

namespace {

// pwrite may take fewer bytes than asked, so the loop goes on from there: 20 bytes at offset 100
// with 12 written leaves 8 for offset 112. The descriptor's own offset is not used or moved.
void WriteAtOrRaise(int fd, int64_t position, const void* bytes, std::size_t size,
                    const std::string& file_name) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, at, size, position);
    if (written < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure too, as retrying could loop forever.
    if (written <= 0) {
      throw EVersionFileError("Cannot write version file \"" + file_name + "\". " +
                              std::strerror(errno));
    }
    at += written;
    position += written;
    size -= static_cast<std::size_t>(written);
  }
}

void WriteInt32At(int fd, int64_t position, int32_t value, const std::string& file_name) {
  uint8_t bytes[4];
  StoreInt32(bytes, value);
  WriteAtOrRaise(fd, position, bytes, sizeof bytes, file_name);
}

}  // namespace

TqelRVersioner::TqelRVersioner() = default;

TqelRVersioner::~TqelRVersioner() {
  Close();
}

void TqelRVersioner::Open(const std::string& file_name) {
  std::unique_lock guard(lock_);
  // The old file goes first, so a failure below leaves the versioner closed rather than on the
  // previous file.
  CloseLocked();
  auto file = std::make_unique<TqelStream>(std::make_unique<TVersionFileStream>(file_name));
  if (file->Size() == 0) {
    file->WriteInteger(0);
    end_ = 4;
  } else {
    try {
      ReadIndex(*file, file_name);
    } catch (...) {
      // ReadIndex may have added entries before it failed; this drops them.
      CloseLocked();
      throw;
    }
  }
  // Set last, so the versioner counts as open only when its index is complete.
  file_ = std::move(file);
}

void TqelRVersioner::OpenShared(const std::string& file_name, const std::string& table_name,
                                bool create) {
  std::unique_lock guard(lock_);
  CloseLocked();
  try {
    // Keeps the entries in file order with their offsets, so that the table is filled in that
    // order and earlier names get the slots first.
    std::vector<std::pair<std::string, int64_t>> entries;
    if (create) {
      TqelStream file(std::make_unique<TVersionFileStream>(file_name));
      if (file.Size() == 0) {
        file.WriteInteger(0);
        end_ = 4;
      } else {
        ReadIndex(file, file_name, &entries);
      }
    }
    shared_fd_ = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (shared_fd_ < 0) {
      throw EFOpenError("Cannot open file \"" + file_name + "\". " + std::strerror(errno));
    }
    shared_file_ = file_name;
    try {
      table_ = std::make_unique<TSharedTable>(table_name, create);
    } catch (const std::system_error& error) {
      throw EVersionFileError("Cannot open version table " + table_name + ": " + error.what());
    }
    if (create) {
      // AppendShared takes its write position and count from the table's header, so both must be
      // set before the overflow entry can be appended below.
      table_->FileCount() = count_;
      table_->FileEnd() = end_;
      bool dropped = false;
      int32_t highest = 0;  // the highest version of a name left out, or of the overflow
      for (const auto& [name, position] : entries) {
        if (table_->Find(name) != nullptr) continue;  // a repeated name keeps its first entry
        const int32_t version = index_.FindValue(name)->version;
        if (!table_->HasRoomFor(name)) {
          dropped = true;
          highest = std::max(highest, version);
          continue;
        }
        table_->Add(name, position, version);
      }
      // The index was only a stage on the way to the table; shared lookups do not use it.
      index_.Clear();
      // Names the table has no room for lost their own counters: the shared one goes past
      // every version they had, so that nothing read from them before is current.
      if (dropped) {
        const uint8_t* overflow = table_->Find(kOverflowName);
        if (overflow != nullptr) {
          // With names left out at versions 3 and 9 and the overflow at 5, the highest is 9 and
          // the counter becomes 10, so a list noting 3, 5 or 9 for such a name is stale.
          highest = std::max(highest, TSharedTable::VersionOf(overflow).load());
          WriteInt32At(shared_fd_, TSharedTable::PositionOf(overflow), NextVersion(highest),
                       shared_file_);
          TSharedTable::VersionOf(overflow).store(NextVersion(highest));
        } else {
          AppendShared(kOverflowName, NextVersion(highest));
          WriteInt32At(shared_fd_, 0, table_->FileCount(), shared_file_);
        }
      }
      // Last step: other processes can open the table from here on, so its entries and overflow
      // counter must already be in place.
      table_->MarkReady();
    }
  } catch (...) {
    CloseLocked();
    throw;
  }
}

// Every length is checked against the bytes that remain before anything is read or made.
void TqelRVersioner::ReadIndex(TqelStream& file, const std::string& file_name,
                               std::vector<std::pair<std::string, int64_t>>* entries) {
  file.SetPosition(0);
  TqelBufferedStream buffered(&file.Inner(), kReadBufferSize);
  buffered.SetBufferSize(kReadBufferSize);
  TqelStream in(buffered);
  const int64_t size = in.Size();
  if (size < 4) RaiseCorrupt(file_name, "the entry count is cut short");
  const int32_t count = in.ReadInteger();
  // Dividing avoids an overflowing product: a 20-byte file has room for (20 - 4) / 8 = 2 entries,
  // so a count of 3 is refused before the loop.
  if (count < 0 || count > (size - 4) / kMinEntrySize) {
    RaiseCorrupt(file_name, std::to_string(count) + " entries do not fit in " +
                                std::to_string(size) + " bytes");
  }
  for (int32_t i = 0; i < count; ++i) {
    const int64_t left = size - in.Position();
    // A remainder too short for the smallest entry becomes -1, which the next test refuses like a
    // bad length.
    const int32_t length = left >= kMinEntrySize ? in.ReadInteger() : -1;
    // left still includes the length field and the version, so with 12 bytes left a name may have
    // at most 4.
    if (length < 0 || length > left - kMinEntrySize) {
      RaiseCorrupt(file_name, "entry " + std::to_string(i + 1) + " passes the end of the file");
    }
    std::string name(static_cast<std::size_t>(length), '\0');
    in.ReadBuffer(name.data(), length);
    TVersionRecord record;
    // Taken between the name and the version: an entry at offset 4 with a 3-byte name has its
    // version at 4 + 4 + 3 = 11.
    record.position = in.Position();
    record.version = in.ReadInteger();
    if (entries != nullptr) entries->emplace_back(name, record.position);
    index_.Add(name, record);
  }
  count_ = count;
  // Bytes beyond the last counted entry, such as an append whose count was never written, are
  // ignored here and overwritten by the next append.
  end_ = in.Position();
}

void TqelRVersioner::Close() {
  std::unique_lock guard(lock_);
  CloseLocked();
}

// Needs lock_ held exclusively. It copes with a half-finished open and with nothing open, so the
// failure paths can call it at any point.
void TqelRVersioner::CloseLocked() {
  file_.reset();
  table_.reset();
  if (shared_fd_ >= 0) ::close(shared_fd_);
  shared_fd_ = -1;
  shared_file_.clear();
  index_.Clear();
  count_ = 0;
  end_ = 0;
}

bool TqelRVersioner::IsOpen() {
  std::shared_lock guard(lock_);
  // At most one of the two is set, because both ways of opening close the current one first.
  return file_ != nullptr || table_ != nullptr;
}

bool TqelRVersioner::IsShared() {
  std::shared_lock guard(lock_);
  return table_ != nullptr;
}

int32_t TqelRVersioner::GetVersion(const std::string& name) {
  {
    std::shared_lock guard(lock_);
    if (table_) return table_->Version(name);
  }
  std::unique_lock guard(lock_);
  // The lock was given up in between, so another thread may have opened a shared table meanwhile;
  // hence the second test.
  if (table_) return table_->Version(name);
  const TVersionRecord* record = index_.FindValue(name);
  return record ? record->version : 0;
}

void TqelRVersioner::IncrementList(const std::vector<std::string>& names) {
  {
    std::shared_lock guard(lock_);
    if (table_) {
      // Threads of this process queue here first, so one at a time competes for the named mutex.
      // The time limit below covers only the wait for that mutex.
      std::lock_guard writer(write_lock_);
      platform::NamedMutex& mutex = table_->Mutex();
      if (!mutex.WaitFor(kSharedLockWait)) {
        throw EVersionFileError("Version table is busy: no turn to write within " +
                                std::to_string(kSharedLockWait) + " ms");
      }
      try {
        IncrementShared(names);
      } catch (...) {
        mutex.Release();
        throw;
      }
      mutex.Release();
      return;
    }
  }
  std::unique_lock guard(lock_);
  if (!file_) throw EVersionFileError("Version file is not open");
  const int32_t count_before = count_;
  try {
    // A name given twice is raised twice: a new one is appended at 1, then found and raised to 2.
    for (const std::string& name : names) {
      if (TVersionRecord* record = index_.FindValue(name)) {
        const int32_t next = NextVersion(record->version);
        file_->SetPosition(record->position);
        file_->WriteInteger(next);
        // Changed after the write, so a failed write leaves the index at the old version.
        record->version = next;
      } else {
        Append(name);
      }
    }
  } catch (...) {
    // Entries already appended stay counted, so the file keeps matching the index.
    if (count_ != count_before) {
      try {
        WriteCount();
      } catch (const std::exception&) {
        // The first failure is the one to report.
      }
    }
    throw;
  }
  // Written after the entries, so a crash before this leaves a count that covers only complete
  // ones.
  if (count_ != count_before) WriteCount();
}

// The file is written before the table, so a writer that dies half-way leaves at most an
// entry past the counted ones, which the next append writes over.
void TqelRVersioner::IncrementShared(const std::vector<std::string>& names) {
  const int32_t count_before = table_->FileCount();
  bool overflow = false;
  // The named mutex keeps other writers out, so a plain load and store are enough. A failed file
  // write raises before the table changes.
  auto raise = [this](const uint8_t* slot) {
    const int32_t next = NextVersion(TSharedTable::VersionOf(slot).load());
    WriteInt32At(shared_fd_, TSharedTable::PositionOf(slot), next, shared_file_);
    TSharedTable::VersionOf(slot).store(next, std::memory_order_release);
  };
  try {
    for (const std::string& name : names) {
      if (const uint8_t* slot = table_->Find(name)) {
        raise(slot);
      } else if (table_->HasRoomFor(name)) {
        AppendShared(name, 1);
      } else {
        // Only noted here, so several names without room raise the shared counter once per list.
        overflow = true;
      }
    }
    if (overflow) {
      if (const uint8_t* slot = table_->Find(kOverflowName)) {
        raise(slot);
      } else {
        // Names without a counter were current at 0 until now.
        AppendShared(kOverflowName, 1);
      }
    }
  } catch (...) {
    // Entries appended before the failure already have slots and moved the file end, so the stored
    // count must take them in.
    if (table_->FileCount() != count_before) {
      try {
        WriteInt32At(shared_fd_, 0, table_->FileCount(), shared_file_);
      } catch (const std::exception&) {
        // The first failure is the one to report.
      }
    }
    throw;
  }
  if (table_->FileCount() != count_before) {
    WriteInt32At(shared_fd_, 0, table_->FileCount(), shared_file_);
  }
}

// The caller must have found no slot for the name, and must rewrite the count at offset 0
// afterwards.
void TqelRVersioner::AppendShared(std::string_view name, int32_t version) {
  if (table_->FileCount() == std::numeric_limits<int32_t>::max()) {
    throw EVersionFileError("Version file is full");
  }
  std::string entry(8 + name.size(), '\0');
  StoreInt32(entry.data(), static_cast<int32_t>(name.size()));
  std::memcpy(entry.data() + 4, name.data(), name.size());
  StoreInt32(entry.data() + 4 + name.size(), version);
  const int64_t at = table_->FileEnd();
  WriteAtOrRaise(shared_fd_, at, entry.data(), entry.size(), shared_file_);
  // For "abc" appended at 100, the length is at 100, the name at 104, the version at 107 and the
  // new end at 111. The slot is added after the write, so a failed write leaves no slot without an
  // entry.
  table_->Add(name, at + 4 + static_cast<int64_t>(name.size()), version);
  table_->FileEnd() = at + static_cast<int64_t>(entry.size());
  table_->FileCount() += 1;
}

void TqelRVersioner::Append(const std::string& name) {
  if (count_ == std::numeric_limits<int32_t>::max()) {
    throw EVersionFileError("Version file is full");
  }
  // end_, count_ and the index change only after the writes succeed, so a partial entry is
  // overwritten by the next append.
  file_->SetPosition(end_);
  file_->WriteString(name);
  TVersionRecord record;
  record.position = file_->Position();
  record.version = 1;
  file_->WriteInteger(record.version);
  index_.Add(name, record);
  end_ = file_->Position();
  ++count_;
}

void TqelRVersioner::WriteCount() {
  // This moves the stream, which is why the other writers set their position before writing.
  file_->SetPosition(0);
  file_->WriteInteger(count_);
}

bool TqelRVersioner::IsCurrent(const std::string& name, int32_t version) {
  {
    std::shared_lock guard(lock_);
    if (table_) return table_->IsCurrent(name, version);
  }
  std::unique_lock guard(lock_);
  return IsCurrentLocked(name, version);
}

// Needs lock_ held: shared is enough while table_ is set, exclusive otherwise.
bool TqelRVersioner::IsCurrentLocked(const std::string& name, int32_t version) const {
  if (table_) return table_->IsCurrent(name, version);
  const TVersionRecord* record = index_.FindValue(name);
  return !record || record->version == version;
}

std::string TqelRVersioner::EncodeVersions(const std::vector<TNameVersion>& list) {
  if (list.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw EWriteError("Stream write error");
  }
  TMemoryStream memory;
  TqelStream out(memory);
  out.WriteInteger(static_cast<int32_t>(list.size()));
  for (const TNameVersion& item : list) {
    out.WriteString(item.name);
    out.WriteInteger(item.version);
  }
  return memory.ToString();
}

bool TqelRVersioner::CheckVersions(std::string_view text) {
  TListReader reader(text);
  int32_t count = 0;
  // With a count of 3 and 20 bytes left, 20 / 8 = 2 gives false before a lock is taken.
  if (!reader.ReadInteger(count) || count <= 0 ||
      static_cast<uint64_t>(count) > reader.Left() / kMinEntrySize) {
    return false;
  }
  // std::shared_mutex cannot be upgraded, so without a table the shared lock is released and the
  // exclusive one taken; IsCurrentLocked tests table_ again. The lock is held for the whole list,
  // so without a table no increment can fall between two names.
  std::shared_lock shared(lock_, std::defer_lock);
  std::unique_lock exclusive(lock_, std::defer_lock);
  shared.lock();
  if (!table_) {
    shared.unlock();
    exclusive.lock();
  }
  std::string name;
  for (int32_t i = 0; i < count; ++i) {
    int32_t version = 0;
    if (!reader.ReadString(name) || !reader.ReadInteger(version)) return false;
    if (!IsCurrentLocked(name, version)) return false;
  }
  // Bytes after the last counted entry are not looked at.
  return true;
}

}  // namespace qel
