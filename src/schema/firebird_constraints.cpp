// Firebird's constraints as statements, for a rebuild by copy.
#include "schema/firebird_constraints.h"

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {

// The index's columns, quoted, in their order: "("A","B")".
std::string IndexColumns(TTableEvolution& t, const std::string& index) {
  std::string list;
  // The order of the segments is part of the key: columns (A, B) and (B, A) are different indexes,
  // and a foreign key pairs its columns by position.
  ForEachRow(t.patcher,
             "select rdb$field_name from rdb$index_segments where rdb$index_name = :i "
             "order by rdb$field_position",
             {index}, [&](IqelFields& row) {
               // Catalogue names can come padded with blanks, which inside quotes would become
               // part of the name.
               list += (list.empty() ? "" : ",") + QuotedName(TrimText(ColumnText(&row, 0)));
             });
  // An index on an expression has no segments and gives "()", which FirebirdIndexes replaces.
  return "(" + list + ")";
}

// The index a key is made with, when the key's own name would not give it back: an index
// named apart from its constraint (the catalogue's own names are made anew) or descending.
std::string IndexClause(const std::string& constraint, const std::string& index, bool descending) {
  // For constraint PK_A, index PK_A or RDB$PRIMARY1 needs no clause, while IX_A gives USING INDEX
  // "IX_A". A descending RDB$PRIMARY1 gives USING DESC INDEX "PK_A", because the direction cannot
  // be written without a name.
  const bool named = index != constraint && !AnsiStartsText(index, "RDB$");
  if (!named && !descending) return "";
  return std::string(" USING ") + (descending ? "DESC " : "") + "INDEX " +
         QuotedName(named ? index : constraint);
}

// An action of a foreign key the grammar takes (restrict, the default, is left out).
std::string Rule(const std::string& on, const std::string& rule) {
  // Rule("DELETE", "CASCADE") gives " ON DELETE CASCADE"; a rule not in the list adds nothing.
  for (const char* known : {"CASCADE", "SET NULL", "SET DEFAULT", "NO ACTION"})
    if (rule == known) return " ON " + on + " " + rule;
  return "";
}

// Expects columns already in brackets. The way to the referenced side goes from the foreign key to
// the key constraint it points at, and from there to that key's index, whose segments are the
// referenced columns.
std::string ForeignKeyDefinition(TTableEvolution& t, const std::string& name,
                                 const std::string& columns) {
  std::string definition;
  ForEachRow(t.patcher,
             "select u.rdb$relation_name, u.rdb$index_name, r.rdb$update_rule, r.rdb$delete_rule "
             "from rdb$ref_constraints r join rdb$relation_constraints u on "
             "u.rdb$constraint_name = r.rdb$const_name_uq where r.rdb$constraint_name = :c",
             {name}, [&](IqelFields& row) {
               // The query returns the update rule before the delete rule, so columns 3 and 2 are
               // swapped here on purpose. IndexColumns runs a query of its own while this row is
               // being handled.
               definition = "FOREIGN KEY " + columns + " REFERENCES " +
                            QuotedName(TrimText(ColumnText(&row, 0))) + " " +
                            IndexColumns(t, TrimText(ColumnText(&row, 1))) +
                            Rule("DELETE", TrimText(ColumnText(&row, 3))) +
                            Rule("UPDATE", TrimText(ColumnText(&row, 2)));
             });
  // Stops here rather than return an empty definition for a key that must be made again.
  if (definition.empty()) throw Exception("Foreign key " + name + " has no referenced key");
  return definition;
}

// The check as it was written ("check (...)"), its literals and names untouched.
std::string CheckDefinition(TTableEvolution& t, const std::string& name) {
  // Firebird keeps a check as triggers that carry its source, so one constraint can have several
  // rows with the same text; the first by trigger type is enough. The cast turns the source blob
  // into plain text.
  const std::string text = TrimText(FirstValue(
      t.patcher,
      "select cast(g.rdb$trigger_source as varchar(4000)) from rdb$check_constraints k join "
      "rdb$triggers g on g.rdb$trigger_name = k.rdb$trigger_name where k.rdb$constraint_name = "
      ":c order by g.rdb$trigger_type rows 1",
      {name}));
  // The text goes into a statement as it is, so one that does not begin with the keyword cannot be
  // used.
  if (!AnsiStartsText(text, "check")) throw Exception("Check " + name + " cannot be read back");
  return text;
}

}  // namespace

