// DDL run through the connection: a statement of its own runs in a transaction of its own
// that first takes the write lock on qelsys_main's one row (metadata changes of every
// connection and process take turns there), the statement cache is emptied before it, and
// the process's table metadata of the database is forgotten after it.
#include "db/firebird/ib_connection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/ascii_names.h"
#include "db/firebird/ib_connection_helpers.h"
#include "db/sql_statements.h"
#include "db/table_metadata.h"
#include "foundation/log_files.h"
#include "platform/debug_output.h"
#include "platform/named_mutex.h"

namespace qel {

using ib_connection_detail::Elapsed;
using ib_connection_detail::Statement;

namespace {

constexpr uint32_t kMetadataMutexWaitMs = 60000;

}  // namespace

void TqelIBConnection::NoteSchemaChange() {
  schema_changed_ = true;
  ClearCachedTableMetadata(this);
}

void TqelIBConnection::ForgetSchemaIfChanged() {
  if (!schema_changed_) return;
  schema_changed_ = false;
  ClearCachedTableMetadata(this);
}

std::unique_ptr<TIBTransaction> TqelIBConnection::NewTransaction(uint32_t wait_ms) {
  auto tr = std::make_unique<TIBTransaction>(db_);
  if (wait_ms > 0) {
    // The lock wait is given in seconds.
    tr->Params = {"read_committed", "rec_version", "wait",
                  "lock_timeout=" + std::to_string(std::max<uint32_t>(wait_ms / 1000, 1))};
  } else {
    tr->Params = {"nowait"};
  }
  tr->StartTransaction();
  if (wait_ms == 0) return tr;
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    try {
      Statement q(db_, *tr, "update qelsys_main set datechanged=datechanged");
      q->ExecQuery();
      return tr;
    } catch (const Exception&) {
      tr->Rollback();
      if (std::chrono::steady_clock::now() - first >= std::chrono::milliseconds(wait_ms)) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      tr->StartTransaction();
    }
  }
}

void TqelIBConnection::ExecuteMetadataStatement(const std::string& sql, uint32_t wait_ms,
                                                TIBTransaction* transaction) {
  // A cached statement on a table would hold it against the change.
  ClearQueryCache();
  std::unique_ptr<TIBTransaction> owned;
  if (!transaction) {
    owned = NewTransaction(wait_ms);
    transaction = owned.get();
  }
  try {
    TIBSQL q(db_, transaction);
    q.ParamCheck = false;
    q.SetSQL(sql);
    q.ExecQuery();
    q.Close();
    if (owned) {
      const int64_t start = GetTimerTicks();
      owned->Commit();
      WriteLog(1, [&] { return "IBX_META_COMMIT TIME:" + Elapsed(start); });
      if (!IsTemporaryObjectDdl(sql)) ClearCachedTableMetadata(this);
    } else if (!IsTemporaryObjectDdl(sql)) {
      NoteSchemaChange();
    }
  } catch (const Exception& e) {
    platform::OutputDebugText("RUN_MML_ERROR:" + e.Message());
    if (owned && owned->InTransaction()) {
      try {
        owned->Rollback();
      } catch (...) {
      }
    }
    throw;
  }
}

bool TqelIBConnection::WaitMetadataMutex() {
  return metadata_mutex_ && metadata_mutex_->WaitFor(kMetadataMutexWaitMs);
}

void TqelIBConnection::ExecuteDDL(const char* sql) {
  const std::string text(TextArg(sql));
  try {
    ExecuteMetadataStatement(text, 0, nullptr);
  } catch (const Exception&) {
    if (text.find("TMP_EXT") == std::string::npos) throw;
  }
}

}  // namespace qel
