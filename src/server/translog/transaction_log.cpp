#include "server/translog/transaction_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <tuple>

#include "contract/interface.h"
#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/log_files.h"
#include "recordset/blob_stream.h"
#include "recordset/expression_parser.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

constexpr int64_t kHeaderSize = 8;  // of a record file of this writer
constexpr int64_t kLargeForm = 65535;
constexpr int64_t kLargestShownBlock = 5242880;
constexpr uint8_t kWithRows = 17;
constexpr uint8_t kWithoutRows = 49;

std::string WithExtension(const std::string& tlg_path, const char* extension) {
  return tlg_path.substr(0, tlg_path.size() - 4) + extension;
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void AddField(TQELSymbolDefs& defs, const char* name, char letter, uint16_t size) {
  TQELSymbolDef& def = defs.AddSymbol(name);
  def.SetFormat(letter);
  def.SetSize(size);
}

// The answer's fields: the contract's when the repository has it, else the system's own.
std::unique_ptr<TqelRecordset> AnswerFor(const char* contract,
                                         const std::vector<std::tuple<const char*, char, uint16_t>>& fields) {
  auto answer = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  if (QELInterfaces().InterfaceExists(contract)) {
    answer->SetStructure(contract);
  } else {
    auto defs = std::make_unique<TQELSymbolDefs>();
    for (const auto& [name, letter, size] : fields) AddField(*defs, name, letter, size);
    answer->SetFieldDefs(std::move(defs));
  }
  answer->SetName(contract);
  return answer;
}

uint8_t ContractTypeOf(const std::string& method) {
  TQELInterfaces& interfaces = QELInterfaces();
  TQELInterface* found = interfaces.FindInterface(method);
  if (found == nullptr) return 0;
  return interfaces.ReadInterface(*found, method, [](TQELInterface& intf) { return intf.GetContractType(); });
}

// The text of the key field's value in the current row, empty when there is none.
std::string KeyValueOf(uint8_t contract_type, TqelRecordset& params, TqelRecordset* result) {
  TqelRecordset* source = nullptr;
  if (contract_type == TQELInterface::kUpdate || contract_type == TQELInterface::kDelete) {
    source = &params;
  } else if (contract_type == TQELInterface::kCreate && result != nullptr && result->GetRecordCount() > 0) {
    source = result;
    if (result->GetEof()) result->First();
  }
  if (source == nullptr) return {};
  for (int32_t i = 0; i < source->GetFieldCount(); ++i) {
    const TQELSymbolDef& def = source->GetFieldDef(i);
    if (def.Format() != '+' && (def.Flags() & 4) == 0) continue;
    const Variant value = source->GetFieldValue(i);
    return VarIsEmptyOrNull(value) ? std::string() : VarToText(value);
  }
  return {};
}

std::string LastNamePart(const std::string& method) {
  const size_t dot = method.rfind('.');
  return dot == std::string::npos ? method : method.substr(dot + 1);
}

std::unique_ptr<TqelRecordset> LoadForm(TMemoryStream& stream, TStructureKind kind) {
  auto form = std::make_unique<TqelRecordset>(kind);
  form->LoadFromStream(stream, true);
  if (form->GetRecordCount() > 0) form->First();
  return form;
}

// The parameter and result recordsets of a data block; either may be missing.
struct BlockForms {
  std::unique_ptr<TqelRecordset> params;
  std::unique_ptr<TqelRecordset> result;
};

BlockForms LoadBlock(const std::string& bytes) {
  BlockForms forms;
  if (bytes.empty()) return forms;
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  forms.params = LoadForm(stream, TStructureKind::kParameters);
  if (stream.Position() < stream.Size()) forms.result = LoadForm(stream, TStructureKind::kResultFields);
  return forms;
}

// The parts a registry lends for one call, given back on every way out.
template <class Registry, class T>
struct Lent {
  Registry& registry;
  T* object = nullptr;
  Lent(Registry& r, const std::string& name) : registry(r), object(r.Acquire(name)) {}
  ~Lent() { registry.Release(object); }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  T* operator->() const { return object; }
};
using LentFile = Lent<TqelTransactionLogFileManager, TqelTransactionLogFile>;
using LentData = Lent<TqelTransactionLogDataManager, TqelTransactionDataFile>;
using LentIndex = Lent<TqelTransactionLogIndexManager, TqelTransactionLogIndex>;

std::string ValueText(const Variant& value) {
  return VarIsEmptyOrNull(value) ? std::string() : VarToText(value);
}

}  // namespace

