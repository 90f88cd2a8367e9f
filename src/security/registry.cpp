/*
 * Keeps text keys and byte values in a pair of files, with an in-memory map of the index, for use
 * by several processes at once. An operation takes Held, and the outermost Lock gets the thread
 * lock, then the named mutex, reopens replaced files, reads the header and reloads the map if the
 * change counter moved. Reads go from the map to a slot in the data file. Writes update the index
 * entry and the slot, and raise the counter, which the outermost Unlock stores in the header
 * before it lets other processes in. Once enough slots are abandoned, a write also triggers
 * Compact, which rebuilds both files.
 */
#include "security/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/os_error.h"

namespace qel {
namespace {

// Copies errno first, because strerror and the string building that follow may change it.
[[noreturn]] void RaiseFileError(const std::string& what) {
  const int code = errno;
  throw EOSError(what + ": " + std::strerror(code), code);
}

// Slot capacity: Trunc(L × 1.3) in integers (1.3 as a double is above 1.3, so the double
// product never falls below the exact one and the two truncations agree).
uint64_t SlotCapacity(uint64_t length) { return length * 13 / 10; }
constexpr uint32_t kCompactMinimum = 10240;
constexpr char kSignature[] = "VEZIR";

// A dot counts as an extension only after the last slash: "data/users.cache" gives
// "data/users.rgx", while "/a.b/users" gives "/a.b/users.rgx" and keeps its folder intact.
std::string IndexNameOf(const std::string& file_name) {
  const size_t slash = file_name.find_last_of('/');
  const size_t dot = file_name.find_last_of('.');
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_extension ? file_name.substr(0, dot) : file_name) + ".rgx";
}

// Drops the folder as well as the extension, so a relative and an absolute path to the same file
// lead to the same mutex name.
std::string BaseNameOf(const std::string& file_name) {
  const size_t slash = file_name.find_last_of('/');
  std::string base = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// Gives a name that open() accepts in each case: "users.cache" yields ".", "/users.cache" yields
// "/" and "/a/b" yields "/a".
std::string FolderOf(const std::string& file_name) {
  const size_t slash = file_name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file_name.substr(0, slash);
}

// Shifts instead of copying memory, so the files stay little-endian on any host: 0x01020304 is
// stored as 04 03 02 01. Get32 is the exact inverse.
void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t Get32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Packs the fields without padding at offsets 0, 1, 5, 9, 13, 17 and 19, which ends at byte 27,
// the value of kEntrySize. The time stamp travels as its raw 8-byte pattern, so it comes back bit
// for bit. DecodeEntry must change together with this layout.
void EncodeEntry(const TqelRegistryEntry& entry, uint8_t* out) {
  out[0] = entry.dead;
  Put32(out + 1, entry.own_offset);
  Put32(out + 5, entry.slot_offset);
  Put32(out + 9, entry.capacity);
  Put32(out + 13, entry.length);
  out[17] = static_cast<uint8_t>(entry.key_length);
  out[18] = static_cast<uint8_t>(entry.key_length >> 8);
  uint64_t bits = 0;
  std::memcpy(&bits, &entry.time_stamp, 8);
  for (int i = 0; i < 8; ++i) out[19 + i] = static_cast<uint8_t>(bits >> (8 * i));
}

TqelRegistryEntry DecodeEntry(const uint8_t* in) {
  TqelRegistryEntry entry;
  entry.dead = in[0];
  entry.own_offset = Get32(in + 1);
  entry.slot_offset = Get32(in + 5);
  entry.capacity = Get32(in + 9);
  entry.length = Get32(in + 13);
  entry.key_length = static_cast<uint16_t>(in[17] | in[18] << 8);
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | in[19 + i];
  std::memcpy(&entry.time_stamp, &bits, 8);
  return entry;
}

// O_CLOEXEC keeps the descriptor out of programs that this process starts with exec.
int OpenOwnerOnly(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) RaiseFileError("Cannot open " + path);
  ::fchmod(fd, 0600);  // also a file made by an older version with wider rights
  return fd;
}

// pwrite may store only part of the buffer, so the loop advances all three of pointer, size and
// offset until nothing is left. A signal before any byte was written just repeats the call, and a
// result of 0 raises instead of looping forever.
void PWriteAll(int fd, const void* data, size_t size, uint64_t offset, const std::string& path) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) RaiseFileError("Cannot write " + path);
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

