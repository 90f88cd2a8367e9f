#include "server/counters/nsu_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "recordset/row_codec.h"
#include "foundation/ansi_case.h"
#include "foundation/little_endian.h"
#include "foundation/log_files.h"
#include "foundation/os_error.h"
#include "platform/program.h"

namespace qel {
namespace {

constexpr int32_t kMaxNameLength = 254;
constexpr char kDefaultAlias[] = "castelwyn";
constexpr auto kWriterInterval = std::chrono::milliseconds(10000);
// How long a caller waits for a range whose reservation ahead runs before it reserves one
// itself.
constexpr auto kAheadWait = std::chrono::milliseconds(30000);

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Reads the counters of one version from offset; answers where the reading ended, or -1
// when a record runs past the end of the file. A record whose name length is outside
// 1..254 is dropped.
int64_t ReadCounters(const std::string& file, size_t offset, int32_t version, uint16_t count,
                     std::map<std::string, TCounter>& counters) {
  const size_t tail = version >= 2 ? 12 : 4;  // value (+ top and tick) after the name
  for (uint16_t i = 0; i < count && offset < file.size(); ++i) {
    if (offset + 4 > file.size()) return -1;
    const int32_t length = LoadInt32(file.data() + offset);
    if (length < 0 || offset + 4 + static_cast<size_t>(length) + tail > file.size()) return -1;
    const char* record = file.data() + offset + 4;
    offset += 4 + static_cast<size_t>(length) + tail;
    if (length < 1 || length > kMaxNameLength) continue;  // "Invalid counter": dropped
    TCounter counter;
    counter.name = AnsiUpperCase(std::string_view(record, static_cast<size_t>(length)));
    counter.value = LoadInt32(record + length);
    if (version >= 2) {
      counter.top = LoadInt32(record + length + 4);
      counter.last_tick = static_cast<uint32_t>(LoadInt32(record + length + 8));
    }
    counters[counter.name] = counter;
  }
  return static_cast<int64_t>(offset);
}

// Closes the descriptor and raises the OS error that came before.
[[noreturn]] void CloseAndRaise(int fd, int error) {
  ::close(fd);
  RaiseOSError(error);
}

// Opens (or creates) the counter file and takes its exclusive lock without waiting. The
// lock must be on the file that the path names once it is held: another manager may have
// replaced the file between the open and the lock.
int OpenLocked(const std::string& path) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw ENsuError("Can not open/create file " + path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK || error == EINTR) {
        throw ENsuError("Counter file " + path + " is in use by another broker");
      }
      RaiseOSError(error);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  throw ENsuError("Counter file " + path + " is in use by another broker");
}

// Replaces the file whole: a crash leaves either the old or the new contents. The new
// file is locked before it takes the old one's place; its descriptor is returned so that
// the caller keeps holding the lock of the file the path names.
int ReplaceFile(const std::string& path, const std::string& image) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) RaiseLastOSError();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) CloseAndRaise(fd, errno);
  size_t written = 0;
  while (written < image.size()) {
    const ssize_t put = ::write(fd, image.data() + written, image.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) CloseAndRaise(fd, errno);
    written += static_cast<size_t>(put);
  }
  if (::fsync(fd) != 0) CloseAndRaise(fd, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) CloseAndRaise(fd, errno);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return fd;
}

}  // namespace

TNsuManager::TNsuManager(std::string path, int32_t version, int32_t low, int32_t high,
                         std::shared_ptr<TNsuRangeStore> store, Clock clock)
    : path_(std::move(path)),
      low_(low),
      high_(high),
      store_(std::move(store)),
      clock_(clock ? clock : &platform::GetTickCount),
      version_(version) {
  lock_ = TLockedFile(OpenLocked(path_));
  Load();
  writer_ = std::thread([this] { WriterLoop(); });
}

TNsuManager::~TNsuManager() { StopWriter(); }

void TNsuManager::SetReserveAhead(bool on) {
  std::lock_guard lock(mutex_);
  if (on && !ahead_.joinable() && !ahead_stopping_) ahead_ = std::thread([this] { AheadLoop(); });
  reserve_ahead_ = on && ahead_.joinable();
}

void TNsuManager::QueueAhead(TCounter& counter) {
  if (counter.reserving || counter.next_size > 0 || counter.last_size <= 0) return;
  if (static_cast<int64_t>(counter.top) - counter.value > counter.last_size / 2) return;
  counter.reserving = true;
  ahead_queue_.push_back(counter.name);
  ahead_wake_.notify_one();
}

