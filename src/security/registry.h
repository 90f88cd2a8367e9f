// A small persistent store of byte values under text keys, shared by every process that
// opens the same file name: the local cache of security records (users.cache). Values sit
// in slots of a data file with 30 % slack so that a value growing a little is rewritten in
// place; an index file beside it (extension ".rgx") holds a 28-byte header and one entry
// per key. A named mutex serialises processes, and the header's change counter tells a
// process when to reload its map. Compaction writes new files, syncs them and renames
// them over the old ones; a process that still holds the old files notices the new ones
// at its next lock. Everything read from the files is bounds-checked, and the files are
// created owner-only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/exception.h"
#include "foundation/string_hash_trie.h"
#include "platform/named_mutex.h"
#include "recordset/date_time.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelRegistryError, Exception);

// One index entry, 27 bytes on disk followed by the key's bytes.
struct TqelRegistryEntry {
  uint8_t dead = 0;
  uint32_t own_offset = 0;   // of the entry in the index file
  uint32_t slot_offset = 0;  // of the value's slot in the data file
  uint32_t capacity = 0;
  uint32_t length = 0;
  uint16_t key_length = 0;
  TDateTime time_stamp = 0;
};

class TqelRegistry {
 public:
  static constexpr size_t kHeaderSize = 28;
  static constexpr size_t kEntrySize = 27;

  // Opens or creates the store on the data file `file_name`.
  explicit TqelRegistry(std::string file_name);
  ~TqelRegistry();
  TqelRegistry(const TqelRegistry&) = delete;
  TqelRegistry& operator=(const TqelRegistry&) = delete;

  // False and value untouched when the key is absent (raises when raise_if_missing).
  bool ReadValue(const std::string& key, std::string& value, bool raise_if_missing);
  // A time stamp of 0 stands for now. Raises for a key longer than 65535 bytes.
  void WriteValue(const std::string& key, std::string_view value, TDateTime time_stamp = 0);
  bool GetEntry(const std::string& key, TqelRegistryEntry& entry);
  void Compact();

  // Every operation locks by itself; callers lock to group several (reentrant).
  void Lock();
  void Unlock();
  void LoadIndex();

  const std::string& FileName() const { return file_name_; }
  const std::string& IndexFileName() const { return index_name_; }
  // The header as this process last read or wrote it.
  uint32_t Waste() const { return waste_; }
  uint32_t DataEnd() const { return data_end_; }
  int32_t ChangeCounter() const { return change_counter_; }

 private:
  void OpenFiles();
  void CloseFiles();
  void ReopenIfReplaced();
  void ReadHeader();
  void WriteHeader(int fd);
  [[noreturn]] void Damaged() const;
  std::string ReadSlot(const TqelRegistryEntry& entry);
  void WriteEntry(int fd, const TqelRegistryEntry& entry, const std::string* key);

  std::string file_name_;
  std::string index_name_;
  platform::NamedMutex mutex_;
  std::recursive_mutex local_;
  int data_fd_ = -1;
  int index_fd_ = -1;
  TStringHashTrie<TqelRegistryEntry> map_;
  int nesting_ = 0;
  int64_t seen_counter_ = -1;
  // The header copy.
  uint32_t waste_ = 0;
  uint32_t data_end_ = 0;
  uint8_t in_use_ = 0;
  int32_t change_counter_ = 0;
};

}  // namespace qel
