// The registry of the patcher's table steps.
#include "schema/patcher_steps.h"

#include <mutex>

#include "schema/database_patcher.h"

namespace qel {
namespace {

// Holds one replaceable maker of table steps behind a lock and gives each caller a fresh steps
// object from it, or TNoTableSteps when it yields none. It also supplies the default column type
// texts, which an implementation may override.
std::mutex g_steps_lock;
TPatcherStepsMaker& StepsMaker() {
  // Built on first use, so it is ready even for a call made during static initialisation.
  static TPatcherStepsMaker maker;
  return maker;
}

}  // namespace

std::string IPatcherTableSteps::FieldTypeText(TDatabasePatcher& patcher, int32_t data_type,
                                              int32_t size, bool, int32_t precision) {
  const std::string& dialect = patcher.Dialect();
  const bool firebird = dialect.rfind("FIREBIRD", 0) == 0;
  const bool mssql = dialect == "MSSQL";
  const bool postgres = dialect == "POSTGRES";
  // A size of zero or less becomes 1, as a character type needs a positive length.
  const std::string length = std::to_string(size > 0 ? size : 1);
  // Only the low seven bits select the type: 129 is declared like 1.
  switch (data_type & 127) {
    case 1: case 24: return "VARCHAR(" + length + ")";
    case 23: return "CHAR(" + length + ")";
    case 2: return "SMALLINT";
    case 3: case 4: case 14: return "INTEGER";
    case 5: return "SMALLINT";
    case 6: return mssql ? "FLOAT" : "DOUBLE PRECISION";
    case 7: return "NUMERIC(18,4)";
    case 8: return "NUMERIC(18," + std::to_string(precision) + ")";
    case 9: return "DATE";
    case 10: return "TIME";
    case 11: return mssql ? "DATETIME" : "TIMESTAMP";
    case 25: return "BIGINT";
    case 16: case 18: case 31:
      return firebird ? "BLOB SUB_TYPE 1" : postgres ? "TEXT" : mssql ? "VARCHAR(MAX)" : "CLOB";
    default:
      return firebird ? "BLOB" : postgres ? "BYTEA" : mssql ? "VARBINARY(MAX)" : "BLOB";
  }
}

void SetPatcherTableSteps(TPatcherStepsMaker maker) {
  std::lock_guard guard(g_steps_lock);
  StepsMaker() = std::move(maker);
}

std::unique_ptr<IPatcherTableSteps> MakePatcherTableSteps(bool* installed) {
  TPatcherStepsMaker maker;
  {
    std::lock_guard guard(g_steps_lock);
    // Copied under the lock but called outside it, so a maker may itself install steps without a
    // deadlock.
    maker = StepsMaker();
  }
  std::unique_ptr<IPatcherTableSteps> steps = maker ? maker() : nullptr;
  if (installed) *installed = steps != nullptr;
  // A maker that returns null counts as not installed too.
  if (!steps) steps = std::make_unique<TNoTableSteps>();
  return steps;
}

}  // namespace qel