namespace {

// The first key field's values in the rows of one recordset of a data block.
void AddKeyValues(TqelRecordset& form, TTranslogKeyValues& keys) {
  int32_t field = -1;
  for (int32_t i = 0; i < form.GetFieldCount() && field < 0; ++i) {
    const TQELSymbolDef& def = form.GetFieldDef(i);
    if (def.Format() == '+' || (def.Flags() & 4) != 0) field = i;
  }
  if (field < 0) return;
  // A form saved without its rows cannot tell its key.
  if (form.GetRecordCount() == 0) keys.known = false;
  for (form.First(); !form.GetEof(); form.Next()) {
    const Variant value = form.GetFieldValue(field);
    if (!VarIsEmptyOrNull(value)) keys.values.insert(AnsiUpperCase(VarToText(value)));
  }
}

}  // namespace

TTranslogKeyValues TranslogKeyValuesOf(std::string_view block) {
  TTranslogKeyValues keys;
  if (block.empty()) return keys;
  try {
    TMemoryStream stream;
    stream.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
    stream.SetPosition(0);
    keys.known = true;
    TqelRecordset params(TStructureKind::kParameters);
    params.LoadFromStream(stream, true);
    AddKeyValues(params, keys);
    if (stream.Position() < stream.Size()) {
      TqelRecordset result(TStructureKind::kResultFields);
      result.LoadFromStream(stream, true);
      AddKeyValues(result, keys);
    }
  } catch (const std::exception&) {
    keys.known = false;
  }
  return keys;
}

std::string TranslogObjectKey(const std::string& method) {
  const size_t dot = method.rfind('.');
  return AnsiUpperCase(dot == std::string::npos ? method : method.substr(0, dot));
}

std::string TranslogRecordKey(const std::string& method, const std::string& key_value) {
  return TranslogObjectKey(method) + "|" + AnsiUpperCase(key_value);
}

std::string TranslogUserKey(const std::string& user_group, const std::string& user_name) {
  return AnsiUpperCase(user_group + "|" + user_name);
}

TqelTransactionLog::TqelTransactionLog(const std::string& base_name, int32_t retention_months,
                                       uint32_t releaser_interval_ms)
    : base_name_(base_name), retention_months_(retention_months) {
  const std::filesystem::path path(base_name);
  folder_ = path.parent_path().string();
  stem_ = path.stem().string();
  if (!folder_.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    ::chmod(folder_.c_str(), 0700);
  }
  if (retention_months_ > 0) {
    const TDateParts now = DecodeDateTime(Now());
    RemoveOldMonths(now.year, now.month);
  }
  releaser_ = std::make_unique<TqelFileReleaser>(releaser_interval_ms);
}

TqelTransactionLog::~TqelTransactionLog() {
  releaser_.reset();
  // The files nobody holds any more are closed now, not by a releaser that is gone: an
  // index closed whole leaves no write-ahead log behind.
  TransactionLogIndexes().ReleaseUnused();
  TransactionLogFiles().ReleaseUnused();
  TransactionLogData().ReleaseUnused();
}

std::string TqelTransactionLog::PartName(int32_t year, int32_t month, int32_t part) const {
  char text[32];
  std::snprintf(text, sizeof text, "_%04d-%02d", year, month);
  std::string name = (folder_.empty() ? std::string() : folder_ + "/") + stem_ + text;
  if (part > 0) name += "-" + std::to_string(part);
  return name + ".tlg";
}

std::vector<TTranslogPart> TqelTransactionLog::ListParts() const { return ListTranslogParts(base_name_); }

std::vector<TTranslogPart> ListTranslogParts(const std::string& base_name) {
  const std::filesystem::path path(base_name);
  const std::string folder = path.parent_path().string();
  std::vector<TTranslogPart> parts;
  std::error_code error;
  const std::string prefix = path.stem().string() + "_";
  for (const auto& item : std::filesystem::directory_iterator(folder.empty() ? "." : folder, error)) {
    const std::string file = item.path().filename().string();
    if (file.size() < prefix.size() + 11 || !AnsiStartsText(file, prefix) ||
        !AnsiSameText(file.substr(file.size() - 4), ".tlg"))
      continue;
    const std::string middle = file.substr(prefix.size(), file.size() - prefix.size() - 4);
    TTranslogPart part;
    part.path = item.path().string();
    char dash1 = 0;
    char dash2 = 0;
    int used = 0;
    if (std::sscanf(middle.c_str(), "%4d%c%2d%n", &part.year, &dash1, &part.month, &used) != 3 || dash1 != '-' ||
        used != 7)
      continue;
    if (middle.size() > 7) {
      int more = 0;
      if (std::sscanf(middle.c_str() + 7, "%c%d%n", &dash2, &part.part, &more) != 2 || dash2 != '-' ||
          static_cast<size_t>(7 + more) != middle.size() || part.part < 1)
        continue;
    }
    if (part.month < 1 || part.month > 12) continue;
    parts.push_back(std::move(part));
  }
  std::sort(parts.begin(), parts.end(), [](const TTranslogPart& a, const TTranslogPart& b) {
    return std::tie(a.year, a.month, a.part) < std::tie(b.year, b.month, b.part);
  });
  return parts;
}

