// Connections, dialects and factories of the ODBC back end.
#include "db/odbc/odbc_connection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

#include "db/ascii_names.h"
#include "db/connection_factory_registry.h"
#include "db/data_source.h"
#include "db/db_errors.h"
#include "db/odbc/odbc_query.h"
#include "db/odbc/postgres_system_tables.h"
#include "db/odbc/sql_server_connection.h"
#include "db/sql_statements.h"
#include "db/table_metadata.h"
#include "foundation/exception.h"
#include "foundation/log_files.h"
#include "foundation/secure_random.h"
#include "platform/program.h"

namespace qel {
namespace {

// A second connection is reused for subtransactions this long, then made anew.
constexpr auto kSpareSubLifetime = std::chrono::milliseconds(600000);
constexpr char kPostgresClientEncoding[] = "set client_encoding to 'WIN1252'";

std::atomic<int32_t> next_transaction_id{0};

// A table or savepoint name as it may be written into a statement: letters, digits, "_",
// "$", "." and double-quoted parts; anything else is refused.
const std::string& CheckedName(const std::string& name) {
  bool quoted = false;
  for (const char c : name) {
    if (c == '"') quoted = !quoted;
    else if (!quoted && !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.'))
      throw EDatabaseError("Invalid object name: " + name);
  }
  if (name.empty() || quoted) throw EDatabaseError("Invalid object name: " + name);
  return name;
}

std::string RandomName(const char* prefix) {
  return prefix + std::to_string(SecureRandomBelow(2147483647));
}

// The line is put together only when the log level asks for it (a call's every
// transaction passes here).
template <typename MakeText>
void LogTransaction(MakeText&& make_text) {
  WriteLog(1, std::forward<MakeText>(make_text));
}

}  // namespace

const std::string& CheckedOdbcObjectName(const std::string& name) { return CheckedName(name); }

TqelODBCConnection::TqelODBCConnection() {
  database_.Reopen = [this] { ReopenAfterCutLink(); };
}

TqelODBCConnection::~TqelODBCConnection() {
  ClearQueryCache();
  for (TqelODBCQuery* query : live_queries_) query->Detach();
  live_queries_.clear();
  for (TqelODBCQueryWithCursor* cursor : cursor_queries_) cursor->ConnectionGone();
  sub_connection_.Reset();
  suspended_sub_.Reset();
  spare_sub_.Reset();
}

HRESULT TqelODBCConnection::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelConnection) {
    *object = static_cast<IqelConnection*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

int32_t TqelODBCConnection::Release() {
  const int32_t left = --ref_count_;
  if (left == 0) delete this;
  return left;
}

void TqelODBCConnection::SetUp(const std::string& dialect, const std::string& alias,
                               std::vector<std::pair<std::string, std::string>> params,
                               int32_t access_intent) {
  dialect_ = dialect;
  data_source_name_ = alias;
  access_intent_ = access_intent;
  database_.SetParams(std::move(params));
}

void TqelODBCConnection::GetDialect(IqelString** result) {
  PutQelString(UpperAscii(dialect_), result);
}

void TqelODBCConnection::CloseDatabase() {
  ClearQueryCache();
  database_.Disconnect();
}

void TqelODBCConnection::CheckConnection() {
  constexpr uint64_t kIdlePingMs = 1000;
  const uint64_t now = platform::GetTickCount64();
  const bool idle = now - last_checked_ >= kIdlePingMs;
  last_checked_ = now;
  if (database_.Connected() && !database_.Lost() && idle) database_.Ping();
  if (database_.Connected() && database_.Lost()) {
    // Whatever the connection held is gone with it; a new one is opened below.
    WriteLog(1, "ODBC_CONNECTION_LOST", "DB");
    try {
      CloseDatabase();
    } catch (const std::exception&) {
      database_.Disconnect();
    }
  }
  if (!database_.Connected()) OpenDatabase();
  database_.MarkUnused();
}

void TqelODBCConnection::ReopenAfterCutLink() {
  const bool in_transaction = database_.InTransaction();
  WriteLog(1, "ODBC_CONNECTION_LOST_REOPEN", "DB");
  try {
    CloseDatabase();
  } catch (const std::exception&) {
    database_.Disconnect();
  }
  OpenDatabase();
  if (in_transaction) database_.StartTransaction();
  last_checked_ = platform::GetTickCount64();
}

void TqelODBCConnection::OpenDatabase() {
  ClearQueryCache();
  database_.Connect();
  AfterConnect();
  database_guid_.clear();
  try {
    ComPtr<IqelQuery> query;
    NewQuery(query.Receive());
    query->SetSQL("select guid from qelsys_main");
    query->Open();
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    if (!query->Eof() && fields->GetCount() > 0) {
      VarData value;
      fields->GetValue(0, value.Out());
      if (value.IsText()) database_guid_ = value.AsString();
    }
    query->Close();
  } catch (const std::exception&) {
    // A database without the system table has no identity; it still serves.
  }
  // The read above may have begun the driver transaction: nothing is left open.
  if (database_.InTransaction()) database_.Rollback();
}

bool TqelODBCConnection::EnsureTransaction() {
  if (database_.InTransaction()) return false;
  database_.StartTransaction();
  return true;
}

// ---- transactions ----

void TqelODBCConnection::DropSubReferences() {
  sub_connection_.Reset();
  suspended_sub_.Reset();
}

void TqelODBCConnection::EmptyQueryCache() {
  if (!cache_across_transactions_) ClearQueryCache();
  // The spare second connection is let go when it is old.
  if (spare_sub_ && std::chrono::steady_clock::now() - spare_sub_created_ > kSpareSubLifetime)
    spare_sub_.Reset();
}

void TqelODBCConnection::StartTransaction() {
  // A subtransaction still open from an earlier transaction is undone first, so that the
  // spare connection never carries its work into a later commit.
  if (sub_connection_ || suspended_sub_) {
    ComPtr<IqelConnection> live = sub_connection_ ? sub_connection_ : suspended_sub_;
    try {
      live->Rollback();
    } catch (const std::exception& e) {
      WriteLog(0, std::string("ODBC_SUBTRANSACTION_ROLLBACK_ERROR:") + e.what(), "CRITICAL");
    }
  }
  sub_depth_ = 0;
  DropSubReferences();
  transaction_id_ = ++next_transaction_id;
  LogTransaction([&] {
    return "ODBC_START_TRANSACTION TRANSACTION_ID:" + std::to_string(transaction_id_) +
           " REFCOUNT:" + std::to_string(transaction_depth_);
  });
  EmptyQueryCache();
  EnsureTransaction();
  cache_allowed_ = true;
  ++transaction_depth_;
}

void TqelODBCConnection::CloseOpenDatasets() {
  for (TqelODBCQueryWithCursor* cursor : cursor_queries_) {
    try {
      cursor->Close();
    } catch (const std::exception& e) {
      WriteLog(0, std::string("COMMIT_RETAINING_ERROR:") + e.what(), "CRITICAL");
    }
  }
}

void TqelODBCConnection::Commit() {
  // Committing while a subtransaction is pending would leave its work to a later commit
  // of the spare connection: refused before anything is committed.
  if (sub_connection_ || suspended_sub_) throw Exception("Pending sub transaction");
  LogTransaction([&] { return "ODBC_COMMIT TRANSACTION_ID:" + std::to_string(transaction_id_); });
  EmptyQueryCache();
  if (database_.InTransaction()) {
    if (!mars_) CloseOpenDatasets();
    database_.Commit();
    modified_ = false;
  }
  try {
    EndTransactionCleanup();
  } catch (...) {
  }
  --transaction_depth_;
}

void TqelODBCConnection::CommitRetaining(bool restart) {
  if (sub_connection_ || suspended_sub_) throw Exception("Pending sub transaction");
  LogTransaction([&] { return "ODBC_COMMIT_RETAINING TRANSACTION_ID:" + std::to_string(transaction_id_); });
  CloseOpenDatasets();
  in_commit_retaining_ = true;
  try {
    if (database_.InTransaction()) {
      database_.Commit();
      modified_ = false;
    }
    --transaction_depth_;
    EndTransactionCleanup();
  } catch (...) {
    in_commit_retaining_ = false;
    throw;
  }
  in_commit_retaining_ = false;
  if (restart) StartTransaction();
}

void TqelODBCConnection::Rollback() {
  ResumeSubTransaction();
  std::exception_ptr failure;
  if (sub_connection_) {
    try {
      sub_connection_->Rollback();
    } catch (...) {
      failure = std::current_exception();
    }
    DropSubReferences();
  }
  sub_depth_ = 0;
  LogTransaction([&] { return "ODBC_ROLLBACK TRANSACTION_ID:" + std::to_string(transaction_id_); });
  EmptyQueryCache();
  try {
    if (database_.InTransaction()) {
      if (!mars_) CloseOpenDatasets();
      database_.Rollback();
      modified_ = false;
    }
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  --transaction_depth_;
  try {
    EndTransactionCleanup();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void TqelODBCConnection::EndTransactionCleanup() {
  while (!created_views_.empty()) {
    const std::string view = created_views_.back();
    created_views_.pop_back();
    try {
      RunDDL("DROP VIEW " + view, false);
    } catch (...) {
    }
  }
  DropWorkTables();
}

void TqelODBCConnection::DropWorkTables() {
  for (auto it = work_tables_.begin(); it != work_tables_.end();) {
    try {
      ExecuteDDL(("DROP TABLE IF EXISTS " + *it).c_str());
      WriteLog(1, "DROP_TABLE:" + *it);
      it = work_tables_.erase(it);
    } catch (...) {
      ++it;
    }
  }
}

// ---- statements ----

void TqelODBCConnection::NewQuery(IqelQuery** result) {
  if (sub_connection_) {
    sub_connection_->NewQuery(result);
    return;
  }
  *result = NewOwnQuery().Detach();
}

ComPtr<IqelQuery> TqelODBCConnection::NewOwnQuery() {
  ComPtr<TqelODBCQuery> query(new TqelODBCQuery(*this));
  if (mars_) return ComPtr<IqelQuery>(query.Get());
  return ComPtr<IqelQuery>(new TqelODBCQueryWithCursor(*this, query));
}

void TqelODBCConnection::PrepareQuery(const char* sql, IqelQuery** result) {
  if (sub_connection_) {
    sub_connection_->PrepareQuery(sql, result);
    return;
  }
  if (TqelODBCQuery* cached = TakeCachedQuery(TextArg(sql))) {
    ComPtr<TqelODBCQuery> query(cached);
    if (mars_) {
      *result = ComPtr<IqelQuery>(query.Get()).Detach();
      return;
    }
    *result = ComPtr<IqelQuery>(new TqelODBCQueryWithCursor(*this, query)).Detach();
    return;
  }
  ComPtr<IqelQuery> query;
  NewQuery(query.Receive());
  query->SetSQL(sql);
  *result = query.Detach();
}

void TqelODBCConnection::ExecuteDDL(const char* sql) {
  const std::string text(TextArg(sql));
  RunDDL(text, !IsTemporaryObjectDdl(text));
}

void TqelODBCConnection::RunDDL(const std::string& sql, bool schema_change) {
  if (sub_connection_) {
    sub_connection_->ExecuteDDL(sql.c_str());
    return;
  }
  if (schema_change) {
    // Statements prepared before may read what changes; the tables' metadata changes.
    ClearQueryCache();
    ClearCachedTableMetadata(this);
  }
  BeforeStatement(nullptr);
  const bool started = EnsureTransaction();
  try {
    database_.ExecuteDirect(sql);
  } catch (...) {
    if (started) {
      try {
        database_.Rollback();
      } catch (...) {
      }
    }
    throw;
  }
  if (started) database_.Commit();
}

void TqelODBCConnection::CreateView(const char* view, const char* columns, const char* select) {
  const std::string name(TextArg(view));
  RunDDL("create view " + CheckedName(name) + "(" + std::string(TextArg(columns)) + ") as " +
             std::string(TextArg(select)),
         false);
  created_views_.push_back(name);
}

void TqelODBCConnection::AfterConnect() {
  // A PostgreSQL server reached through the generic dialect would otherwise send and
  // expect texts in the database's own encoding (UTF-8 mostly).
  if (SameAscii(database_.DbmsName(), "PostgreSQL")) database_.ExecuteDirect(kPostgresClientEncoding);
}

void TqelODBCConnection::AcquireTempTable(const char* body, const char*, IqelString** table) {
  const std::string name = RandomName("TMP_TABLE_");
  RunDDL("create local temp table " + name + "(" + std::string(TextArg(body)) + ")", false);
  PutQelString(name, table);
}

void TqelODBCConnection::CancelRunningStatements() {
  if (IqelConnection* sub = sub_connection_.Get()) sub->CancelRunningStatements();
  database_.Cancel();
}

void TqelODBCConnection::BeginSavePoint(const char*) { throw Exception("Not implemented"); }
void TqelODBCConnection::RollBackToSavePoint(const char*) { throw Exception("Not implemented"); }

void TqelODBCConnection::RunBeginSavePoint(const std::string& statement, const char* name) {
  const std::string savepoint(TextArg(name));
  if (!InTransaction()) StartTransaction();
  WriteLog(1, "ODBC_BEGIN_SAVEPOINT " + savepoint);
  RunDDL(statement + CheckedName(savepoint), false);
}

void TqelODBCConnection::RunRollBackToSavePoint(const std::string& statement,
                                                const char* name) {
  const std::string savepoint(TextArg(name));
  WriteLog(1, "ODBC_ROLLBACK_SAVEPOINT " + savepoint);
  RunDDL(statement + CheckedName(savepoint), false);
}

void TqelODBCConnection::GetFilterOptions(bool, TFilterOptionBits* result) { *result = 0; }

void TqelODBCConnection::DbLock(const char*) {}
void TqelODBCConnection::DbUnlock() {}

// ---- the prepared-statement cache ----

void TqelODBCConnection::UnregisterQuery(TqelODBCQuery* query) {
  auto it = std::find(live_queries_.rbegin(), live_queries_.rend(), query);
  if (it != live_queries_.rend()) live_queries_.erase(std::next(it).base());
}

bool TqelODBCConnection::CacheQuery(TqelODBCQuery* query) {
  if (!cache_queries_ || sub_connection_ || !cache_allowed_ || !database_.Connected()) return false;
  if (!query->Cacheable() || !query->GetPrepared()) return false;
  // Kept for one transaction only, a statement is worth keeping when preparing it costs
  // more than a tenth of running it.
  if (!cache_across_transactions_ && query->PrepareToExecuteRatio() <= 0.1) return false;
  auto it = query_cache_.find(TKnownHash{query->SqlText(), query->SqlTextHash()});
  if (it != query_cache_.end() && it->second != nullptr) return false;  // one per text
  if (it == query_cache_.end() && query_cache_.size() >= kMaxCachedQueries) {
    std::erase_if(query_cache_, [](const auto& entry) { return entry.second == nullptr; });
    if (query_cache_.size() >= kMaxCachedQueries) return false;
  }
  if (!query->ResetForCache()) return false;
  if (it != query_cache_.end()) {
    it->second = query;
  } else {
    query_cache_.emplace(query->SqlText(), query);
  }
  ++cached_queries_;
  return true;
}

TqelODBCQuery* TqelODBCConnection::TakeCachedQuery(std::string_view sql) {
  // The text must match exactly: 'a' and 'A' are different values.
  auto it = query_cache_.find(sql);
  if (it == query_cache_.end() || it->second == nullptr) return nullptr;
  TqelODBCQuery* query = std::exchange(it->second, nullptr);
  --cached_queries_;
  query->Reused();
  return query;
}

void TqelODBCConnection::ClearQueryCache() {
  decltype(query_cache_) cached;
  cached.swap(query_cache_);
  cached_queries_ = 0;
  for (auto& [text, query] : cached) delete query;
  cache_allowed_ = false;
}

// ---- cursors ----

void TqelODBCConnection::RegisterCursor(TqelODBCQueryWithCursor* cursor) {
  cursor_queries_.push_back(cursor);
}

void TqelODBCConnection::UnregisterCursor(TqelODBCQueryWithCursor* cursor) {
  cursor_queries_.erase(std::remove(cursor_queries_.begin(), cursor_queries_.end(), cursor),
                        cursor_queries_.end());
}

void TqelODBCConnection::BeforeStatement(TqelODBCQueryWithCursor* runner) {
  if (mars_) return;
  const std::vector<TqelODBCQueryWithCursor*> cursors = cursor_queries_;
  for (TqelODBCQueryWithCursor* cursor : cursors)
    if (cursor != runner) cursor->MakeCopy();
}

// ---- subtransactions ----

void TqelODBCConnection::BeginSubTransaction() {
  // Its work commits apart from the call's, but it is the call's work.
  modified_ = true;
  if (sub_depth_ > 0) {
    ResumeSubTransaction();
    ++sub_depth_;
    return;
  }
  if (sub_connection_) throw Exception("Sub transaction is already active");
  if (spare_sub_) {
    // The spare waited outside the pool, unchecked: a server that restarted meanwhile cut
    // it. It is checked as the pool checks a connection it lends (and opened anew when
    // its link is lost); one that cannot be made good is let go for a new one.
    try {
      spare_sub_->CheckConnection();
    } catch (const std::exception& e) {
      WriteLog(1, std::string("ODBC_SPARE_SUBTRANSACTION_CONNECTION_DROPPED:") + e.what(), "DB");
      spare_sub_.Reset();
    }
  }
  if (spare_sub_) {
    sub_connection_ = spare_sub_;
  } else {
    ComPtr<IqelConnectionFactory> factory = GetConnectionFactory(dialect_);
    if (!factory) throw Exception("Could not find a driver for " + dialect_);
    ComPtr<IqelConnection> connection;
    factory->CreateConnection(data_source_name_.c_str(), access_intent_, connection.Receive());
    sub_connection_ = connection;
    spare_sub_ = connection;
    spare_sub_created_ = std::chrono::steady_clock::now();
  }
  sub_connection_->StartTransaction();
  ++sub_depth_;
}

void TqelODBCConnection::CommitSubTransaction() {
  if (sub_depth_-- != 1) return;
  if (!sub_connection_) throw Exception("Sub transaction is not active");
  ComPtr<IqelConnection> sub = sub_connection_;
  DropSubReferences();
  sub->Commit();
}

void TqelODBCConnection::RollbackSubTransaction() {
  if (sub_depth_-- != 1 || !sub_connection_) return;
  ComPtr<IqelConnection> sub = sub_connection_;
  DropSubReferences();
  sub->Rollback();
}

void TqelODBCConnection::SuspendSubTransaction() {
  if (!sub_connection_) return;
  suspended_sub_ = sub_connection_;
  sub_connection_.Reset();
}

void TqelODBCConnection::ResumeSubTransaction() {
  if (!suspended_sub_) return;
  sub_connection_ = suspended_sub_;
  suspended_sub_.Reset();
}

// ---- catalogue ----

void TqelODBCConnection::GetTableNames(bool, bool include_views, IqelString** result) {
  PutTableNames(database_.TableNames(include_views), result);
}

bool TqelODBCConnection::TableExists(const char* table) {
  return TableNameExists(this, TextArg(table));
}

void TqelODBCConnection::GetTableMetadata(const char* table, bool with_indexes,
                                          IqelTableMetadata** result) {
  const std::string name(TextArg(table));
  ComPtr<TqelTableMetadata> metadata = TqelTableMetadata::Create(name);
  metadata->SetLoadIndexes(with_indexes);
  LoadTableMetadata(name, *metadata);
  *result = ComPtr<IqelTableMetadata>(metadata.Get()).Detach();
}

void TqelODBCConnection::AddFieldsOfQuery(const std::string& sql, TqelTableMetadata& metadata) {
  ComPtr<IqelQuery> query;
  NewQuery(query.Receive());
  query->SetSQL(sql.c_str());
  query->Open();
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  for (int32_t i = 0; i < fields->GetCount(); ++i) {
    const std::string name = ReadText([&](IqelString** r) { fields->GetName(i, r); });
    metadata.AddField(name, FieldTypeOfCode(fields->GetDataType(i)), fields->GetSize(i), 0,
                      fields->GetRequired(i), false, {});
  }
  query->Close();
}

void TqelODBCConnection::LoadTableMetadata(const std::string& table, TqelTableMetadata& metadata) {
  AddFieldsOfQuery("select * from " + CheckedName(table) + " where 1=0", metadata);
}

// MonetDB and Vertica reject the lock hint some servers take, so their metadata query has none.
void TqelMONETDBConnection::LoadTableMetadata(const std::string& table, TqelTableMetadata& metadata) {
  AddFieldsOfQuery("select * from " + CheckedName(table) + " where 1=0", metadata);
}

void TqelVERTICAConnection::LoadTableMetadata(const std::string& table, TqelTableMetadata& metadata) {
  AddFieldsOfQuery("select * from " + CheckedName(table) + " where 1=0", metadata);
}

void TqelVERTICAConnection::AfterConnect() {
  for (const char* sql : {"set session autocommit to off", "set datestyle to MDY"}) {
    ComPtr<IqelQuery> query;
    NewQuery(query.Receive());
    query->SetSQL(sql);
    query->ExecSQL();
  }
}

void TqelORACLEDBConnection::LoadTableMetadata(const std::string& table, TqelTableMetadata& metadata) {
  AddFieldsOfQuery("select * from " + CheckedName(table) + " where 1=0", metadata);
}

void TqelORACLEDBConnection::AfterConnect() {
  RunDDL("ALTER SESSION SET NLS_DATE_FORMAT = 'DD MM YYYY'", false);
  if (InTransaction()) Commit();
}

void TqelORACLEDBConnection::BeginSavePoint(const char* name) {
  RunBeginSavePoint("SAVEPOINT ", name);
}

void TqelORACLEDBConnection::RollBackToSavePoint(const char* name) {
  RunRollBackToSavePoint("ROLLBACK TO ", name);
}

void TqelORACLEDBConnection::GetFilterOptions(bool, TFilterOptionBits* result) {
  *result = (1ull << 10) | (1ull << 19) | (1ull << 20) | (1ull << 22) | (1ull << 23);
}

// ---- PostgreSQL ----

void TqelPOSTGRESConnection::AfterConnect() {
  // Texts cross the wire in the system's own character set; the server converts.
  Database().ExecuteDirect(kPostgresClientEncoding);
  // Where transactions read committed (the server's default), a select sees the same in
  // a transaction or by itself: transactions begin on the server only at their first
  // change. A stricter default (repeatable read, serializable) keeps its snapshot from
  // the first statement on, so there every transaction begins at once.
  TOdbcDatabase& database = Database();
  database.LazyTransactionStart = false;
  try {
    TOdbcStatement isolation(database);
    isolation.SetSQL("show transaction_isolation");
    isolation.Execute();
    if (!isolation.Eof() && isolation.Cell(0).kind == TOdbcValue::kText) {
      const std::string& level = isolation.Cell(0).bytes;
      database.LazyTransactionStart = SameAscii(level, "read committed") || SameAscii(level, "read uncommitted");
    }
  } catch (const std::exception&) {
    // Unknown: every transaction begins at once.
  }
  EnsurePostgresSystemTables(database, data_source_name_);
}

void TqelPOSTGRESConnection::GetFilterOptions(bool, TFilterOptionBits* result) {
  // Columns qualified (3), grouped order items by position (16), first/skip as
  // limit/offset (25).
  *result = (1ull << 3) | (1ull << 16) | (1ull << 25);
}

void TqelPOSTGRESConnection::BeginSavePoint(const char* name) {
  RunBeginSavePoint("SAVEPOINT ", name);
}

void TqelPOSTGRESConnection::RollBackToSavePoint(const char* name) {
  RunRollBackToSavePoint("ROLLBACK TO SAVEPOINT ", name);
}

// The first column of the first row of a statement with one text parameter (or none).
std::string TqelPOSTGRESConnection::TextOf(const std::string& sql, const std::string& value) {
  ComPtr<IqelQuery> query;
  NewQuery(query.Receive());
  query->SetSQL(sql.c_str());
  if (sql.find(':') != std::string::npos) {
    ComPtr<IqelParams> params;
    query->GetParams(params.Receive());
    const VarData text(value);
    params->SetValue(0, FieldTypeCode(TFieldType::kString), text.In());
  }
  query->Open();
  std::string answer;
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  if (!query->Eof() && fields && fields->GetCount() > 0) {
    VarData cell;
    fields->GetValue(0, cell.Out());
    if (cell.IsText()) answer = cell.AsString();
  }
  query->Close();
  return answer;
}

void TqelPOSTGRESConnection::DbLock(const char* name) {
  // A lock of the database named by the text's hash, held until the transaction ends. Its
  // wait is bounded as a Firebird lock's is (kLockWait), unless the session bounds lock
  // waits itself; the bound holds for the lock's statement only.
  if (!InTransaction()) StartTransaction();
  const std::string previous = TextOf(
      "select current_setting('lock_timeout') || '|' || set_config('lock_timeout', "
      "case when current_setting('lock_timeout') = '0' then :WAIT"
      " else current_setting('lock_timeout') end, true)",
      kLockWait);
  const std::string restore = previous.substr(0, previous.find('|'));
  try {
    TextOf("select pg_advisory_xact_lock(hashtext(:NAME))::text", UpperAscii(std::string(TextArg(name))));
  } catch (const std::exception& e) {
    try {
      TextOf("select set_config('lock_timeout', :WAIT, true)", restore);
    } catch (...) {
    }
    throw EDatabaseError(std::string("Error locking:") + e.what());
  }
  TextOf("select set_config('lock_timeout', :WAIT, true)", restore);
}

void TqelPOSTGRESConnection::AcquireTempTable(const char* body, const char*, IqelString** table) {
  // Dropped at the end of the transaction that made it.
  const std::string name = RandomName("TMP_TABLE_");
  RunDDL("create local temp table " + name + "(" + std::string(TextArg(body)) + ") on commit drop",
         false);
  PutQelString(name, table);
}

void TqelPOSTGRESConnection::LoadTableMetadata(const std::string& table, TqelTableMetadata& metadata) {
  AddFieldsOfQuery("select * from " + CheckedName(table) + " where 1=0", metadata);
  metadata.OnLoadIndexes = [this, table](TqelTableMetadata& m) { LoadIndexMetadata(table, m); };
}

// The table's indexes from the server's catalogue (the driver's table metadata carries
// none), the primary key first, each with its columns in order. Names the server folded
// to lower case come in upper case, as the other back ends give them.
void TqelPOSTGRESConnection::LoadIndexMetadata(const std::string& table, TqelTableMetadata& metadata) {
  const size_t dot = table.rfind('.');
  const std::string name = table.substr(dot == std::string::npos ? 0 : dot + 1);
  ComPtr<IqelQuery> query;
  NewQuery(query.Receive());
  query->SetSQL(
      "select cast(case when i.relname = lower(i.relname) then upper(i.relname)"
      " else i.relname end as varchar(128)),"
      " ix.indisunique, ix.indisprimary,"
      " cast(case when a.attname = lower(a.attname) then upper(a.attname)"
      " else a.attname end as varchar(128))"
      " from pg_index ix"
      " join pg_class t on t.oid = ix.indrelid"
      " join pg_class i on i.oid = ix.indexrelid"
      " cross join lateral unnest(ix.indkey) with ordinality as k(attnum, n)"
      " join pg_attribute a on a.attrelid = t.oid and a.attnum = k.attnum"
      " where (t.relname = :T or t.relname = lower(:T)) and pg_table_is_visible(t.oid)"
      " order by ix.indisprimary desc, 1, k.n");
  ComPtr<IqelParams> params;
  query->GetParams(params.Receive());
  const VarData value(name);
  for (int32_t i = 0; i < params->GetCount(); ++i)
    params->SetValue(i, FieldTypeCode(TFieldType::kString), value.In());
  query->Open();
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  auto cell = [&](int32_t column) {
    VarData value;
    fields->GetValue(column, value.Out());
    return value;
  };
  std::string index, columns;
  bool unique = false;
  auto add = [&] {
    if (!index.empty()) metadata.AddIndex(index, columns, "", false, false, unique);
  };
  for (; !query->Eof(); query->MoveBy(1)) {
    const std::string this_index = cell(0).AsString();
    if (this_index != index) {
      add();
      index = this_index;
      columns.clear();
      unique = cell(1).AsBool() || cell(2).AsBool();
    }
    if (!columns.empty()) columns += ";";
    columns += cell(3).AsString();
  }
  add();
  query->Close();
}

// ---- factories ----

std::vector<std::pair<std::string, std::string>> OdbcConnectionParams(const std::string& dialect,
                                                                      const TDataSourceInfo& info) {
  std::vector<std::pair<std::string, std::string>> params{{"DSN", info.Database}};
  const std::string upper = UpperAscii(dialect);
  if (upper == "ORACLE" && info.User != "_") {
    params.emplace_back("Uid", info.User);
    params.emplace_back("Pwd", info.Password);
  }
  if (upper == "POSTGRES") {
    if (!info.User.empty()) params.emplace_back("UID", info.User);
    if (!info.Password.empty()) params.emplace_back("PWD", info.Password);
    // Booleans as SQL bits, bytea as long binary, texts as long characters; prepared
    // statements prepared on the server, so that a cached one runs without a new parse.
    params.emplace_back("BoolsAsChar", "0");
    params.emplace_back("UseServerSidePrepare", "1");
    params.emplace_back("ByteaAsLongVarBinary", "1");
    params.emplace_back("TextAsLongVarchar", "1");
    // Every result read whole at its execution (the driver's default; a data source may
    // say otherwise): several may be open at once, and each counts its rows.
    params.emplace_back("UseDeclareFetch", "0");
    // No savepoint of the driver's before every statement in a transaction (one more round
    // trip each): the connection sets its own only where a failure could lose work.
    params.emplace_back("Protocol", "7.4-0");
    // No communication or debug log files (the system's driver entry may turn them on).
    params.emplace_back("CommLog", "0");
    params.emplace_back("Debug", "0");
  }
  return params;
}

namespace {

template <typename Connection>
class TqelODBCFactory final : public RefCounted, public IqelConnectionFactory {
 public:
  explicit TqelODBCFactory(const char* dialect) : dialect_(dialect) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IqelConnectionFactory) {
      *object = static_cast<IqelConnectionFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void CreateConnection(const char* alias, int32_t, IqelConnection** result) override {
    const std::string name(TextArg(alias));
    TDataSourceInfo info;
    if (dialect_ == "ORACLE") {
      info.User = "_";
      GetDataSourceInfoWithServer(name, info);
    } else {
      GetDataSourceInfo(name, info);
    }
    ComPtr<IqelConnection> connection(new Connection());
    auto* odbc = static_cast<TqelODBCConnection*>(connection.Get());
    const std::string dialect = info.DbType.empty() ? dialect_ : info.DbType;
    odbc->SetUp(dialect, name, OdbcConnectionParams(dialect_, info), 0);
    odbc->Database().SetName(RandomName("database_"));
    odbc->OpenDatabase();
    *result = connection.Detach();
  }

 private:
  std::string dialect_;
};

template <typename Connection>
ComPtr<IqelConnectionFactory> MakeFactory(const char* dialect) {
  return ComPtr<IqelConnectionFactory>(new TqelODBCFactory<Connection>(dialect));
}

}  // namespace

void RegisterODBCConnectionFactories() {
  RegisterConnectionFactory("ODBC", +[] { return MakeFactory<TqelODBCConnection>("ODBC"); });
  RegisterConnectionFactory("MONETDB", +[] { return MakeFactory<TqelMONETDBConnection>("MONETDB"); });
  RegisterConnectionFactory("VERTICA", +[] { return MakeFactory<TqelVERTICAConnection>("VERTICA"); });
  RegisterConnectionFactory("MSSQL", &MakeMSSQLConnectionFactory);
  RegisterConnectionFactory("ORACLE", +[] { return MakeFactory<TqelORACLEDBConnection>("ORACLE"); });
  RegisterConnectionFactory("POSTGRES", +[] { return MakeFactory<TqelPOSTGRESConnection>("POSTGRES"); });
}

}  // namespace qel
