// Table evolutions on both back ends: each case brings a table with rows from a starting
// dictionary to another one, then reads the rows back, checks what the new schema allows
// and refuses, and runs the same dictionary again, which must find nothing to change.
#include <gtest/gtest.h>

#include <map>

#include "schema/column_types.h"
#include "schema/patcher_fixture.h"
#include "schema/table_evolution_fixture.h"
#include "schema/table_steps.h"

namespace qel::test {
namespace {

// Table() puts this after the fields; SequenceColumn, which writes its own ID line, appends it by
// hand.
constexpr const char* kPrimary = " index EVO fields=ID flags=primary,unique\n";

// Builds a dictionary for table EVO with a required ID and its primary index. The header lands on
// the "table EVO" line, so it needs a leading space, as in " create_blank"; each line passed in
// fields must end with a newline, or the index line would run into it.
std::string Table(const std::string& fields, const std::string& header = "") {
  return "table EVO" + header + "\n field ID type=3 flags=required\n" + fields + kPrimary +
         "end\n";
}

// One evolution, written once and run on both back ends. The name becomes part of a test name, so
// it must be unique and hold no spaces or punctuation.
struct TEvolutionCase {
  std::string name;
  std::string start;              // dictionary of the starting schema
  // Run after the starting dictionary is in place and before the target. DropDuplicateIndex uses
  // it to create a second index on NAME by hand, which the target run then has to remove, although
  // both dictionaries are the same.
  std::vector<std::string> seed;  // rows of the starting schema
  // A column left out here is expected to stay in the table with its data. In
  // RetypeByRestructureKeepsDroppedColumn, OLD is missing from the target and still reads back as
  // 'x' in row 1.
  std::string target;             // the dictionary evolved to
  // These rows also show up in the final query. SequenceColumn seeds ID 100, then inserts two rows
  // without an ID and expects 1 and 2, so the sequence counts from 1 and not from the highest ID
  // present.
  std::vector<std::string> after; // statements the new schema takes
  // Empty skips the check. The statement must fail for the new rule alone: in AddUniqueIndex it
  // uses the fresh ID 3 and repeats only the name 'b'.
  std::string refused;            // a statement the new schema refuses
  // Some queries also prove the new type: name+1 turns the former string '12' into 13. The memo
  // case compares its 30000 characters inside the database and returns 1 or 0, which keeps the
  // expected text short.
  std::string query;              // read back at the end
  // Needed where a case reads the system catalogs, which differ between the two. For a descending
  // index Firebird stores rdb$index_type 1, and PostgreSQL sets the lowest bit of indoption, so
  // both queries give 1.
  std::string query_pg;           // instead of query on PostgreSQL, where it differs
  // Must match the text of Rows() exactly, so queries that return several rows order them by ID.
  // With TWICE computed as QTY * 2, quantities 7 and 4 give "1|12|14" and "2|5|8".
  std::string expected;
};

std::vector<TEvolutionCase> Cases() {
  // Ten characters, which fill a NAME of size=10 completely.
  const std::string seed_names = "insert into evo(id,name) values(1,'abcdefghij')";
  return {
      {"WidenString", Table(" field NAME type=1 size=10\n"), {seed_names},
       Table(" field NAME type=1 size=40\n"),
       {"insert into evo(id,name) values(2,'abcdefghijabcdefghijabcdefghijabcdefghij')"}, "",
       "select id,name from evo order by id", "",
       "1|abcdefghij\n2|abcdefghijabcdefghijabcdefghijabcdefghij"},
      {"NarrowStringKeepsItsRows", Table(" field NAME type=1 size=40\n"),
       {"insert into evo(id,name) values(1,'abcdefghijabcdefghijabcdefghij')"},
       Table(" field NAME type=1 size=10\n"), {}, "", "select id,name from evo", "",
       "1|abcdefghijabcdefghijabcdefghij"},
      {"IntegerToNumeric", Table(" field QTY type=3\n"),
       {"insert into evo(id,qty) values(1,7)", "insert into evo(id,qty) values(2,-3)"},
       Table(" field QTY type=8 precision=2\n"), {"insert into evo(id,qty) values(3,2.5)"}, "",
       "select id,qty from evo order by id", "", "1|7\n2|-3\n3|2.5"},
      {"AddRequiredColumnWithDefault", Table(" field NAME type=1 size=10\n"), {seed_names},
       Table(" field NAME type=1 size=10\n field CODE type=3 flags=required default=5\n"),
       {"insert into evo(id) values(2)"}, "insert into evo(id,code) values(3,null)",
       "select id,code from evo order by id", "", "1|5\n2|5"},
      {"AddOptionalColumnWithDefault", Table(" field NAME type=1 size=10\n"), {seed_names},
       Table(" field NAME type=1 size=10\n field NOTE type=1 size=20 default=none\n"),
       {"insert into evo(id,note) values(2,null)"}, "",
       "select id,note from evo order by id", "", "1|none\n2|null"},
      {"DropRequiredColumnWithDefaultKeepsIt",
       Table(" field NAME type=1 size=10\n field CODE type=3 flags=required default=5\n"),
       {"insert into evo(id,code) values(1,9)"}, Table(" field NAME type=1 size=10\n"),
       {"insert into evo(id) values(2)"}, "", "select id,code from evo order by id", "",
       "1|9\n2|5"},
      {"RetypeByRestructureKeepsDroppedColumn",
       Table(" field NAME type=1 size=10\n field OLD type=1 size=5\n"),
       {"insert into evo(id,name,old) values(1,'12','x')",
        "insert into evo(id,name,old) values(2,'34',null)"},
       Table(" field NAME type=3\n field LABEL type=1 size=10\n"), {},
       "insert into evo(id,name) values(3,'abc')",
       "select id,name+1,label,old from evo order by id", "", "1|13|null|x\n2|35|null|null"},
      {"AddUniqueIndex", Table(" field NAME type=1 size=10\n"), {seed_names},
       Table(" field NAME type=1 size=10\n index EVO_NAME fields=NAME flags=unique\n"),
       {"insert into evo(id,name) values(2,'b')"}, "insert into evo(id,name) values(3,'b')",
       "select count(*) from evo", "", "2"},
      {"AddDescendingIndex", Table(" field NAME type=1 size=10\n"), {seed_names},
       Table(" field NAME type=1 size=10\n index EVO_NAME fields=NAME flags=descending\n"), {},
       "",
       "select rdb$index_type from rdb$indices where rdb$relation_name='EVO' and "
       "rdb$index_name starting with 'IDX_' and coalesce(rdb$unique_flag,0)=0",
       "select ix.indoption[0] & 1 from pg_index ix join pg_class i on i.oid=ix.indexrelid "
       "join pg_class t on t.oid=ix.indrelid where t.relname='evo' and i.relname like 'idx_%' "
       "and not ix.indisunique",
       "1"},
      {"DropDuplicateIndex",
       Table(" field NAME type=1 size=10\n index EVO_NAME fields=NAME\n"),
       {"create index IDX_DUPLICATE on evo(name)"},
       Table(" field NAME type=1 size=10\n index EVO_NAME fields=NAME\n"), {}, "",
       "select count(*) from rdb$indices where rdb$relation_name='EVO' and "
       "rdb$index_name starting with 'IDX_' and coalesce(rdb$unique_flag,0)=0",
       "select count(*) from pg_indexes where tablename='evo' and indexname like 'idx_%' and "
       "indexdef not like '%UNIQUE%'", "1"},
      {"SequenceColumn", Table(" field NAME type=1 size=10\n"),
       {"insert into evo(id,name) values(100,'abcdefghij')"},
       "table EVO\n field ID type=3 flags=required default=#sequence\n"
       " field NAME type=1 size=10\n" + std::string(kPrimary) + "end\n",
       {"insert into evo(name) values('b')", "insert into evo(name) values('c')"}, "",
       "select id,name from evo order by id", "", "1|b\n2|c\n100|abcdefghij"},
      {"BlankRow", Table(" field NAME type=1 size=5 flags=required\n"),
       {"insert into evo(id,name) values(1,'a')"},
       Table(" field NAME type=1 size=5 flags=required\n", " create_blank"), {}, "",
       "select id,name from evo order by id", "", "-2000000000|INDEF\n1|a"},
      {"MemoKeepsItsTextThroughRestructure",
       Table(" field NAME type=1 size=10\n field MEMO type=16\n"),
       {"insert into evo(id,name,memo) values(1,'12',lpad('x',30000,'abc'))",
        "insert into evo(id,name,memo) values(2,'34',null)"},
       Table(" field NAME type=3\n field MEMO type=16\n"), {}, "",
       "select id,name+1,char_length(memo),"
       "case when memo = lpad('x',30000,'abc') then 1 else 0 end from evo order by id",
       "", "1|13|30000|1\n2|35|null|0"},
      {"ComputedColumnThroughRestructure",
       Table(" field NAME type=1 size=10\n field QTY type=3\n"),
       {"insert into evo(id,name,qty) values(1,'12',7)"},
       Table(" field NAME type=3\n field QTY type=3\n"
             " field TWICE type=3 flags=computed default=\"QTY * 2\"\n"),
       {"insert into evo(id,name,qty) values(2,'5',4)"},
       "insert into evo(id,qty,twice) values(3,1,1)", "select id,name,twice from evo order by id",
       "", "1|12|14\n2|5|8"},
      {"CheckRuleRefusesABadRow", Table(" field QTY type=3\n"),
       {"insert into evo(id,qty) values(1,7)"},
       Table(" field QTY type=3\n check EVO_CHK position=0 ba=1 dis=3 body=<<\n"
             "select #CHECK(QTY, QTY < 0, 'negativo') from EVO where ID = :NEW.ID;\n>>\n"),
       {"insert into evo(id,qty) values(2,3)", "update evo set qty = 8 where id = 1"},
       "insert into evo(id,qty) values(3,-1)", "select id,qty from evo order by id", "",
       "1|8\n2|3"},
      // A rule on the row's own value reads no other table.
      {"CheckRuleOnTheNewRow", Table(" field QTY type=3\n"),
       {"insert into evo(id,qty) values(1,7)"},
       Table(" field QTY type=3\n check EVO_QTY position=0 ba=0 dis=3 body=<<\n"
             "#CHECK(:NEW.QTY, :NEW.QTY < 0, 'negativo');\n"
             "#CHECK(:NEW.QTY, :NEW.QTY > 100 and :NEW.ID > 1, 'grande');\n>>\n"),
       {"insert into evo(id,qty) values(2,3)", "update evo set qty = 100 where id = 1"},
       "update evo set qty = -1 where id = 1", "select id,qty from evo order by id", "",
       "1|100\n2|3"},
  };
}

// Both back ends run the same cases in one suite, and googletest wants unique names there; the
// prefix gives Firebird_WidenString and Postgres_WidenString.
std::string CaseName(TBackend backend, const std::string& name) {
  return (backend == TBackend::kFirebird ? "Firebird_" : "Postgres_") + name;
}

// Installs a maker of table steps that holds beyond the calling test, so whoever calls this sets
// it back to nullptr afterwards.
void UseTableSteps() { SetPatcherTableSteps([] { return std::make_unique<TPatcherTableSteps>(); }); }

struct TEvolutionParam {
  TBackend backend;
  TEvolutionCase evolution;
};

// Googletest finds this overload by the argument's type and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const TEvolutionParam& param, std::ostream* out) { *out << param.evolution.name; }

class TableEvolutionTest : public ::testing::TestWithParam<TEvolutionParam> {
 protected:
  static void SetUpTestSuite() { UseTableSteps(); }
  static void TearDownTestSuite() {
    SetPatcherTableSteps(nullptr);
    // Destroys the shared databases when the suite ends, ahead of the destruction of static
    // objects at process exit.
    databases_.clear();
  }

