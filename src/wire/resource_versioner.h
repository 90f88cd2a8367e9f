// Persistent version counters, one per resource name. The data pool raises the counters of
// the names a request changes and encodes the counters of the names a result was built
// from; the request pipeline later checks such a list to learn whether a cached result is
// still current. The broker keeps one versioner on "cache/resource.idx".
//
// Version file, little-endian:
//   count     int32   number of entries
//   entries   count times: name length int32, name bytes, version int32
// A version is rewritten in place; new entries go after the last entry and the count at
// offset 0 is rewritten once for each list that added any.
//
// Version list text (the request and cache tag "QELCACHE/DATA/1.0"): the same count and
// entries, held in a string.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_stream.h"
#include "foundation/string_hash_trie.h"
#include "stream/qel_stream.h"

namespace qel {

// A version file that cannot be used: cut short, corrupt, or not open.
QEL_DECLARE_EXCEPTION(EVersionFileError, EStreamError);

// One name of a version list with the version it was read at.
struct TNameVersion {
  std::string name;
  int32_t version = 0;
};

class TqelRVersioner {
 public:
  TqelRVersioner() = default;
  ~TqelRVersioner();
  TqelRVersioner(const TqelRVersioner&) = delete;
  TqelRVersioner& operator=(const TqelRVersioner&) = delete;

  // Closes the current file, then opens the given one (created holding a zero count when
  // missing) and indexes its entries. A file whose count or entries do not fit in it raises
  // EVersionFileError and leaves the versioner closed; the file is not touched.
  void Open(const std::string& file_name);
  void Close();
  bool IsOpen();

  // 0 for a name without an entry. Names compare with case.
  int32_t GetVersion(const std::string& name);
  // Adds one to each name's version (a new name starts at 1), as one step for the whole
  // list. Raises EVersionFileError when no file is open.
  void IncrementList(const std::vector<std::string>& names);
  // True when the name has no entry or its version equals the given one.
  bool IsCurrent(const std::string& name, int32_t version);

  static std::string EncodeVersions(const std::vector<TNameVersion>& list);
  // True when the text holds at least one entry and every entry is current. An empty
  // text, a zero count, or a text whose count or lengths do not fit in it gives false.
  bool CheckVersions(std::string_view text);

 private:
  struct TVersionRecord {
    int32_t version = 0;
    int64_t position = 0;  // file offset of the version
  };

  void CloseLocked();
  void ReadIndex(TqelStream& file, const std::string& file_name);
  void Append(const std::string& name);
  void WriteCount();
  bool IsCurrentLocked(const std::string& name, int32_t version) const;

  std::mutex lock_;
  std::unique_ptr<TqelStream> file_;
  TStringHashTrie<TVersionRecord> index_{true};
  int32_t count_ = 0;
  int64_t end_ = 0;  // where the next entry goes: just after the last counted entry
};

}  // namespace qel