// Reads up to size bytes; returns how many the file held.
size_t PReadSome(int fd, void* data, size_t size, uint64_t offset, const std::string& path) {
  // The count is less than size only at the end of the file. Callers compare it with what they
  // asked for and treat a shortfall as a damaged file.
  auto* bytes = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseFileError("Cannot read " + path);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

uint64_t FileSize(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) RaiseFileError("Cannot read " + path);
  return static_cast<uint64_t>(info.st_size);
}

void SyncOrRaise(int fd, const std::string& path) {
  if (::fsync(fd) != 0) RaiseFileError("Cannot write " + path);
}

// Closes a descriptor on every way out of a scope unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int Get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor that now belongs to someone
  // else.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// The initialisers build on file_name_, which works because it is declared before index_name_ and
// mutex_. The mutex is held while the files are opened, so another process cannot meet an index
// whose header is still being written. The map is not loaded here: seen_counter_ starts at -1,
// which differs from the counter 0 of a new index, so the first Lock loads it.
TqelRegistry::TqelRegistry(std::string file_name)
    : file_name_(std::move(file_name)),
      index_name_(IndexNameOf(file_name_)),
      mutex_("QEL_REG_MUTEX_" + BaseNameOf(file_name_)) {
  mutex_.Acquire();
  try {
    OpenFiles();
  } catch (...) {
    mutex_.Release();
    throw;
  }
  mutex_.Release();
}

TqelRegistry::~TqelRegistry() { CloseFiles(); }

// Serves both the first opening and a reopening, which is why it closes what is open first. The
// caller holds the named mutex.
void TqelRegistry::OpenFiles() {
  CloseFiles();
  data_fd_ = OpenOwnerOnly(file_name_, O_RDWR | O_CREAT);
  // O_EXCL makes the call fail when the index exists, so an existing header is never overwritten
  // with an empty one.
  const int index = ::open(index_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (index >= 0) {
    // A new index: signature, the byte 1, waste 0, data end 0, not in use, counter 0.
    uint8_t header[kHeaderSize] = {};
    std::memcpy(header, kSignature, 5);
    header[11] = 1;
    bool written = false;
    try {
      PWriteAll(index, header, sizeof header, 0, index_name_);
      written = true;
    } catch (const Exception&) {
    }
    ::close(index);
    // An index with a partial header would be reported as damaged at each later lock. With the
    // file removed, the next opening can create it afresh.
    if (!written) ::unlink(index_name_.c_str());
  }
  // There is no O_CREAT here, so a creation that failed above surfaces as an error at this point.
  index_fd_ = OpenOwnerOnly(index_name_, O_RDWR);
}

void TqelRegistry::CloseFiles() {
  if (data_fd_ >= 0) ::close(data_fd_);
  if (index_fd_ >= 0) ::close(index_fd_);
  data_fd_ = index_fd_ = -1;
}

// A rename by Compact in another process puts a new inode under the name, while this process's
// descriptors still lead to the old one. Comparing inode and device of both files reveals that. A
// failed stat also counts as replaced, and OpenFiles then creates or reports what is absent.
void TqelRegistry::ReopenIfReplaced() {
  struct stat open_data {}, open_index {}, named_data {}, named_index {};
  const bool same = ::fstat(data_fd_, &open_data) == 0 && ::fstat(index_fd_, &open_index) == 0 &&
                    ::stat(file_name_.c_str(), &named_data) == 0 &&
                    ::stat(index_name_.c_str(), &named_index) == 0 &&
                    open_data.st_ino == named_data.st_ino && open_data.st_dev == named_data.st_dev &&
                    open_index.st_ino == named_index.st_ino &&
                    open_index.st_dev == named_index.st_dev;
  if (same) return;
  OpenFiles();
  // The new index may carry the very counter value seen last, so the remembered one is reset to
  // make Lock reload the map.
  seen_counter_ = -1;
}

[[noreturn]] void TqelRegistry::Damaged() const {
  throw EqelRegistryError("Registry file damaged: " + index_name_);
}

// Refreshes only the header copy, not the map. Lock uses it to learn the current counter without
// reading the whole index.
void TqelRegistry::ReadHeader() {
  uint8_t header[kHeaderSize];
  if (PReadSome(index_fd_, header, sizeof header, 0, index_name_) != sizeof header) Damaged();
  waste_ = Get32(header + 12);
  data_end_ = Get32(header + 16);
  in_use_ = header[20];
  change_counter_ = static_cast<int32_t>(Get32(header + 24));
}

// Takes the descriptor as a parameter because Compact writes the header to its new index while
// index_fd_ still refers to the old one.
void TqelRegistry::WriteHeader(int fd) {
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kSignature, 5);
  header[11] = 1;
  Put32(header + 12, waste_);
  Put32(header + 16, data_end_);
  header[20] = in_use_;
  Put32(header + 24, static_cast<uint32_t>(change_counter_));
  PWriteAll(fd, header, sizeof header, 0, index_name_);
}

