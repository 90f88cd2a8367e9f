// The index of the request cache: "cache/cache.idx" maps each cached call (method name and
// parameter checksum) to the file that holds its result. Fixed-size records; the live ones
// are also held in memory, so a look-up is one map search.
//
// File, little-endian. Header, 15 bytes: length byte 5 and "CHIDX", version byte 1, int32
// counter (the number of the next result file), int32 compaction mark (the counter at the
// last compaction). Then records of 219 bytes, record i at 15 + 219 * i:
//   0    1    deleted flag (0 live, 1 deleted)
//   1    101  method name (short string: length byte, characters, filler)
//   102  4    interface version, -1 when the caller gave none
//   106  31   parameter checksum
//   137  51   result file, relative to the program's folder
//   188  31   cache tag
// Texts longer than their field are cut when the record is filled.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(ECacheIndexError, Exception);

struct TCacheRecord {
  static constexpr std::size_t kSize = 219;
  static constexpr std::size_t kMethodWidth = 100;
  static constexpr std::size_t kChecksumWidth = 30;
  static constexpr std::size_t kPathWidth = 50;
  static constexpr std::size_t kTagWidth = 30;

  bool deleted = false;
  std::string method;
  int32_t version = -1;
  std::string checksum;
  std::string path;
  std::string tag;

  // Method name, "%" and checksum.
  std::string Key() const { return method + "%" + checksum; }
  void Encode(uint8_t* bytes) const;
  // Lengths past their field are cut to it.
  static TCacheRecord Decode(const uint8_t* bytes);
  // Whether every text fits its field, so that nothing is cut when the record is filled.
  bool Fits() const;
};

class TCacheIndex {
 public:
  static constexpr std::size_t kHeaderSize = 15;

  // Opens the index, or makes it with an empty header; waits up to 10 seconds for another
  // holder to let go. Raises ECacheIndexError "Coul'd not open file " + name.
  explicit TCacheIndex(std::string file_name);
  ~TCacheIndex();
  TCacheIndex(const TCacheIndex&) = delete;
  TCacheIndex& operator=(const TCacheIndex&) = delete;

  // Looks the record's key up; the stored record replaces the caller's whenever the key
  // exists. True when it is live and its name (without case), version and checksum match.
  bool Find(TCacheRecord& record);
  void Store(const TCacheRecord& record);
  void Invalidate(const TCacheRecord& record);
  void InvalidateTag(const std::string& tag);
  int32_t NextNumber();
  void Compact();

  const std::string& FileName() const { return file_name_; }
  int32_t Counter();
  int32_t CompactionMark();
  std::size_t LiveCount();

 private:
  void Open();
  void Load();
  void ReadAt(int64_t position, uint8_t* bytes, std::size_t size);
  void WriteAt(int64_t position, const uint8_t* bytes, std::size_t size);
  void WriteHeader();
  int64_t Append(const TCacheRecord& record);
  // The result file of a record: a plain name under "cache/" of the program's folder, or
  // empty when the stored path is anything else.
  std::string ResultFile(const std::string& path) const;

  std::string file_name_;
  std::string base_folder_;  // the folder that holds the "cache" folder
  int fd_ = -1;
  int32_t counter_ = 0;
  int32_t mark_ = 0;
  // The live record of each key as the file holds it, and where: the file is this
  // object's alone (it holds the lock), so a look-up reads no file.
  struct TKeyEntry {
    int64_t position = 0;
    TCacheRecord record;
  };
  std::unordered_map<std::string, TKeyEntry> keys_;
  std::recursive_mutex lock_;
};

}  // namespace qel
