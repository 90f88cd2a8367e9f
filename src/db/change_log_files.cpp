/*
 * Keeps the change records of a database transaction and publishes them to per-day log files once
 * it commits. TChangeBuffer gathers the records, TPendingChanges writes them to a locked, synced
 * pending file before the commit, and Publish then appends them to the day files and removes the
 * pending file. After a crash, OpenChangeLogFiles moves incomplete pending files aside, and
 * RecoverPendingChanges publishes or sets aside the complete ones of its data source, depending on
 * whether their marker committed. Writers share one file cache under a read lock; opening,
 * reopening, closing and flushing take that lock exclusively.
 */
#include "db/change_log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/directories.h"
#include "foundation/file_cache.h"
#include "foundation/little_endian.h"
#include "foundation/log_files.h"
#include "foundation/multi_read_exclusive_write_synchronizer.h"
#include "foundation/os_error.h"
#include "platform/program.h"
#include "recordset/date_time.h"
#include "stream/buffered_temp_stream.h"

namespace qel {

namespace {

// Pending file: magic, data source, day, the record buffer's bytes, then the record count
// and the end magic; a file without its end was cut before the database commit began.
constexpr char kPendingMagic[8] = {'Q', 'E', 'L', 'C', 'H', 'G', 'P', '1'};
constexpr char kPendingEnd[8] = {'Q', 'E', 'L', 'C', 'H', 'G', 'E', '1'};
// The leading underscore of these folder names matters: FlushChangeLogs treats every other folder
// under the log folder as a day folder and moves its ".log" files away.
constexpr const char* kPendingFolder = "_pending/";
// A pending file while it is being created, before its writer holds it locked. One that a
// crash leaves there (empty) is never taken for a leftover.
constexpr const char* kCreatingSuffix = ".new";
constexpr const char* kUnconfirmedFolder = "_unconfirmed/";
constexpr const char* kInProcessFolder = "_inprocess/";

// Process-wide state under two separate locks: the synchronizer covers the cache pointer, the
// settings mutex covers folder and clock. Code that uses the cache holds at least the read lock
// for as long as it keeps the raw pointer.
struct ChangeLogState {
  TMultiReadExclusiveWriteSynchronizerFix lock;
  std::unique_ptr<TWriteFileCache> cache;  // replaced only under the exclusive lock
  std::mutex settings;
  std::string folder;
  std::function<double()> clock;
  std::atomic<uint64_t> pending_serial{0};
};

// A function-local static, so it is built on first use, even when that comes from another file's
// static initialisation, and C++ makes that first call thread-safe.
ChangeLogState& State() {
  static ChangeLogState state;
  return state;
}

// Markers are unique across the machines that share a database and across processes
// that reuse an id: the host, the process id and the process's start time.
std::string ProcessMarkerPrefix() {
  // Built once and never destroyed, so it stays usable while the process shuts down. The process
  // id is left out of the cached part and asked for at each call, so a forked child gets markers
  // of its own. Host "db-01", started at 1700000000 with process id 4242, gives
  // "db01_1700000000_4242_"; the seventh pending file then has the marker
  // "db01_1700000000_4242_7".
  static const std::string& host_and_start = *new std::string([] {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string clean;
    for (const char* c = host; *c && clean.size() < 32; ++c)
      if (std::isalnum(static_cast<unsigned char>(*c))) clean += *c;
    return clean + "_" + std::to_string(static_cast<long long>(::time(nullptr))) + "_";
  }());
  return host_and_start + std::to_string(::getpid()) + "_";
}

// Opening and reopening both build their cache here, so a reopened log runs with the same
// settings.
std::unique_ptr<TWriteFileCache> NewCache() {
  auto cache = std::make_unique<TWriteFileCache>(true, false);
  cache->SetIdleTime(60000);
  cache->SetReleaseInterval(30000);
  return cache;
}

// Names the day folder: 7 March 2024 gives "20240307". The fixed width makes the folders sort by
// date as text, and the remainder by 10000 keeps the year to four digits.
std::string DayText(double local_time) {
  const TDateParts p = DecodeDateTime(local_time);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", p.year % 10000, p.month, p.day);
  return text;
}

// write may take fewer bytes than asked, so the loop goes on with the rest; a signal before any
// byte was written just repeats the call. On an error it throws, and the bytes already written
// stay in the file.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Syncing a file does not make its directory entry durable; after a power loss a new or renamed
// file could be missing without this. The error number is saved because close may overwrite errno.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseLastOSError();
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) RaiseOSError(error);
}

