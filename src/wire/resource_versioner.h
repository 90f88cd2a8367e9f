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
//
// Opened shared, the counters live in a shared-memory table that every broker process of
// the installation maps, so that a write in one process is seen by the checks of all the
// others; the file stays the stored form and is written through by whichever process
// raises a counter, one at a time under the table's named mutex. Readers take no lock:
// an entry is filled before it is marked in use and never moves. The table has room for
// kSharedEntries names of at most kSharedNameWidth bytes. Names that do not fit (too long,
// or the table is full) share one counter, kept under the name kOverflowName: raising any
// of them raises it, and once it exists such a name is current only at its version, so a
// name without room is never taken for unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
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
  TqelRVersioner();
  ~TqelRVersioner();
  TqelRVersioner(const TqelRVersioner&) = delete;
  TqelRVersioner& operator=(const TqelRVersioner&) = delete;

  // Closes the current file, then opens the given one (created holding a zero count when
  // missing) and indexes its entries. A file whose count or entries do not fit in it raises
  // EVersionFileError and leaves the versioner closed; the file is not touched.
  void Open(const std::string& file_name);
  // Opens the file with its counters in the shared table of that name. The creator (the
  // master) reads the file, as Open does, into a new table that replaces any left by an
  // earlier run; the others open the table it made (raises EVersionFileError when there
  // is none) and the file for writing through.
  void OpenShared(const std::string& file_name, const std::string& table_name, bool create);
  void Close();
  bool IsOpen();
  bool IsShared();

  static constexpr int32_t kSharedEntries = 12288;
  static constexpr std::size_t kSharedNameWidth = 111;
  static constexpr char kOverflowName[] = "\x01QEL_VERSION_OVERFLOW";
  // How long a writer waits for the table's named mutex before the write fails.
  static constexpr uint32_t kSharedLockWait = 10000;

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

  class TSharedTable;

  void CloseLocked();
  void ReadIndex(TqelStream& file, const std::string& file_name,
                 std::vector<std::pair<std::string, int64_t>>* entries = nullptr);
  void Append(const std::string& name);
  void WriteCount();
  bool IsCurrentLocked(const std::string& name, int32_t version) const;
  // With the table's named mutex held: raises each name's counter in the table and file.
  void IncrementShared(const std::vector<std::string>& names);
  void AppendShared(std::string_view name, int32_t version);

  // Shared for the shared table's readers and writers, exclusive for everything else.
  std::shared_mutex lock_;
  std::unique_ptr<TSharedTable> table_;
  int shared_fd_ = -1;  // the file, written through by a shared table's writers
  std::string shared_file_;
  std::mutex write_lock_;  // this process's shared-table writers, one at a time
  std::unique_ptr<TqelStream> file_;
  TStringHashTrie<TVersionRecord> index_{true};
  int32_t count_ = 0;
  int64_t end_ = 0;  // where the next entry goes: just after the last counted entry
};

}  // namespace qel
