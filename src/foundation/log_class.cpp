#include "foundation/log_class.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "foundation/ansi_case.h"
#include "foundation/hash_of_string.h"
#include "foundation/log_files.h"
#include "platform/program.h"

namespace qel {
namespace {

using WallClock = std::chrono::system_clock;

// How long a batch waits for the log's mutex before it is dropped.
constexpr uint32_t kMutexWaitMs = 1000;
// The floor of the purge threshold.
constexpr int64_t kTotalLimit = 10485760;
// The most a log's line buffer keeps between batches.
constexpr std::size_t kKeptBuffer = 1 << 20;

std::tm LocalTime(WallClock::time_point time) {
  const std::time_t seconds = WallClock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

std::string DateStamp(const std::tm& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%02d%02d%02d", t.tm_year % 100, t.tm_mon + 1, t.tm_mday);
  return text;
}

std::string HourStamp(const std::tm& t) {
  char text[16];
  std::snprintf(text, sizeof text, "_%02d", t.tm_hour);
  return DateStamp(t) + text;
}

// "mm/dd/yy hh:nn:ss:zzz" in local time, appended. The broken-down second is kept per
// thread, as the lines of one batch mostly share it.
void AppendLineTime(std::string& out, WallClock::time_point time) {
  thread_local std::time_t cached_second = -1;
  thread_local std::tm cached{};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const std::time_t second = WallClock::to_time_t(time);
  if (second != cached_second) {
    cached = LocalTime(time);
    cached_second = second;
  }
  const int millis = static_cast<int>(((ms.count() % 1000) + 1000) % 1000);
  char text[96];
  const int length =
      std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d:%03d", cached.tm_mon + 1,
                    cached.tm_mday, cached.tm_year % 100, cached.tm_hour, cached.tm_min,
                    cached.tm_sec, millis);
  if (length > 0) out.append(text, static_cast<std::size_t>(std::min<int>(length, sizeof text - 1)));
}

template <typename Integer>
void AppendNumber(std::string& out, Integer value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  if (error == std::errc()) out.append(digits, end);
}

void AppendLine(std::string& out, const LogEntry& entry, uint32_t pid) {
  if (entry.request_id != 0) {
    AppendNumber(out, static_cast<uint32_t>(entry.request_id));
    out += '-';
  }
  AppendNumber(out, pid);
  out += '-';
  AppendNumber(out, entry.thread_id);
  out += ' ';
  AppendLineTime(out, entry.time);
  out += ' ';
  if (entry.request_end_prefix != nullptr) {
    out += entry.request_end_prefix;
    out += entry.text;
    out += " ID ";
    AppendNumber(out, entry.request_number);
    out += " BY_IP ";
    out += entry.address;
    out += " TIME:";
    AppendNumber(out, entry.elapsed_ms);
  } else {
    out += entry.text;
  }
  out += "\r\n";
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void CopyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out >= 0) {
    std::string buffer(65536, '\0');
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !WriteAll(out, buffer.substr(0, static_cast<std::size_t>(n)))) break;
    }
    ::close(out);
  }
  ::close(in);
}

bool IsDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct OldFile {
  std::string path;
  std::string order;  // the hour stamp, then 0 for a "_BIG" copy and 1 for the file itself
  int64_t size;
};

// Files of the log: the prefix, "yymmdd_hh", then ".txt" or "_BIG.txt". Nothing else
// counts, so that a log never purges the files of another log whose name starts with its own.
std::optional<std::string> PurgeOrder(std::string_view file, std::string_view prefix) {
  if (!AnsiStartsText(file, prefix)) return std::nullopt;
  file.remove_prefix(prefix.size());
  if (file.size() < 13 || !IsDigits(file.substr(0, 6)) || file[6] != '_' ||
      !IsDigits(file.substr(7, 2)))
    return std::nullopt;
  const std::string_view rest = file.substr(9);
  const auto same = [](std::string_view a, std::string_view b) {
    return AnsiSameText(a, b);
  };
  if (same(rest, ".txt")) return std::string(file.substr(0, 9)) + "1";
  if (same(rest, "_BIG.txt")) return std::string(file.substr(0, 9)) + "0";
  return std::nullopt;
}

std::vector<OldFile> ListOldFiles(const std::string& folder, const std::string& prefix) {
  std::vector<OldFile> files;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return files;
  while (const dirent* entry = ::readdir(dir)) {
    const auto order = PurgeOrder(entry->d_name, prefix);
    if (!order) continue;
    const std::string path = folder + entry->d_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      files.push_back({path, *order, static_cast<int64_t>(st.st_size)});
    ::close(fd);
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end(),
            [](const OldFile& a, const OldFile& b) { return a.order < b.order; });
  return files;
}

std::atomic<bool> g_log_files_shared{true};

}  // namespace

void SetLogFilesShared(bool shared) { g_log_files_shared = shared; }
bool LogFilesShared() { return g_log_files_shared.load(std::memory_order_relaxed); }

LogClass::LogClass(std::string name, int32_t kind)
    : name_(std::move(name)), kind_(kind), mutex_(MutexName(name_)) {}

