#include "db/change_logger.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "db/change_log_files.h"
#include "db/change_record.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "foundation/scanner.h"
#include "recordset/date_time.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"

namespace qel {

namespace {

struct TKeyField {
  std::string name;
  TFieldType type = TFieldType::kUnknown;  // the column's type; unknown when not listed
};

// Key fields by data source and table, read once per process.
struct KeyCache {
  std::mutex lock;
  std::map<std::string, std::vector<TKeyField>> tables;
};

KeyCache& Keys() {
  static KeyCache cache;
  return cache;
}

std::string KeyCacheName(const std::string& data_source, const std::string& table) {
  return AnsiUpperCase(data_source) + '\x01' + AnsiUpperCase(table);
}

[[noreturn]] void RaiseNotInteger(const std::string& text) {
  throw EConvertError("'" + text + "' is not a valid integer value");
}

int64_t VarDataToInt64(const VarData& value) { return ChangeKeyInteger(ToVariant(value.Raw())); }

TFieldType ColumnType(IqelTableMetadata& metadata, const std::string& name) {
  const int32_t at = metadata.IndexOfField(name.c_str());
  if (at < 0) return TFieldType::kUnknown;
  ComPtr<IqelFieldMetadata> field;
  metadata.GetField(at, field.Receive());
  return field ? FieldTypeOfCode(field->GetDataType()) : TFieldType::kUnknown;
}

// The key of a table: the single field of the first unique index that has exactly one
// field; without one, all fields of the first unique index; without a unique index, none.
std::vector<std::string> FindKeyNames(IqelTableMetadata& metadata) {
  std::vector<std::string> first_unique;
  bool have_unique = false;
  for (int32_t i = 0; i < metadata.GetIndexCount(); ++i) {
    ComPtr<IqelIndexMetadata> index;
    metadata.GetIndex(i, index.Receive());
    if (!index || !index->GetUnique()) continue;
    if (index->GetFieldCount() == 1)
      return {ReadText([&](IqelString** r) { index->GetFieldName(0, r); })};
    if (!have_unique) {
      have_unique = true;
      for (int32_t f = 0; f < index->GetFieldCount(); ++f)
        first_unique.push_back(ReadText([&](IqelString** r) { index->GetFieldName(f, r); }));
    }
  }
  return first_unique;
}

std::vector<TKeyField> FindKeyFields(IqelConnection& connection, const std::string& table) {
  ComPtr<IqelTableMetadata> metadata;
  connection.GetTableMetadata(table.c_str(), true, metadata.Receive());
  std::vector<TKeyField> keys;
  if (!metadata) return keys;
  for (std::string& name : FindKeyNames(*metadata)) {
    const TFieldType type = ColumnType(*metadata, name);
    keys.push_back({std::move(name), type});
  }
  return keys;
}

bool IsValueKind(TTokenKind kind) {
  return kind == TTokenKind::kIdentifier || kind == TTokenKind::kInteger ||
         kind == TTokenKind::kString || kind == TTokenKind::kFloat || kind == TTokenKind::kHex ||
         kind == TTokenKind::kKeyword;
}

}  // namespace

// The tokens of the statement being logged.
class TChangeLogger::Statement {
 public:
  explicit Statement(const TScanner& scanner) : scanner_(scanner) {}

  int32_t Count() const { return scanner_.TokenCount(); }
  std::string Text(int32_t i) const { return scanner_.TokenTextAt(i); }
  bool Is(int32_t i, std::string_view text) const { return scanner_.TokenIsAt(i, text); }
  TTokenKind Kind(int32_t i) const {
    const TScanToken* token = scanner_.TokenAt(i);
    return token ? token->kind : TTokenKind::kNone;
  }
  bool IsOperator(int32_t i, char c) const {
    return (Kind(i) == TTokenKind::kOperator || Kind(i) == TTokenKind::kComparison) &&
           Text(i) == std::string(1, c);
  }
  // The statement's text from the token to the end.
  std::string From(int32_t i) const {
    const TScanToken* token = scanner_.TokenAt(i);
    return token ? scanner_.Tokens().Text().substr(static_cast<std::size_t>(token->start)) : "";
  }
  // The next identifier, number or quoted text from i (which moves past it); a lone ":"
  // is joined with the name after it. Signs written just before it, with or without
  // blanks, stay with it: "- 8" is -8 and "- :ID" is "-:ID". Empty when none is left.
  std::string NextValue(int32_t& i, TTokenKind* kind = nullptr) const {
    bool negative = false;
    for (; i < Count() && !IsValueKind(Kind(i)); ++i) {
      const std::string skipped = Text(i);
      if (skipped == "-")
        negative = !negative;
      else if (skipped != "+")
        negative = false;
    }
    if (i >= Count()) return {};
    if (kind) *kind = Kind(i);
    std::string text = Text(i++);
    if (text == ":" && i < Count()) text += Text(i++);
    if (!negative) return text;
    if (!text.empty() && text[0] == '-') return text.substr(1);
    return "-" + text;
  }