// Collects the rows first and builds the definitions afterwards, with further queries for each
// one. A primary key on ID with index IX_A becomes PRIMARY KEY ("ID") USING INDEX "IX_A".
std::vector<TLiveConstraint> FirebirdConstraints(TTableEvolution& t) {
  struct TRow {
    std::string table, name, type, index;
    // foreign means that the constraint belongs to another table; a foreign key of this table
    // itself has it false.
    bool descending, foreign;
  };
  std::vector<TRow> rows;
  // The sixth column is 0 for the table's own constraints and 1 for others, so sorting by it puts
  // its own first. A foreign key from the table to itself is found by the first condition only.
  // The left join keeps checks, which have no index.
  ForEachRow(t.patcher,
             "select c.rdb$relation_name, c.rdb$constraint_name, c.rdb$constraint_type, "
             "c.rdb$index_name, coalesce(i.rdb$index_type, 0), "
             "iif(c.rdb$relation_name = upper(:t), 0, 1) from rdb$relation_constraints c "
             "left join rdb$indices i on i.rdb$index_name = c.rdb$index_name where "
             "(c.rdb$relation_name = upper(:t) and c.rdb$constraint_type in ('PRIMARY KEY', "
             "'UNIQUE', 'FOREIGN KEY', 'CHECK')) or (c.rdb$constraint_type = 'FOREIGN KEY' and "
             "c.rdb$relation_name <> upper(:t) and exists (select 1 from rdb$ref_constraints r "
             "join rdb$relation_constraints u on u.rdb$constraint_name = r.rdb$const_name_uq "
             "where r.rdb$constraint_name = c.rdb$constraint_name and u.rdb$relation_name = "
             "upper(:t))) order by 6, 2",
             {t.live_name}, [&](IqelFields& row) {
               rows.push_back({TrimText(ColumnText(&row, 0)), TrimText(ColumnText(&row, 1)),
                               TrimText(ColumnText(&row, 2)), TrimText(ColumnText(&row, 3)),
                               ColumnText(&row, 4) == "1", ColumnText(&row, 5) == "1"});
             });
  std::vector<TLiveConstraint> constraints;
  for (const TRow& r : rows) {
    std::string definition;
    if (r.type == "CHECK") {
      definition = CheckDefinition(t, r.name);
    } else {
      const std::string columns = IndexColumns(t, r.index);
      // The catalogue's type text, PRIMARY KEY or UNIQUE, is also the wording of the clause.
      definition = r.type == "FOREIGN KEY" ? ForeignKeyDefinition(t, r.name, columns)
                                           : r.type + " " + columns;
      definition += IndexClause(r.name, r.index, r.descending);
    }
    constraints.push_back({QuotedName(r.table), r.name, definition, r.foreign});
  }
  return constraints;
}

std::vector<TLiveConstraint> FirebirdIndexes(TTableEvolution& t) {
  struct TRow {
    std::string name, expression;
    bool unique, descending;
  };
  std::vector<TRow> rows;
  // Indexes behind a constraint are left out because making the constraint makes them again. The
  // flags may be null, which counts as not unique and ascending.
  ForEachRow(t.patcher,
             "select i.rdb$index_name, coalesce(i.rdb$unique_flag, 0), coalesce(i.rdb$index_type, "
             "0), cast(i.rdb$expression_source as varchar(4000)) from rdb$indices i where "
             "i.rdb$relation_name = upper(:t) and coalesce(i.rdb$system_flag, 0) = 0 and not "
             "exists (select 1 from rdb$relation_constraints c where c.rdb$index_name = "
             "i.rdb$index_name) order by 1",
             {t.live_name}, [&](IqelFields& row) {
               rows.push_back({TrimText(ColumnText(&row, 0)), TrimText(ColumnText(&row, 3)),
                               ColumnText(&row, 1) == "1", ColumnText(&row, 2) == "1"});
             });
  std::vector<TLiveConstraint> indexes;
  for (const TRow& r : rows) {
    std::string columns = IndexColumns(t, r.name);
    if (!r.expression.empty()) {
      // The source may have the keywords, only the brackets, or neither, and each form is
      // completed: upper(A) becomes COMPUTED BY (upper(A)).
      columns = AnsiStartsText(r.expression, "COMPUTED")  ? r.expression
                : r.expression.front() == '('              ? "COMPUTED BY " + r.expression
                                                           : "COMPUTED BY (" + r.expression + ")";
    }
    // A unique descending index IX on column A of T gives CREATE UNIQUE DESC INDEX "IX" ON "T"
    // ("A").
    indexes.push_back({QuotedName(t.live_name), r.name,
                       std::string("CREATE") + (r.unique ? " UNIQUE" : "") +
                           (r.descending ? " DESC" : "") + " INDEX " + QuotedName(r.name) +
                           " ON " + QuotedName(AnsiUpperCase(t.live_name)) + " " + columns,
                       false, true});
  }
  return indexes;
}

// The catalogue side is lowered and the argument is not, so a name with capitals is never found.
// The count comes back as text, hence the comparison with "0".
bool FirebirdIndexExists(TTableEvolution& t, const std::string& name) {
  return FirstValue(t.patcher,
                    "select count(*) from rdb$indices where lower(trim(rdb$index_name)) = :n",
                    {name}) != "0";
}

// Needs the name in lower case for the same reason as FirebirdIndexExists.
bool FirebirdConstraintExists(TTableEvolution& t, const std::string& name) {
  return FirstValue(t.patcher,
                    "select count(*) from rdb$relation_constraints where "
                    "lower(trim(rdb$constraint_name)) = :n",
                    {name}) != "0";
}

}  // namespace qel
