// Constraints kept across a rebuild by copy.
#include "schema/table_constraints.h"

#include <algorithm>
#include <set>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "schema/column_types.h"
#include "schema/firebird_constraints.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {

// Carries the constraints and indexes of a PostgreSQL or Firebird table across its rebuild; for
// other dialects both entry points return at once. SaveAndDropConstraints turns what the catalogue
// shows into complete statements, stores them as activity records and then drops the foreign keys
// that come from other tables. RestoreConstraints, called once the rebuilt table has its rows,
// reads the records back, runs the statements whose object is missing and closes each record. The
// records are the only link between the two calls, so the second may happen in a later run.
constexpr size_t kActivityDataSize = 200;

struct TSavedConstraint {
  std::string key;   // "<table>:<constraint>", lower case
  std::string name;  // the constraint's name, lower case
  std::string statement;
};

bool Kept(TTableEvolution& t) { return t.Dialect() == "POSTGRES" || IsFirebird(t.Dialect()); }

// The colon ends the table name, so the prefix "item:" does not match a record of "item2:pk".
std::string KeyPrefix(TTableEvolution& t) { return LowerText(t.live_name) + ":"; }

std::vector<TSavedConstraint> SavedConstraints(TTableEvolution& t) {
  std::vector<TSavedConstraint> saved;
  const std::string prefix = KeyPrefix(t);
  // The records of every table are read and filtered here by prefix. The literal 3 must stay equal
  // to kActivityConstraint, under which they are written.
  ForEachRow(t.patcher, "select tablename, data from qelsys_activity where code = 3", {},
             [&](IqelFields& row) {
               const std::string key = ColumnText(&row, 0);
               if (key.compare(0, prefix.size(), prefix) != 0) return;
               saved.push_back({key, key.substr(prefix.size()), ColumnText(&row, 1)});
             });
  return saved;
}

std::vector<TLiveConstraint> PostgresConstraints(TTableEvolution& t) {
  std::vector<TLiveConstraint> constraints;
  // A foreign key from the table to itself counts as its own (0), not as another table's (1). The
  // casts cut longer text silently, but a definition cut at 4000 is still over kActivityDataSize,
  // so it is never stored incomplete.
  ForEachRow(t.patcher,
             "select cast(c.conrelid::regclass::text as varchar(400)), "
             "cast(c.conname as varchar(200)), cast(pg_get_constraintdef(c.oid) as varchar(4000)), "
             "case when c.conrelid = to_regclass(:t) then 0 else 1 end from pg_constraint c "
             "where (c.conrelid = to_regclass(:t) and c.contype in ('p', 'u', 'c', 'f')) or "
             "(c.confrelid = to_regclass(:t) and c.contype = 'f' and c.conrelid <> "
             "to_regclass(:t)) order by 4, 2",
             {LowerText(t.live_name)},
             [&](IqelFields& row) {
               constraints.push_back({ColumnText(&row, 0), ColumnText(&row, 1),
                                      ColumnText(&row, 2), ColumnText(&row, 3) == "1"});
             });
  return constraints;
}

// The table's indexes that back no constraint, each with the statement that makes it.
std::vector<TLiveConstraint> PostgresIndexes(TTableEvolution& t) {
  std::vector<TLiveConstraint> indexes;
  // Indexes behind a constraint are left out because ADD CONSTRAINT makes them again; making them
  // here too would collide on the name.
  ForEachRow(t.patcher,
             "select cast(c.relname as varchar(200)), cast(pg_get_indexdef(i.indexrelid) as "
             "varchar(4000)) from pg_index i join pg_class c on c.oid = i.indexrelid where "
             "i.indrelid = to_regclass(:t) and not exists (select 1 from pg_constraint k where "
             "k.conindid = i.indexrelid) order by 1",
             {LowerText(t.live_name)}, [&](IqelFields& row) {
               indexes.push_back({LowerText(t.live_name), ColumnText(&row, 0), ColumnText(&row, 1),
                                  false, true});
             });
  return indexes;
}

std::vector<TLiveConstraint> LiveConstraints(TTableEvolution& t) {
  const bool firebird = IsFirebird(t.Dialect());
  // Constraints come before indexes, and the statements are stored in that order.
  std::vector<TLiveConstraint> live = firebird ? FirebirdConstraints(t) : PostgresConstraints(t);
  for (TLiveConstraint& index : firebird ? FirebirdIndexes(t) : PostgresIndexes(t))
    live.push_back(std::move(index));
  return live;
}

bool IsIndexStatement(const std::string& statement) {
  // Constraint statements begin with "ALTER TABLE", so the first word is enough to tell the two
  // kinds apart in a stored record.
  return statement.compare(0, 7, "CREATE ") == 0;
}