void TqelTransactionLog::RemoveOldMonths(int32_t year, int32_t month) {
  if (retention_months_ <= 0) return;
  const int32_t first_kept = year * 12 + (month - 1) - (retention_months_ - 1);
  for (const TTranslogPart& part : ListParts()) {
    if (part.year * 12 + (part.month - 1) >= first_kept) continue;
    TransactionLogIndexes().ReleaseUnused();
    TransactionLogFiles().ReleaseUnused();
    TransactionLogData().ReleaseUnused();
    for (const char* extension : {".tlg", ".dat", ".idx", ".wal"}) {
      ::unlink(WithExtension(part.path, extension).c_str());
    }
    WriteLog(1, "TRANSLOG_PART_REMOVED " + part.path);
  }
}

void TqelTransactionLog::Write(const std::string& user_name, const std::string& user_group,
                               TqelRecordset& params, TqelRecordset* result) {
  Write(user_name, user_group, params, result, ContractTypeOf(params.GetName()), Now());
}

void TqelTransactionLog::Write(const std::string& user_name, const std::string& user_group,
                               TqelRecordset& params, TqelRecordset* result, uint8_t contract_type,
                               TDateTime when) {
  TTransactionRec record;
  record.date = when;
  const TQELCustomSymbolDefs* defs = params.GetFieldDefs();
  record.version = defs != nullptr ? defs->GetVersion() : 0;
  record.user_name = user_name;
  record.user_group = user_group;
  record.method = params.GetName();
  const std::string key_value = KeyValueOf(contract_type, params, result);

  // Which part: the month of the call, past the parts that are full.
  const TDateParts date = DecodeDateTime(when);
  std::string tlg_name;
  {
    std::lock_guard registry_guard(TransactionLogFiles().Lock());
    std::lock_guard guard(name_lock_);
    const std::string month = PartName(date.year, date.month, 0);
    if (month != month_name_) {
      month_name_ = month;
      part_number_ = 0;
      RemoveOldMonths(date.year, date.month);
    }
    bool set_aside = false;
    for (;;) {
      tlg_name = PartName(date.year, date.month, part_number_);
      std::string trouble;
      const PartUse use = UseOfPart(tlg_name, trouble);
      if (use == PartUse::kWrite) break;
      // The name is free again once its files are set aside; once is enough.
      if (use == PartUse::kSetAside && !set_aside && SetAsidePart(tlg_name, trouble)) {
        set_aside = true;
        continue;
      }
      ++part_number_;
    }
  }
  LentFile file(TransactionLogFiles(), tlg_name);
  LentData data(TransactionLogData(), WithExtension(tlg_name, ".dat"));
  LentIndex index(TransactionLogIndexes(), WithExtension(tlg_name, ".idx"));

  TTranslogPendingWrite write;
  write.record = std::move(record);
  {
    TMemoryStream block;
    params.SaveToStream(block, params.GetStorageSize() > kLargeForm ? kWithoutRows : kWithRows);
    if (result != nullptr) {
      const bool large = result->GetStorageSize() > kLargeForm || result->GetRecordCount() > 1;
      result->SaveToStream(block, large ? kWithoutRows : kWithRows);
    }
    write.block = block.ToString();
  }
  write.has_record_key = !key_value.empty();
  if (write.has_record_key) write.keys.push_back(TranslogRecordKey(write.record.method, key_value));
  write.keys.push_back(TranslogObjectKey(write.record.method));
  write.keys.push_back(TranslogUserKey(user_group, user_name));
  file->Commit(write, [&](TTranslogBatch& batch, bool first_commit) {
    CommitBatch(*file.object, *data.object, *index.object, batch, first_commit);
  });
}

