// The record of the objects the patcher made, kept in its activity table.
#include "schema/patcher_owned_objects.h"

#include <algorithm>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "schema/column_types.h"
#include "schema/database_patcher.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {

// The ranges are compared directly, without asking the locale, so accented letters are refused.
bool IdentifierStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IdentifierPart(char c) { return IdentifierStart(c) || (c >= '0' && c <= '9') || c == '$'; }

}  // namespace

// "X$1" and "_a" pass; "", "1X", "$X", "A B" and a name of 64 characters do not. A name that
// passes holds no quote, blank or semicolon, so callers can join it into SQL as it stands.
bool IsPlainIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 63 || !IdentifierStart(name[0])) return false;
  return std::all_of(name.begin(), name.end(), IdentifierPart);
}

// Returns the argument itself, not a copy: a reference kept from it is good only while the
// caller's string lives.
const std::string& CheckedIdentifier(const std::string& name) {
  if (!IsPlainIdentifier(name)) {
    throw EqelObjectNameError(Ansi("Nome de objeto inválido para o banco: \"") + name + "\"");
  }
  return name;
}

bool IsBrokerObject(const std::string& name) { return AnsiStartsText(name, "qelsys"); }

// Carries no text hash. Callers run it before making the object and leave the hash to
// RecordMadeText afterwards.
void RecordOwned(TDatabasePatcher& patcher, TOwnedKind kind, const std::string& name) {
  patcher.SetActivity(name, static_cast<int32_t>(kind), false, "");
}

void ForgetOwned(TDatabasePatcher& patcher, TOwnedKind kind, const std::string& name) {
  patcher.SetActivity(name, static_cast<int32_t>(kind), true, "");
}

// Ends the connection's transaction, even one the caller opened: a commit once the rows are read,
// a rollback when the query fails. Call it only where open work may be closed. Names are trimmed
// because Firebird pads them with blanks.
std::vector<std::string> CatalogNames(TDatabasePatcher& patcher, const std::string& sql) {
  IqelConnection* connection = patcher.Connection();
  std::vector<std::string> names;
  try {
    ComPtr<IqelQuery> query = patcher.NewQuery();
    query->SetSQL(sql.c_str());
    query->Open();
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    for (; !query->Eof(); query->MoveBy(1)) names.push_back(TrimText(ColumnText(fields.Get(), 0)));
    query->Close();
  } catch (...) {
    if (connection->InTransaction()) connection->Rollback();
    throw;
  }
  if (connection->InTransaction()) connection->Commit();
  return names;
}

std::vector<std::string> OwnedNames(TDatabasePatcher& patcher, TOwnedKind kind) {
  // The table stores the number of the kind, so changing a value of TOwnedKind would cut off the
  // records already written.
  return CatalogNames(patcher, "select tablename from qelsys_activity where code=" +
                                   std::to_string(static_cast<int32_t>(kind)));
}

namespace {

// The catalogue queries that list an object of a kind, the name's literal appended.
struct TCatalogueQuery {
  TOwnedKind kind;
  const char* firebird;
  const char* postgres;
};

constexpr const char* kFirebirdProcedure =
    "select rdb$procedure_name from rdb$procedures where rdb$procedure_name=";
constexpr const char* kPostgresProcedure = "select proname from pg_proc where proname=";

// A kind missing here, or a dialect other than Firebird and PostgreSQL, yields an empty query;
// MadeAsBefore then answers false and the object is made again on each run.
constexpr TCatalogueQuery kCatalogueQueries[] = {
    {TOwnedKind::kTrigger, "select rdb$trigger_name from rdb$triggers where rdb$trigger_name=",
     "select tgname from pg_trigger where not tgisinternal and tgname="},
    {TOwnedKind::kView,
     "select rdb$relation_name from rdb$relations where rdb$view_blr is not null and "
     "rdb$relation_name=",
     "select viewname from pg_views where viewname="},
    {TOwnedKind::kProcedure, kFirebirdProcedure, kPostgresProcedure},
    {TOwnedKind::kScriptProcedure, kFirebirdProcedure, kPostgresProcedure},
    {TOwnedKind::kScriptSequence,
     "select rdb$generator_name from rdb$generators where rdb$generator_name=",
     "select relname from pg_class where relkind='S' and relname="},
};

// The catalogue query that lists the object by its name; empty where none is read.
std::string CatalogueQuery(const std::string& dialect, TOwnedKind kind, const std::string& name) {
  for (const TCatalogueQuery& query : kCatalogueQueries) {
    if (query.kind != kind) continue;
    // "Sales" is looked up as 'SALES' on Firebird and 'sales' on PostgreSQL, the case in which
    // each stores unquoted names. The name is not escaped, so MadeAsBefore checks it first.
    if (dialect == "FIREBIRD") return query.firebird + ("'" + AnsiUpperCase(name) + "'");
    if (dialect == "POSTGRES") return query.postgres + ("'" + LowerText(name) + "'");
  }
  return {};
}

}  // namespace

bool MadeAsBefore(TDatabasePatcher& patcher, TOwnedKind kind, const std::string& name,
                  const std::string& text) {
  if (!IsPlainIdentifier(name)) return false;
  const std::string sql = CatalogueQuery(patcher.Dialect(), kind, name);
  if (sql.empty()) return false;
  std::string recorded;
  if (!patcher.GetActivity(name, static_cast<int32_t>(kind), recorded)) return false;
  if (recorded != TDatabasePatcher::NameHash(text)) return false;
  // An equal hash is not enough: an object dropped since then must be made again. Only its name is
  // looked up, not its present text.
  return !CatalogNames(patcher, sql).empty();
}

void RecordMadeText(TDatabasePatcher& patcher, TOwnedKind kind, const std::string& name,
                    const std::string& text) {
  // The text must be the very string given to MadeAsBefore, or the hashes differ and the object is
  // made again next time.
  patcher.SetActivity(name, static_cast<int32_t>(kind), false, TDatabasePatcher::NameHash(text));
}

// Ignores case, since catalogue, dictionary and records may spell a name differently. It serves
// for lists of names from all three.
bool IsOwned(const std::vector<std::string>& owned, const std::string& name) {
  return std::any_of(owned.begin(), owned.end(),
                     [&](const std::string& n) { return AnsiSameText(n, name); });
}

}  // namespace qel
