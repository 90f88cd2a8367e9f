// The string-keyed hash trie that registries and caches across the system use. Keys
// are hashed with CRC32OfString; a trie that ignores case (the default) hashes the
// Windows-1252 upper case of the key and compares keys with AnsiSameText.
#pragma once

#include <string>

#include "foundation/ansi_case.h"
#include "foundation/crc32.h"
#include "foundation/hash_trie.h"

namespace qel {

template <typename Value>
class TStringHashTrie : public THashTrie<std::string, Value> {
 public:
  explicit TStringHashTrie(bool case_sensitive = false) : case_sensitive_(case_sensitive) {}

  bool CaseSensitive() const { return case_sensitive_; }

 protected:
  uint32_t HashOf(const std::string& key) const override {
    return CRC32OfString(case_sensitive_ ? key : AnsiUpperCase(key));
  }
  bool CompareKeys(const std::string& a, const std::string& b) const override {
    return case_sensitive_ ? a == b : AnsiSameText(a, b);
  }

 private:
  const bool case_sensitive_;
};

}  // namespace qel