// Whether the part can take this writer's records. A part of another writer, one whose
// header was damaged and one that is full are kept as they are: the records go to the next
// part. So is a part whose records and other files disagree: a record whose data block lies
// past the end of the data file, an index that names records past the last one. A part
// without a record beside an index or data file that holds some (its record file emptied,
// or cut inside or after its header) was not started by this writer, or not as it is now:
// it is set aside. The trouble says what disagrees.
TqelTransactionLog::PartUse TqelTransactionLog::UseOfPart(const std::string& tlg_name, std::string& trouble) {
  if (refused_parts_.count(tlg_name) != 0) return PartUse::kNext;
  LentFile file(TransactionLogFiles(), tlg_name);
  if (file->Version() != 2) {
    if (file->Size() > kHeaderSize) return PartUse::kNext;
    trouble = file->Size() == 0 ? "the record file is empty but its data or index file is not"
                                : "the record file holds neither a record nor a whole header";
    return PartUse::kSetAside;
  }
  LentData data(TransactionLogData(), WithExtension(tlg_name, ".dat"));
  if (file->Size() > kTranslogPartLimit || data->Size() > kTranslogPartLimit) return PartUse::kNext;
  if (agreed_parts_.count(tlg_name) != 0) return PartUse::kWrite;
  LentIndex index(TransactionLogIndexes(), WithExtension(tlg_name, ".idx"));
  const int64_t last = file->LastRecord();
  if (last < 0) {
    // Data blocks without records are those of a commit a crash cut short; an index is
    // stored only after its records.
    if (index->EntryCount() == 0) {
      agreed_parts_.insert(tlg_name);
      return PartUse::kWrite;
    }
    trouble = "the record file holds no record but the index names some";
    return PartUse::kSetAside;
  }
  TTransactionRec record;
  int64_t next = 0;
  if (!file->ReadAt(last, record, next)) {
    trouble = "its last record cannot be read";
  } else if (int64_t{record.data_pos} + record.data_size > data->Size()) {
    trouble = "the data block of its last record lies past the end of the data file";
  } else {
    for (const std::string& key :
         {TranslogObjectKey(record.method), TranslogUserKey(record.user_group, record.user_name)}) {
      int32_t named = 0;
      if (index->Find(key, named) && named > last) trouble = "the index names records past its last record";
    }
  }
  if (trouble.empty()) {
    agreed_parts_.insert(tlg_name);
    return PartUse::kWrite;
  }
  refused_parts_.insert(tlg_name);
  WriteLog(0, "TRANSLOG_HEADER_DAMAGED " + tlg_name + ": " + trouble + "; the part is kept as it is", "FAULTS");
  return PartUse::kNext;
}

// Moves the part's files out of the log's way, each to "<part>.damaged[-n]" with its own
// extension, so that what they hold is kept and the part's name is free for a new part.
// False when one of them is open (a query reads it) or cannot be moved: the part is then
// kept as it is.
bool TqelTransactionLog::SetAsidePart(const std::string& tlg_name, const std::string& trouble) {
  static constexpr const char* kExtensions[] = {".tlg", ".dat", ".idx", ".wal"};
  std::lock_guard files(TransactionLogFiles().Lock());
  std::lock_guard indexes(TransactionLogIndexes().Lock());
  std::lock_guard data(TransactionLogData().Lock());
  const std::string stem = tlg_name.substr(0, tlg_name.size() - 4);
  bool moved = TransactionLogFiles().Close(tlg_name) && TransactionLogIndexes().Close(stem + ".idx") &&
               TransactionLogData().Close(stem + ".dat");
  std::string aside;
  for (int32_t n = 1; moved; ++n) {
    aside = stem + ".damaged" + (n > 1 ? "-" + std::to_string(n) : std::string());
    if (std::none_of(std::begin(kExtensions), std::end(kExtensions),
                     [&](const char* extension) { return PathExists(aside + extension); }))
      break;
  }
  for (const char* extension : kExtensions) {
    if (moved && PathExists(stem + extension))
      moved = ::rename((stem + extension).c_str(), (aside + extension).c_str()) == 0;
  }
  agreed_parts_.erase(tlg_name);
  if (!moved) refused_parts_.insert(tlg_name);
  WriteLog(0,
           "TRANSLOG_HEADER_DAMAGED " + tlg_name + ": " + trouble +
               (moved ? "; its files are kept as " + aside + ".*" : "; the part is kept as it is"),
           "FAULTS");
  return moved;
}

// One commit of a part for every write queued: the data blocks with one sync, then, under
// the index's lock, the records chained to the newest record of each key (in the index, or
// earlier in the batch) with one sync, then the index with one commit of the tree. A crash
// before the index's commit leaves records the index does not name; the first commit of
// the next run names them (the object and user keys of the part's unindexed tail).
void TqelTransactionLog::CommitBatch(TqelTransactionLogFile& file, TqelTransactionDataFile& data,
                                     TqelTransactionLogIndex& index, TTranslogBatch& batch, bool first_commit) {
  for (TTranslogPendingWrite* write : batch) {
    write->record.data_size = static_cast<int32_t>(write->block.size());
    write->record.data_pos = data.AppendBlockUnsynced(write->block);
  }
  // Every block is on disk before a record points to it.
  data.Sync();
  std::lock_guard chain_guard(index.Lock());
  std::map<std::string, int32_t> newest;
  if (first_commit) IndexUnindexedTail(file, data, index, newest);
  const auto previous = [&](const std::string& key) {
    const std::string cut = key.substr(0, TqelTransactionLogIndex::kMaxKey);
    const auto found = newest.find(cut);
    if (found != newest.end()) return found->second;
    int32_t position = 0;
    return index.Find(cut, position) ? position : 0;
  };
  for (TTranslogPendingWrite* write : batch) {
    TTransactionRec& record = write->record;
    size_t next_key = 0;
    record.prev_record = write->has_record_key ? previous(write->keys[next_key++]) : 0;
    record.prev_object = previous(write->keys[next_key++]);
    record.prev_user = previous(write->keys[next_key]);
    const int32_t position = file.Append(record);
    for (const std::string& key : write->keys) newest[key.substr(0, TqelTransactionLogIndex::kMaxKey)] = position;
  }
  // Every record is on disk before the index names it.
  file.Sync();
  index.Store(newest);
}