// Rewinds first, because the descriptor may stand anywhere, and leaves it at the end of the file.
std::string ReadWholeFile(int fd) {
  std::string content;
  char block[65536];
  if (::lseek(fd, 0, SEEK_SET) < 0) RaiseLastOSError();
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    if (got == 0) break;
    content.append(block, static_cast<std::size_t>(got));
  }
  return content;
}

// A folder that cannot be opened counts as empty, so callers need not create it first. An entry
// that vanishes between readdir and stat, such as a pending file just published, is skipped. The
// names are sorted because readdir promises no order.
std::vector<std::string> ListFolder(const std::string& folder, bool directories) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::stat((folder + name).c_str(), &st) != 0) continue;
    if (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Four bytes of length, then the text without a terminator, so a text may hold any byte: "ABC"
// takes 7 bytes.
void PutText(std::string& out, const std::string& text) {
  char size[4];
  StoreInt32(size, static_cast<int32_t>(text.size()));
  out.append(size, 4);
  out += text;
}

// Reads one length-prefixed text; false at a cut.
bool TakeText(const std::string& in, std::size_t& at, std::string& text) {
  // The subtraction is unsigned, so at must not lie beyond the end of the text; callers check the
  // size of the magic before their first call. When the text itself is cut, at has already moved
  // past the length, so parsing cannot resume from there.
  if (in.size() - at < 4) return false;
  const int32_t size = LoadInt32(in.data() + at);
  at += 4;
  if (size < 0 || in.size() - at < static_cast<std::size_t>(size)) return false;
  text.assign(in, at, static_cast<std::size_t>(size));
  at += static_cast<std::size_t>(size);
  return true;
}

// Appends bytes to a day file through the write-file cache, which gives the file to one
// thread at a time; flock keeps other processes of the installation out while the bytes
// go in, and a file that a flush unlinked meanwhile is opened anew.
void AppendToLogFile(TWriteFileCache& cache, const std::string& folder, const std::string& path,
                     const std::string& bytes,
                     const std::function<void(int64_t offset)>& before_write = {}) {
  // A further attempt is made only when the file was found unlinked; every other failure throws.
  // Leaving the pass by continue runs Give's destructor, so the stale handle goes back to the
  // cache before the path is asked for again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = cache.GetHandle(path);
    if (fd == 0) {
      // Another commit may be making the day's folder at this moment: try again either way.
      if (!IsDirectory(folder)) CreateDirectoryPath(folder);
      fd = cache.GetHandle(path);
    }
    if (fd == 0) throw Exception("Can not create file");
    struct Give {
      TWriteFileCache& cache;
      const std::string& path;
      int fd;
      ~Give() {
        ::flock(fd, LOCK_UN);
        cache.ReleaseHandle(path, 0, true);
      }
    } give{cache, path, fd};
    while (::flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) RaiseLastOSError();
    struct stat st {};
    if (::fstat(fd, &st) != 0) RaiseLastOSError();
    // FlushChangeLogs unlinks a day file while holding its flock. A writer that waited for that
    // lock then owns a file without a name, and lines written there would vanish with the last
    // descriptor.
    if (st.st_nlink == 0) continue;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) RaiseLastOSError();
    // Called while the lock is held and before the first byte goes in, so the offset is exactly
    // where this block will begin and no other writer that takes the lock can move it.
    if (before_write) before_write(static_cast<int64_t>(end));
    WriteAll(fd, bytes.data(), bytes.size());
    // The block must be on disk before this returns, because the callers delete the pending file,
    // the only other copy, once their blocks are written.
    if (::fdatasync(fd) != 0) RaiseLastOSError();
    return;
  }
  throw Exception("Can not create file");
}

// A transaction's lines, one block per day file in the order the tables first appear, so
// that the lines of one transaction stay together in each file.
using TFileBlocks = std::vector<std::pair<std::string, std::string>>;

// Searches linearly and keeps first-appearance order. Lines for A, B, A give two blocks: A with
// its two lines, then B. Recovery rebuilds the blocks through this same function, so their bytes
// match those Publish wrote and can be compared.
void AddToBlocks(TFileBlocks& blocks, const std::string& table, const std::string& line) {
  auto found = std::find_if(blocks.begin(), blocks.end(),
                            [&](const auto& block) { return block.first == table; });
  if (found == blocks.end()) found = blocks.insert(blocks.end(), {table, std::string()});
  found->second += line;
  found->second += "\r\n";
}

