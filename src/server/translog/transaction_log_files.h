// The files of the transaction log and the objects that keep them open. A part of the log
// is three files: the records (".tlg"), the saved parameter and result recordsets of each
// record (".dat") and a B-tree index (".idx") from a record, an object or a user to the
// newest record about it. Open files are shared by every thread of the process through
// three registries; a releaser thread closes those nobody used for 10 seconds.
//
// Record file: "QELTL", a zero byte and the 16-bit version 2, then records. A version-2
// record (little-endian): previous record about the same data record, the same object and
// the same user (positions, 0 when none), date (8-byte day count), contract version, data
// block position and size, the lengths of user name, group and method (16 bits each),
// then those three texts. Version-1 files have no header and no chain fields.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/btree.h"

namespace qel {

inline constexpr int32_t kTranslogPartLimit = 41943040;  // bytes of a ".tlg" or ".dat"

struct TTransactionRec {
  int32_t prev_record = 0;
  int32_t prev_object = 0;
  int32_t prev_user = 0;
  double date = 0;
  int32_t version = 0;
  int32_t data_pos = 0;
  int32_t data_size = 0;
  std::string user_name;
  std::string user_group;
  std::string method;
};

// The bytes of a version-2 record; texts longer than 65535 bytes are cut.
std::string EncodeTransactionRec(const TTransactionRec& record);

// A record file's version and where its first record lies, from its first bytes (a
// version-1 file has no header).
void ReadTranslogFileHeader(std::string_view bytes, int32_t& version, int32_t& first_record);
// Whether a record file's first bytes are a version-2 header with some of its bytes
// changed (or naming another version), or a file cut short of a header: its records cannot
// be told from the header.
bool TranslogHeaderDamaged(std::string_view bytes);
// The record at `position` of a record file's bytes; false when it is not there whole.
bool DecodeTransactionRecAt(std::string_view bytes, int64_t position, int32_t version,
                            TTransactionRec& record, int64_t& next);

class TqelTransactionLogIterator;

// One writer's record waiting for its part's next commit: the record (its data position,
// size and chains are filled in by the commit), its data block and its index keys.
struct TTranslogPendingWrite {
  TTransactionRec record;
  std::string block;
  bool has_record_key = false;
  std::vector<std::string> keys;  // the record key (when there is one), the object, the user
  bool finished = false;
  std::exception_ptr error;
};
using TTranslogBatch = std::vector<TTranslogPendingWrite*>;

class TqelTransactionLogFile {
 public:
  static constexpr int32_t kFixedSize = 38;
  static constexpr int32_t kFixedSizeV1 = 26;

  // Opens or creates the file; a new one gets the version-2 header, unless the part's data
  // or index file already holds bytes: an empty record file beside them is no part this
  // writer started, and is neither read nor written (version 0). A record cut short at the
  // end (a crash in the middle of its write) is taken off, so that the next record starts
  // where a reader looks for it.
  explicit TqelTransactionLogFile(const std::string& name);
  ~TqelTransactionLogFile();
  TqelTransactionLogFile(const TqelTransactionLogFile&) = delete;
  TqelTransactionLogFile& operator=(const TqelTransactionLogFile&) = delete;

  // Writes the record with one write; answers its position.
  int32_t Append(const TTransactionRec& record);
  // Makes what was appended durable.
  void Sync();
  int64_t Size();
  // The position of the last whole record, -1 when there is none.
  int64_t LastRecord();
  std::unique_ptr<TqelTransactionLogIterator> NewIterator();
  const std::string& Name() const { return name_; }
  // 2 for a file of this writer; 1 for another writer's file (no header), read only;
  // 0 for a damaged header: nothing of it is read, written or repaired.
  int32_t Version() const { return version_; }
  int32_t FirstRecord() const { return first_record_; }
  // Reads the record at position; false when it is not there whole.
  bool ReadAt(int64_t position, TTransactionRec& record, int64_t& next);

  // Group commit: the write joins the part's queue; a writer that finds no commit running
  // leads one for everything queued (commit_batch, run without the queue's lock), the others
  // wait until a commit covered theirs. Answers once the write is durable; raises what the
  // commit of its batch raised. first_commit tells the leader that no commit of this
  // process reached the file yet.
  void Commit(TTranslogPendingWrite& write,
              const std::function<void(TTranslogBatch& batch, bool first_commit)>& commit_batch);

  // Registry bookkeeping.
  int32_t users = 0;
  uint64_t released_at = 0;

 private:
  int64_t ScanEnd();