bool ConstraintExists(TTableEvolution& t, const TSavedConstraint& c) {
  if (IsFirebird(t.Dialect())) {
    return IsIndexStatement(c.statement) ? FirebirdIndexExists(t, c.name)
                                         : FirebirdConstraintExists(t, c.name);
  }
  // Stored names are lower case, so the catalogue's names are lowered before they are compared.
  return FirstValue(t.patcher,
                    IsIndexStatement(c.statement)
                        ? "select count(*) from pg_class where relkind = 'i' and lower(relname) = :n"
                        : "select count(*) from pg_constraint where lower(conname) = :n",
                    {c.name}) != "0";
}

// Whether a kept statement ("ALTER TABLE <table> ADD CONSTRAINT <name> <definition>")
// makes a foreign key: the definition follows the sixth blank outside double quotes.
bool MakesForeignKey(const std::string& statement) {
  size_t at = 0;
  bool quoted = false;
  // In ALTER TABLE item ADD CONSTRAINT "fk a" FOREIGN KEY (x) the blank inside the quotes is
  // skipped and the sixth one counted stands before FOREIGN. A doubled quote flips the state twice
  // and changes nothing. A text with fewer blanks ends the loop at its size, where compare simply
  // finds no match.
  for (int blanks = 0; at < statement.size() && blanks < 6; ++at) {
    if (statement[at] == '"') quoted = !quoted;
    if (statement[at] == ' ' && !quoted) ++blanks;
  }
  return statement.compare(at, 12, "FOREIGN KEY ") == 0;
}

// One statement whole: a check's expression may hold a "^". An index holds no rule: one
// the new columns no longer take is said and let go (the dictionary's indexes are made
// again by the index step).
void MakeAgain(TTableEvolution& t, const TSavedConstraint& c) {
  if (!IsIndexStatement(c.statement)) {
    // An error here leaves RestoreConstraints before the record is closed, so the statement is
    // kept for the next run.
    t.patcher.ExecStatement(c.statement);
    return;
  }
  try {
    t.patcher.ExecStatement(c.statement);
  } catch (const std::exception& e) {
    t.patcher.ReportError(t.live_name, "Erro recriando " + c.statement + ":" + e.what(), false);
  }
}

}  // namespace

void SaveAndDropConstraints(TTableEvolution& t) {
  if (!Kept(t)) return;
  const std::vector<TLiveConstraint> live = LiveConstraints(t);
  // Every statement is checked before the first is kept: a rebuild that could not make
  // a constraint again does not begin. One a stopped run kept already is not kept again.
  std::set<std::string> saved;
  for (const TSavedConstraint& c : SavedConstraints(t)) saved.insert(c.key);
  std::vector<std::pair<std::string, std::string>> statements;
  for (const TLiveConstraint& c : live) {
    const std::string statement =
        c.index ? c.definition
                : "ALTER TABLE " + c.table + " ADD CONSTRAINT " + QuotedName(c.name) + " " +
                      c.definition;
    // A long index is announced and skipped, while a long constraint stops the rebuild, because
    // losing a constraint would lose a rule on the data.
    if (statement.size() > kActivityDataSize && c.index) {
      t.Notify(Ansi("Índice não mantido (texto longo): ") + c.name);
      continue;
    }
    if (statement.size() > kActivityDataSize)
      throw Exception("Constraint " + c.name + " of " + c.table +
                      " is too long to be kept across a rebuild");
    // Built just as SavedConstraints reads it, lower case included; otherwise a resumed run would
    // not recognise what it has stored.
    const std::string key = KeyPrefix(t) + LowerText(c.name);
    if (saved.count(key) == 0) statements.emplace_back(key, statement);
  }
  for (const auto& [key, statement] : statements)
    t.patcher.SetActivity(key, kActivityConstraint, false, statement);
  // The table's own constraints are not dropped here, as they go with the old table. In a resumed
  // run the foreign keys already dropped are no longer in live, so none is dropped twice.
  for (const TLiveConstraint& c : live) {
    if (!c.foreign) continue;
    t.patcher.ExecStatement("ALTER TABLE " + c.table + " DROP CONSTRAINT " + QuotedName(c.name));
  }
}

void RestoreConstraints(TTableEvolution& t) {
  if (!Kept(t)) return;
  std::vector<TSavedConstraint> saved = SavedConstraints(t);
  // Foreign keys move to the end because the key or unique index they reference must exist first;
  // the stable form keeps the stored order within each group.
  std::stable_partition(saved.begin(), saved.end(), [](const TSavedConstraint& c) {
    return !MakesForeignKey(c.statement);
  });
  for (const TSavedConstraint& c : saved) {
    // A run stopped between making a constraint and closing its record finds the constraint here
    // and just closes the record.
    if (!ConstraintExists(t, c)) MakeAgain(t, c);
    t.patcher.SetActivity(c.key, kActivityConstraint, true, "");
  }
}

}  // namespace qel