LogClass::~LogClass() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LogClass::MutexName(std::string_view log_name) {
  return "QEL_LOG_MUTEX_" + std::to_string(HashOfString(platform::ProgramPath())) + "_" +
         std::string(log_name);
}

std::string LogClass::SafeFileNamePart(std::string_view name) {
  std::string safe(name);
  for (std::size_t i = 0; i < safe.size(); ++i) {
    const char c = name[i];
    const bool dot_pair = c == '.' && ((i > 0 && name[i - 1] == '.') ||
                                       (i + 1 < name.size() && name[i + 1] == '.'));
    if (c == '/' || c == '\\' || c == '\0' || dot_pair) safe[i] = '_';
  }
  return safe;
}

std::string LogClass::FileNameAt(WallClock::time_point now) const {
  const std::tm local = LocalTime(now);
  const std::string name = SafeFileNamePart(name_);
  switch (kind_) {
    case kMethodLog: return LogFolder() + "@M_" + name + "_" + DateStamp(local) + ".txt";
    case kUserLog: return LogFolder() + "@U_" + name + "_" + DateStamp(local) + ".txt";
    default: return LogFolder() + platform::ProgramName() + name + "_" + HourStamp(local) + ".txt";
  }
}

void LogClass::WriteLines(std::span<const LogEntry> entries) {
  WriteLines(entries, WallClock::now());
}

void LogClass::WriteLines(std::span<const LogEntry> entries, WallClock::time_point now) {
  // The lines are put together before any lock is taken, in a buffer the log keeps.
  std::unique_lock local(local_lock_);
  bytes_.clear();
  const auto pid = static_cast<uint32_t>(::getpid());
  for (const LogEntry& entry : entries)
    if (!entry.text.empty() || entry.request_end_prefix != nullptr) AppendLine(bytes_, entry, pid);
  // Each batch is one write to a file opened for appending, which the kernel never mixes
  // with another process's write: the lines need no lock of other processes. Only cutting
  // a file that grew past the limit takes the log's mutex when others write it too.
  const std::string path = FileNameAt(now);
  bool new_file = path != current_file_ || fd_ < 0;
  if (new_file) OpenFile(path);
  if (fd_ >= 0) {
    if (LogFilesShared()) {
      new_file = CutSharedWhenTooBig() || new_file;
    } else {
      CutWhenTooBig();
    }
    if (fd_ >= 0) WriteAll(fd_, bytes_);
  }
  // Keeps no more than a large batch's room between batches.
  if (bytes_.capacity() > kKeptBuffer) std::string().swap(bytes_);
  local.unlock();
  if (new_file && LogSizeLimit() > 0) PurgeOldFiles(path);
}

void LogClass::OpenFile(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  current_file_ = path;
}

// Before the batch, when this process writes the log alone: a file may pass the limit by
// one batch.
void LogClass::CutWhenTooBig() {
  const int64_t limit = LogSizeLimit();
  if (limit <= 0) return;
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  if (size <= limit) return;
  const std::string big = current_file_.substr(0, current_file_.size() - 4) + "_BIG.txt";
  CopyFile(current_file_, big);
  if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
}

// Another process may be appending to the file at the same moment, so the file is not
// copied and emptied: it is renamed to the "_BIG" name and a new one is opened. What another
// process still appends through its open file lands in the "_BIG" file, never lost; that
// file is over the limit, so its next batch comes here, finds that the name leads to
// another file now, and opens that one instead of cutting again. Answers whether the file
// was opened again. A mutex not obtained in time leaves the file as it is for this batch.
bool LogClass::CutSharedWhenTooBig() {
  const int64_t limit = LogSizeLimit();
  if (limit <= 0) return false;
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  if (size <= limit) return false;
  if (!mutex_.WaitFor(kMutexWaitMs)) return false;
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd_, &open_file) == 0 && ::stat(current_file_.c_str(), &named) == 0 &&
      open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino) {
    const std::string big = current_file_.substr(0, current_file_.size() - 4) + "_BIG.txt";
    ::rename(current_file_.c_str(), big.c_str());
  }
  OpenFile(current_file_);
  mutex_.Release();
  return true;
}

// Walks from the newest file back, adding up sizes; from the first file where the sum
// passes the threshold, that file and all older ones go, except that the newest always
// stays. The file being written is never deleted.
void LogClass::PurgeOldFiles(const std::string& current) const {
  const std::vector<OldFile> files =
      ListOldFiles(LogFolder(), platform::ProgramName() + SafeFileNamePart(name_) + "_");
  const int64_t threshold = std::max<int64_t>(LogSizeLimit(), kTotalLimit);
  int64_t sum = 0;
  for (std::size_t i = files.size(); i-- > 0;) {
    sum += files[i].size;
    if (sum <= threshold) continue;
    const std::size_t end = i + 1 == files.size() ? i : i + 1;
    for (std::size_t j = 0; j < end; ++j)
      if (files[j].path != current) ::unlink(files[j].path.c_str());
    return;
  }
}

}  // namespace qel
