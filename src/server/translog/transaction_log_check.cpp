#include "server/translog/transaction_log_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "server/translog/transaction_log.h"

namespace qel {

TTranslogCheck CheckTransactionLog(TqelTransactionLog& log) {
  TTranslogCheck check;
  for (const TTranslogPart& part : log.ListParts()) {
    ++check.parts;
    TqelTransactionLogFile* file = TransactionLogFiles().Acquire(part.path);
    struct Release {
      TqelTransactionLogFile*& file;
      ~Release() { TransactionLogFiles().Release(file); }
    } release{file};
    const auto fault = [&](int64_t at, const std::string& what) {
      check.faults.push_back(part.path + " at " + std::to_string(at) + ": " + what);
    };
    std::map<int64_t, TTransactionRec> records;
    int64_t position = file->FirstRecord();
    for (;;) {
      TTransactionRec record;
      int64_t next = 0;
      if (!file->ReadAt(position, record, next)) break;
      records.emplace(position, std::move(record));
      position = next;
    }
    if (position != file->Size()) fault(position, "bytes after the last whole record");
    check.records += static_cast<int64_t>(records.size());
    if (file->Version() < 2) continue;
    for (const auto& [at, record] : records) {
      const struct {
        int32_t link;
        bool same_user;
        const char* name;
      } links[] = {{record.prev_record, false, "record"},
                   {record.prev_object, false, "object"},
                   {record.prev_user, true, "user"}};
      for (const auto& link : links) {
        if (link.link == 0) continue;
        ++check.chain_links;
        const auto previous = records.find(link.link);
        if (link.link >= at || previous == records.end()) {
          fault(at, std::string(link.name) + " chain names no earlier record: " + std::to_string(link.link));
        } else if (link.same_user ? TranslogUserKey(previous->second.user_group, previous->second.user_name) !=
                                        TranslogUserKey(record.user_group, record.user_name)
                                  : TranslogObjectKey(previous->second.method) != TranslogObjectKey(record.method)) {
          fault(at, std::string(link.name) + " chain leads to a record of another " +
                        (link.same_user ? "user" : "object"));
        }
      }
    }
    // The index: each object's and user's newest position is a record of that key, and its
    // chain goes strictly backwards to 0.
    const std::string index_name = part.path.substr(0, part.path.size() - 4) + ".idx";
    struct stat info {};
    if (::stat(index_name.c_str(), &info) != 0) continue;
    TqelTransactionLogIndex* index = TransactionLogIndexes().Acquire(index_name);
    struct ReleaseIndex {
      TqelTransactionLogIndex*& index;
      ~ReleaseIndex() { TransactionLogIndexes().Release(index); }
    } release_index{index};
    // Each key with the position of its first record.
    std::map<std::pair<std::string, bool>, int64_t> keys;
    for (const auto& [at, record] : records) {
      keys.emplace(std::pair{TranslogObjectKey(record.method), false}, at);
      keys.emplace(std::pair{TranslogUserKey(record.user_group, record.user_name), true}, at);
    }
    // A crash between a commit's records and its index leaves records past the newest
    // position the index names; the next run's first commit indexes them. A key with no
    // record before that point is not missing from the index.
    int64_t horizon = 0;
    for (const auto& [key, first] : keys) {
      int32_t newest = 0;
      if (index->Find(key.first, newest)) horizon = std::max<int64_t>(horizon, newest);
    }
    for (const auto& [entry, first] : keys) {
      const auto& [key, user] = entry;
      int32_t newest = 0;
      if (!index->Find(key, newest)) {
        if (first <= horizon) fault(0, "the index lacks " + key);
        continue;
      }
      int64_t limit = INT64_MAX;
      for (int64_t at = newest; at != 0;) {
        const auto found = records.find(at);
        if (at >= limit || found == records.end()) {
          fault(at, "the chain of " + key + " does not go backwards through records");
          break;
        }
        const TTransactionRec& record = found->second;
        const std::string own = user ? TranslogUserKey(record.user_group, record.user_name)
                                     : TranslogObjectKey(record.method);
        if (own != key) {
          fault(at, "the chain of " + key + " reaches a record of " + own);
          break;
        }
        limit = at;
        at = user ? record.prev_user : record.prev_object;
      }
    }
  }
  return check;
}

}  // namespace qel