// Before a block goes into its day file, the pending file notes the file and where the
// block begins: a recovery finds there what was already published.
constexpr char kIntentMagic[4] = {'Q', 'E', 'L', 'I'};

// Layout: magic, length-prefixed file name relative to the log folder, then the offset as its low
// and high 32 bits. For "20240307/DB.T.log", 17 characters, the record takes 4 + 4 + 17 + 8 = 33
// bytes.
std::string IntentRecord(const std::string& file, int64_t offset) {
  std::string record(kIntentMagic, sizeof kIntentMagic);
  PutText(record, file);
  char at[8];
  StoreInt32(at, static_cast<int32_t>(offset & 0xffffffff));
  StoreInt32(at + 4, static_cast<int32_t>(offset >> 32));
  record.append(at, 8);
  return record;
}

// What a pending file holds.
struct TPendingContent {
  // Set only after the header, all records, the count and the end magic were read. While it is
  // false the other fields may be partly filled and must not be relied on.
  bool complete = false;
  std::string data_source;
  std::string day;
  std::vector<std::pair<std::string, std::string>> records;  // table, line
  std::map<std::string, int64_t> intents;                     // day file, block start
};

// Cuts are not errors here: the function returns what it has with complete still false. Once the
// end magic is passed, only intents follow, and a cut intent merely ends the list, since the
// records before it are whole.
TPendingContent ParsePending(const std::string& content) {
  TPendingContent parsed;
  std::size_t at = sizeof kPendingMagic;
  if (content.size() < sizeof kPendingMagic ||
      content.compare(0, sizeof kPendingMagic, kPendingMagic, sizeof kPendingMagic) != 0 ||
      !TakeText(content, at, parsed.data_source) || !TakeText(content, at, parsed.day))
    return parsed;
  std::string table, line;
  // At each record boundary the next 4 bytes are either a table name's length or the final record
  // count; the end magic right behind them tells which. The size test keeps both reads inside the
  // content, 4 + 8 = 12 bytes.
  while (content.size() - at >= 4 + sizeof kPendingEnd &&
         content.compare(at + 4, sizeof kPendingEnd, kPendingEnd, sizeof kPendingEnd) != 0) {
    if (!TakeText(content, at, table) || !TakeText(content, at, line)) return parsed;
    parsed.records.emplace_back(table, line);
  }
  if (content.size() - at < 4 + sizeof kPendingEnd) return parsed;
  if (LoadInt32(content.data() + at) != static_cast<int32_t>(parsed.records.size())) return parsed;
  at += 4 + sizeof kPendingEnd;
  parsed.complete = true;
  std::string file;
  while (content.size() - at >= sizeof kIntentMagic &&
         content.compare(at, sizeof kIntentMagic, kIntentMagic, sizeof kIntentMagic) == 0) {
    at += sizeof kIntentMagic;
    if (!TakeText(content, at, file) || content.size() - at < 8) break;
    // The low half goes through uint32_t so that its top bit is not taken for a sign. Offset
    // 3000000000 is stored as -1294967296 and comes back as 3000000000 with a high half of 0;
    // offset 4294967301 is stored as low 5, high 1.
    const int64_t low = static_cast<uint32_t>(LoadInt32(content.data() + at));
    const int64_t high = LoadInt32(content.data() + at + 4);
    at += 8;
    // A file noted twice keeps its last offset, which belongs to the latest attempt to write that
    // block.
    parsed.intents[file] = (high << 32) | low;
  }
  return parsed;
}

