// The counters of the counter service: unique sequential numbers by counter name, kept in
// memory and in the counter file. In file version 2 each counter draws ranges of numbers
// from the table QELSYS_COUNTERS that every broker on the database shares (through a range
// store), so numbers stay unique across brokers and across a lost flush; in version 1 the
// numbers come from the file alone. The file is replaced whole (new file, then rename) so
// a crash mid-write leaves the old one; a lazy writer saves changes every 10 s.
//
// With reserving ahead on (the counter service turns it on), a counter that has handed out
// half of its range has its next range reserved by a thread of the manager, outside the
// lock, so that callers seldom wait for the database: only a counter's first range, or one
// whose next range did not come in time, is reserved on the caller's time.
//
// A manager holds an exclusive flock on its counter file for its life (on each new file
// before it takes the old one's place), so two brokers that share a counter folder cannot
// overwrite each other's counters: the second is refused at start.
//
// Counter file, little-endian: count (uint16), version (int32 2, only in version 2), then
// per counter: name length (int32, 1..254), name, next value (int32) and in version 2 the
// top of the reserved range (int32) and the tick of the last reservation (uint32).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(ENsuError, Exception);

// Where version-2 counters reserve their ranges: the shared table QELSYS_COUNTERS.
class TNsuRangeStore {
 public:
  virtual ~TNsuRangeStore() = default;
  // Raises the counter's top by size (creating its row at low + size) and answers the new
  // top, in one transaction on the alias.
  virtual int32_t Reserve(const std::string& alias, const std::string& name, int32_t size,
                          int32_t low) = 0;
  // When the table is empty, writes each counter's next value into it.
  virtual void CopyCounters(const std::vector<std::pair<std::string, int32_t>>& counters) = 0;
};

struct TCounter {
  std::string name;  // upper case
  int32_t value = 0;  // the last number handed out (the file's "next value")
  int32_t top = 0;    // version 2: the last number of the reserved range
  uint32_t last_tick = 0;
  int32_t last_size = 0;
  // The range reserved ahead (size 0: none), and whether its reservation runs.
  int32_t next_top = 0;
  int32_t next_size = 0;
  uint32_t next_tick = 0;
  bool reserving = false;
  std::string alias;  // of the last call, for the reservation ahead
};

class TNsuManager {
 public:
  using Clock = uint32_t (*)();

  // Opens (or creates) the counter file; "Can not open/create file " + path when it can't
  // be, "Counter file <path> is in use by another broker" when another manager holds it. The file's own version wins over the one given, except for an empty file. The
  // store may be absent: version-2 counters then fail when they need a new range.
  TNsuManager(std::string path, int32_t version, int32_t low, int32_t high,
              std::shared_ptr<TNsuRangeStore> store, Clock clock = nullptr);
  ~TNsuManager();
  TNsuManager(const TNsuManager&) = delete;
  TNsuManager& operator=(const TNsuManager&) = delete;

  // The next number of the counter: a step of n > 0 reserves a block of n numbers and
  // answers its first; a step of 0 or less one number.
  int32_t GetNext(const std::string& alias, const std::string& name, int32_t step);

  // Version 1 to 2: copies the counters into the database, then saves as version 2.
  void SetVersion(int32_t version);
  int32_t Version() const;
  void Save();
  void MarkDirty();
  // A copy of the counters, by name.
  std::vector<TCounter> Counters() const;

  // Starts and stops the lazy writer (started by the constructor); stopping also stops the
  // reservations ahead.
  void StopWriter();
  // Reserves each version-2 counter's next range ahead, on a thread of the manager.
  void SetReserveAhead(bool on);

 private:
  void Load();
  void SaveLocked();
  TCounter& Find(const std::string& upper_name);
  void ReserveRange(const std::string& alias, TCounter& counter, int32_t step);
  int64_t RangeSize(const TCounter& counter, uint32_t now, int32_t step) const;
  // Takes the range reserved ahead when it holds the block, waiting (bounded) for one whose
  // reservation runs; false when there is none to take.
  bool TakeRangeAhead(std::unique_lock<std::mutex>& lock, TCounter& counter, int64_t block);
  void QueueAhead(TCounter& counter);
  void AheadLoop();
  void StopAhead();
  void WriterLoop();

  // A file descriptor closed with its owner.
  class TLockedFile {
   public:
    explicit TLockedFile(int fd = -1) : fd_(fd) {}
    ~TLockedFile();
    TLockedFile(TLockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TLockedFile& operator=(TLockedFile&& other) noexcept;
    TLockedFile(const TLockedFile&) = delete;
    TLockedFile& operator=(const TLockedFile&) = delete;

   private:
    int fd_;
  };

  const std::string path_;
  TLockedFile lock_;  // the counter file, locked while this manager lives
  const int32_t low_;
  const int32_t high_;
  const std::shared_ptr<TNsuRangeStore> store_;
  const Clock clock_;

  mutable std::mutex mutex_;
  int32_t version_;
  std::map<std::string, TCounter> counters_;
  bool changed_ = false;

  bool reserve_ahead_ = false;
  bool ahead_stopping_ = false;
  std::deque<std::string> ahead_queue_;
  std::condition_variable ahead_wake_;
  std::condition_variable reserved_;
  std::thread ahead_;

  std::mutex writer_mutex_;
  std::condition_variable writer_wake_;
  bool stopping_ = false;
  std::thread writer_;
};

// The text before a dotted name's first "." (empty without one).
std::string LibraryPrefix(const std::string& dotted_name);
// The text before the first ".", then before its first "_", ":" and "!".
std::string FirstNamePart(const std::string& dotted_name);

}  // namespace qel