// The records at the end of the part that a crash kept out of the index: the first record
// whose object key the index places before it, and every one after it, had their commit
// cut short (commits are whole and in order). Their object and user keys go to the index
// now, and so does the record key of each one that continues a record chain: of the key
// values its data block can hold, the one whose newest record is the one it follows. (A
// record that began a chain cannot tell its key without its contract: the chain of its key
// begins again after it.)
void TqelTransactionLog::IndexUnindexedTail(TqelTransactionLogFile& file, TqelTransactionDataFile& data,
                                            TqelTransactionLogIndex& index,
                                            std::map<std::string, int32_t>& newest) {
  if (file.Version() < 2) return;
  // Mostly the last record is indexed, and nothing needs reading.
  const int64_t last = file.LastRecord();
  if (last < 0) return;
  {
    TTransactionRec record;
    int64_t next = 0;
    int32_t indexed = 0;
    if (file.ReadAt(last, record, next) && index.Find(TranslogObjectKey(record.method), indexed) && indexed >= last)
      return;
  }
  std::vector<std::pair<int32_t, TTransactionRec>> records;
  auto iterator = file.NewIterator();
  for (;;) {
    const int64_t at = iterator->Position();
    TTransactionRec record;
    if (!iterator->Next(record)) break;
    records.emplace_back(static_cast<int32_t>(at), std::move(record));
  }
  size_t first_unindexed = records.size();
  while (first_unindexed > 0) {
    const auto& [at, record] = records[first_unindexed - 1];
    int32_t indexed = 0;
    if (index.Find(TranslogObjectKey(record.method), indexed) && indexed >= at) break;
    --first_unindexed;
  }
  if (first_unindexed == records.size()) return;
  const auto cut = [](const std::string& key) { return key.substr(0, TqelTransactionLogIndex::kMaxKey); };
  for (size_t i = first_unindexed; i < records.size(); ++i) {
    const auto& [at, record] = records[i];
    if (record.prev_record != 0 && record.data_size > 0) {
      const TTranslogKeyValues keys = TranslogKeyValuesOf(data.ReadBlock(record.data_pos, record.data_size));
      for (const std::string& value : keys.values) {
        const std::string key = cut(TranslogRecordKey(record.method, value));
        int32_t head = 0;
        if (const auto found = newest.find(key); found != newest.end()) {
          head = found->second;
        } else if (!index.Find(key, head)) {
          continue;
        }
        if (head != record.prev_record) continue;
        newest[key] = at;
        break;
      }
    }
    newest[cut(TranslogObjectKey(record.method))] = at;
    newest[cut(TranslogUserKey(record.user_group, record.user_name))] = at;
  }
  WriteLog(0, "TRANSLOG_TAIL_INDEXED " + file.Name() + " RECORDS:" + std::to_string(records.size() - first_unindexed),
           "FAULTS");
}

