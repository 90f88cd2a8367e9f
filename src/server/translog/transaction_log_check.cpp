#include "server/translog/transaction_log_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string_view>

#include "foundation/btree_reader.h"
#include "foundation/byte_stream.h"
#include "foundation/exception.h"
#include "foundation/positioned_io.h"
#include "recordset/recordset.h"
#include "server/translog/transaction_log.h"

namespace qel {
namespace {

bool ReadCheckedFile(const std::string& name, std::string& bytes) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  try {
    bytes = ReadFileAt(fd, 0, FileSizeOf(fd));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return true;
}

// Empty when the block reads as the saved recordsets and ends where its size says.
std::string BlockTrouble(std::string_view block) {
  try {
    TMemoryStream stream;
    stream.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
    stream.SetPosition(0);
    TqelRecordset params(TStructureKind::kParameters);
    params.LoadFromStream(stream, true);
    if (stream.Position() < stream.Size()) {
      TqelRecordset result(TStructureKind::kResultFields);
      result.LoadFromStream(stream, true);
    }
    if (stream.Position() != stream.Size())
      return "the data block holds " + std::to_string(stream.Size() - stream.Position()) + " bytes after its recordsets";
    return {};
  } catch (const std::exception& error) {
    return std::string("the data block does not read as recordsets: ") + error.what();
  }
}

using TRecords = std::map<int64_t, TTransactionRec>;

class TPartCheck {
 public:
  TPartCheck(const std::string& path, TTranslogCheck& check)
      : path_(path), stem_(path.substr(0, path.size() - 4)), check_(check) {}

  void Run() {
    std::string bytes;
    if (!ReadCheckedFile(path_, bytes)) return Fault(0, "the record file cannot be read");
    int32_t version = 0;
    ReadRecords(bytes, version);
    CheckData();
    // Another writer's file has no chains; its index must still name its records.
    if (version >= 2) CheckLinks();
    CheckIndex(version >= 2);
  }

 private:
  void Fault(int64_t at, const std::string& what) {
    check_.faults.push_back(path_ + " at " + std::to_string(at) + ": " + what);
  }

  void ReadRecords(const std::string& bytes, int32_t& version) {
    int32_t first = 0;
    ReadTranslogFileHeader(bytes, version, first);
    if (TranslogHeaderDamaged(bytes)) {
      // Its records cannot be told apart from the header's bytes: nothing of it is read.
      version = 0;
      return Fault(0, "the record file's header is damaged");
    }
    int64_t position = first;
    for (;;) {
      TTransactionRec record;
      int64_t next = 0;
      if (!DecodeTransactionRecAt(bytes, position, version, record, next)) break;
      records_.emplace(position, std::move(record));
      position = next;
    }
    if (version < 2 && records_.empty() && !bytes.empty()) {
      Fault(0, "the record file has no header and no record reads from it");
    } else if (position != static_cast<int64_t>(bytes.size())) {
      check_.notes.push_back(path_ + " at " + std::to_string(position) +
                             ": a record cut short at the end, which opening the part takes off");
    }
    check_.records += static_cast<int64_t>(records_.size());
  }

  void CheckData() {
    if (records_.empty()) return;
    const std::string name = stem_ + ".dat";
    std::string data;
    if (!ReadCheckedFile(name, data)) return Fault(0, "the data file " + name + " is missing");
    const auto size = static_cast<int64_t>(data.size());
    std::map<int64_t, std::pair<int64_t, int64_t>> blocks;  // position: size, record
    for (const auto& [at, record] : records_) {
      if (record.data_pos < 0 || record.data_size < 0) {
        Fault(at, "a negative data position or size");
        continue;
      }
      if (record.data_size == 0) continue;
      if (static_cast<int64_t>(record.data_pos) + record.data_size > size) {
        Fault(at, "the data block runs past the end of " + name + " (" + std::to_string(size) + " bytes)");
        continue;
      }
      const std::string_view block = std::string_view(data).substr(static_cast<size_t>(record.data_pos),
                                                                   static_cast<size_t>(record.data_size));
      const std::string trouble = BlockTrouble(block);
      if (!trouble.empty()) Fault(at, trouble);
      if (trouble.empty()) keys_[at] = TranslogKeyValuesOf(block);
      const auto [it, added] = blocks.emplace(record.data_pos, std::pair{int64_t{record.data_size}, at});
      if (!added) Fault(at, "the data block of the record at " + std::to_string(it->second.second) + " again");
    }
    int64_t end = 0;
    int64_t owner = 0;
    for (const auto& [position, block] : blocks) {
      if (position < end)
        Fault(block.second, "the data block overlaps that of the record at " + std::to_string(owner));
      if (position + block.first > end) {
        end = position + block.first;
        owner = block.second;
      }
    }
  }