 private:
  const TScanner& scanner_;
};

TChangeLogger::TChangeLogger() = default;
TChangeLogger::~TChangeLogger() = default;

void TChangeLogger::SetConnection(IqelConnection* connection) {
  connection_ = ComPtr<IqelConnection>(connection);
  if (connection_) PrepareMarkers();
}

namespace {

// Markers are made by the change log itself from letters, digits and "_": quoted as they
// are, they cannot change what the statement does.
std::string MarkerLiteral(const std::string& marker) {
  for (const char c : marker)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
      throw EChangeLogError("Invalid change log marker");
  return "'" + marker + "'";
}

// A marker statement's text is its transaction's own and never runs again: the connection
// does not keep it among its prepared statements, which it would fill (and the database's
// memory with them) transaction after transaction.
ComPtr<IqelQuery> MarkerQuery(IqelConnection& connection, const std::string& sql) {
  ComPtr<IqelQuery> query;
  connection.PrepareQuery(sql.c_str(), query.Receive());
  query->SetCacheable(false);
  return query;
}

}  // namespace

void TChangeLogger::RunMarkerStatement(const std::string& sql) {
  MarkerQuery(*connection_, sql)->ExecSQL();
}

bool TChangeLogger::MarkerCommitted(const std::string& marker) {
  const ComPtr<IqelQuery> query =
      MarkerQuery(*connection_, "select count(*) from " + std::string(kChangeLogMarkerTable) +
                                    " where marker = " + MarkerLiteral(marker));
  query->Open();
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  VarData value;
  fields->GetValue(0, value.Out());
  const bool found = !query->Eof() && VarDataToInt64(value) > 0;
  query->Close();
  return found;
}

// Without its markers a connection's commits still log their changes, but a crash between
// the database's commit and the publishing of the records leaves a pending file that the
// next start cannot tell from one of a transaction that never committed: it is moved to
// "logs/_unconfirmed/", and the committed changes never reach the day files. So a set-up
// that failed is tried again at each loan of the connection, and at each commit that
// logs changes, until the markers are back.
void TChangeLogger::PrepareMarkers() {
  const bool failed_before = markers_failed_;
  try {
    if (!connection_->TableExists(kChangeLogMarkerTable)) {
      connection_->ExecuteDDL((std::string("create table ") + kChangeLogMarkerTable +
                               " (marker varchar(100) not null primary key)")
                                  .c_str());
    }
    markers_ = connection_->TableExists(kChangeLogMarkerTable);
    markers_failed_ = false;
  } catch (const std::exception& e) {
    markers_ = false;
    markers_failed_ = true;
    if (!failed_before)
      WriteLog(0, std::string("CHANGELOG_MARKERS_UNAVAILABLE: ") + e.what(), "CRITICAL");
  }
  if (failed_before && markers_) WriteLog(0, "CHANGELOG_MARKERS_AVAILABLE", "CRITICAL");
  // The pool lends the connection with nothing pending.
  try {
    if (connection_->InTransaction()) connection_->Commit();
  } catch (const std::exception&) {
    if (connection_->InTransaction()) connection_->Rollback();
  }
  if (!markers_) return;
  const std::string data_source =
      ReadText([&](IqelString** r) { connection_->GetDataSourceName(r); });
  try {
    if (!connection_->InTransaction()) connection_->StartTransaction();
    RecoverPendingChanges(
        data_source, [&](const std::string& marker) { return MarkerCommitted(marker); },
        [&](const std::string& marker) {
          RunMarkerStatement("delete from " + std::string(kChangeLogMarkerTable) +
                             " where marker = " + MarkerLiteral(marker));
        });
    if (connection_->InTransaction()) connection_->Commit();
  } catch (const std::exception& e) {
    WriteLog(0, std::string("CHANGELOG_RECOVERY_ERROR: ") + e.what(), "CRITICAL");
    try {
      if (connection_->InTransaction()) connection_->Rollback();
    } catch (...) {
    }
  }
}

void TChangeLogger::RetryMarkers() {
  if (markers_failed_ && connection_) PrepareMarkers();
}

void TChangeLogger::ResumeMarkers() {
  try {
    markers_ = connection_->TableExists(kChangeLogMarkerTable);
  } catch (const std::exception&) {
    markers_ = false;  // the commit that follows meets the same trouble, if it lasts
  }
  if (!markers_) return;
  markers_failed_ = false;
  WriteLog(0, "CHANGELOG_MARKERS_AVAILABLE", "CRITICAL");
}

void TChangeLogger::StartTransaction() {
  if (!connection_->InTransaction()) connection_->StartTransaction();
}

bool TChangeLogger::InTransaction() { return connection_->InTransaction(); }

int32_t TChangeLogger::RecordCount() const { return buffer_ ? buffer_->Count() : 0; }

TChangeLogger::TRecordMark TChangeLogger::RecordMark() const {
  if (!buffer_) return {};
  const TChangeBuffer::TMark mark = buffer_->Mark();
  return {mark.count, mark.end};
}

void TChangeLogger::DropRecordsAfter(const TRecordMark& mark) {
  if (buffer_) buffer_->CutBackTo({mark.count, mark.end});
}

template <typename Step>
void TChangeLogger::CommitWith(Step step) {
  // The process-wide change-log lock guards the log files only: a transaction that
  // recorded no change commits without it.
  std::optional<TChangeLogReadLock> lock;
  std::optional<TPendingChanges> pending;
  if (buffer_ && buffer_->Count() > 0) {
    lock.emplace();
    pending.emplace(data_source_, *buffer_);
    ChangeLogCrashPoint("pending");
    if (markers_failed_) ResumeMarkers();
    if (markers_) {
      // The marker commits with the transaction, or not at all; the markers of records
      // already published go with it.
      RunMarkerStatement("insert into " + std::string(kChangeLogMarkerTable) +
                         " (marker) values (" + MarkerLiteral(pending->Marker()) + ")");
      for (const std::string& done : published_markers_)
        RunMarkerStatement("delete from " + std::string(kChangeLogMarkerTable) +
                           " where marker = " + MarkerLiteral(done));
      ChangeLogCrashPoint("marker");
    }
  }
  if (connection_->InTransaction()) step();  // on failure the pending file is discarded
  if (pending) {
    ChangeLogCrashPoint("commit");
    published_markers_.clear();
    if (markers_) published_markers_.push_back(pending->Marker());
    pending->Publish();
  }
  buffer_.reset();
  save_points_.clear();
}

void TChangeLogger::Commit() {
  CommitWith([this] { connection_->Commit(); });
}

void TChangeLogger::CommitRetaining() {
  CommitWith([this] { connection_->CommitRetaining(true); });
}

void TChangeLogger::Rollback() {
  struct Drop {
    TChangeLogger& logger;
    ~Drop() {
      logger.buffer_.reset();
      logger.save_points_.clear();
    }
  } drop{*this};
  if (connection_->InTransaction()) connection_->Rollback();
}

void TChangeLogger::BeginSavePoint(const std::string& name) {
  connection_->BeginSavePoint(name.c_str());
  // A name set again moves its savepoint to here.
  std::erase_if(save_points_,
                [&](const SavePointMark& mark) { return AnsiSameText(mark.name, name); });
  const TChangeBuffer::TMark mark = buffer_ ? buffer_->Mark() : TChangeBuffer::TMark{};
  save_points_.push_back({name, mark.count, mark.end});
}

void TChangeLogger::RollBackToSavePoint(const std::string& name) {
  connection_->RollBackToSavePoint(name.c_str());
  const auto found = std::find_if(save_points_.begin(), save_points_.end(),
                                  [&](const SavePointMark& mark) { return AnsiSameText(mark.name, name); });
  if (found == save_points_.end()) return;
  if (buffer_) buffer_->CutBackTo({found->count, found->end});
  // The later savepoints are gone with what they marked.
  save_points_.erase(found + 1, save_points_.end());
}

void TChangeLogger::GetKeys(const std::string& table, TChangeKeyList& keys) {
  const std::string name = KeyCacheName(data_source_, table);
  std::optional<std::vector<TKeyField>> fields;
  {
    std::lock_guard guard(Keys().lock);
    auto found = Keys().tables.find(name);
    if (found != Keys().tables.end()) fields = found->second;
  }
  if (!fields) {
    // Read outside the lock: other connections log on while this one asks its database.
    fields = FindKeyFields(*connection_, table);
    std::lock_guard guard(Keys().lock);
    Keys().tables.emplace(name, *fields);
  }
  keys.clear();
  key_types_.clear();
  for (const TKeyField& field : *fields) {
    keys.emplace_back(field.name, std::string());
    key_types_.push_back(field.type);
  }
}

void ClearChangeKeyCache() {
  std::lock_guard guard(Keys().lock);
  Keys().tables.clear();
}

void TChangeLogger::LogStatement(int32_t transaction, int32_t origin_a, uint8_t flags,
                                 IqelBaseFields* params, const std::string& sql,
                                 const std::string& data_source, int32_t companion,
                                 int32_t origin_b) {
  if (flags & kNotLogged) return;
  transaction_ = transaction;
  origin_a_ = origin_a;
  origin_b_ = origin_b;
  companion_ = companion;
  flags_ = flags;
  params_ = ComPtr<IqelBaseFields>(params);
  data_source_ = data_source;
  sql_ = sql;
  table_.clear();
  if (!scanner_) {
    scanner_ = std::make_unique<TScanner>();
    scanner_->SetOperatorChars("(),=");
    scanner_->SetIdentChars(":._#");
  }
  scanner_->SetText(sql);
  const Statement statement(*scanner_);
  if (statement.Count() == 0) return;
  if (statement.Is(0, "insert")) {
    kind_ = 'i';
    LogInsert(statement);
  } else if (statement.Is(0, "delete")) {
    kind_ = 'd';
    LogDelete(statement);
  } else if (statement.Is(0, "update")) {
    kind_ = 'u';
    LogUpdate(statement);
  }
}

void TChangeLogger::LogInsert(const Statement& statement) {
  table_ = statement.Text(2);
  GetKeys(table_, keys_);
  if (keys_.empty()) return;
  if (!statement.IsOperator(3, '(')) {
    if (statement.Is(3, "select"))
      throw EChangeLogError(
          Ansi("Tipo de Inserção não suportada pelo mecanismo se replicação (insert into select)"));
    return;  // no column list: nothing to tell the keys by
  }
  std::vector<std::string> columns;
  int32_t close = 4;
  for (; close < statement.Count() && !statement.IsOperator(close, ')'); ++close)
    if (!statement.IsOperator(close, ',')) columns.push_back(statement.Text(close));
  if (statement.Is(close + 1, "select"))
    throw EChangeLogError(
        Ansi("Tipo de Inserção não suportada pelo mecanismo se replicação (insert into select)"));
  if (close + 2 < statement.Count()) {
    // The value list gives one value per column, in column order; a key field takes the
    // value in its column's place.
    std::vector<std::pair<int32_t, int32_t>> values;  // first token, token count
    int32_t depth = 0, start = close + 3;
    for (int32_t i = start; i < statement.Count(); ++i) {
      if (statement.IsOperator(i, '(')) ++depth;
      const bool closing = statement.IsOperator(i, ')');
      if ((closing && depth == 0) || (depth == 0 && statement.IsOperator(i, ','))) {
        values.emplace_back(start, i - start);
        start = i + 1;
        if (closing) break;
      }
      if (closing) --depth;
    }
    try {
      for (std::size_t c = 0; c < columns.size() && c < values.size(); ++c) {
        std::string column = columns[c];
        if (AnsiStartsText(column, table_ + ".")) column.erase(0, table_.size() + 1);
        for (std::size_t k = 0; k < keys_.size(); ++k) {
          if (!AnsiSameText(keys_[k].first, column)) continue;
          auto [first, count] = values[c];
          int32_t at = first;
          TTokenKind kind = TTokenKind::kNone;
          const std::string token = statement.NextValue(at, &kind);
          if (at != first + count) {
            std::string text;
            for (int32_t i = first; i < first + count; ++i) text += statement.Text(i);
            RaiseNotInteger(text);
          }
          keys_[k].second = KeyValueOfToken(k, token, kind, true);
        }
      }
    } catch (const std::exception&) {
      // A key the statement computes (an expression, a function) is not known here: the
      // statement with its values tells the row instead.
      if (FormatChangeRecord(flags_ | kStatementMode)) return;
      throw;
    }
  }
  FormatChangeRecord(flags_);
}

void TChangeLogger::LogDelete(const Statement& statement) {
  table_ = statement.Text(2);
  if (flags_ & kStatementMode) {
    FormatChangeRecord(flags_);
    return;
  }
  GetKeys(table_, keys_);
  if (keys_.empty()) return;
  const std::string where = statement.Count() >= 4 ? " " + statement.From(3) : "";
  if (ReadKeyEqualities(statement, 3)) return;
  std::string select = "select ";
  for (std::size_t k = 0; k < keys_.size(); ++k) select += (k ? "," : "") + keys_[k].first;
  select += " from " + table_ + where;
  if ((flags_ & kSelectKeys) || !FormatChangeRecord(flags_ | kStatementMode))
    LogSelectedKeys(select);
}

void TChangeLogger::LogUpdate(const Statement& statement) {
  table_ = statement.Text(1);
  std::string alias;
  int32_t scan = 1;
  if (!statement.Is(2, "set")) {
    alias = " " + statement.Text(2) + " ";
    scan = 2;
  }
  if (flags_ & kStatementMode) {
    FormatChangeRecord(flags_);
    return;
  }
  GetKeys(table_, keys_);
  if (keys_.empty()) return;
  int32_t where_at = scan;
  while (where_at < statement.Count() &&
         !(statement.Kind(where_at) == TTokenKind::kIdentifier && statement.Is(where_at, "where")))
    ++where_at;
  const std::string where = where_at < statement.Count() ? " " + statement.From(where_at) : "";
  if (ReadKeyEqualities(statement, where_at)) return;
  std::string select = "select ";
  for (std::size_t k = 0; k < keys_.size(); ++k) select += (k ? "," : "") + keys_[k].first;
  select += " from " + table_ + alias + where;
  if ((flags_ & kSelectKeys) || !FormatChangeRecord(flags_ | kStatementMode))
    LogSelectedKeys(select);
}

// Reads "KEY = value [and KEY = value ...]" after the token at position; writes one key
// record when that is the whole rest of the statement and gives every key a value. Only
// "=" conditions give values: anything else leaves the keys to the caller's fallback.
bool TChangeLogger::ReadKeyEqualities(const Statement& statement, int32_t position) {
  try {
    int32_t i = position + 1;
    for (std::size_t k = 0; k < keys_.size() && i < statement.Count(); ++k) {
      if (statement.Kind(i) != TTokenKind::kIdentifier) break;
      std::string name = statement.Text(i++);
      if (!statement.IsOperator(i, '=')) break;
      ++i;
      TTokenKind kind = TTokenKind::kNone;
      const std::string value = statement.NextValue(i, &kind);
      if (value.empty()) break;
      if (AnsiStartsText(name, table_ + ".")) name.erase(0, table_.size() + 1);
      auto key = std::find_if(keys_.begin(), keys_.end(),
                              [&](const auto& entry) { return AnsiSameText(entry.first, name); });
      if (key == keys_.end()) break;
      key->second =
          KeyValueOfToken(static_cast<std::size_t>(key - keys_.begin()), value, kind, false);
      if (i < statement.Count()) {
        if (statement.Text(i) != "and") break;
        ++i;
      }
    }
    if (i < statement.Count()) return false;
    for (const auto& key : keys_)
      if (key.second.empty()) return false;
  } catch (const std::exception&) {
    return false;
  }
  return FormatChangeRecord(flags_);
}

void TChangeLogger::LogSelectedKeys(const std::string& select) {
  ComPtr<IqelQuery> query;
  connection_->PrepareQuery(select.c_str(), query.Receive());
  ComPtr<IqelParams> query_params;
  query->GetParams(query_params.Receive());
  if (query_params && query_params->GetCount() > 0 && params_)
    query_params->AssignFrom(params_.Get());
  query->Open();
  struct Closer {
    IqelQuery* query;
    ~Closer() {
      try {
        query->Close();
      } catch (...) {
      }
    }
  } closer{query.Get()};
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  std::vector<TFieldType> types;
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    const TFieldType type = FieldTypeOfCode(fields->GetDataType(static_cast<int32_t>(k)));
    types.push_back(type);
    if (type == TFieldType::kUnknown || !KeyTypeWritable(type))
      throw EChangeLogError(Ansi("(Replicação de Dados) Algum campo chave da tabela ") + table_ +
                            " tem mais que 4 bytes (" +
                            std::to_string(fields->GetSize(static_cast<int32_t>(k))) + ")");
  }
  while (!query->Eof()) {
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      VarData value;
      if (fields->IsNull(static_cast<int32_t>(k)))
        value = VarData::Null();
      else
        fields->GetValue(static_cast<int32_t>(k), value.Out());
      keys_[k].second = FormatKeyValue(types[k], ToVariant(value.Raw()));
    }
    FormatChangeRecord(flags_);
    query->MoveBy(1);
  }
}