std::unique_ptr<TqelRecordset> TqelTransactionLog::Query(const std::string& user_filter,
                                                         const std::string& method_filter,
                                                         TDateTime from, TDateTime to,
                                                         const std::string& filter_expression,
                                                         bool data_as_reference) {
  std::unique_ptr<TqelRecordset> answer =
      AnswerFor(kQueryContract, {{"USERNAME", 'A', 100},
                                 {"USERGROUP", 'A', 100},
                                 {"METHOD", 'A', 255},
                                 {"VERSION", 'N', 4},
                                 {"DATE", 'H', 8},
                                 {"DATA", 'A', 0}});
  answer->Tags().SetTag("DataAsRef", data_as_reference ? "1" : "0");
  const bool with_reference = answer->GetFieldCount() > 6;

  std::unique_ptr<TConstraintParser> filter;
  TTransactionRec current;
  BlockForms forms;
  if (!filter_expression.empty()) {
    filter = std::make_unique<TConstraintParser>();
    filter->SetOnGetVariable([&](TExprParser&, const std::string& name, Variant& value) {
      if (AnsiSameText(name, "_user")) {
        value = AnsiUpperCase(current.user_name);
      } else if (AnsiSameText(name, "_group")) {
        value = AnsiUpperCase(current.user_group);
      } else if (AnsiSameText(name, "_trans")) {
        value = AnsiUpperCase(current.method);
      } else {
        value = Variant::Null();
        for (TqelRecordset* form : {forms.params.get(), forms.result.get()}) {
          if (form == nullptr || form->GetRecordCount() == 0) continue;
          const int32_t field = form->GetFieldIndex(name);
          if (field < 0) continue;
          value = form->GetFieldValue(field);
          if (value.IsEmpty()) value = Variant::Null();
          break;
        }
      }
    });
    filter->Parse(filter_expression);
  }

  const auto month_of = [](TDateTime day) {
    const TDateParts parts = DecodeDateTime(day);
    return parts.year * 12 + parts.month - 1;
  };
  const int32_t from_month = from != 0 ? month_of(from) : INT32_MIN;
  const int32_t to_month = to != 0 ? month_of(to) : INT32_MAX;
  for (const TTranslogPart& part : ListParts()) {
    const int32_t month = part.year * 12 + part.month - 1;
    if (month < from_month || month > to_month) continue;
    LentFile file(TransactionLogFiles(), part.path);
    std::unique_ptr<LentData> data;
    const auto block_of = [&](const TTransactionRec& record) {
      if (record.data_size <= 0) return std::string();
      if (!data) data = std::make_unique<LentData>(TransactionLogData(), WithExtension(part.path, ".dat"));
      return (*data)->ReadBlock(record.data_pos, record.data_size);
    };
    auto iterator = file->NewIterator();
    while (iterator->Next(current)) {
      if (!user_filter.empty() && !AnsiSameText(current.user_name, user_filter)) continue;
      if (!method_filter.empty() && !AnsiSameText(current.method, method_filter)) continue;
      if (!std::isnan(current.date)) {
        const double day = std::floor(current.date);
        if ((from != 0 && day < std::floor(from)) || (to != 0 && day > to)) continue;
      }
      std::string block;
      if (filter) {
        block = block_of(current);
        try {
          forms = LoadBlock(block);
        } catch (const std::exception&) {
          forms = {};
        }
        const Variant keep = filter->Evaluate();
        if (VarIsEmptyOrNull(keep) || !VarToBoolean(keep)) continue;
      } else if (answer->GetFieldCount() > 5) {
        block = block_of(current);
      }
      answer->Append();
      answer->SetFieldValue(0, current.user_name);
      answer->SetFieldValue(1, current.user_group);
      answer->SetFieldValue(2, current.method);
      answer->SetFieldValue(3, current.version);
      answer->SetFieldValue(4, Variant::Date(current.date));
      if (answer->GetFieldCount() > 5 && !block.empty() &&
          static_cast<int64_t>(block.size()) <= kLargestShownBlock &&
          (!data_as_reference || !with_reference)) {
        answer->SetFieldValue(5, block);
      }
      if (with_reference && current.data_size > 0) {
        answer->SetFieldValue(6, std::filesystem::path(part.path).filename().string() + "|" +
                                     std::to_string(current.data_pos) + "|" + std::to_string(current.data_size));
      }
      answer->Post();
    }
  }
  if (answer->GetRecordCount() > 0) answer->First();
  return answer;
}

namespace {

// Appends the rows of the fields that differ between two states of a record.
class TBlameWriter {
 public:
  TBlameWriter(TqelRecordset& answer, const TTransactionRec& record) : answer_(answer), record_(record) {}

  void Creation() { Row({}, {}, {}, "N", nullptr, Ansi("Criação"), LastNamePart(record_.method)); }

  void DiffStates(TqelRecordset& before, TqelRecordset& after, const std::string& prefix,
                  const std::string& transaction) {
    structure_ = before.GetName();
    for (int32_t i = 0; i < before.GetFieldCount(); ++i) {
      const TQELSymbolDef& def = before.GetFieldDef(i);
      const int32_t j = after.GetFieldIndex(def.Name());
      const Variant old_value = before.GetRecordCount() > 0 ? before.GetFieldValue(i) : Variant::Null();
      if (j < 0) {
        Row(def.Name(), def.Format() == 'R' ? std::string() : ValueText(old_value), {}, "D", &def,
            prefix + def.GetCaption(), transaction);
        continue;
      }
      if (def.Size() == 0 && def.Format() != 'R') continue;
      if (def.Format() == 'R') {
        DiffNested(before, i, after, j, prefix + def.GetCaption(), transaction);
        continue;
      }
      const Variant new_value = after.GetRecordCount() > 0 ? after.GetFieldValue(j) : Variant::Null();
      const bool old_null = VarIsEmptyOrNull(old_value);
      const bool new_null = VarIsEmptyOrNull(new_value);
      bool changed = old_null != new_null;
      if (!old_null && !new_null) {
        const std::string a = VarToText(old_value);
        const std::string b = VarToText(new_value);
        changed = def.Format() == 'A' ? !AnsiSameText(a, b) : a != b;
      }
      if (changed)
        Row(def.Name(), ValueText(old_value), ValueText(new_value), "C", &def, prefix + def.GetCaption(),
            transaction);
    }
  }

