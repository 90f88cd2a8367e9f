// A security storage whose items live in memory, standing in for the application's item
// table in tests of what reads and writes items (groups, users, access lists). A write
// stream is stored when closed, as the real storage stores a pending save.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi_case.h"
#include "security/custom_storage.h"

namespace qel::test {

class MemoryStorage : public TCustomStorage {
 public:
  std::map<std::string, std::string> items;
  std::map<std::string, int32_t> forced_checksums;  // GetChecksum answers these first
  int reads = 0;

  std::vector<std::string> ListItems(const std::string& pattern) override {
    // "PREFIX%": every key that begins with the prefix.
    const std::string prefix = pattern.substr(0, pattern.find('%'));
    std::vector<std::string> keys;
    for (const auto& [key, value] : items) {
      if (AnsiStartsText(key, prefix)) keys.push_back(key);
    }
    return keys;
  }

  std::unique_ptr<TCustomStorageStream> ReadItem(const std::string& key, bool for_write,
                                                 const TStorageValues*) override {
    auto stream = std::make_unique<Stream>(*this, key, for_write);
    if (!for_write) {
      ++reads;
      const auto found = items.find(key);
      if (found != items.end()) {
        stream->WriteBuffer(found->second.data(), static_cast<int64_t>(found->second.size()));
      }
      stream->SetPosition(0);
    }
    return stream;
  }

  int32_t GetChecksum(const std::string& key) override {
    const auto forced = forced_checksums.find(key);
    if (forced != forced_checksums.end()) return forced->second;
    const auto found = items.find(key);
    return found == items.end() ? 0 : ItemChecksum(found->second);
  }

 private:
  class Stream : public TCustomStorageStream {
   public:
    Stream(MemoryStorage& owner, std::string key, bool for_write)
        : owner_(owner), key_(std::move(key)), for_write_(for_write) {}
    void Cancel() override { cancelled_ = true; }
    void Close() override {
      if (for_write_ && !cancelled_) owner_.items[key_] = ToString();
    }

   private:
    MemoryStorage& owner_;
    std::string key_;
    bool for_write_;
    bool cancelled_ = false;
  };
};

}  // namespace qel::test