void TNsuManager::AheadLoop() {
  std::unique_lock lock(mutex_);
  while (!ahead_stopping_) {
    if (ahead_queue_.empty()) {
      ahead_wake_.wait(lock);
      continue;
    }
    TCounter& counter = counters_[ahead_queue_.front()];
    ahead_queue_.pop_front();
    const uint32_t now = clock_();
    const int64_t size = RangeSize(counter, now, 0);
    const std::string alias = counter.alias.empty() ? kDefaultAlias : counter.alias;
    const std::string name = counter.name;
    lock.unlock();
    int32_t top = 0;
    std::string error;
    try {
      top = store_->Reserve(alias, name, static_cast<int32_t>(size), low_);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    lock.lock();
    if (error.empty()) {
      counter.next_top = top;
      counter.next_size = static_cast<int32_t>(size);
      counter.next_tick = now;
    } else {
      // The caller that reaches the top reserves on its own time and sees the failure.
      WriteLog(0, "NSU_CRITICAL_ERROR:" + error);
    }
    counter.reserving = false;
    reserved_.notify_all();
  }
}

void TNsuManager::StopAhead() {
  {
    std::lock_guard lock(mutex_);
    ahead_stopping_ = true;
    reserve_ahead_ = false;
    for (const std::string& name : ahead_queue_) counters_[name].reserving = false;
    ahead_queue_.clear();
  }
  ahead_wake_.notify_all();
  reserved_.notify_all();
  if (ahead_.joinable()) ahead_.join();
}

bool TNsuManager::TakeRangeAhead(std::unique_lock<std::mutex>& lock, TCounter& counter,
                                 int64_t block) {
  const auto deadline = std::chrono::steady_clock::now() + kAheadWait;
  while (counter.reserving && !ahead_stopping_) {
    if (reserved_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  if (counter.reserving || counter.next_size <= 0) return false;
  const bool fits = counter.next_size >= block;
  if (fits) {
    counter.top = counter.next_top;
    counter.last_size = counter.next_size;
    counter.last_tick = counter.next_tick;
  }
  // A range too small for the block is given up: its numbers are never handed out.
  counter.next_top = 0;
  counter.next_size = 0;
  return fits;
}

TNsuManager::TLockedFile::~TLockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

TNsuManager::TLockedFile& TNsuManager::TLockedFile::operator=(TLockedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void TNsuManager::Load() {
  const std::string file = ReadWholeFile(path_);
  if (file.size() < 2) return;
  const uint16_t count = static_cast<uint16_t>(static_cast<uint8_t>(file[0]) |
                                               (static_cast<uint8_t>(file[1]) << 8));
  std::map<std::string, TCounter> counters;
  // The version field is only there when it holds 2; a version-1 file whose first name is
  // two characters long has a 2 at that place too, so the version-2 reading must also
  // come out at the file's end.
  if (file.size() >= 6 && LoadInt32(file.data() + 2) == 2 &&
      ReadCounters(file, 6, 2, count, counters) == static_cast<int64_t>(file.size())) {
    version_ = 2;
  } else {
    counters.clear();
    ReadCounters(file, 2, 1, count, counters);
    version_ = 1;
  }
  if (version_ >= 2) {
    // The file may lag behind what was handed out before a crash; the database's top does
    // not, so each counter starts with a fresh range.
    for (auto& [name, counter] : counters) counter.value = std::max(counter.value, counter.top);
  }
  counters_ = std::move(counters);
}

TCounter& TNsuManager::Find(const std::string& upper_name) {
  auto it = counters_.find(upper_name);
  if (it == counters_.end()) {
    TCounter counter;
    counter.name = upper_name;
    counter.value = low_;
    it = counters_.emplace(upper_name, counter).first;
  }
  return it->second;
}

int32_t TNsuManager::GetNext(const std::string& alias, const std::string& name, int32_t step) {
  if (name.empty() || name.size() > kMaxNameLength)
    throw ENsuError("Invalid counter name: \"" + name + "\"");
  const int64_t block = step > 0 ? step : 1;
  std::unique_lock lock(mutex_);
  TCounter& counter = Find(AnsiUpperCase(name));
  counter.alias = alias;
  int64_t first = static_cast<int64_t>(counter.value) + 1;
  if (first < low_) first = low_;
  int64_t last = first + block - 1;
  if (version_ >= 2 && last > counter.top) {
    if (!(reserve_ahead_ && TakeRangeAhead(lock, counter, block)))
      ReserveRange(alias, counter, step > 0 ? step : 0);
    first = static_cast<int64_t>(counter.top) - counter.last_size + 1;
    last = first + block - 1;
  }
  if (last > high_)
    throw ENsuError("Counter \"" + counter.name + "\" has used up its range (" +
                    std::to_string(high_) + ")");
  counter.value = static_cast<int32_t>(last);
  changed_ = true;
  if (reserve_ahead_ && version_ >= 2 && store_) QueueAhead(counter);
  return static_cast<int32_t>(first);
}

void TNsuManager::ReserveRange(const std::string& alias, TCounter& counter, int32_t step) {
  if (!store_) throw ENsuError("Counter \"" + counter.name + "\" needs a data source for its range");
  const uint32_t now = clock_();
  const int64_t size = RangeSize(counter, now, step);
  const int32_t top = store_->Reserve(alias.empty() ? kDefaultAlias : alias, counter.name,
                                      static_cast<int32_t>(size), low_);
  counter.top = top;
  counter.last_size = static_cast<int32_t>(size);
  counter.last_tick = now;
}

// The numbers this counter used in about the last 10 seconds at its recent rate, 100 to
// 20000, plus the step.
int64_t TNsuManager::RangeSize(const TCounter& counter, uint32_t now, int32_t step) const {
  const int64_t elapsed = static_cast<int64_t>(static_cast<uint32_t>(now - counter.last_tick));
  int64_t size = 100;
  if (elapsed <= 0)
    size = 20000;
  else if (counter.last_size != 0)
    size = static_cast<int64_t>(
        std::ceil(static_cast<double>(counter.last_size) / static_cast<double>(elapsed) * 10000.0));
  return std::clamp<int64_t>(size, 100, 20000) + step;
}

void TNsuManager::SetVersion(int32_t version) {
  std::lock_guard lock(mutex_);
  if (version >= 2 && version_ < 2) {
    if (!store_) throw ENsuError("Counters of version 2 need a data source");
    std::vector<std::pair<std::string, int32_t>> values;
    for (const auto& [name, counter] : counters_) values.emplace_back(name, counter.value);
    store_->CopyCounters(values);
  }
  version_ = version;
  SaveLocked();
}

int32_t TNsuManager::Version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void TNsuManager::Save() {
  std::lock_guard lock(mutex_);
  SaveLocked();
}

void TNsuManager::SaveLocked() {
  std::string image;
  const uint16_t count = static_cast<uint16_t>(counters_.size());
  image.push_back(static_cast<char>(count & 0xFF));
  image.push_back(static_cast<char>(count >> 8));
  if (version_ > 1) AppendInt32(image, version_);
  for (const auto& [name, counter] : counters_) {
    AppendInt32(image, static_cast<int32_t>(name.size()));
    image += name;
    AppendInt32(image, counter.value);
    if (version_ > 1) {
      AppendInt32(image, counter.top);
      AppendInt32(image, static_cast<int32_t>(counter.last_tick));
    }
  }
  lock_ = TLockedFile(ReplaceFile(path_, image));
  changed_ = false;
}

void TNsuManager::MarkDirty() {
  std::lock_guard lock(mutex_);
  changed_ = true;
}

std::vector<TCounter> TNsuManager::Counters() const {
  std::lock_guard lock(mutex_);
  std::vector<TCounter> list;
  for (const auto& [name, counter] : counters_) list.push_back(counter);
  return list;
}

void TNsuManager::WriterLoop() {
  std::unique_lock wait_lock(writer_mutex_);
  while (!stopping_) {
    writer_wake_.wait_for(wait_lock, kWriterInterval);
    if (stopping_) break;
    try {
      std::lock_guard lock(mutex_);
      if (changed_) SaveLocked();
    } catch (const std::exception& error) {
      WriteLog(0, std::string("NSU_CRITICAL_ERROR:") + error.what());
    }
  }
}

void TNsuManager::StopWriter() {
  StopAhead();
  {
    std::lock_guard lock(writer_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  writer_wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

std::string LibraryPrefix(const std::string& dotted_name) {
  const size_t dot = dotted_name.find('.');
  return dot == std::string::npos ? std::string() : dotted_name.substr(0, dot);
}

std::string FirstNamePart(const std::string& dotted_name) {
  std::string part = dotted_name.substr(0, dotted_name.find('.'));
  for (char stop : {'_', ':', '!'}) part = part.substr(0, part.find(stop));
  return part;
}

}  // namespace qel
