#include "platform/window_messages.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qel::platform {

namespace {

constexpr uint32_t kFirstMessage = 0xC000;
constexpr uint32_t kMessageCount = 0x4000;
constexpr std::size_t kMaxNameLength = 255;
constexpr std::string_view kControlOfs = "ControlOfs";

std::string Key(std::string_view name) {
  if (name.substr(0, kControlOfs.size()) == kControlOfs) name = kControlOfs;
  std::string key(name);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

// FNV-1a: the first slot a name tries, the same in every process.
uint32_t HomeSlot(const std::string& key) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : key) hash = (hash ^ c) * 16777619u;
  return hash % kMessageCount;
}

class TMessageTable {
 public:
  uint32_t Register(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return 0;
    const std::string key = Key(name);
    std::lock_guard lock(mutex_);
    if (auto it = by_name_.find(key); it != by_name_.end()) return it->second;
    if (by_name_.size() == kMessageCount) return 0;
    uint32_t slot = HomeSlot(key);
    while (taken_.count(slot)) slot = (slot + 1) % kMessageCount;
    taken_.insert(slot);
    const uint32_t message = kFirstMessage + slot;
    by_name_.emplace(key, message);
    return message;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, uint32_t> by_name_;
  std::unordered_set<uint32_t> taken_;
};

}  // namespace

uint32_t RegisterWindowMessage(std::string_view name) {
  static TMessageTable table;
  return table.Register(name);
}

}  // namespace qel::platform
