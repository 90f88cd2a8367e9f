#include "db/change_log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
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
constexpr const char* kPendingFolder = "_pending/";
constexpr const char* kUnconfirmedFolder = "_unconfirmed/";
constexpr const char* kInProcessFolder = "_inprocess/";

struct ChangeLogState {
  TMultiReadExclusiveWriteSynchronizerFix lock;
  std::unique_ptr<TWriteFileCache> cache;  // replaced only under the exclusive lock
  std::mutex settings;
  std::string folder;
  std::function<double()> clock;
  std::atomic<uint64_t> pending_serial{0};
};

ChangeLogState& State() {
  static ChangeLogState state;
  return state;
}

std::unique_ptr<TWriteFileCache> NewCache() {
  auto cache = std::make_unique<TWriteFileCache>(true, false);
  cache->SetIdleTime(60000);
  cache->SetReleaseInterval(30000);
  return cache;
}

std::string DayText(double local_time) {
  const TDateParts p = DecodeDateTime(local_time);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", p.year % 10000, p.month, p.day);
  return text;
}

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

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseLastOSError();
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) RaiseOSError(error);
}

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

void PutText(std::string& out, const std::string& text) {
  char size[4];
  StoreInt32(size, static_cast<int32_t>(text.size()));
  out.append(size, 4);
  out += text;
}

// Reads one length-prefixed text; false at a cut.
bool TakeText(const std::string& in, std::size_t& at, std::string& text) {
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
                     const std::string& bytes) {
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
    if (st.st_nlink == 0) continue;
    if (::lseek(fd, 0, SEEK_END) < 0) RaiseLastOSError();
    WriteAll(fd, bytes.data(), bytes.size());
    if (::fdatasync(fd) != 0) RaiseLastOSError();
    return;
  }
  throw Exception("Can not create file");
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
             "CHANGELOG_UNCONFIRMED: records of a transaction whose commit was not confirmed "
             "were moved to " + folder + " and were not published",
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

void MoveAsideLeftovers() {
  const std::string logs = ChangeLogFolder();
  const std::string pending = logs + kPendingFolder;
  for (const std::string& name : ListFolder(pending, false)) {
    if (!EndsWith(name, ".pending")) continue;
    const int fd = ::open((pending + name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // The writer holds its pending file locked until it is gone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      try {
        MoveAsideLeftover(logs, name, fd);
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

void TChangeBuffer::CutBackTo(const TMark& mark) {
  if (mark.count >= count_) return;
  count_ = mark.count;
  end_ = mark.end;
}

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

void TChangeBuffer::CopyTo(TStream& target) const {
  stream_->SetPosition(0);
  if (end_ > 0) target.CopyFrom(*stream_, end_);
}

// ---------------------------------------------------------------------------------------

TPendingChanges::TPendingChanges(const std::string& data_source, const TChangeBuffer& buffer)
    : buffer_(buffer), data_source_(data_source), day_(DayText(ChangeLogNow())) {
  CheckChangeLogName(data_source_);
  const std::string folder = ChangeLogFolder() + kPendingFolder;
  if (!IsDirectory(folder)) CreateDirectoryPath(folder);
  path_ = folder + std::to_string(::getpid()) + "_" +
          std::to_string(++State().pending_serial) + ".pending";
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) RaiseLastOSError();
  try {
    if (::flock(fd_, LOCK_EX) != 0) RaiseLastOSError();
    std::string head(kPendingMagic, sizeof kPendingMagic);
    PutText(head, data_source_);
    PutText(head, day_);
    WriteAll(fd_, head.data(), head.size());
    TFileStream file(path_, TFileStream::Mode::kOpenReadWrite);
    file.Seek(0, SeekOrigin::kEnd);
    buffer_.CopyTo(file);
    std::string tail(4, '\0');
    StoreInt32(tail.data(), buffer_.Count());
    tail.append(kPendingEnd, sizeof kPendingEnd);
    file.WriteBuffer(tail.data(), static_cast<int64_t>(tail.size()));
    if (::fdatasync(file.Handle()) != 0) RaiseLastOSError();
    SyncFolder(folder);
  } catch (...) {
    Discard();
    throw;
  }
}

TPendingChanges::~TPendingChanges() { Discard(); }

void TPendingChanges::Discard() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

void TPendingChanges::Publish() {
  if (fd_ < 0) return;
  try {
    TWriteFileCache* cache = State().cache.get();
    if (cache == nullptr) throw EChangeLogError("The change log is closed");
    const std::string folder = ChangeLogFolder() + day_ + "/";
    // One block per file, in the order the tables first appear, so the lines of one
    // transaction stay together in each file.
    std::vector<std::pair<std::string, std::string>> files;
    buffer_.ForEach([&](const std::string& table, const std::string& line) {
      auto found = std::find_if(files.begin(), files.end(),
                                [&](const auto& file) { return file.first == table; });
      if (found == files.end()) found = files.insert(files.end(), {table, std::string()});
      found->second += line;
      found->second += "\r\n";
    });
    for (const auto& [table, bytes] : files)
      AppendToLogFile(*cache, folder, folder + data_source_ + "." + table + ".log", bytes);
  } catch (const std::exception& e) {
    WriteLog(0,
             "CHANGELOG_PUBLISH_ERROR: the records of a committed transaction stay in " + path_ +
                 ": " + e.what(),
             "CRITICAL");
    ::close(fd_);  // unlocked: the next start moves it aside
    fd_ = -1;
    return;
  }
  Discard();
}

// ---------------------------------------------------------------------------------------

TChangeLogReadLock::TChangeLogReadLock() { State().lock.BeginRead(); }
TChangeLogReadLock::~TChangeLogReadLock() { State().lock.EndRead(); }

std::string ChangeLogFolder() {
  std::lock_guard guard(State().settings);
  return State().folder.empty() ? platform::ProgramFolder() + "logs/" : State().folder;
}

void SetChangeLogFolder(const std::string& folder) {
  std::lock_guard guard(State().settings);
  State().folder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

double ChangeLogNow() {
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

void OpenChangeLogFiles() {
  TWriteLock guard(State().lock);
  if (!State().cache) State().cache = NewCache();
  MoveAsideLeftovers();
}

void ReopenChangeLogFiles() {
  TWriteLock guard(State().lock);
  State().cache.reset();
  State().cache = NewCache();
}

void CloseChangeLogFiles() {
  TWriteLock guard(State().lock);
  State().cache.reset();
}

void FlushChangeLogs() {
  const std::string logs = ChangeLogFolder();
  const std::string target = logs + kInProcessFolder;
  if (!IsDirectory(target)) CreateDirectoryPath(target);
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
      const int out = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out < 0) RaiseLastOSError();
      Closer close_out{out};
      struct stat st {};
      if (::fstat(out, &st) != 0) RaiseLastOSError();
      const std::string content = ReadWholeFile(in);
      WriteAll(out, content.data(), content.size());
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
  for (const std::string& folder : moved) ::rmdir(folder.c_str());
}

}  // namespace qel
