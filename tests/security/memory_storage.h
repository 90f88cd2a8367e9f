// A security storage whose items live in memory, standing in for the application's item
// table in tests of what reads and writes items (groups, users, access lists). A write
// stream is stored when closed, as the real storage stores a pending save.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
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

  // Reads answer at once, as the broker's and the gateway's storages do.
  void OpenStream(const std::string& key, bool for_write, std::shared_ptr<IAsyncToken>& token,
                  int32_t, TStorageStreamEvent callback) override {
    token.reset();
    if (for_write) return;
    std::unique_ptr<TCustomStorageStream> stream = ReadItem(key, false, nullptr);
    callback(*this, key, {}, stream);
  }

  // Calls answer at once: the answer's fields by name, or the error it raised.
  using TCallAnswer = std::function<std::map<std::string, std::string>(
      const std::string& method, const std::map<std::string, std::string>& params)>;
  TCallAnswer call_answer;
  int calls = 0;
  int32_t Call(const std::string& method, const std::vector<std::string>& names, int32_t,
               TStorageCallEvent callback, std::shared_ptr<IAsyncToken> token,
               const std::vector<Variant>& values) override {
    ++calls;
    std::map<std::string, std::string> params;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
      params[names[i]] = VarToText(values[i]);
    TqelRecordset sent;
    TqelRecordset result;
    try {
      if (!call_answer) throw Exception("Not implemented");
      const std::map<std::string, std::string> answer = call_answer(method, params);
      auto defs = std::make_unique<TQELSymbolDefs>();
      std::vector<Variant> row;
      for (const auto& [name, value] : answer) {
        TQELSymbolDef& def = defs->AddSymbol(name);
        def.SetFormat('A');
        def.SetSize(255);
        row.push_back(Variant(value));
      }
      result.SetFieldDefs(std::move(defs));
      result.AppendValues(row);
      result.First();
    } catch (const std::exception& e) {
      result.SetError(true, e.what());
    }
    callback(sent, result, token);
    return 0;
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
