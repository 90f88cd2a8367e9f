#include "db/system_tables.h"

#include <mutex>
#include <set>
#include <utility>

#include "db/factory_pool.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"

namespace qel {
namespace {

std::mutex g_lock;
std::set<std::pair<std::string, std::string>> g_made;  // upper-cased alias and table

}  // namespace

void EnsureSystemTable(const std::string& alias, const std::string& table, const std::string& ddl) {
  const std::pair<std::string, std::string> key{AnsiUpperCase(alias), AnsiUpperCase(table)};
  // Held while the table is made, so that this process's threads do not race to make it.
  std::lock_guard guard(g_lock);
  if (g_made.count(key)) return;
  ComPtr<IqelConnection> connection = TqelFactoryPool::Instance().OpenOwnConnection(alias);
  if (!connection->TableExists(table.c_str())) {
    try {
      connection->ExecuteDDL(ddl.c_str());
      if (connection->InTransaction()) connection->Commit();
      WriteLog(1, "SYSTEM_TABLE CREATE_TABLE " + alias + " " + table);
    } catch (const std::exception&) {
      if (connection->InTransaction()) connection->Rollback();
      if (!connection->TableExists(table.c_str())) throw;  // not another broker that made it first
    }
  }
  g_made.insert(key);
}

void ForgetEnsuredSystemTables() {
  std::lock_guard guard(g_lock);
  g_made.clear();
}

}  // namespace qel