// The thread lock comes first because it protects nesting_, and nested calls return before they
// touch the named mutex or the files. Each failure path undoes exactly the steps taken so far, so
// a Lock that throws must not be paired with an Unlock.
void TqelRegistry::Lock() {
  local_.lock();
  if (++nesting_ > 1) return;
  try {
    mutex_.Acquire();
  } catch (...) {
    --nesting_;
    local_.unlock();
    throw;
  }
  try {
    // This has to precede ReadHeader: the header of a replaced file would no longer show what
    // other processes changed.
    ReopenIfReplaced();
    ReadHeader();
    if (change_counter_ != seen_counter_) LoadIndex();
    in_use_ = 1;
    seen_counter_ = change_counter_;
  } catch (...) {
    --nesting_;
    mutex_.Release();
    local_.unlock();
    throw;
  }
}

// Only the outermost call writes the header, and it does so before it releases the named mutex, so
// the next process sees the new counter and data end. If the write fails, both locks are still
// released before the error goes on.
void TqelRegistry::Unlock() {
  --nesting_;
  // This process's own changes are already in map_, so counting them as seen spares the next Lock
  // a reload.
  seen_counter_ = change_counter_;
  in_use_ = 0;
  if (nesting_ == 0) {
    try {
      WriteHeader(index_fd_);
    } catch (...) {
      mutex_.Release();
      local_.unlock();
      throw;
    }
    mutex_.Release();
  }
  local_.unlock();
}