  std::string name_;
  int fd_ = -1;
  int32_t version_ = 2;
  int32_t first_record_ = 8;
  int64_t end_ = 0;
  int64_t last_record_ = -1;
  std::mutex lock_;
  std::mutex commit_lock_;
  std::condition_variable commit_done_;
  bool committing_ = false;
  bool committed_once_ = false;
  TTranslogBatch commit_queue_;
};

class TqelTransactionLogIterator {
 public:
  explicit TqelTransactionLogIterator(TqelTransactionLogFile& file)
      : file_(file), position_(file.FirstRecord()) {}
  bool Next(TTransactionRec& record);
  bool ReadAt(int64_t position, TTransactionRec& record) {
    position_ = position;
    return Next(record);
  }
  int64_t Position() const { return position_; }

 private:
  TqelTransactionLogFile& file_;
  int64_t position_;
};

class TqelTransactionDataFile {
 public:
  explicit TqelTransactionDataFile(const std::string& name);
  ~TqelTransactionDataFile();
  TqelTransactionDataFile(const TqelTransactionDataFile&) = delete;
  TqelTransactionDataFile& operator=(const TqelTransactionDataFile&) = delete;

  // Appends a block at the end and makes it durable before answering its position.
  int32_t AppendBlock(const std::string& bytes);
  // Appends a block without waiting for the disk; Sync makes every block so far durable.
  int32_t AppendBlockUnsynced(const std::string& bytes);
  void Sync();
  // Fewer bytes than asked when the file ends first.
  std::string ReadBlock(int64_t position, int64_t size);
  int64_t Size();
  const std::string& Name() const { return name_; }

  int32_t users = 0;
  uint64_t released_at = 0;

 private:
  std::string name_;
  int fd_ = -1;
  std::mutex lock_;
};

class TqelTransactionLogIndex {
 public:
  // Keys of the index are at most this long; longer ones are cut by their callers.
  static constexpr size_t kMaxKey = TBTree::kMaxKeyWithValue;

  explicit TqelTransactionLogIndex(const std::string& name);
  void Add(const std::string& key, int32_t position);
  // Stores the position under every key in one commit of the tree.
  void Store(const std::vector<std::string>& keys, int32_t position);
  // Stores each key's position, all in one commit of the tree.
  void Store(const std::map<std::string, int32_t>& positions);
  bool Find(const std::string& key, int32_t& position);
  int32_t EntryCount();
  // Held across a lookup, the append it leads to and the store, the chains of the part
  // stay whole when several threads write about one key.
  std::recursive_mutex& Lock() { return lock_; }
  const std::string& Name() const { return name_; }

  int32_t users = 0;
  uint64_t released_at = 0;

 private:
  std::string name_;
  std::recursive_mutex lock_;
  TBTree tree_;
};

// A registry of open objects of one kind by file name.
template <class T>
class TqelTranslogRegistry {
 public:
  T* Acquire(const std::string& name) {
    std::lock_guard guard(lock_);
    auto found = objects_.find(name);
    if (found == objects_.end()) found = objects_.emplace(name, std::make_unique<T>(name)).first;
    ++found->second->users;
    return found->second.get();
  }
  void Release(T*& object);
  // Closes the object of the name when nobody uses it; false when somebody does.
  bool Close(const std::string& name);
  // Closes the objects without users released more than idle_ms ago.
  void ReleaseIdle(uint64_t idle_ms = 10000);
  // Closes every object without users (the files of a removed month, the end of a test).
  void ReleaseUnused() { ReleaseIdle(0); }
  bool IsOpen(const std::string& name) {
    std::lock_guard guard(lock_);
    return objects_.count(name) != 0;
  }
  std::recursive_mutex& Lock() { return lock_; }

 private:
  std::recursive_mutex lock_;
  std::map<std::string, std::unique_ptr<T>> objects_;
};

using TqelTransactionLogFileManager = TqelTranslogRegistry<TqelTransactionLogFile>;
using TqelTransactionLogDataManager = TqelTranslogRegistry<TqelTransactionDataFile>;
using TqelTransactionLogIndexManager = TqelTranslogRegistry<TqelTransactionLogIndex>;

// The process's registries.
TqelTransactionLogFileManager& TransactionLogFiles();
TqelTransactionLogDataManager& TransactionLogData();
TqelTransactionLogIndexManager& TransactionLogIndexes();

// Closes idle files every interval (60000 ms unless given), checking for its stop twice a
// second; its end stops it.
class TqelFileReleaser {
 public:
  explicit TqelFileReleaser(uint32_t interval_ms = 60000);
  ~TqelFileReleaser();
  TqelFileReleaser(const TqelFileReleaser&) = delete;
  TqelFileReleaser& operator=(const TqelFileReleaser&) = delete;

  // One pass: index, record and data registries, in this order.
  static void ReleaseIdleFiles();

 private:
  void Execute();

  uint32_t interval_ms_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qel