  static std::string ObjectOf(const TTransactionRec& record) { return TranslogObjectKey(record.method); }
  static std::string UserOf(const TTransactionRec& record) {
    return TranslogUserKey(record.user_group, record.user_name);
  }
  static std::string Cut(const std::string& key) { return key.substr(0, TqelTransactionLogIndex::kMaxKey); }

  // What a record's data block says of its key; not known without a block.
  const TTranslogKeyValues& KeysOf(int64_t at) const {
    static const TTranslogKeyValues unknown;
    const auto found = keys_.find(at);
    return found == keys_.end() ? unknown : found->second;
  }

  // A record chain joins records of one key: neither end may be a record whose block holds
  // no key value, and the two must share one of the values their blocks hold.
  void CheckRecordLink(int64_t at, int64_t previous) {
    const TTranslogKeyValues& mine = KeysOf(at);
    const TTranslogKeyValues& theirs = KeysOf(previous);
    if (mine.Keyless()) return Fault(at, "record chain links a record without a key value to " + std::to_string(previous));
    if (theirs.Keyless())
      return Fault(at, "record chain leads to a record without a key value: " + std::to_string(previous));
    if (!mine.known || !theirs.known) return;
    for (const std::string& value : mine.values) {
      if (theirs.values.count(value) != 0) return;
    }
    Fault(at, "record chain leads to a record of another key: " + std::to_string(previous));
  }

  void CheckLinks() {
    // Each chain is a line: a record follows at most one record of each of its chains, so a
    // record that two records name was skipped by the later one.
    std::map<int64_t, int64_t> followed[3];
    for (const auto& [at, record] : records_) {
      const struct {
        int32_t link;
        bool same_user;
        const char* name;
      } links[] = {{record.prev_record, false, "record"},
                   {record.prev_object, false, "object"},
                   {record.prev_user, true, "user"}};
      for (size_t kind = 0; kind < 3; ++kind) {
        const auto& link = links[kind];
        if (link.link == 0) continue;
        ++check_.chain_links;
        const auto previous = records_.find(link.link);
        if (link.link >= at || previous == records_.end()) {
          Fault(at, std::string(link.name) + " chain names no earlier record: " + std::to_string(link.link));
          continue;
        }
        if (link.same_user ? UserOf(previous->second) != UserOf(record)
                           : ObjectOf(previous->second) != ObjectOf(record)) {
          Fault(at, std::string(link.name) + " chain leads to a record of another " +
                        (link.same_user ? "user" : "object"));
          continue;
        }
        const auto [first, added] = followed[kind].emplace(link.link, at);
        if (!added) {
          Fault(at, std::string(link.name) + " chain skips the record at " + std::to_string(first->second) +
                        ", which follows " + std::to_string(link.link) + " too");
        }
        if (kind == 0) CheckRecordLink(at, link.link);
      }
    }
  }

  // The kind of chain an index key heads, told by the record it names.
  enum class TKind { kObject, kUser, kRecord, kNone };

  TKind KindOf(const std::string& key, const TTransactionRec& record) const {
    if (key == Cut(ObjectOf(record))) return TKind::kObject;
    if (key == Cut(UserOf(record))) return TKind::kUser;
    const std::string prefix = ObjectOf(record) + "|";
    if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0) return TKind::kRecord;
    return TKind::kNone;
  }