 private:
  // Two states of a nested recordset: one row each is compared field by field; more rows
  // are matched by their key fields, so that a row removed, added or changed is named by
  // its place; without key fields only a different row count is told.
  void DiffNested(TqelRecordset& before, int32_t i, TqelRecordset& after, int32_t j, const std::string& label,
                  const std::string& transaction) {
    std::unique_ptr<TqelRecordset> old_rows;
    std::unique_ptr<TqelRecordset> new_rows;
    try {
      old_rows = NestedState(before, i);
      new_rows = NestedState(after, j);
    } catch (const std::exception&) {
      return;  // a nested recordset that cannot be read tells nothing
    }
    const std::string structure = structure_;
    if (old_rows->GetRecordCount() == 1 && new_rows->GetRecordCount() == 1) {
      old_rows->First();
      new_rows->First();
      DiffStates(*old_rows, *new_rows, label + "\\", transaction);
      structure_ = structure;
      return;
    }
    std::vector<std::string> keys;
    for (int32_t f = 0; f < old_rows->GetFieldCount(); ++f) {
      const TQELSymbolDef& field = old_rows->GetFieldDef(f);
      if (new_rows->GetFieldIndex(field.Name()) < 0 || field.Size() == 0) continue;
      if ((field.Flags() & 0x400) != 0 || (field.Flags() & 0x80) != 0 || (field.Flags() & 1) == 0)
        keys.push_back(field.Name());
    }
    const TQELSymbolDef& def = before.GetFieldDef(i);
    if (keys.empty()) {
      if (old_rows->GetRecordCount() != new_rows->GetRecordCount())
        Row(def.Name(), {}, {}, "C", &def, label, transaction);
      return;
    }
    const std::vector<RowKey> old_keys = KeysOf(*old_rows, keys);
    const std::vector<RowKey> new_keys = KeysOf(*new_rows, keys);
    // Neither side holds fields: a removed row is compared against nothing; an added one
    // against a row of nulls.
    TqelRecordset nothing;
    nothing.SetFieldDefs(std::make_unique<TQELSymbolDefs>());
    TqelRecordset empty_row;
    {
      auto defs = std::make_unique<TQELSymbolDefs>();
      defs->Assign(*new_rows->GetFieldDefs());
      empty_row.SetFieldDefs(std::move(defs));
      empty_row.SetName(new_rows->GetName());
    }
    size_t a = 0;
    size_t b = 0;
    for (int32_t step = 1; a < old_keys.size() || b < new_keys.size(); ++step) {
      const std::string place = label + "[" + std::to_string(step) + "]\\";
      const int order = a == old_keys.size()   ? 1
                        : b == new_keys.size() ? -1
                                               : CompareKeys(old_keys[a].values, new_keys[b].values);
      if (order < 0) {
        old_rows->SetRecNo(old_keys[a++].row);
        DiffStates(*old_rows, nothing, place, Ansi("Exclusão"));
      } else if (order > 0) {
        new_rows->SetRecNo(new_keys[b++].row);
        DiffStates(empty_row, *new_rows, place, Ansi("Criação"));
      } else {
        old_rows->SetRecNo(old_keys[a++].row);
        new_rows->SetRecNo(new_keys[b++].row);
        DiffStates(*old_rows, *new_rows, place, transaction);
      }
      structure_ = structure;
    }
  }

  // The nested recordset of an R field in the current row; without a row or a value, an
  // empty one of the field's record definitions.
  static std::unique_ptr<TqelRecordset> NestedState(TqelRecordset& owner, int32_t index) {
    if (owner.GetRecordCount() > 0) return GetNestedRecordset(owner, owner.GetFieldDef(index).Name());
    auto empty = std::make_unique<TqelRecordset>();
    auto defs = std::make_unique<TQELSymbolDefs>();
    defs->Assign(owner.GetFieldDef(index).GetRecordDefs());
    empty->SetFieldDefs(std::move(defs));
    return empty;
  }

  // A row's key values in a form that sorts: nulls first, numbers by value, texts by bytes.
  struct KeyValue {
    int kind = 0;  // 0 null, 1 number, 2 text
    double number = 0;
    std::string text;
  };
  struct RowKey {
    int32_t row = 0;
    std::vector<KeyValue> values;
  };

  static int CompareKeys(const std::vector<KeyValue>& a, const std::vector<KeyValue>& b) {
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
      if (a[k].kind != b[k].kind) return a[k].kind < b[k].kind ? -1 : 1;
      if (a[k].kind == 1 && a[k].number != b[k].number) return a[k].number < b[k].number ? -1 : 1;
      if (a[k].kind == 2) {
        const int order = a[k].text.compare(b[k].text);
        if (order != 0) return order < 0 ? -1 : 1;
      }
    }
    return 0;
  }