// A key's value from a token of the statement: a parameter (":NAME", "-:NAME") or a
// literal. A null counts as a value in an insert only: "KEY = null" finds no row.
std::string TChangeLogger::KeyValueOfToken(std::size_t key, const std::string& token,
                                           TTokenKind kind, bool null_allowed) {
  const TFieldType type = key < key_types_.size() ? key_types_[key] : TFieldType::kUnknown;
  const bool negated = token.size() > 1 && token[0] == '-' && token[1] == ':';
  if (negated || token[0] == ':') {
    const std::string name = token.substr(negated ? 2 : 1);
    if (!params_) throw EChangeLogError("No value for the key parameter " + name);
    const int32_t at = params_->IndexOf(name.c_str());
    VarData value;
    if (at >= 0 && params_->IsNull(at))
      value = VarData::Null();
    else
      params_->GetValueByName(name.c_str(), value.Out());
    if (value.IsNull() && !null_allowed) throw EChangeLogError("Null key parameter " + name);
    if (!negated) return FormatKeyValue(type, ToVariant(value.Raw()));
    const int64_t magnitude = VarDataToInt64(value);
    if (magnitude == std::numeric_limits<int64_t>::min()) RaiseNotInteger(token);
    return FormatKeyValue(type, Variant(-magnitude));
  }
  if (kind == TTokenKind::kString) return FormatKeyValue(type, Variant(token));
  return FormatKeyValue(type, Variant(ChangeKeyInteger(Variant(token))));
}

bool TChangeLogger::FormatChangeRecord(uint8_t flags) {
  CheckChangeLogName(data_source_);
  CheckChangeLogName(table_);
  if (!buffer_) buffer_ = std::make_unique<TChangeBuffer>();
  const TChangeHead head{kind_, transaction_, buffer_->Count(), companion_, origin_a_, origin_b_};
  std::string line;
  if (flags & kStatementMode) {
    std::vector<std::string> values;
    try {
      const int32_t count = params_ ? params_->GetCount() : 0;
      for (int32_t i = 0; i < count; ++i) {
        VarData value;
        if (params_->IsNull(i))
          value = VarData::Null();
        else
          params_->GetValue(i, value.Out());
        values.push_back(FormatChangeParam(params_->GetDataType(i), ToVariant(value.Raw()), sql_));
      }
    } catch (const std::exception&) {
      return false;
    }
    line = FormatChangeHead(head, std::string(8, ' ')) + FormatStatementRest(sql_, values);
  } else {
    line = FormatChangeHead(head, ChangeTimeText(ChangeLogNow())) + FormatKeyRest(keys_);
  }
  buffer_->Add(table_, line);
  return true;
}

}  // namespace qel
