// The files of the change log and the process-wide lock around them. A transaction's
// records travel in a record buffer; at commit they are first written durably to a
// pending file, then the database commits, then the records are appended to the day's
// file of their data source and table ("logs/yyyymmdd/<source>.<table>.log"), which the
// replication agent takes after a flush has moved them to "logs/_inprocess/". A failed
// commit discards the pending file. The committing transaction also writes the pending
// file's marker to the database: one left behind by a crash is published when its marker
// committed and moved to "logs/_unconfirmed/" when it did not (RecoverPendingChanges).
//
// Commits hold the change-log lock shared from before the pending file until the records
// are published, so a flush, a reopen or a close (exclusive) never runs in between.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "db/change_record.h"

namespace qel {

class TStream;

// A transaction's records in the order logged: per record a 4-byte length and the table
// name, then a 4-byte length and the line. Held in memory and spilled to a temporary file
// past 8192 bytes.
class TChangeBuffer {
 public:
  TChangeBuffer();
  ~TChangeBuffer();
  TChangeBuffer(const TChangeBuffer&) = delete;
  TChangeBuffer& operator=(const TChangeBuffer&) = delete;

  // A place in the buffer, to cut it back to (the records after a savepoint).
  struct TMark {
    int32_t count = 0;
    int64_t end = 0;
  };

  void Add(const std::string& table, const std::string& line);
  int32_t Count() const { return count_; }
  TMark Mark() const { return {count_, end_}; }
  // Forgets the records added after the mark.
  void CutBackTo(const TMark& mark);
  // Calls the function for every record, in order.
  void ForEach(const std::function<void(const std::string& table, const std::string& line)>& fn) const;
  // The raw bytes of every record, in order.
  void CopyTo(TStream& target) const;

 private:
  std::unique_ptr<TStream> stream_;
  int32_t count_ = 0;
  int64_t end_ = 0;  // bytes of the records kept; a cut leaves stale bytes after it
};

// A transaction's records between the durable pending file and their day files. The
// caller holds TChangeLogReadLock for the whole life of the object.
class TPendingChanges {
 public:
  // Writes the pending file and flushes it to disk; raises when that fails (the caller
  // then must not commit). The day folder is the local date now.
  TPendingChanges(const std::string& data_source, const TChangeBuffer& buffer);
  // Discards the pending file unless the records were published.
  ~TPendingChanges();
  TPendingChanges(const TPendingChanges&) = delete;
  TPendingChanges& operator=(const TPendingChanges&) = delete;

  // Appends the records to their day files, flushes them to disk and removes the pending
  // file. Never raises: the database has committed, so a failure is written to the log
  // "CRITICAL" and the pending file stays for the recovery to publish.
  void Publish();
  void Discard();
  // The name of this transaction's pending file, which the transaction also writes to
  // the database (kChangeLogMarkerTable): letters, digits and "_" only.
  const std::string& Marker() const { return marker_; }

 private:
  const TChangeBuffer& buffer_;
  std::string data_source_;
  std::string day_;
  std::string marker_;
  std::string path_;
  int fd_ = -1;
};

// The table in which a committing transaction records the marker of its pending file: a
// pending file left by a process that ended is published when its marker committed, and
// discarded when it did not.
inline constexpr const char* kChangeLogMarkerTable = "QELSYS_CHANGELOG";

// Publishes or discards the pending files of the data source that their processes left
// behind (those still being written are locked and left alone): `committed` tells whether
// a marker is in the database, `forget` removes it once its records are published. Each
// record reaches its day file once, also when the process ended halfway through
// publishing. Failures are written to the log "CRITICAL" and leave the file for later.
void RecoverPendingChanges(const std::string& data_source,
                           const std::function<bool(const std::string& marker)>& committed,
                           const std::function<void(const std::string& marker)>& forget);

// A test's crash point: the process kills itself when the change log reaches the point
// named by the environment variable QEL_CHANGELOG_CRASH_POINT ("pending", "marker",
// "commit", "publish").
void ChangeLogCrashPoint(const char* point);

// The change-log lock held shared by a committing connection.
class TChangeLogReadLock {
 public:
  TChangeLogReadLock();
  ~TChangeLogReadLock();
  TChangeLogReadLock(const TChangeLogReadLock&) = delete;
  TChangeLogReadLock& operator=(const TChangeLogReadLock&) = delete;
};

// The folder of the log ("<program folder>logs/" unless set), ending in '/'.
std::string ChangeLogFolder();
void SetChangeLogFolder(const std::string& folder);
// The local date-time the log reads for day folders and record times (tests set their own).
double ChangeLogNow();
void SetChangeLogClock(std::function<double()> clock);

// Makes the write-file cache and moves aside pending files left by processes that ended.
void OpenChangeLogFiles();
// Closes every open log file and makes a new cache.
void ReopenChangeLogFiles();
// Closes every open log file; commits with records fail afterwards until the next open.
void CloseChangeLogFiles();
// Moves every day folder of the log (not those beginning with "_") into "_inprocess/",
// appending to files that are already there.
void FlushChangeLogs();

}  // namespace qel