  static std::vector<RowKey> KeysOf(TqelRecordset& rows, const std::vector<std::string>& keys) {
    std::vector<int32_t> fields;
    for (const std::string& key : keys) fields.push_back(rows.GetFieldIndex(key));
    std::vector<RowKey> result;
    for (int32_t row = 0; row < rows.GetRecordCount(); ++row) {
      rows.SetRecNo(row);
      RowKey key;
      key.row = row;
      for (const int32_t field : fields) {
        const Variant value = rows.GetFieldValue(field);
        KeyValue item;
        if (VarIsEmptyOrNull(value)) {
        } else if (const char letter = rows.GetFieldDef(field).Format();
                   letter == 'N' || letter == '+' || letter == 'M' || letter == 'D' || letter == 'H' ||
                   letter == 'T') {
          item.kind = 1;
          item.number = VarToDouble(value);
        } else {
          item.kind = 2;
          item.text = VarToText(value);
        }
        key.values.push_back(std::move(item));
      }
      result.push_back(std::move(key));
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const RowKey& x, const RowKey& y) { return CompareKeys(x.values, y.values) < 0; });
    return result;
  }

  void Row(const std::string& field, const std::string& old_text, const std::string& new_text,
           const char* operation, const TQELSymbolDef* def, const std::string& label,
           const std::string& transaction) {
    answer_.Append();
    Set("DATE", Variant::Date(record_.date));
    Set("USERNAME", record_.user_name);
    Set("USERGROUP", record_.user_group);
    if (!field.empty()) Set("FIELDNAME", field);
    if (def != nullptr) {
      Set("OLD_FIELDVALUE", old_text);
      Set("NEW_FIELDVALUE", new_text);
    }
    Set("OPERATION", std::string(operation));
    if (def != nullptr) {
      const std::string& lookup = def->LookupStruct();
      if (!lookup.empty() && !AnsiStartsText(lookup, "list:")) {
        Set("FIELDLOOKUP", structure_ + "." + lookup);
      }
      if (!def->LookupKey().empty()) Set("FIELDLOOKUPKEY", def->LookupKey());
      if (!def->LookupDisplay().empty()) Set("FIELDLOOKUPDISPLAY", def->LookupDisplay());
    }
    Set("FIELDLABEL", label);
    Set("TRANSNAME", transaction);
    answer_.Post();
  }

  void Set(const char* name, const Variant& value) {
    const int32_t index = answer_.GetFieldIndex(name);
    if (index >= 0) answer_.SetFieldValue(index, value);
  }

  TqelRecordset& answer_;
  const TTransactionRec& record_;
  std::string structure_;
};

}  // namespace

std::unique_ptr<TqelRecordset> TqelTransactionLog::Blame(const std::string& method,
                                                         const std::string& key_value) {
  std::unique_ptr<TqelRecordset> answer =
      AnswerFor(kBlameContract, {{"DATE", 'H', 8},
                                 {"USERNAME", 'A', 100},
                                 {"USERGROUP", 'A', 100},
                                 {"FIELDNAME", 'A', 100},
                                 {"OLD_FIELDVALUE", 'A', 4000},
                                 {"NEW_FIELDVALUE", 'A', 4000},
                                 {"OPERATION", 'A', 1},
                                 {"FIELDLOOKUP", 'A', 255},
                                 {"FIELDLOOKUPKEY", 'A', 255},
                                 {"FIELDLOOKUPDISPLAY", 'A', 255},
                                 {"FIELDLABEL", 'A', 255},
                                 {"TRANSNAME", 'A', 100}});
  const std::string key = TranslogRecordKey(method, key_value);
  std::unique_ptr<TqelRecordset> state;
  for (const TTranslogPart& part : ListParts()) {
    const std::string index_name = WithExtension(part.path, ".idx");
    if (!PathExists(index_name)) continue;
    LentFile file(TransactionLogFiles(), part.path);
    if (file->Version() < 2) continue;
    int32_t position = 0;
    {
      LentIndex index(TransactionLogIndexes(), index_name);
      if (!index->Find(key, position)) continue;
    }
    // The chain goes strictly backwards to 0; anything else is a damaged file.
    std::vector<TTransactionRec> chain;
    int64_t previous = file->Size() + 1;
    while (position != 0) {
      TTransactionRec record;
      int64_t next = 0;
      if (position >= previous || !file->ReadAt(position, record, next))
        throw Exception("Broken transaction log chain in " + part.path + " at " + std::to_string(position));
      previous = position;
      position = record.prev_record;
      chain.push_back(std::move(record));
    }
    LentData data(TransactionLogData(), WithExtension(part.path, ".dat"));
    for (auto record = chain.rbegin(); record != chain.rend(); ++record) {
      BlockForms forms = LoadBlock(data->ReadBlock(record->data_pos, record->data_size));
      if (!forms.params) continue;
      TBlameWriter writer(*answer, *record);
      if (!state) {
        writer.Creation();
      } else {
        writer.DiffStates(*state, *forms.params, {}, LastNamePart(record->method));
      }
      state = std::move(forms.params);
    }
  }
  if (answer->GetRecordCount() > 0) answer->First();
  return answer;
}

}  // namespace qel
