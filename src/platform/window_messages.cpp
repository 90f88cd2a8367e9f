#include "platform/window_messages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/runtime_folder.h"
#include "platform/security_attributes.h"

// The table file holds one line per registered name: four hex digits of the message
// number, a space, and the name's upper-case key in hex (so that any byte may appear in a
// name). Lines are only ever appended, under an exclusive flock, so a number once given
// stays with its name for as long as the file lives (the runtime folder is emptied when
// the machine starts, as the system's message table is).

namespace qel::platform {

namespace {

constexpr uint32_t kFirstMessage = 0xC000;
constexpr uint32_t kMessageCount = 0x4000;
constexpr std::size_t kMaxMessageNameLength = 255;
constexpr std::string_view kControlOfs = "ControlOfs";
constexpr char kHex[] = "0123456789ABCDEF";

std::string Key(std::string_view name) {
  if (name.substr(0, kControlOfs.size()) == kControlOfs) name = kControlOfs;
  std::string key(name);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

// FNV-1a: the first slot a name tries.
uint32_t HomeSlot(const std::string& key) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : key) hash = (hash ^ c) * 16777619u;
  return hash % kMessageCount;
}

std::string HexOf(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

int UpperHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct TableContents {
  std::unordered_map<std::string, uint32_t> by_key;  // hex key -> message
  std::unordered_set<uint32_t> taken;
};

// Malformed lines (a torn write of a process that died) are skipped.
TableContents Parse(const std::string& text) {
  TableContents contents;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // an unfinished last line
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.size() < 6 || line[4] != ' ') continue;
    uint32_t message = 0;
    bool good = true;
    for (int i = 0; i < 4; ++i) {
      const int digit = UpperHexDigit(line[i]);
      good = good && digit >= 0;
      message = message * 16 + static_cast<uint32_t>(digit < 0 ? 0 : digit);
    }
    if (!good || message < kFirstMessage || message >= kFirstMessage + kMessageCount) continue;
    contents.by_key.emplace(std::string(line.substr(5)), message);
    contents.taken.insert(message - kFirstMessage);
  }
  return contents;
}

bool ReadAll(int fd, std::string& text) {
  text.clear();
  char buffer[8192];
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// The number of the key in the table file, entered when missing; 0 when the file cannot be
// used or the table is full.
uint32_t RegisterInFile(const std::string& table_file, const std::string& key) {
  const PSecurityAttributes attributes = CreateSecurityAttributes();
  const int fd = ::open(table_file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                        attributes->mode);
  if (fd < 0) return 0;
  uint32_t message = 0;
  {
    FileLock lock(fd);
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ReadAll(fd, text)) {
      // A torn last line is closed first, so that the line appended below stands alone.
      if (!text.empty() && text.back() != '\n') WriteAll(fd, "\n");
      TableContents contents = Parse(text);
      const std::string hex_key = HexOf(key);
      if (auto it = contents.by_key.find(hex_key); it != contents.by_key.end()) {
        message = it->second;
      } else if (contents.taken.size() < kMessageCount) {
        uint32_t slot = HomeSlot(key);
        while (contents.taken.count(slot)) slot = (slot + 1) % kMessageCount;
        const uint32_t candidate = kFirstMessage + slot;
        std::string line;
        for (int shift = 12; shift >= 0; shift -= 4) line += kHex[(candidate >> shift) & 15];
        line += ' ';
        line += hex_key;
        line += '\n';
        if (WriteAll(fd, line)) message = candidate;
      }
    }
  }
  ::close(fd);
  return message;
}

bool ValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxMessageNameLength;
}

// What this process registered, so that a name is looked up in the file once.
class TMessageTable {
 public:
  uint32_t Register(std::string_view name) {
    const std::string key = Key(name);
    std::lock_guard lock(mutex_);
    if (auto it = by_name_.find(key); it != by_name_.end()) return it->second;
    std::string file;
    try {
      file = RuntimeFolder::Path() + "window_messages.table";
    } catch (const std::exception&) {
      return 0;
    }
    const uint32_t message = RegisterInFile(file, key);
    if (message != 0) by_name_.emplace(key, message);
    return message;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, uint32_t> by_name_;
};

}  // namespace

uint32_t RegisterWindowMessage(std::string_view name) {
  if (!ValidName(name)) return 0;
  static TMessageTable table;
  return table.Register(name);
}

uint32_t RegisterWindowMessageIn(const std::string& table_file, std::string_view name) {
  if (!ValidName(name)) return 0;
  return RegisterInFile(table_file, Key(name));
}

}  // namespace qel::platform