  // Creates the database for a back end at its first use and shares it among the cases that
  // follow, which is why a case starts by dropping tables. One whose setup failed stays in the
  // map, so later cases stop at the same error without a second attempt.
  EvolutionDatabase& Database() {
    std::unique_ptr<EvolutionDatabase>& db = databases_[GetParam().backend];
    if (!db) db = std::make_unique<EvolutionDatabase>(GetParam().backend);
    return *db;
  }

  // One run of the patcher, with the restructure option unless told; the messages on
  // failure. (A run with the option first drops the triggers, views and procedures it
  // made, to make them again after the tables.)
  static std::string Evolve(EvolutionDatabase& db, const std::string& dictionary,
                            int64_t* statements = nullptr, bool restructure = true) {
    PatcherRun run(dictionary, db.Alias());
    const bool ok = run.Execute(restructure);
    // Stored before success is judged, so the caller gets the count of a failed run too.
    if (statements) *statements = run.Patcher().StatementsRun();
    // A run counts as good when Execute returns true and the patcher has recorded no errors;
    // either one alone is not enough.
    if (ok && !run.Patcher().Errors()) return "";
    std::string messages = "run failed:";
    for (const TPatcherEvent& e : run.events) messages += "\n" + e.object + ": " + e.message;
    return messages;
  }

