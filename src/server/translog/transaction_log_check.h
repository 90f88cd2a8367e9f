// A read-only check of a transaction log's files, for an administrator after a crash or
// before trusting a blame. Nothing is opened for writing and nothing is repaired: what the
// broker's opening would repair (a record cut short at the end, an index's write-ahead
// log) is reported as a note, and the index is read as that opening would see it.
//
// Per part: every record is whole; every data block lies inside the ".dat" file, reads as
// the parameter recordset and the result recordset that were saved, fills its data-size
// field exactly and overlaps no other block; every chain field names an earlier record of
// the same object or user, and no two records name the same record in one chain (the
// later one skipped a record); a record chain joins records whose data blocks hold a key
// value they share; the index's pages are whole, their counts match their entries and the
// keys ascend; each index key names a record of its own kind (the object, the user, a
// record of the object holding that key value) and leads strictly backwards through
// records of that key; and the chain of each object and user passes every record of it up
// to its newest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

class TqelTransactionLog;

struct TTranslogCheck {
  int64_t parts = 0;
  int64_t records = 0;
  int64_t chain_links = 0;
  std::vector<std::string> faults;  // empty when everything is whole
  std::vector<std::string> notes;   // what the broker's next opening repairs
};

// The log beside the base name ("<folder>/translog.tlg").
TTranslogCheck CheckTransactionLog(const std::string& base_name);
// The same for the files of an open log.
TTranslogCheck CheckTransactionLog(TqelTransactionLog& log);

}  // namespace qel