namespace {
// Lock for the span of one operation.
class Held {
 public:
  explicit Held(TqelRegistry& registry) : registry_(registry) { registry_.Lock(); }
  // Unlock can throw when the header cannot be written, and destructors are noexcept by default,
  // hence noexcept(false). While another exception is unwinding the stack, a second one would end
  // the process, so it is dropped in that case.
  ~Held() noexcept(false) {
    if (std::uncaught_exceptions() > 0) {
      try {
        registry_.Unlock();
      } catch (...) {
      }
    } else {
      registry_.Unlock();
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  TqelRegistry& registry_;
};
}  // namespace

// Takes no lock itself; Lock and Compact call it with both locks held. It walks the index from
// byte 28, each entry being 27 bytes plus its key: with a 5-byte key the first entry ends at 60,
// where the next begins. Clearing the map invalidates entry pointers obtained from it earlier.
void TqelRegistry::LoadIndex() {
  map_.Clear();
  const uint64_t size = FileSize(index_fd_, index_name_);
  if (size < kHeaderSize || size > UINT32_MAX) Damaged();
  std::vector<uint8_t> bytes(size);
  if (PReadSome(index_fd_, bytes.data(), size, 0, index_name_) != size) Damaged();
  waste_ = Get32(bytes.data() + 12);
  data_end_ = Get32(bytes.data() + 16);
  in_use_ = bytes[20];
  change_counter_ = static_cast<int32_t>(Get32(bytes.data() + 24));
  uint64_t at = kHeaderSize;
  while (at < size) {
    // Comparing the bytes that remain, rather than a sum of offsets, cannot wrap, since at is
    // below size here.
    if (size - at < kEntrySize) Damaged();
    TqelRegistryEntry entry = DecodeEntry(bytes.data() + at);
    const uint64_t key_at = at + kEntrySize;
    if (size - key_at < entry.key_length) Damaged();
    std::string key(reinterpret_cast<const char*>(bytes.data() + key_at), entry.key_length);
    if (entry.dead == 0) {
      // A live entry must describe itself where it stands and a slot inside the data end,
      // or a later rewrite would land on another entry or another value.
      if (entry.own_offset != at || entry.length > entry.capacity ||
          uint64_t{entry.slot_offset} + entry.capacity > data_end_) {
        Damaged();
      }
      map_.Add(key, entry);
    }
    // Dead entries are stepped over by the same rule, so their key length must be right as well.
    at = key_at + entry.key_length;
  }
}

// The slot's slack is not read, only the value's current length. An empty value needs no read at
// all, which matters because its slot may have a capacity of 0.
std::string TqelRegistry::ReadSlot(const TqelRegistryEntry& entry) {
  std::string value(entry.length, '\0');
  if (entry.length > 0 &&
      PReadSome(data_fd_, value.data(), entry.length, entry.slot_offset, file_name_) !=
          entry.length) {
    throw EqelRegistryError("Registry file damaged: " + file_name_);
  }
  return value;
}

// The entry goes to its own_offset. Without a key only the fixed 27 bytes are rewritten and the
// key bytes behind them stay, which is enough for an update because an entry's key never changes.
void TqelRegistry::WriteEntry(int fd, const TqelRegistryEntry& entry, const std::string* key) {
  std::vector<uint8_t> bytes(kEntrySize + (key ? key->size() : 0));
  EncodeEntry(entry, bytes.data());
  if (key) std::memcpy(bytes.data() + kEntrySize, key->data(), key->size());
  PWriteAll(fd, bytes.data(), bytes.size(), entry.own_offset, index_name_);
}

bool TqelRegistry::ReadValue(const std::string& key, std::string& value, bool raise_if_missing) {
  Held held(*this);
  const TqelRegistryEntry* entry = map_.FindValue(key);
  if (!entry) {
    if (raise_if_missing) {
      throw Exception("Key " + key + " not found in registry " + file_name_);
    }
    return false;
  }
  // The slot is read completely before the assignment, so a read error leaves value as it was.
  value = ReadSlot(*entry);
  return true;
}

bool TqelRegistry::GetEntry(const std::string& key, TqelRegistryEntry& entry) {
  Held held(*this);
  const TqelRegistryEntry* found = map_.FindValue(key);
  if (!found) return false;
  // Hands out a copy, because a later lock may reload the map and the pointer would then dangle.
  entry = *found;
  return true;
}

void TqelRegistry::WriteValue(const std::string& key, std::string_view value,
                              TDateTime time_stamp) {
  if (key.size() > 0xFFFF) throw EqelRegistryError("Registry key too long");
  // The limit leaves room for the slack: 2147483647 bytes give a capacity of 2791728741, which
  // still fits in 32 bits.
  if (value.size() > UINT32_MAX / 2) throw EqelRegistryError("Registry value too long");
  Held held(*this);
  if (time_stamp == 0) time_stamp = Now();
  const auto length = static_cast<uint32_t>(value.size());
  TqelRegistryEntry* entry = map_.FindValue(key);
  if (!entry) {
    // A new entry is appended at the current end of the index file, so the file size becomes its
    // own_offset.
    const uint64_t index_size = FileSize(index_fd_, index_name_);
    const uint64_t capacity = SlotCapacity(length);
    if (uint64_t{data_end_} + capacity > UINT32_MAX ||
        index_size + kEntrySize + key.size() > UINT32_MAX) {
      throw EqelRegistryError("Registry full: " + file_name_);
    }
    TqelRegistryEntry fresh;
    fresh.own_offset = static_cast<uint32_t>(index_size);
    fresh.slot_offset = data_end_;
    fresh.length = length;
    fresh.capacity = static_cast<uint32_t>(capacity);
    fresh.key_length = static_cast<uint16_t>(key.size());
    fresh.time_stamp = time_stamp;
    WriteEntry(index_fd_, fresh, &key);
    if (length > 0) PWriteAll(data_fd_, value.data(), length, fresh.slot_offset, file_name_);
    // The end moves by the capacity, not the length: a value of 100 bytes reserves 130. The slack
    // is not written, so the data file itself may be shorter than data_end_.
    data_end_ += fresh.capacity;
    map_.Add(key, fresh);
  } else {
    // Works on a copy, so the entry in the map changes only after both file writes have succeeded.
    TqelRegistryEntry updated = *entry;
    updated.length = length;
    updated.time_stamp = time_stamp;
    if (updated.capacity < length) {
      const uint64_t capacity = SlotCapacity(length);
      if (uint64_t{data_end_} + capacity > UINT32_MAX) {
        throw EqelRegistryError("Registry full: " + file_name_);
      }
      // The value has outgrown its slot and moves to the data end; the old slot is counted as
      // waste and not reused. For example, growing from capacity 130 to 131 bytes adds 130 to
      // waste_ and reserves a new slot of 170.
      waste_ += updated.capacity;
      updated.slot_offset = data_end_;
      updated.capacity = static_cast<uint32_t>(capacity);
      data_end_ += updated.capacity;
    }
    WriteEntry(index_fd_, updated, nullptr);
    if (length > 0) PWriteAll(data_fd_, value.data(), length, updated.slot_offset, file_name_);
    *entry = updated;
    // Runs when more than a fifth of the data is waste: with a data end of 20000, waste of 4001
    // triggers it and 4000 does not. It must stay the last use of entry, since Compact reloads the
    // map and leaves the pointer dangling.
    if (waste_ > data_end_ / 5 && data_end_ > kCompactMinimum) Compact();
  }
  // Tells other processes that their maps are out of date. The new value reaches the file when the
  // outermost Unlock writes the header.
  ++change_counter_;
}

// Copies the live entries and their values one after another into new files. Held nests, so this
// works both on its own and from within WriteValue.
void TqelRegistry::Compact() {
  Held held(*this);
  const std::string new_data_name = file_name_ + ".new";
  const std::string new_index_name = index_name_ + ".new";
  // O_TRUNC discards what an interrupted run may have left under the same name.
  FdGuard new_data(OpenOwnerOnly(new_data_name, O_RDWR | O_CREAT | O_TRUNC));
  FdGuard new_index(OpenOwnerOnly(new_index_name, O_RDWR | O_CREAT | O_TRUNC));
  try {
    const uint64_t size = FileSize(index_fd_, index_name_);
    if (size < kHeaderSize || size > UINT32_MAX) Damaged();
    std::vector<uint8_t> old_index(size);
    if (PReadSome(index_fd_, old_index.data(), size, 0, index_name_) != size) Damaged();
    WriteHeader(new_index.Get());

    uint64_t data_at = 0;
    uint64_t index_at = kHeaderSize;
    std::vector<uint8_t> out;
    for (uint64_t at = kHeaderSize; at < size;) {
      if (size - at < kEntrySize) Damaged();
      TqelRegistryEntry entry = DecodeEntry(old_index.data() + at);
      const uint64_t key_at = at + kEntrySize;
      if (size - key_at < entry.key_length) Damaged();
      const std::string key(reinterpret_cast<const char*>(old_index.data() + key_at),
                            entry.key_length);
      // Has to advance before the dead check, or the continue would visit the same entry forever.
      at = key_at + entry.key_length;
      if (entry.dead != 0) continue;
      if (entry.length > entry.capacity) Damaged();
      const std::string value = ReadSlot(entry);
      entry.slot_offset = static_cast<uint32_t>(data_at);
      entry.own_offset = static_cast<uint32_t>(index_at);
      // The slack is computed afresh from the current length, so a value that shrank gives space
      // back: 10 bytes in a slot of 130 get a slot of 13.
      entry.capacity = static_cast<uint32_t>(SlotCapacity(entry.length));
      out.resize(kEntrySize + key.size());
      EncodeEntry(entry, out.data());
      std::memcpy(out.data() + kEntrySize, key.data(), key.size());
      PWriteAll(new_index.Get(), out.data(), out.size(), index_at, new_index_name);
      if (!value.empty()) PWriteAll(new_data.Get(), value.data(), value.size(), data_at, new_data_name);
      index_at += out.size();
      data_at += entry.capacity;
    }
    waste_ = 0;
    data_end_ = static_cast<uint32_t>(data_at);
    ++change_counter_;
    // Replaces the header written at the start, which still held the old waste, data end and
    // counter.
    WriteHeader(new_index.Get());

    // Both new files are on disk before either name moves to them. A crash between the
    // two renames leaves the new data under the old index: the values read then are
    // wrong but inside the files, and the storage's checksums catch them.
    SyncOrRaise(new_data.Get(), new_data_name);
    SyncOrRaise(new_index.Get(), new_index_name);
    if (::rename(new_data_name.c_str(), file_name_.c_str()) != 0) {
      RaiseFileError("Cannot replace " + file_name_);
    }
    if (::rename(new_index_name.c_str(), index_name_.c_str()) != 0) {
      RaiseFileError("Cannot replace " + index_name_);
    }
    FdGuard folder(::open(FolderOf(file_name_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder makes the renames themselves durable. It is a best effort: the new files
    // are already in place, so a failure here is ignored.
    if (folder.Get() >= 0) ::fsync(folder.Get());
  } catch (...) {
    ::unlink(new_data_name.c_str());
    ::unlink(new_index_name.c_str());
    throw;
  }
  // The old descriptors refer to files that no longer have a name. The new ones are taken over
  // without reopening, and the map is reloaded because entry and slot offsets have moved.
  CloseFiles();
  data_fd_ = new_data.Release();
  index_fd_ = new_index.Release();
  LoadIndex();
}

}  // namespace qel