  static std::map<TBackend, std::unique_ptr<EvolutionDatabase>> databases_;
};

std::map<TBackend, std::unique_ptr<EvolutionDatabase>> TableEvolutionTest::databases_;

// The order matters: seed rows need the starting schema, the accepted and refused statements need
// the target, and the repeat run comes after them, so it meets a table that already holds rows
// written under the new schema.
TEST_P(TableEvolutionTest, RowsAndSchemaFollowTheDictionary) {
  const TEvolutionCase& c = GetParam().evolution;
  EvolutionDatabase& db = Database();
  ASSERT_EQ(db.Error(), "");
  // The second name is the copy table of a rebuild, derived from the hash of the lower-case table
  // name. A copy left by an earlier case would otherwise meet this one.
  db.DropTables({"evo", "qelsys_dic_" + TDatabasePatcher::NameHash("evo")});
  ASSERT_EQ(Evolve(db, c.start), "");
  for (const std::string& sql : c.seed) db.Exec(sql);
  ASSERT_EQ(Evolve(db, c.target), "");
  // EXPECT rather than ASSERT, so a failing statement is reported and the remaining checks still
  // run.
  for (const std::string& sql : c.after) EXPECT_NO_THROW(db.Exec(sql)) << sql;
  if (!c.refused.empty()) {
    EXPECT_ANY_THROW(db.Exec(c.refused)) << c.refused;
  }
  const bool postgres = GetParam().backend == TBackend::kPostgres;
  EXPECT_EQ(db.Rows(postgres && !c.query_pg.empty() ? c.query_pg : c.query), c.expected);
  // Starts at a value that is no valid count, so the 0 expected below has to come from the run
  // itself.
  int64_t statements = -1;
  // Run without the restructure option, because with it the patcher drops and remakes its
  // triggers, views and procedures, and the count could not be expected to be zero.
  ASSERT_EQ(Evolve(db, c.target, &statements, false), "");
  EXPECT_EQ(statements, 0) << "the second run changed the schema";
  // No activity record with these codes may remain; code 1 is the one the resume tests below use
  // for a rebuild still to be ended.
  EXPECT_EQ(db.Rows("select count(*) from qelsys_activity where code in (1,2,10)"), "0");
}

// Pairs each case with both back ends: the 16 cases make 32 tests.
std::vector<TEvolutionParam> Params() {
  std::vector<TEvolutionParam> params;
  for (TBackend backend : {TBackend::kFirebird, TBackend::kPostgres})
    for (const TEvolutionCase& c : Cases()) params.push_back({backend, c});
  return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, TableEvolutionTest, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<TEvolutionParam>& info) {
                           return CaseName(info.param.backend, info.param.evolution.name);
                         });

// PostgreSQL computes a column from its own row only: a computed column that reads by a
// query is refused, naming it, before anything of the table changes.
TEST(TableEvolutionPostgresTest, ComputedColumnByAQueryIsRefusedByName) {
  // A plain TEST has no suite setup here, so it installs the table steps itself and removes them
  // on its last line.
  UseTableSteps();
  EvolutionDatabase db(TBackend::kPostgres);
  ASSERT_EQ(db.Error(), "");
  db.DropTables({"evo", "qelsys_dic_" + TDatabasePatcher::NameHash("evo")});
  PatcherRun start(Table(" field QTY type=3\n"), db.Alias());
  ASSERT_TRUE(start.Execute(true));
  db.Exec("insert into evo(id,qty) values(1,7)");
  // NOTE is an ordinary column that could be added without trouble. It is there to show a partial
  // change: if the patcher added it before refusing TOTAL, the column count below would be 3.
  PatcherRun run(Table(" field QTY type=3\n field TOTAL type=3 flags=computed "
                       "default=\"(select count(*) from evo)\"\n field NOTE type=1 size=5\n"),
                 db.Alias());
  // Passes when Execute returns false or when errors were recorded, so either way of reporting the
  // refusal is accepted.
  EXPECT_FALSE(run.Execute(true) && !run.Patcher().Errors());
  std::string messages;
  // Lower case on both sides keeps the search independent of how the message writes the table and
  // column names.
  for (const TPatcherEvent& e : run.events) messages += LowerText(e.message) + "\n";
  EXPECT_NE(messages.find("computed column total of table evo"), std::string::npos) << messages;
  EXPECT_EQ(db.Rows("select id,qty from evo"), "1|7");
  // The two columns are ID and QTY, as the starting dictionary made them.
  EXPECT_EQ(db.Rows("select count(*) from information_schema.columns where table_name = 'evo'"),
            "2");
  SetPatcherTableSteps(nullptr);
}

// A rebuild cut at one of its stages, as its activity record and copy table say: the
// next run ends it with every row of the copy in the table and no copy left, whatever
// the table already looks like.
struct TResumeCase {
  std::string name;
  // Placed between single quotes in an SQL insert, so it must not contain a quote itself.
  std::string stage;       // the activity record's text
  // When true, the same rows are put in the table as well as in the copy, so the resumed run must
  // not end with them doubled.
  bool table_holds_rows;   // rows were back in the table when the run was cut
};

struct TResumeParam {
  TBackend backend;
  TResumeCase resume;
};

void PrintTo(const TResumeParam& param, std::ostream* out) { *out << param.resume.name; }

class TableRebuildResumeParamTest : public ::testing::TestWithParam<TResumeParam> {
 protected:
  static void SetUpTestSuite() { UseTableSteps(); }
  static void TearDownTestSuite() { SetPatcherTableSteps(nullptr); }
};

// Stages an interrupted rebuild by hand: a finished table, a filled copy and an activity record.
// It then runs the patcher once and checks the rows, the record and the copy.
TEST_P(TableRebuildResumeParamTest, TheNextRunEndsTheRebuildWithEveryRow) {
  const TResumeCase& c = GetParam().resume;
  EvolutionDatabase db(GetParam().backend);
  ASSERT_EQ(db.Error(), "");
  const std::string copy = "qelsys_dic_" + TDatabasePatcher::NameHash("evo");
  db.DropTables({"evo", copy});
  const std::string target = Table(" field NAME type=3\n field LABEL type=1 size=10\n");
  // Besides building the table, this run brings back qelsys_activity, which DropTables has just
  // removed and the insert of the stage record needs.
  PatcherRun first(target, db.Alias());
  ASSERT_TRUE(first.Execute(true));
  // The table already has the dictionary's shape: nothing but the record says a rebuild
  // is left to end.
  db.Exec("create table " + copy + " (id integer, name integer, label varchar(10))");
  // The names are 7, 14 and 21, so a lost or doubled row changes the sum as well as the count.
  for (int id = 1; id <= 3; ++id) {
    const std::string values = "(" + std::to_string(id) + "," + std::to_string(id * 7) + ",'l')";
    db.Exec("insert into " + copy + " (id, name, label) values " + values);
    if (c.table_holds_rows) db.Exec("insert into evo (id, name, label) values " + values);
  }
  // Written last, once the copy is filled, so the next patcher run finds the record and the copy
  // together.
  db.Exec("insert into qelsys_activity (tablename, code, data) values ('evo', 1, '" + c.stage + "')");
  PatcherRun run(target, db.Alias());
  const bool ok = run.Execute(true);
  std::string messages;
  for (const TPatcherEvent& e : run.events) messages += "\n" + e.object + ": " + e.message;
  ASSERT_TRUE(ok && !run.Patcher().Errors()) << messages;
  // Three rows and 7 + 14 + 21 = 42. Where the table held its rows already, adding the copy on top
  // would give 6 and 84.
  EXPECT_EQ(db.Rows("select count(*), sum(name) from evo"), "3|42");
  EXPECT_EQ(db.Rows("select count(*) from qelsys_activity where code = 1"), "0");
  // Reading a table that does not exist throws, which is the proof that the copy was dropped.
  EXPECT_ANY_THROW(db.Rows("select count(*) from " + copy));
}

// Four cut points on two back ends make eight tests. "Tabela recriada" appears twice because the
// record alone does not tell whether the rows were already back, and the run has to end well in
// both states.
std::vector<TResumeParam> ResumeParams() {
  const std::vector<TResumeCase> cases = {
      {"Copied", "Tabela copiada", false},
      // Cut in the table's own drop, before the drop took effect: the table is whole.
      {"DropCutShort", "Apagando tabela", true},
      {"TableRecreatedEmpty", "Tabela recriada", false},
      {"TableRecreatedWithItsRowsBack", "Tabela recriada", true},
  };
  std::vector<TResumeParam> params;
  for (TBackend backend : {TBackend::kFirebird, TBackend::kPostgres})
    for (const TResumeCase& c : cases) params.push_back({backend, c});
  return params;
}

// The names come from the same helper as above, giving for instance Postgres_DropCutShort.
INSTANTIATE_TEST_SUITE_P(Stages, TableRebuildResumeParamTest, ::testing::ValuesIn(ResumeParams()),
                         [](const ::testing::TestParamInfo<TResumeParam>& info) {
                           return CaseName(info.param.backend, info.param.resume.name);
                         });

}  // namespace
}  // namespace qel::test
