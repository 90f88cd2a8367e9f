#include "db/database_start.h"

#include <mutex>

#include "db/change_log_files.h"

namespace qel {
namespace {

void Start() {
  // Back ends register here, e.g. RegisterFirebirdFactories(); then the ODBC ones.
  // The change log's files, and the leftovers of a process that ended mid-commit.
  OpenChangeLogFiles();
}

}  // namespace

void StartDatabaseAccess() {
  static std::once_flag once;
  std::call_once(once, &Start);
}

}  // namespace qel