// Whether the day file holds the block at the offset (it was published before a crash).
bool HoldsBlockAt(const std::string& path, int64_t offset, const std::string& block) {
  // A missing file, a short one or different bytes all answer false, and the caller then appends
  // the block. An intent alone proves nothing, since it is written before the block.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string found(block.size(), '\0');
  std::size_t got = 0;
  while (got < found.size()) {
    const ssize_t n = ::pread(fd, found.data() + got, found.size() - got,
                              static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == found.size() && found == block;
}

// A pending file whose writer has ended: its records go to a folder of their own under
// "_unconfirmed/" in the day-file form, or the raw file when it was cut short.
void MoveAsideLeftover(const std::string& logs, const std::string& name, int fd) {
  const std::string content = ReadWholeFile(fd);
  const std::string aside = logs + kUnconfirmedFolder;
  CreateDirectoryPath(aside);
  const std::string stem = name.substr(0, name.size() - std::string(".pending").size());
  std::size_t at = sizeof kPendingMagic;
  std::string data_source, day;
  // Here the count and the end magic must be the last 12 bytes of the file. The size is tested
  // first so that the comparisons and the subtraction below stay within the content.
  bool complete = content.size() >= sizeof kPendingMagic + sizeof kPendingEnd + 4 &&
                  content.compare(0, sizeof kPendingMagic, kPendingMagic, sizeof kPendingMagic) == 0 &&
                  content.compare(content.size() - sizeof kPendingEnd, sizeof kPendingEnd,
                                  kPendingEnd, sizeof kPendingEnd) == 0 &&
                  TakeText(content, at, data_source) && TakeText(content, at, day);
  std::map<std::string, std::string> files;
  if (complete) {
    const std::size_t end = content.size() - sizeof kPendingEnd - 4;
    int32_t count = 0;
    std::string table, line;
    while (at < end && TakeText(content, at, table) && TakeText(content, at, line)) {
      files[data_source + "." + table + ".log"] += line + "\r\n";
      ++count;
    }
    // Both must hold: the records end exactly where the count begins, and their number equals it.
    // Otherwise the raw file is kept under ".incomplete" instead of a partial set of lines.
    complete = at == end && count == LoadInt32(content.data() + end);
  }
  if (complete) {
    const std::string folder = aside + stem + "/" + day + "/";
    CreateDirectoryPath(folder);
    for (const auto& [file, lines] : files) {
      const int out = ::open((folder + file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out < 0) RaiseLastOSError();
      WriteAll(out, lines.data(), lines.size());
      ::fsync(out);
      ::close(out);
    }
    WriteLog(0,
             "CHANGELOG_UNCONFIRMED: records of a transaction that did not commit were moved "
             "to " + folder + " and were not published",
             "CRITICAL");
    ::unlink((logs + kPendingFolder + name).c_str());
  } else {
    const std::string target = aside + stem + ".incomplete";
    if (::rename((logs + kPendingFolder + name).c_str(), target.c_str()) != 0) RaiseLastOSError();
    WriteLog(0,
             "CHANGELOG_UNCONFIRMED: an incomplete pending change file (its transaction never "
             "committed) was moved to " + target,
             "CRITICAL");
  }
}

// A scanner that opened a pending file just before its writer published and removed it
// gets the lock of a file no folder lists any more: that one is done, not left over.
bool StillListed(int fd) {
  // The link count drops to 0 when the last name is unlinked, although an open descriptor still
  // works. Ask only after taking the lock; before that, the writer could still remove the file.
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_nlink > 0;
}

// Runs under the exclusive lock taken by OpenChangeLogFiles. A file that fails to move is logged
// and left in place, so one bad leftover does not stop the others or the opening.
void MoveAsideLeftovers() {
  const std::string logs = ChangeLogFolder();
  const std::string pending = logs + kPendingFolder;
  for (const std::string& name : ListFolder(pending, false)) {
    if (!EndsWith(name, ".pending")) continue;
    const int fd = ::open((pending + name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // The writer holds its pending file locked until it is gone. A complete one waits for
    // the first connection to its data source, which tells whether it committed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillListed(fd)) {
      // Whatever happens in here, the descriptor is closed below, which also drops the lock.
      try {
        if (!ParsePending(ReadWholeFile(fd)).complete) MoveAsideLeftover(logs, name, fd);
      } catch (const std::exception& e) {
        WriteLog(0, "CHANGELOG_UNCONFIRMED: " + pending + name + " could not be moved aside: " + e.what(),
                 "CRITICAL");
      }
    }
    ::close(fd);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

TChangeBuffer::TChangeBuffer() : stream_(std::make_unique<TqelBufferedTempStream>(8192)) {}
TChangeBuffer::~TChangeBuffer() = default;

// Writes at end_, not at the stream's own position, because ForEach and CopyTo move that position
// and CutBackTo leaves dead bytes behind end_. Table "T1" with a 10-character line advances end_
// by 4 + 2 + 4 + 10 = 20.
void TChangeBuffer::Add(const std::string& table, const std::string& line) {
  std::string record;
  record.reserve(table.size() + line.size() + 8);
  PutText(record, table);
  PutText(record, line);
  stream_->SetPosition(end_);
  stream_->WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
  end_ += static_cast<int64_t>(record.size());
  ++count_;
}

// Drops the records added after the mark by moving count and end back; the stream keeps its bytes
// until later records overwrite them. A mark at or beyond the present count changes nothing.
void TChangeBuffer::CutBackTo(const TMark& mark) {
  if (mark.count >= count_) return;
  count_ = mark.count;
  end_ = mark.end;
}

// Reads in sequence from the shared stream, so fn must not add to this buffer or walk it again.
// The loop is bounded by count_, which keeps records that were cut back out of reach.
void TChangeBuffer::ForEach(
    const std::function<void(const std::string& table, const std::string& line)>& fn) const {
  stream_->SetPosition(0);
  std::string table, line;
  for (int32_t i = 0; i < count_; ++i) {
    for (std::string* text : {&table, &line}) {
      char size[4];
      stream_->ReadBuffer(size, 4);
      text->resize(static_cast<std::size_t>(LoadInt32(size)));
      if (!text->empty()) stream_->ReadBuffer(text->data(), static_cast<int64_t>(text->size()));
    }
    fn(table, line);
  }
}

// Copies exactly end_ bytes, already in the form ParsePending reads, so the records need no second
// encoding. Nothing is copied for an empty buffer.
void TChangeBuffer::CopyTo(TStream& target) const {
  stream_->SetPosition(0);
  if (end_ > 0) target.CopyFrom(*stream_, end_);
}

// ---------------------------------------------------------------------------------------

TPendingChanges::TPendingChanges(const std::string& data_source, const TChangeBuffer& buffer)
    : buffer_(buffer), data_source_(data_source), day_(DayText(ChangeLogNow())) {
  // The data source becomes part of file names, so it is checked before a folder or file is made.
  CheckChangeLogName(data_source_);
  const std::string folder = ChangeLogFolder() + kPendingFolder;
  if (!IsDirectory(folder)) CreateDirectoryPath(folder);
  // The marker is also the pending file's name without ".pending"; recovery cuts it out of the
  // name and asks with it whether the transaction committed.
  marker_ = ProcessMarkerPrefix() + std::to_string(++State().pending_serial);
  path_ = folder + marker_ + ".pending";
  // The scanners of leftovers take any unlocked ".pending" file for one: the file is
  // locked under a name they skip and only then given its own.
  const std::string creating = path_ + kCreatingSuffix;
  fd_ = ::open(creating.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) RaiseLastOSError();
  if (::flock(fd_, LOCK_EX) != 0 || ::rename(creating.c_str(), path_.c_str()) != 0) {
    // Saved because unlink and close may change errno, and put back for RaiseLastOSError, which
    // reports the rename or lock failure.
    const int error = errno;
    ::unlink(creating.c_str());
    ::close(fd_);
    fd_ = -1;
    errno = error;
    RaiseLastOSError();
  }
  try {
    std::string head(kPendingMagic, sizeof kPendingMagic);
    PutText(head, data_source_);
    PutText(head, day_);
    WriteAll(fd_, head.data(), head.size());
    // A second descriptor on the same file, placed behind the head just written. Closing it does
    // not release the lock, since flock belongs to the open file behind fd_.
    TFileStream file(path_, TFileStream::Mode::kOpenReadWrite);
    file.Seek(0, SeekOrigin::kEnd);
    buffer_.CopyTo(file);
    std::string tail(4, '\0');
    StoreInt32(tail.data(), buffer_.Count());
    tail.append(kPendingEnd, sizeof kPendingEnd);
    file.WriteBuffer(tail.data(), static_cast<int64_t>(tail.size()));
    // File contents and folder entry must both be on disk when the constructor returns: the commit
    // that follows relies on this file to recover its records.
    if (::fdatasync(file.Handle()) != 0) RaiseLastOSError();
    SyncFolder(folder);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the file, its lock and the descriptor
    // have to be given up here.
    Discard();
    throw;
  }
}

// An object destroyed without Publish, as after a rollback, leaves no pending file behind.
TPendingChanges::~TPendingChanges() { Discard(); }

// Unlinks before closing, so the lock is not free while the file is still listed; a scanner that
// gets the lock then finds a link count of 0. Setting fd_ to -1 makes a second call do nothing.
void TPendingChanges::Discard() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

// Call it after the database commit, with a TChangeLogReadLock held, because the cache pointer is
// read without locking here. The commit can no longer be undone, so an std::exception is logged
// rather than passed on, and the pending file stays for RecoverPendingChanges.
void TPendingChanges::Publish() {
  if (fd_ < 0) return;
  try {
    TWriteFileCache* cache = State().cache.get();
    if (cache == nullptr) throw EChangeLogError("The change log is closed");
    const std::string folder = ChangeLogFolder() + day_ + "/";
    TFileBlocks files;
    buffer_.ForEach([&](const std::string& table, const std::string& line) {
      AddToBlocks(files, table, line);
    });
    // The constructor wrote the records through another descriptor, so fd_ still stands just
    // behind the head; without this seek the intents would overwrite the records.
    if (::lseek(fd_, 0, SEEK_END) < 0) RaiseLastOSError();
    for (const auto& [table, bytes] : files) {
      const std::string file = data_source_ + "." + table + ".log";
      AppendToLogFile(*cache, folder, folder + file, bytes, [&](int64_t offset) {
        const std::string intent = IntentRecord(day_ + "/" + file, offset);
        WriteAll(fd_, intent.data(), intent.size());
      });
      ChangeLogCrashPoint("publish");
    }
  } catch (const std::exception& e) {
    WriteLog(0,
             "CHANGELOG_PUBLISH_ERROR: the records of a committed transaction stay in " + path_ +
                 " until the recovery publishes them: " + e.what(),
             "CRITICAL");
    ::close(fd_);  // unlocked: the next start moves it aside
    // Marks the object as done, so the destructor's Discard does not delete the file that recovery
    // needs.
    fd_ = -1;
    return;
  }
  Discard();
}

// ---------------------------------------------------------------------------------------

TChangeLogReadLock::TChangeLogReadLock() { State().lock.BeginRead(); }
TChangeLogReadLock::~TChangeLogReadLock() { State().lock.EndRead(); }

// Returns a copy that ends in a slash, so callers append names directly.
std::string ChangeLogFolder() {
  std::lock_guard guard(State().settings);
  return State().folder.empty() ? platform::ProgramFolder() + "logs/" : State().folder;
}

void SetChangeLogFolder(const std::string& folder) {
  std::lock_guard guard(State().settings);
  State().folder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

double ChangeLogNow() {
  // The clock is copied and called after the mutex is released, so a clock that itself uses these
  // settings does not lock up.
  std::function<double()> clock;
  {
    std::lock_guard guard(State().settings);
    clock = State().clock;
  }
  return clock ? clock() : Now();
}

void SetChangeLogClock(std::function<double()> clock) {
  std::lock_guard guard(State().settings);
  State().clock = std::move(clock);
}

// SIGKILL ends the process with no destructors and no flushing, so the pending files stay as a
// real crash would leave them. Nothing happens unless the environment variable names exactly this
// point.
void ChangeLogCrashPoint(const char* point) {
  const char* wanted = std::getenv("QEL_CHANGELOG_CRASH_POINT");
  if (wanted != nullptr && std::strcmp(wanted, point) == 0) ::kill(::getpid(), SIGKILL);
}

void RecoverPendingChanges(const std::string& data_source,
                           const std::function<bool(const std::string& marker)>& committed,
                           const std::function<void(const std::string& marker)>& forget) {
  TChangeLogReadLock lock;
  const std::string logs = ChangeLogFolder();
  const std::string pending = logs + kPendingFolder;
  for (const std::string& name : ListFolder(pending, false)) {
    if (!EndsWith(name, ".pending")) continue;
    const int fd = ::open((pending + name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_fd{fd};
    // A lock that is refused means the writer, or another recovery, is still at work on the file,
    // even within this process, since each open has its own flock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !StillListed(fd)) continue;
    const std::string marker = name.substr(0, name.size() - std::string(".pending").size());
    try {
      const TPendingContent content = ParsePending(ReadWholeFile(fd));
      // A complete file of another data source waits for that source's own recovery. An incomplete
      // one is moved aside whichever source it names, as its transaction never reached the commit.
      if (content.complete && content.data_source != data_source) continue;
      if (!content.complete || !committed(marker)) {
        MoveAsideLeftover(logs, name, fd);
        continue;
      }
      TWriteFileCache* cache = State().cache.get();
      if (cache == nullptr) throw EChangeLogError("The change log is closed");
      TFileBlocks files;
      for (const auto& [table, line] : content.records) AddToBlocks(files, table, line);
      // Uses the day noted in the pending file, so records recovered days later still go to the
      // day on which the file was made.
      const std::string folder = logs + content.day + "/";
      if (::lseek(fd, 0, SEEK_END) < 0) RaiseLastOSError();
      for (const auto& [table, bytes] : files) {
        const std::string file = content.data_source + "." + table + ".log";
        // Skips a block that reached its day file before the crash. If tables A and B were due and
        // only A's bytes are found at their noted offset, A is passed over and B is appended with
        // a fresh intent.
        const auto intent = content.intents.find(content.day + "/" + file);
        if (intent != content.intents.end() && HoldsBlockAt(folder + file, intent->second, bytes))
          continue;
        AppendToLogFile(*cache, folder, folder + file, bytes, [&](int64_t offset) {
          const std::string record = IntentRecord(content.day + "/" + file, offset);
          WriteAll(fd, record.data(), record.size());
        });
      }
      // Only after every block is on disk: had one failed, the exception would skip this, and the
      // marker would still show the transaction as committed at the next recovery.
      forget(marker);
      ::unlink((pending + name).c_str());
      WriteLog(0,
               "CHANGELOG_RECOVERED: the records of a committed transaction left in " + pending +
                   name + " were published",
               "CRITICAL");
    } catch (const std::exception& e) {
      WriteLog(0, "CHANGELOG_RECOVERY_ERROR: " + pending + name + ": " + e.what(), "CRITICAL");
    }
  }
}

void OpenChangeLogFiles() {
  TWriteLock guard(State().lock);
  // A second call keeps the cache in use and only looks for leftovers again.
  if (!State().cache) State().cache = NewCache();
  MoveAsideLeftovers();
}

void ReopenChangeLogFiles() {
  TWriteLock guard(State().lock);
  State().cache.reset();
  State().cache = NewCache();
}

// Until the log is opened again, Publish finds no cache, logs the error and leaves its records in
// the pending file.
void CloseChangeLogFiles() {
  TWriteLock guard(State().lock);
  State().cache.reset();
}

void FlushChangeLogs() {
  const std::string logs = ChangeLogFolder();
  const std::string target = logs + kInProcessFolder;
  if (!IsDirectory(target)) CreateDirectoryPath(target);
  // Waits until the holders of the read lock are done, then keeps this process's writers out for
  // the whole move. Other processes are held off file by file through flock.
  TWriteLock guard(State().lock);
  if (State().cache) State().cache->ReleaseAll();
  std::vector<std::string> moved;
  for (const std::string& day : ListFolder(logs, true)) {
    if (day[0] == '_') continue;
    for (const std::string& name : ListFolder(logs + day + "/", false)) {
      if (!EndsWith(name, ".log")) continue;
      const std::string source = logs + day + "/" + name;
      const std::string folder = target + day + "/";
      if (!IsDirectory(folder)) CreateDirectoryPath(folder);
      const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) RaiseLastOSError();
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } close_in{in};
      while (::flock(in, LOCK_EX) != 0)
        if (errno != EINTR) RaiseLastOSError();
      // Opened for appending, since an earlier flush of the same day may have left lines there
      // that are still to be processed.
      const int out = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out < 0) RaiseLastOSError();
      Closer close_out{out};
      struct stat st {};
      // Taken before the copy, so st_size is the length to cut back to. With 500 bytes present and
      // 200 appended, a failed unlink shortens the file to 500 again.
      if (::fstat(out, &st) != 0) RaiseLastOSError();
      const std::string content = ReadWholeFile(in);
      WriteAll(out, content.data(), content.size());
      // The copy has to be on disk before the source is unlinked, or a power loss could take both.
      if (::fsync(out) != 0) RaiseLastOSError();
      if (::unlink(source.c_str()) != 0) {
        // Take the copy back, so that the next flush neither loses nor repeats these lines.
        const int error = errno;
        if (::ftruncate(out, st.st_size) == 0) ::fsync(out);
        RaiseOSError(error);
      }
    }
    moved.push_back(logs + day);
  }
  // rmdir refuses a folder that still holds something, so a day folder with other files, or one
  // that another process has just written to, simply stays.
  for (const std::string& folder : moved) ::rmdir(folder.c_str());
}

}  // namespace qel