  // Every key of the index names a record of the part, also when no record could be read;
  // with chains, each key's chain is followed too.
  void CheckIndex(bool chains) {
    const std::string name = stem_ + ".idx";
    const TBTreeReading index = ReadBTreeFile(name);
    if (!index.opened && index.faults.empty()) {
      if (!records_.empty()) Fault(0, "the index " + name + " is missing");
      return;
    }
    for (const std::string& fault : index.faults) check_.faults.push_back(fault);
    for (const std::string& note : index.notes) check_.notes.push_back(note);
    if (!index.opened) return;
    std::map<std::string, int32_t> newest;
    for (const TBTreeEntry& entry : index.entries) newest[entry.key] = entry.value;
    for (const TBTreeEntry& entry : index.entries) {
      if (chains) {
        CheckIndexed(entry.key, entry.value);
      } else if (records_.count(entry.value) == 0) {
        Fault(entry.value, "the index's key " + entry.key + " names no record");
      }
    }
    if (chains) CheckEveryKeyIndexed(newest);
  }

  // The chain an index key heads goes strictly backwards through records of that key and,
  // for an object or a user, passes every record of it up to the newest.
  void CheckIndexed(const std::string& key, int32_t newest) {
    const auto found = records_.find(newest);
    if (found == records_.end()) return Fault(newest, "the index's key " + key + " names no record");
    const TKind kind = KindOf(key, found->second);
    if (kind == TKind::kNone) return Fault(newest, "the index's key " + key + " names a record of " + found->second.method);
    std::set<int64_t> passed;
    int64_t limit = INT64_MAX;
    for (int64_t at = newest; at != 0;) {
      const auto step = records_.find(at);
      if (at >= limit || step == records_.end())
        return Fault(at, "the chain of " + key + " does not go backwards through records");
      const TTransactionRec& record = step->second;
      if (KindOf(key, record) != kind)
        return Fault(at, "the chain of " + key + " reaches a record of " +
                             (kind == TKind::kUser ? UserOf(record) : ObjectOf(record)));
      passed.insert(at);
      limit = at;
      at = kind == TKind::kUser ? record.prev_user : kind == TKind::kObject ? record.prev_object : record.prev_record;
    }
    if (kind == TKind::kRecord) {
      const TTranslogKeyValues& keys = KeysOf(newest);
      if (keys.Keyless()) return Fault(newest, "the index's key " + key + " names a record without a key value");
      if (!keys.known) return;
      for (const std::string& value : keys.values) {
        if (Cut(TranslogRecordKey(found->second.method, value)) == key) return;
      }
      return Fault(newest, "the index's key " + key + " names a record of another key");
    }
    for (const auto& [at, record] : records_) {
      if (at > newest) break;
      if (KindOf(key, record) == kind && passed.count(at) == 0)
        return Fault(at, "the chain of " + key + " passes by this record of it");
    }
  }

  // A crash between a commit's records and its index leaves records past the newest
  // position the index names; the next run's first commit indexes them. A key with no
  // record before that point is not missing from the index.
  void CheckEveryKeyIndexed(const std::map<std::string, int32_t>& newest) {
    std::map<std::string, int64_t> firsts;
    for (const auto& [at, record] : records_) {
      firsts.emplace(Cut(ObjectOf(record)), at);
      firsts.emplace(Cut(UserOf(record)), at);
    }
    int64_t horizon = 0;
    for (const auto& [key, first] : firsts) {
      if (const auto found = newest.find(key); found != newest.end()) horizon = std::max<int64_t>(horizon, found->second);
    }
    for (const auto& [key, first] : firsts) {
      if (newest.count(key) == 0 && first <= horizon) Fault(0, "the index lacks " + key);
    }
  }

  const std::string path_;
  const std::string stem_;
  TTranslogCheck& check_;
  TRecords records_;
  std::map<int64_t, TTranslogKeyValues> keys_;  // of the records whose blocks read whole
};

}  // namespace

TTranslogCheck CheckTransactionLog(const std::string& base_name) {
  TTranslogCheck check;
  for (const TTranslogPart& part : ListTranslogParts(base_name)) {
    ++check.parts;
    TPartCheck(part.path, check).Run();
  }
  return check;
}

TTranslogCheck CheckTransactionLog(TqelTransactionLog& log) { return CheckTransactionLog(log.BaseName()); }

}  // namespace qel
