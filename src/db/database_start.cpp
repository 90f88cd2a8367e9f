#include "db/database_start.h"

#include <mutex>

namespace qel {
namespace {

void Start() {
  // Back ends register here, e.g. RegisterFirebirdFactories(); then the ODBC ones.
}

}  // namespace

void StartDatabaseAccess() {
  static std::once_flag once;
  std::call_once(once, &Start);
}

}  // namespace qel
