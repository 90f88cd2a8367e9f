/*
 * Keeps event listeners and the ids of event argument lists in two tables of a data source.
 * Methods that touch listeners first make sure that the tables exist, then run commands in the
 * caller's data context, or in one made here when none was given. A set shared by the whole
 * process remembers which aliases were checked, so that work is done once. SaveArgNames stands
 * apart: it commits on a connection of its own, so its ids survive a rollback by the caller. The
 * transaction methods act only on a context made here.
 */
#include "datapool/event_store.h"

#include <mutex>
#include <set>

#include "datapool/custom_data.h"
#include "datapool/data_pool.h"
#include "db/factory_pool.h"
#include "db/system_tables.h"
#include "foundation/ansi_case.h"
#include "foundation/fast_strings.h"
#include "foundation/log_files.h"
#include "recordset/variant_convert.h"
#include "server/events/event_keys.h"

namespace qel {
namespace {

constexpr const char* kEventTable = "qelsys_event";
constexpr const char* kEventArgsTable = "qelsys_event_args";
// Goes straight after "where" and may be followed by further "and" terms. Its parameter names must
// match those that BindKeys sets.
constexpr const char* kKeysWhere =
    " Key1=:k1 and Key2=:k2 and Key3=:k3 and Key4=:k4 and Key5=:k5 and ArgsKey=:ak";

std::string EventDdlReplace(const std::string& text, std::string_view search, std::string_view with) {
  std::string result;
  ReplaceAllFast(text, search, with, result, true);
  return result;
}

// The back ends of Firebird and PostgreSQL make the tables with their other tables at
// the first connection; other dialects get them here, in their own types.
std::string EventTableDdl(const std::string& dialect) {
  // Upper-cased so that "Oracle" and "ORACLE" choose the same types.
  const std::string d = AnsiUpperCase(dialect);
  std::string ddl = std::string("CREATE TABLE ") + kEventTableColumns;
  // The blank and the bracket keep the match to the type word: " varchar(40)" becomes "
  // VARCHAR2(40)".
  if (d == "ORACLE") ddl = EventDdlReplace(ddl, " varchar(", " VARCHAR2(");
  // In SQL Server timestamp is a row version and not a date, so the due date needs DATETIME there.
  if (d == "MSSQL") ddl = EventDdlReplace(ddl, " timestamp", " DATETIME");
  return ddl;
}

std::string EventArgsTableDdl(const std::string& dialect) {
  std::string ddl = std::string("CREATE TABLE ") + kEventArgsTableColumns;
  if (AnsiUpperCase(dialect) == "ORACLE") ddl = EventDdlReplace(ddl, " varchar(", " VARCHAR2(");
  return ddl;
}

// These columns are what makes two listeners the same, and SaveEvent looks for the same ones.
// Return names, due date and auto-reset are left out, so a listener cannot be stored twice with
// different due dates.
constexpr const char* kListenerIndex =
    "CREATE UNIQUE INDEX qelsys_event_listener ON qelsys_event "
    "(ArgsKey,Key1,Key2,Key3,Key4,Key5,HandlerGUID,EventData)";

// Swallows the failure and reports it as false; the caller finds out whether it matters, for a
// table by looking whether it exists.
bool EventDdlQuietly(IqelConnection& connection, const std::string& sql) {
  try {
    connection.ExecuteDDL(sql.c_str());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Once per alias and process: the tables, and the index that keeps listeners unique (also
// on a table made before the index existed; a table holding duplicates keeps going
// without it, and says so in the log). The lock is taken with the connection in hand:
// nobody waits for a pooled connection while holding it.
std::mutex& EventTablesLock() {
  static std::mutex lock;
  return lock;
}
std::set<std::string, TAnsiTextLess>& EventTablesChecked() {
  static std::set<std::string, TAnsiTextLess> checked;
  return checked;
}

// Lets a caller skip taking a connection for an alias that is done; the lock is held only for the
// lookup.
bool EventTablesKnown(const std::string& alias) {
  std::lock_guard guard(EventTablesLock());
  return EventTablesChecked().count(alias) > 0;
}

void EnsureEventTables(IqelConnection& connection, const std::string& alias) {
  std::lock_guard guard(EventTablesLock());
  // Looked up again under the lock: another thread may have finished this alias after the caller's
  // own check. The lock then stays held through the DDL, so threads of this process do not make
  // the tables at the same time.
  if (EventTablesChecked().count(alias)) return;
  const std::string dialect = ReadText([&](IqelString** r) { connection.GetDialect(r); });
  if (!connection.TableExists(kEventArgsTable)) {
    // A failed CREATE is an error only if the table is still absent: another process may have made
    // it between the first look and the statement.
    if (!EventDdlQuietly(connection, EventArgsTableDdl(dialect)) &&
        !connection.TableExists(kEventArgsTable))
      throw EEventStoreError("Could not create the table qelsys_event_args in " + alias);
    WriteLog(1, "EVENT_STORE CREATE_TABLE qelsys_event_args " + alias);
  }
  if (!connection.TableExists(kEventTable)) {
    if (!EventDdlQuietly(connection, EventTableDdl(dialect)) && !connection.TableExists(kEventTable))
      throw EEventStoreError("Could not create the table qelsys_event in " + alias);
    WriteLog(1, "EVENT_STORE CREATE_TABLE qelsys_event " + alias);
  }
  // Fails harmlessly when the index is there already.
  if (EventDdlQuietly(connection, kListenerIndex))
    WriteLog(1, "EVENT_STORE CREATE_INDEX qelsys_event_listener " + alias);
  // Recorded last, so that an exception above leaves the alias unmarked and the next call tries
  // again.
  EventTablesChecked().insert(alias);
}

// The first column of the first row of a statement on the connection.
Variant FirstValue(IqelConnection& connection, const char* sql) {
  ComPtr<IqelQuery> query;
  connection.NewQuery(query.Receive());
  query->SetSQL(sql);
  query->Open();
  VarData value;
  // Without a row the value stays as it was constructed. An aggregate such as max over an empty
  // table does give a row, holding null.
  if (!query->Eof()) {
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    fields->GetValue(0, value.Out());
  }
  query->Close();
  return ToVariant(value.Raw());
}

// Pieces count from 0 and parameters from 1, so the first piece goes to k1 and the fifth to k5.
void BindKeys(TqelCustomData& command, const std::string& keys, int32_t args_key) {
  const std::vector<std::string> pieces = EventKeyPieces(keys);
  for (size_t i = 0; i < pieces.size(); ++i)
    command.SetParamValue("k" + std::to_string(i + 1), Variant(pieces[i]));
  command.SetParamValue("ak", Variant(args_key));
}

std::string EventFieldText(TqelCustomData& command, const char* name) {
  VarData value;
  command.GetFieldValueByName(name, value.Out());
  return VarToText(ToVariant(value.Raw()));
}

void ReadListenerRows(TqelCustomData& command, const IEventSerializationProvider::TRowCallback& callback) {
  // The rows are read whole before any callback runs: a handler may use the same context.
  std::vector<TEventListenerRow> rows;
  for (; !command.GetEof(); command.Next()) {
    TEventListenerRow row;
    row.handler_guid = EventFieldText(command, "HandlerGUID");
    row.event_data = EventFieldText(command, "EventData");
    row.ret_names = EventFieldText(command, "RetVals");
    // SaveEvent writes "T" or "F"; whatever is not "T" reads as false.
    row.auto_reset = EventFieldText(command, "AutoReset") == "T";
    rows.push_back(std::move(row));
  }
  for (const TEventListenerRow& row : rows) callback(row);
}

// Goes by the words of the driver's message, in either case: "duplicate key value violates unique
// constraint" matches. SaveEvent passes on an error with neither word.
bool LooksLikeDuplicateKey(const std::string& message) {
  const std::string upper = AnsiUpperCase(message);
  return upper.find("UNIQUE") != std::string::npos || upper.find("DUPLICATE") != std::string::npos;
}

// Measures the joined key text before it is cut into pieces; a text of exactly the maximum length
// passes.
void CheckKeysLength(const std::string& keys) {
  if (keys.size() > kMaxEventKeysLength)
    throw EEventStoreError("Event argument values too long: their keys take " +
                           std::to_string(keys.size()) + " characters, at most " +
                           std::to_string(kMaxEventKeysLength) + " are stored");
}

}  // namespace

TqelEventSerializationProvider::TqelEventSerializationProvider(std::string data_source,
                                                               IqelDataPool* pool)
    : owns_pool_(pool == nullptr), data_source_(std::move(data_source)) {
  // From here on only data_source_ may be read, since the parameter was moved from in the
  // initializer list.
  if (pool != nullptr) {
    pool_ = ComPtr<IqelDataPool>(pool);
  } else {
    pool_ = TqelDataPool::Create(nullptr, nullptr, 0);
    pool_->SetDefaultAlias(data_source_.c_str());
  }
  // Checked once here, so that Pool() can dereference the same cast without a test.
  if (dynamic_cast<TqelCustomDataPool*>(pool_.Get()) == nullptr)
    throw EEventStoreError("The event store needs a data context of the database subsystem");
}

TqelEventSerializationProvider::~TqelEventSerializationProvider() = default;

TqelCustomDataPool& TqelEventSerializationProvider::Pool() {
  return *dynamic_cast<TqelCustomDataPool*>(pool_.Get());
}

void TqelEventSerializationProvider::EnsureTables() {
  if (EventTablesKnown(data_source_)) return;
  // Taken only for an alias that is not yet known, and given back when the method returns.
  const TqelConnectionLease lease(Pool(), data_source_);
  EnsureEventTables(lease.Connection(), data_source_);
}

// Rows with a null due date never match, since a comparison with null is not true; SaveEvent
// stores null for a listener without a date.
void TqelEventSerializationProvider::LoadDueEvents(int32_t, const Variant& due_time,
                                                   const TRowCallback& callback) {
  EnsureTables();
  ComPtr<TqelCustomData> command = Pool().NewData(data_source_);
  command->SetParamValue("dd", due_time);
  command->Execute(
      "select HandlerGUID,EventData,RetVals,AutoReset from qelsys_event where DueDate<=:dd");
  ReadListenerRows(*command, callback);
}

void TqelEventSerializationProvider::LoadEventsByKeys(int32_t, const std::string& keys,
                                                      int32_t args_key,
                                                      const TRowCallback& callback) {
  // SaveEvent refuses keys of this length, so no row can match and the callback is not called.
  if (keys.size() > kMaxEventKeysLength) return;  // never stored
  EnsureTables();
  ComPtr<TqelCustomData> command = Pool().NewData(data_source_);
  BindKeys(*command, keys, args_key);
  command->Execute(std::string("select HandlerGUID,EventData,RetVals,AutoReset from qelsys_event where") +
                   kKeysWhere);
  ReadListenerRows(*command, callback);
}

void TqelEventSerializationProvider::SaveEvent(int32_t, int32_t args_key, bool auto_reset,
                                               const Variant& due_date,
                                               const std::string& ret_names,
                                               const std::string& event_data,
                                               const std::string& handler_guid,
                                               const std::string& keys) {
  // The three length checks come before any database work, so a refused listener leaves nothing
  // behind.
  CheckKeysLength(keys);
  if (event_data.size() > kMaxEventDataLength)
    throw EEventStoreError("Event data too long: at most " + std::to_string(kMaxEventDataLength) +
                           " characters are stored");
  if (ret_names.size() > kMaxEventRetNamesLength)
    throw EEventStoreError("Event return names too long: at most " +
                           std::to_string(kMaxEventRetNamesLength) + " characters are stored");
  EnsureTables();
  // Shared by the lookup and the insert, so that both use the same values for the columns that
  // identify a listener.
  auto bind = [&](TqelCustomData& command) {
    BindKeys(command, keys, args_key);
    command.SetParamValue("hg", Variant(handler_guid));
    command.SetParamValue("ed", Variant(event_data));
  };
  auto exists = [&] {
    ComPtr<TqelCustomData> select = Pool().NewData(data_source_);
    bind(*select);
    select->Execute(std::string("select ArgsKey from qelsys_event where") + kKeysWhere +
                    " and HandlerGUID=:hg and EventData=:ed");
    return !select->GetEof();
  };
  // A listener already stored stays as it is: new return names, due date or auto-reset setting are
  // not written over the old ones.
  if (exists()) return;
  // A savepoint keeps the request's transaction usable when another process's insert of
  // the same listener wins the race (some databases end a transaction on any failure).
  static constexpr const char* kSavePoint = "QELSYS_EVENT_SAVE";
  pool_->BeginSavePoint(kSavePoint);
  try {
    ComPtr<TqelCustomData> insert = Pool().NewData(data_source_);
    bind(*insert);
    insert->SetParamValue("rv", Variant(ret_names));
    // An empty variant means no due date and is stored as a database null, which keeps the row out
    // of the due-date queries.
    insert->SetParamValue("dd", due_date.IsEmpty() ? Variant::Null() : due_date);
    insert->SetParamValue("ar", Variant(std::string(auto_reset ? "T" : "F")));
    insert->Execute(
        "insert into qelsys_event(ArgsKey,Key1,Key2,Key3,Key4,Key5,HandlerGUID,EventData,RetVals,"
        "DueDate,AutoReset) values(:ak,:k1,:k2,:k3,:k4,:k5,:hg,:ed,:rv,:dd,:ar)");
  } catch (const std::exception& e) {
    // A duplicate means that the same listener was stored after the lookup, so the wish is
    // fulfilled: the failed insert is undone and the call ends normally. Other failures go to the
    // caller.
    if (!LooksLikeDuplicateKey(e.what())) throw;
    pool_->RollBackToSavePoint(kSavePoint);
    WriteLog(1, "EVENT_STORE LISTENER_ALREADY_SAVED " + data_source_);
  }
}

// Keys and argument key play no part: the handler's rows with this event data go for every set of
// argument values.
void TqelEventSerializationProvider::DeleteHandler(int32_t, const std::string& handler_guid,
                                                   const std::string& event_data) {
  EnsureTables();
  ComPtr<TqelCustomData> command = Pool().NewData(data_source_);
  command->SetParamValue("ed", Variant(event_data));
  command->SetParamValue("hg", Variant(handler_guid));
  command->Execute("delete from qelsys_event where EventData = :ed and HandlerGUID=:hg");
}

// Listeners stored with "F" under the same keys stay and can be loaded again.
void TqelEventSerializationProvider::DeleteAutoResetByKeys(int32_t, int32_t args_key,
                                                           const std::string& keys) {
  if (keys.size() > kMaxEventKeysLength) return;
  EnsureTables();
  ComPtr<TqelCustomData> command = Pool().NewData(data_source_);
  BindKeys(*command, keys, args_key);
  command->Execute(std::string("delete from qelsys_event where") + kKeysWhere + " and AutoReset='T'");
}

// Uses the same due-date condition as LoadDueEvents. Pass the time used for loading: with a later
// one, rows that became due in between would go without having been loaded.
void TqelEventSerializationProvider::DeleteDueAutoReset(const Variant& due_time) {
  EnsureTables();
  ComPtr<TqelCustomData> command = Pool().NewData(data_source_);
  command->SetParamValue("dd", due_time);
  command->Execute("delete from qelsys_event where DueDate <= :dd and AutoReset='T'");
}

// On a connection of its own, outside the pool, committed there: the id is the
// installation's from now on whatever becomes of the caller's transaction, and storing it
// never waits for a pooled connection (the caller holds one, other calls the rest).
int32_t TqelEventSerializationProvider::SaveArgNames(const std::string& event_name,
                                                     const std::string& signature) {
  ComPtr<IqelConnection> own = TqelFactoryPool::Instance().OpenOwnConnection(data_source_);
  // Called directly and not through EnsureTables, which would lease a connection from the data
  // context.
  EnsureEventTables(*own, data_source_);
  // Ends a transaction that the table check may have left open, so that a rollback below undoes
  // only the insert.
  if (own->InTransaction()) own->Commit();
  own->StartTransaction();
  try {
    int32_t id = 1;
    const Variant top = FirstValue(*own, "select max(qelsys_event_args) as TOP_ID from qelsys_event_args");
    // With ids up to 41 stored the new one is 42; in an empty table max gives null and the id
    // stays 1.
    if (!top.IsNull() && !top.IsEmpty()) id = static_cast<int32_t>(top.AsInt64()) + 1;
    // Two brokers making the same id at once meet on the primary key: one of them fails.
    ComPtr<IqelQuery> insert;
    own->PrepareQuery("insert into qelsys_event_args(qelsys_event_args,EventName,ArgNames) values(:id,:en,:an)",
                      insert.Receive());
    ComPtr<IqelParams> params;
    insert->GetParams(params.Receive());
    // Values are placed by parameter name, so the order of the calls below is free. The event name
    // is stored in upper case, the signature as given.
    const auto set = [&](const char* name, TFieldType type, const VarData& value) {
      params->SetValue(params->IndexOf(name), FieldTypeCode(type), value.In());
    };
    set("id", TFieldType::kInteger, VarData(id));
    set("en", TFieldType::kString, VarData(AnsiUpperCase(event_name)));
    set("an", TFieldType::kString, VarData(signature));
    insert->ExecSQL();
    insert.Reset();
    own->Commit();
    return id;
  } catch (...) {
    // A failing rollback is swallowed so that the caller gets the first failure, which the throw
    // below raises again.
    try {
      own->Rollback();
    } catch (...) {
    }
    throw;
  }
}

void TqelEventSerializationProvider::LoadArgNames(const TArgsCallback& callback) {
  {
    // Nothing stored yet where the tables were never made: they are made by the first
    // registration, not by a look.
    const TqelConnectionLease lease(Pool(), data_source_);
    if (!lease.Connection().TableExists(kEventArgsTable)) return;
  }
  StartTransaction();
  try {
    struct Stored {
      std::string event_name, signature;
      int32_t id;
    };
    // Rows are gathered first and the command is released with its block, so the callbacks run
    // with no open result and may use the context themselves.
    std::vector<Stored> rows;
    {
      ComPtr<TqelCustomData> command = Pool().NewData(data_source_);
      command->Execute("select EventName,qelsys_event_args,ArgNames from qelsys_event_args");
      for (; !command->GetEof(); command->Next()) {
        VarData id;
        command->GetFieldValueByName("qelsys_event_args", id.Out());
        rows.push_back({EventFieldText(*command, "EventName"), EventFieldText(*command, "ArgNames"),
                        static_cast<int32_t>(ToVariant(id.Raw()).AsInt64())});
      }
    }
    // Still inside the transaction: a callback that raises ends in the rollback below and its
    // exception reaches the caller.
    for (const Stored& row : rows) callback(row.event_name, row.signature, row.id);
    Commit();
  } catch (...) {
    try {
      Rollback();
    } catch (...) {
    }
    throw;
  }
}

// In a borrowed context this and the two methods below do nothing: the transaction is the
// caller's, and its commit or rollback decides whether saved and deleted listeners stay so.
void TqelEventSerializationProvider::StartTransaction() {
  if (owns_pool_) pool_->StartTransaction();
}

void TqelEventSerializationProvider::Commit() {
  if (owns_pool_) pool_->Commit();
}

void TqelEventSerializationProvider::Rollback() {
  if (owns_pool_) pool_->Rollback();
}

}  // namespace qel
