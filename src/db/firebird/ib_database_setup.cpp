// What a connection does at its first attachment to a database in a process: the system
// tables made when missing, the script functions the engine lacks declared, and the
// database's identity and engine version read.
#include "db/firebird/ib_connection.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/firebird/ib_connection_helpers.h"
#include "db/firebird/script_functions.h"
#include "db/system_tables.h"
#include "foundation/log_files.h"
#include "foundation/secure_random.h"
#include "platform/named_mutex.h"

namespace qel {

using ib_connection_detail::Statement;

namespace {

std::mutex declared_lock;
std::vector<std::string> declared_databases;  // sorted: script functions checked
std::mutex system_tables_lock;
std::set<std::string> system_tables_checked;  // databases whose system tables exist

// The tables the back end keeps its own state in, made on first use of a database, each
// by "create table " and its definition. The one row of qelsys_main is the database
// identity, and the row whose write lock serializes metadata changes.
struct TSystemTable {
  const char* name;
  const char* definition;
};
constexpr TSystemTable kSystemTables[] = {
    {"QELSYS_MAIN", kMainTableColumns},
    {"QELSYS_MUTEX", "qelsys_mutex(name varchar(100) not null primary key)"},
    {"QELSYS_TRACE",
     "qelsys_trace(user_name varchar(60), method_name varchar(100),"
     " trace_level integer, trace_limit integer, trace_type integer)"},
    {"QELSYS_EVENT_ARGS", kEventArgsTableColumns},
    {"QELSYS_EVENT", kEventTableColumns},
    {"QELSYS_TMP_TABLES",
     "qelsys_tmp_tables(body_hash integer, try_count integer,"
     " body blob sub_type 1, name varchar(64))"},
};

}  // namespace

void TqelIBConnection::ReadDatabaseIdentity() {
  guid_.clear();
  const bool was_active = transaction_->InTransaction();
  StartDefaultTransactionIfNeeded();
  try {
    Statement q(db_, *transaction_, "select guid from qelsys_main");
    q->ExecQuery();
    if (!q->Eof()) guid_ = q->FieldAsString(0);
  } catch (const Exception&) {
  }
  try {
    Statement q(db_, *transaction_, "select current_connection from rdb$database");
    q->ExecQuery();
    if (!q->Eof()) attachment_id_ = static_cast<int32_t>(q->FieldAsInt64(0));
  } catch (const Exception&) {
  }
  if (!was_active && transaction_->InTransaction()) transaction_->Commit();
}

bool TqelIBConnection::RelationExists(const std::string& name) {
  TIBTransaction tr(db_);
  tr.Params = {"read", "read_committed", "rec_version", "nowait"};
  tr.StartTransaction();
  bool found = false;
  {
    Statement q(db_, tr, "select 1 from rdb$relations where rdb$relation_name = :name");
    q->Prepare();
    q->SetParamString(0, name);
    q->ExecQuery();
    found = !q->Eof();
  }
  tr.Commit();
  return found;
}

// Once per database and process: the system tables are made when missing. Another
// connection or process may make them at the same moment; whoever loses that race finds
// them made. A user without the right to make them still gets a working connection: what
// needs them then fails with the database's own message.
void TqelIBConnection::EnsureSystemTables() {
  std::lock_guard lock(system_tables_lock);
  if (system_tables_checked.count(db_.DatabaseName)) return;
  bool complete = true;
  for (const TSystemTable& table : kSystemTables) {
    try {
      // A failed make is another first user's make under way: it is looked for again
      // once that one has had time to commit.
      for (int attempt = 1; !RelationExists(table.name); ++attempt) {
        try {
          ExecuteMetadataStatement(std::string("create table ") + table.definition, 0, nullptr);
          WriteLog(1, std::string("IBX_CREATE_SYSTEM_TABLE ") + table.name);
          break;
        } catch (const EIBInterBaseError& e) {
          if (attempt >= 20 || e.IBErrorCode() == kIscNoPrivilege) throw;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    } catch (const Exception& e) {
      complete = false;
      WriteLog(0, std::string("IBX_CREATE_SYSTEM_TABLE_ERROR ") + table.name + ":" + e.Message());
    }
  }
  // The identity row, once.
  try {
    TIBTransaction tr(db_);
    tr.Params = {"read_committed", "rec_version", "wait", "lock_timeout=10"};
    tr.StartTransaction();
    try {
      bool empty = false;
      {
        Statement q(db_, tr, "select count(*) from qelsys_main");
        q->ExecQuery();
        empty = !q->Eof() && q->FieldAsInt64(0) == 0;
      }
      if (empty) {
        Statement ins(db_, tr, "insert into qelsys_main(guid, datecreated, datechanged)"
                              " values(:guid, current_date, current_date)");
        ins->Prepare();
        ins->SetParamString(0, NewGuid().ToString());
        ins->ExecQuery();
      }
      tr.Commit();
    } catch (...) {
      if (tr.InTransaction()) tr.Rollback();
      throw;
    }
  } catch (const Exception& e) {
    // Another first user added the row (its key refuses a second).
    WriteLog(1, "IBX_SYSTEM_ROW " + e.Message());
  }
  // Looked at once per process either way: a user who may not make them is not kept
  // waiting at every connection.
  if (!complete) WriteLog(0, "IBX_SYSTEM_TABLES_INCOMPLETE " + data_source_);
  system_tables_checked.insert(db_.DatabaseName);
}

// Once per database and process: the functions scripts call that the engine lacks are
// declared when missing. A user without the right to create them still gets a working
// connection; statements that call them then fail with the database's own message.
void TqelIBConnection::DeclareScriptFunctions() {
  {
    std::lock_guard lock(declared_lock);
    auto at = std::lower_bound(declared_databases.begin(), declared_databases.end(),
                               db_.DatabaseName);
    if (at != declared_databases.end() && *at == db_.DatabaseName) return;
    declared_databases.insert(at, db_.DatabaseName);
  }
  try {
    std::vector<TScriptFunction> missing;
    {
      StartDefaultTransactionIfNeeded();
      missing = MissingScriptFunctions(db_, *transaction_);
      transaction_->Commit();
    }
    if (missing.empty() || !WaitMetadataMutex()) return;
    struct Unlock {
      platform::NamedMutex* m;
      ~Unlock() { m->Release(); }
    } unlock{metadata_mutex_.get()};
    StartDefaultTransactionIfNeeded();
    missing = MissingScriptFunctions(db_, *transaction_);
    transaction_->Commit();
    for (const TScriptFunction& f : missing) {
      try {
        ExecuteMetadataStatement(f.ddl, 0, nullptr);
        WriteLog(1, std::string("IBX_DECLARE_FUNCTION ") + f.name);
      } catch (const Exception& e) {
        WriteLog(0, std::string("IBX_DECLARE_FUNCTION_ERROR ") + f.name + ":" + e.Message());
      }
    }
  } catch (const Exception& e) {
    if (transaction_->InTransaction()) transaction_->Rollback();
    WriteLog(0, "IBX_DECLARE_FUNCTION_ERROR " + e.Message());
  }
}

std::string TqelIBConnection::ReadEngineVersion() {
  StartDefaultTransactionIfNeeded();
  Statement q(db_, *transaction_,
              "SELECT rdb$get_context('SYSTEM', 'ENGINE_VERSION') as version from rdb$database");
  q->ExecQuery();
  return q->Eof() ? std::string() : q->FieldAsString(0);
}

}  // namespace qel
