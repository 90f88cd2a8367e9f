#include "db/database_start.h"

#include <mutex>

#include "db/change_log_files.h"
#include "db/factory_pool.h"
#include "db/firebird/fb_client.h"
#include "db/firebird/ib_connection.h"
#include "db/odbc/odbc_connection.h"

namespace qel {
namespace {

void Start() {
  // The Firebird engine reads its root once, before any attachment: worker processes
  // inherit the same root and so may open the same database files.
  PrepareEngineRoot();
  RegisterIBConnectionFactories();
  RegisterODBCConnectionFactories();
  // The change log's files, and the leftovers of a process that ended mid-commit.
  OpenChangeLogFiles();
}

}  // namespace

void StartDatabaseAccess() {
  static std::once_flag once;
  std::call_once(once, &Start);
}

void ShutDownDatabaseAccess(uint32_t timeout_ms) {
  // The library ends its attachments itself, in one pass: detaching them one by one
  // while the engine still works for them can wait on the engine's own locks for good.
  // The pooled connections then let go of attachments that are already gone.
  try {
    ShutDownClientLibrary(timeout_ms);
  } catch (...) {
  }
  try {
    CloseAllPooledConnections();
  } catch (...) {
  }
}

}  // namespace qel
