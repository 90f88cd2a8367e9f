#include "server/translog/transaction_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <tuple>

#include "contract/interface.h"
#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/log_files.h"
#include "recordset/expression_parser.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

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
}

std::string TqelTransactionLog::PartName(int32_t year, int32_t month, int32_t part) const {
  char text[32];
  std::snprintf(text, sizeof text, "_%04d-%02d", year, month);
  std::string name = (folder_.empty() ? std::string() : folder_ + "/") + stem_ + text;
  if (part > 0) name += "-" + std::to_string(part);
  return name + ".tlg";
}

std::vector<TTranslogPart> TqelTransactionLog::ListParts() const {
  std::vector<TTranslogPart> parts;
  std::error_code error;
  const std::string prefix = stem_ + "_";
  for (const auto& item : std::filesystem::directory_iterator(folder_.empty() ? "." : folder_, error)) {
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
    for (;;) {
      tlg_name = PartName(date.year, date.month, part_number_);
      LentFile file(TransactionLogFiles(), tlg_name);
      LentData data(TransactionLogData(), WithExtension(tlg_name, ".dat"));
      if (file->Size() <= kTranslogPartLimit && data->Size() <= kTranslogPartLimit) break;
      ++part_number_;
    }
  }
  LentFile file(TransactionLogFiles(), tlg_name);
  LentData data(TransactionLogData(), WithExtension(tlg_name, ".dat"));
  LentIndex index(TransactionLogIndexes(), WithExtension(tlg_name, ".idx"));

  TMemoryStream block;
  params.SaveToStream(block, params.GetStorageSize() > kLargeForm ? kWithoutRows : kWithRows);
  if (result != nullptr) {
    const bool large = result->GetStorageSize() > kLargeForm || result->GetRecordCount() > 1;
    result->SaveToStream(block, large ? kWithoutRows : kWithRows);
  }
  record.data_size = static_cast<int32_t>(block.Size());
  record.data_pos = data->AppendBlock(block.ToString());

  std::vector<std::string> keys;
  if (!key_value.empty()) keys.push_back(TranslogRecordKey(record.method, key_value));
  keys.push_back(TranslogObjectKey(record.method));
  keys.push_back(TranslogUserKey(user_group, user_name));
  // The chain of a key is read, extended and stored under one lock.
  std::lock_guard chain_guard(index->Lock());
  int32_t found = 0;
  size_t next_key = 0;
  if (!key_value.empty()) record.prev_record = index->Find(keys[next_key++], found) ? found : 0;
  record.prev_object = index->Find(keys[next_key++], found) ? found : 0;
  record.prev_user = index->Find(keys[next_key], found) ? found : 0;
  const int32_t position = file->Append(record);
  file->Sync();
  index->Store(keys, position);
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
        Row(def.Name(), ValueText(old_value), {}, "D", &def, prefix + def.GetCaption(), transaction);
        continue;
      }
      if (def.Size() == 0 && def.Format() != 'R') continue;
      if (def.Format() == 'R') {
        // Nested rows are compared as their stored bytes.
        const std::string a = before.GetRecordCount() > 0 ? before.GetFieldData(i) : std::string();
        const std::string b = after.GetRecordCount() > 0 ? after.GetFieldData(j) : std::string();
        if (a != b) Row(def.Name(), {}, {}, "C", &def, prefix + def.GetCaption(), transaction);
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
