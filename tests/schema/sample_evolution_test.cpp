// The sample's database brought to the sample's dictionary by the dictionary tool, on
// Firebird and on PostgreSQL, from an empty database and from the schema before the
// dictionary's change (schema.sql: no e-mail column, no index on the cities, no views):
// the schema read back by the engines' own tools (isql-fb, psql) holds the dictionary's
// columns with their types, its indexes and its views, the materialized view answers
// its aggregate query, and a second run has nothing to do.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "foundation/ansi_case.h"
#include "foundation/scratch_folder.h"
#include "odbc/pg_server_fixture.h"
#include "schema/dictionary.h"
#include "schema/column_types.h"
#include "schema/dictionary_fixture.h"
#include "schema/matview_workload_fixture.h"
#include "schema/patcher_helpers.h"
#include "schema/program_output.h"
#include "schema/table_evolution_fixture.h"

namespace qel::test {
namespace {

// The non-empty lines of a tool's output, trimmed and lower-cased, sorted.
std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    line = LowerText(TrimText(line));
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

constexpr const char* kSampleTables = "'CUSTOMERS','PRODUCTS','ORDERS','CUSTOMER_PHOTOS'";

// Each column as "table.column type[ not null]" (a date and time with or without its zone
// is the dictionary's date-time: the patcher keeps a column made either way), each index as "table(fields)[ unique]
// [ descending]" (the indexes that back foreign keys are constraints the dictionary does
// not describe), each view by its name.
constexpr const char* kFirebirdSchema = R"(set heading off;
select trim(rf.rdb$relation_name) || '.' || trim(rf.rdb$field_name) || ' ' ||
  case f.rdb$field_type when 37 then 'varchar(' || f.rdb$character_length || ')'
    when 8 then 'integer' when 35 then 'timestamp' when 261 then 'blob'
    else 'type' || f.rdb$field_type end ||
  iif(coalesce(rf.rdb$null_flag, f.rdb$null_flag, 0) = 1, ' not null', '')
from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = rf.rdb$field_source
where rf.rdb$relation_name in (@TABLES@);
select trim(i.rdb$relation_name) || '(' ||
  cast((select list(trim(x.rdb$field_name), ';') from (select s.rdb$field_name from
   rdb$index_segments s where s.rdb$index_name = i.rdb$index_name
   order by s.rdb$field_position) x) as varchar(200)) || ')' ||
  iif(i.rdb$unique_flag = 1, ' unique', '') || iif(i.rdb$index_type = 1, ' descending', '')
from rdb$indices i left join rdb$relation_constraints c on c.rdb$index_name = i.rdb$index_name
where i.rdb$relation_name in (@TABLES@) and coalesce(c.rdb$constraint_type, '') <> 'FOREIGN KEY';
select 'view ' || trim(rdb$relation_name) from rdb$relations
where rdb$view_blr is not null and coalesce(rdb$system_flag, 0) = 0;
)";

constexpr const char* kPostgresSchema = R"(
select table_name || '.' || column_name || ' ' ||
  case data_type when 'character varying' then 'varchar(' || character_maximum_length || ')'
    when 'timestamp with time zone' then 'timestamp'
    when 'timestamp without time zone' then 'timestamp' when 'bytea' then 'blob'
    else data_type end ||
  case is_nullable when 'NO' then ' not null' else '' end
from information_schema.columns where table_schema = 'public' and upper(table_name) in (@TABLES@);
select t.relname || '(' || (select string_agg(a.attname, ';' order by k.n) from
   unnest(ix.indkey) with ordinality k(attnum, n)
   join pg_attribute a on a.attrelid = t.oid and a.attnum = k.attnum) || ')' ||
  case when ix.indisunique then ' unique' else '' end ||
  case when ix.indoption[0] & 1 = 1 then ' descending' else '' end
from pg_index ix join pg_class t on t.oid = ix.indrelid join pg_namespace s on s.oid = t.relnamespace
where s.nspname = 'public' and upper(t.relname) in (@TABLES@);
select 'view ' || table_name from information_schema.views where table_schema = 'public';
)";

std::string WithTables(std::string sql) {
  for (size_t at; (at = sql.find("@TABLES@")) != std::string::npos;) {
    sql.replace(at, 8, kSampleTables);
  }
  return sql;
}

// The same lines as the dictionary describes its tables and views.
std::vector<std::string> DictionarySchema(TBackend backend) {
  auto persister = DictionaryOf(FileText(QEL_SAMPLE_DICTIONARY_TEXT));
  TdicDatabaseDef dictionary(persister->objects->SaveToStringWithDefs(),
                             persister->storedprocs->SaveToStringWithDefs(),
                             persister->views->SaveToStringWithDefs(),
                             persister->checks->SaveToStringWithDefs());
  std::vector<std::string> lines;
  for (const std::string& table : dictionary.Tables.GetTableNames()) {
    dictionary.Tables.SetTableName(table);
    const TdicTableDef definition = dictionary.Tables.GetTableDef();
    for (const TdicFieldDef& field : definition.Fields) {
      std::string type;
      switch (field.Datatype) {
        case 1: type = "varchar(" + std::to_string(field.Size) + ")"; break;
        case 3: type = "integer"; break;
        case 11: type = "timestamp"; break;
        case 15: type = "blob"; break;
        default: ADD_FAILURE() << "a type the test does not read: " << field.Datatype;
      }
      lines.push_back(table + "." + field.Name + " " + type +
                      (HasFlag(field.Flags, kFieldRequired) ? " not null" : ""));
    }
    for (const TdicIndexDef& index : definition.Indexes) {
      lines.push_back(table + "(" + index.Fields + ")" +
                      (HasFlag(index.Flags, kIndexUnique) ? " unique" : "") +
                      (HasFlag(index.Flags, kIndexDescending) ? " descending" : ""));
    }
  }
  for (int32_t i = 0; i < dictionary.Views.Count(); ++i) {
    const TdicSimpleDef view = dictionary.Views.GetView(i);
    // A materialized view is a table on PostgreSQL; on Firebird its transaction mode sums
    // the numbered changes of a table through a view of the view's name.
    if (view.Materialized && backend == TBackend::kPostgres) continue;
    lines.push_back("view " + view.Name);
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return Lines(text);
}

struct SampleStart {
  const char* label;
  TBackend backend;
  bool previous;  // made from schema.sql; otherwise an empty database
};

class SampleEvolutionTest : public ::testing::TestWithParam<SampleStart> {
 protected:
  void SetUp() override {
    program_ = scratch_.Path().string() + "/";
    tool_ = program_ + "qeldbd";
    std::filesystem::copy_file(QEL_DBD_PROGRAM, tool_);
    std::filesystem::copy_file(QEL_SAMPLE_DICTIONARY, program_ + "sample.dbd");
    if (GetParam().backend == TBackend::kFirebird) {
      MakeFirebird();
    } else {
      MakePostgres();
    }
  }

  void MakeFirebird() {
    database_ = program_ + "sample.fdb";
    const std::string schema = GetParam().previous ? std::string(QEL_SAMPLE_SCHEMA)
                                                   : program_ + "empty.sql";
    if (!GetParam().previous) std::ofstream(schema) << "-- nothing\n";
    int status = 0;
    const std::string made =
        RunProgram(std::string(QEL_MKDB_PROGRAM) + " " + database_ + " " + schema, &status);
    ASSERT_EQ(status, 0) << made;
    std::ofstream(program_ + "qeldatasources.ini")
        << "[DataSources]\nsample=\"" << database_ << "\",DBTYPE=FIREBIRD,USER=SYSDBA\n";
  }

  void MakePostgres() {
    ASSERT_TRUE(PgServer::Start()) << PgServer::Error();
    std::string drop = "drop view if exists v_order_totals cascade;\n";
    for (const char* table : {"customer_photos", "orders", "products", "customers", "qelsec_items",
                              "module_tokens", "customer_events", "qelsys_counters",
                              "qelsys_queue", "qelsys_class", "qelsys_instance", "amounts", "v_product_months",
                              "qelsys_activity", "qelsys_main", "qelsys_upd", "qelsys_sp_compact",
                              "relatorios_catalogo"}) {
      drop += std::string("drop table if exists ") + table + " cascade;\n";
    }
    PgServer::Psql("set client_min_messages = error;\n" + drop);
    if (GetParam().previous) {
      const std::string output = PgServer::Psql(FileText(QEL_SAMPLE_SCHEMA_POSTGRES));
      ASSERT_EQ(output.find("ERROR"), std::string::npos) << output;
    }
    std::ofstream(program_ + "qeldatasources.ini")
        << "[DataSources]\nsample=" << PgServer::DataSourceEntry() << "\n";
  }

  std::string Evolve(int* status) { return RunProgram(tool_ + " evolve sample", status); }

  // The sample's dictionary with each (from, to) replacement made, built into sample.dbd.
  void BuildDictionary(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string text = FileText(QEL_SAMPLE_DICTIONARY_TEXT);
    for (const auto& [from, to] : changes) {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    std::ofstream(program_ + "sample.dbd.txt") << text;
    int status = 0;
    const std::string built = RunProgram(
        tool_ + " build " + program_ + "sample.dbd.txt " + program_ + "sample.dbd", &status);
    ASSERT_EQ(status, 0) << built;
  }

  std::string Query(const std::string& sql) {
    if (GetParam().backend == TBackend::kPostgres) return PgServer::Psql(sql);
    const std::string file = program_ + "query.sql";
    std::ofstream(file) << sql;
    return RunProgram("isql-fb -q -user SYSDBA -i " + file + " " + database_);
  }

  std::vector<std::string> LiveSchema() {
    return Lines(Query(WithTables(GetParam().backend == TBackend::kFirebird ? kFirebirdSchema
                                                                             : kPostgresSchema)));
  }

  // The rows of a query as the tool prints them, one line each.
  std::vector<std::string> Rows(const std::string& sql) {
    std::string text = sql;
    if (GetParam().backend == TBackend::kFirebird) text = "set heading off;\n" + sql + ";\n";
    std::vector<std::string> rows;
    std::istringstream in(Query(text));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string row;
      for (std::string word; words >> word;) row += (row.empty() ? "" : "|") + word;
      if (!row.empty()) rows.push_back(row);
    }
    return rows;
  }

  ScratchFolder scratch_;
  std::string program_;
  std::string tool_;
  std::string database_;
};

TEST_P(SampleEvolutionTest, ReachesTheDictionarysSchemaAndASecondRunHasNothingToDo) {
  // The view as earlier runs made it, under names of its columns of their own: the run
  // replaces it (PostgreSQL renames no column of a view it replaces).
  if (GetParam().previous) {
    const std::string made = Query(
        std::string("create view V_ORDER_TOTALS (CUSTOMER_ID, F_1, F_2) as select CUSTOMER_ID, "
                    "count(*), sum(QTY) from ORDERS group by CUSTOMER_ID;\n") +
        (GetParam().backend == TBackend::kPostgres ? "" : "commit;\n"));
    ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
    ASSERT_EQ(made.find("failed"), std::string::npos) << made;
  }
  int status = 0;
  const std::string first = Evolve(&status);
  ASSERT_EQ(status, 0) << first;
  EXPECT_EQ(LiveSchema(), DictionarySchema(GetParam().backend)) << first;
  // The view answers the names its definition declares.
  EXPECT_EQ(Rows("select CUSTOMER_ID, ORDERS, QTY from V_ORDER_TOTALS order by CUSTOMER_ID"),
            Rows("select CUSTOMER_ID, count(*), sum(QTY) from ORDERS group by CUSTOMER_ID "
                 "order by CUSTOMER_ID"))
      << first;

  // On PostgreSQL the materialized view's functions are left as they are (a function made
  // again is a new row version of the catalogue).
  const std::string functions =
      "select proname, xmin from pg_proc where proname in ('iu_v_product_months_0_0', "
      "'du_v_product_months_0_0', 'reload_v_product_months') order by 1";
  const bool postgres = GetParam().backend == TBackend::kPostgres;
  const std::vector<std::string> made = postgres ? Rows(functions) : std::vector<std::string>{};
  if (postgres) {
    EXPECT_EQ(made.size(), 3u) << Query(functions);
  }
  const std::string second = Evolve(&status);
  ASSERT_EQ(status, 0) << second;
  EXPECT_NE(second.find("sample: nothing to do"), std::string::npos) << second;
  EXPECT_EQ(LiveSchema(), DictionarySchema(GetParam().backend));
  if (postgres) {
    EXPECT_EQ(Rows(functions), made);
  }

  // The rows the previous schema held are there with the new column's default, and the
  // materialized view answers its aggregate query.
  if (GetParam().previous) {
    EXPECT_EQ(Rows("select ID, EMAIL from CUSTOMERS order by ID"),
              (std::vector<std::string>{"1|none", "2|none", "3|none"}));
  }
  EXPECT_EQ(Rows(kViewRows), Rows(kAggregateRows));
}

// The application's own texts reach the database as written: a view's literal (a city
// written in mixed case) and a check rule's message with a quote in it.
TEST_P(SampleEvolutionTest, ViewsAndCheckMessagesKeepTheirLiterals) {
  if (!GetParam().previous) GTEST_SKIP() << "reads the rows of the previous schema";
  ASSERT_NO_FATAL_FAILURE(BuildDictionary(
      {{"  depends CUSTOMERS\n  depends PRODUCTS\n",
        "  check ORDERS_LIMIT position=0 ba=0 dis=3 body=<<\n"
        "#CHECK(:NEW.QTY, :NEW.QTY > 1000, 'it''s too much for \"Lisboa\"');\n>>\n"
        "  depends CUSTOMERS\n  depends PRODUCTS\n"},
       {"view V_ORDER_TOTALS body=<<",
        "view V_LISBOA body=<<\ncreate view V_LISBOA (ID, NAME) as\n"
        "select ID, NAME from CUSTOMERS where CITY = 'Lisboa' and NAME <> 'x''Y'\n>>\nend\n\n"
        "view V_ORDER_TOTALS body=<<"}}));
  int status = 0;
  const std::string output = Evolve(&status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(Rows("select ID from V_LISBOA order by ID"), (std::vector<std::string>{"1", "3"}))
      << output;
  const std::string refused = Query(
      "insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED) values "
      "(90, 1, 1, 5000, timestamp '2026-01-05 10:00:00');\n");
  EXPECT_NE(refused.find("it's too much for \"Lisboa\""), std::string::npos) << refused;
  EXPECT_EQ(Rows("select count(*) from ORDERS where ID = 90"), (std::vector<std::string>{"0"}));
}

// A view that does not build is a failure of the run: the tool's exit code and summary
// show it, on this run and on the next, which never says it had nothing to do.
TEST_P(SampleEvolutionTest, AViewThatDoesNotBuildFailsTheRun) {
  if (GetParam().previous) GTEST_SKIP() << "one start per back end is enough";
  ASSERT_NO_FATAL_FAILURE(BuildDictionary(
      {{"view V_ORDER_TOTALS body=<<",
        "view V_BROKEN body=<<\ncreate view V_BROKEN (X) as select NO_SUCH_COLUMN from "
        "CUSTOMERS\n>>\nend\n\nview V_ORDER_TOTALS body=<<"}}));
  for (int run = 0; run < 2; ++run) {
    int status = 0;
    const std::string output = Evolve(&status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("Um erro ocorreu criando view V_BROKEN"), std::string::npos) << output;
    EXPECT_EQ(output.find("nothing to do"), std::string::npos) << output;
    EXPECT_NE(output.find("==Resumo dos erros=="), std::string::npos) << output;
  }
}

// A materialized view whose definition gains a column over a target that holds rows: the
// run makes the column and fills it, says it did something, and the next has nothing to do.
TEST_P(SampleEvolutionTest, AMaterializedViewGainsAColumnOverItsRows) {
  if (!GetParam().previous) GTEST_SKIP() << "needs the orders of the previous schema";
  int status = 0;
  const std::string first = Evolve(&status);
  ASSERT_EQ(status, 0) << first;
  ASSERT_FALSE(Rows(kViewRows).empty()) << first;
  ASSERT_NO_FATAL_FAILURE(BuildDictionary({{"sum(o.QTY);sum;QTY\n",
                                            "sum(o.QTY);sum;QTY\nsum(o.QTY);sum;QTY2\n"}}));
  const std::string changed = Evolve(&status);
  ASSERT_EQ(status, 0) << changed;
  EXPECT_EQ(changed.find("nothing to do"), std::string::npos) << changed;
  EXPECT_EQ(Rows("select PRODUCT_ID, SALES_MONTH, QTY2, ORDERS from V_PRODUCT_MONTHS where "
                 "ORDERS <> 0 order by 1, 2"),
            Rows(kAggregateRows));
  const std::string again = Evolve(&status);
  ASSERT_EQ(status, 0) << again;
  EXPECT_NE(again.find("sample: nothing to do"), std::string::npos) << again;
}

// A column's type neither back end changes by ALTER (a text retyped as a number), on the
// table the others reference (CUSTOMERS): the plain run lists it and goes on with the
// rest; the run with --restructure rebuilds it with its rows, its primary key and the
// foreign keys of the tables that reference it, and leaves no copy behind.
TEST_P(SampleEvolutionTest, AReferencedTableIsRebuiltWithItsKeys) {
  if (!GetParam().previous) GTEST_SKIP() << "the keys of the previous schema";
  const bool postgres = GetParam().backend == TBackend::kPostgres;
  ASSERT_NO_FATAL_FAILURE(BuildDictionary(
      {{"  field CITY type=1 size=40\n  field EMAIL", "  field CITY type=3\n  field EMAIL"}}));
  Query(postgres ? "update customers set city = '1' || id"
                 : "update CUSTOMERS set CITY = '1' || ID;\ncommit;\n");
  // An index the dictionary describes, made under a name of its own.
  Query(postgres ? "create index customers_by_city on customers (city)"
                 : "create index CUSTOMERS_BY_CITY on CUSTOMERS (CITY);\ncommit;\n");
  const std::string indexes =
      postgres ? "select indexname from pg_indexes where tablename = 'customers' order by 1"
               : "select trim(i.rdb$index_name) from rdb$indices i where i.rdb$relation_name = "
                 "'CUSTOMERS' and not exists (select 1 from rdb$relation_constraints c where "
                 "c.rdb$index_name = i.rdb$index_name) order by 1";
  int status = 0;
  const std::string plain = Evolve(&status);
  EXPECT_EQ(status, 1) << plain;
  // The failure is listed once, though the run evolves the tables twice.
  const size_t summary = plain.find("==Resumo dos erros==");
  ASSERT_NE(summary, std::string::npos) << plain;
  EXPECT_EQ(Occurrences(plain.substr(summary, plain.find(" statements, ", summary) - summary),
                        "ERRO ATUALIZANDO TABELA"),
            1u)
      << plain;
  EXPECT_NE(plain.find(" statements, 1 errors"), std::string::npos) << plain;
  EXPECT_NE(plain.find(postgres ? "ERRO ATUALIZANDO TABELA customers:a coluna CITY"
                                 : "Cannot change datatype for column CITY"),
            std::string::npos)
      << plain;
  // The rest of the run went on: the view and the materialized view are there.
  EXPECT_EQ(Rows(kViewRows), Rows(kAggregateRows)) << plain;
  EXPECT_EQ(Rows(postgres
                     ? "select count(*) from information_schema.views where table_name = 'v_order_totals'"
                     : "select count(*) from rdb$relations where rdb$relation_name = 'V_ORDER_TOTALS'"),
            (std::vector<std::string>{"1"}));
  // Each key by its table, name, kind and columns (Firebird's primary key a constraint,
  // not an index alone).
  const std::string keys = postgres
      ? "select conrelid::regclass::text, conname, contype, pg_get_constraintdef(oid) from "
        "pg_constraint where contype in ('p', 'f') and (conrelid = 'customers'::regclass or "
        "confrelid = 'customers'::regclass) order by 1, 2, 3"
      : "select trim(c.rdb$relation_name), trim(c.rdb$constraint_name), "
        "replace(trim(c.rdb$constraint_type), ' ', '_'), cast((select list(trim(s.rdb$field_name)) "
        "from rdb$index_segments s where s.rdb$index_name = c.rdb$index_name) as varchar(200)) from "
        "rdb$relation_constraints c where c.rdb$constraint_type in ('PRIMARY KEY', 'FOREIGN "
        "KEY') and (c.rdb$relation_name = 'CUSTOMERS' or exists (select 1 from "
        "rdb$ref_constraints r join rdb$relation_constraints u on u.rdb$constraint_name = "
        "r.rdb$const_name_uq where r.rdb$constraint_name = c.rdb$constraint_name and "
        "u.rdb$relation_name = 'CUSTOMERS')) order by 1, 2";
  const std::vector<std::string> before = Rows(keys);
  ASSERT_EQ(before.size(), 3u) << before.size();
  const std::vector<std::string> named = Rows(indexes);
  EXPECT_NE(std::find(named.begin(), named.end(), postgres ? "customers_by_city" : "CUSTOMERS_BY_CITY"),
            named.end())
      << plain;
  const std::string rebuilt = RunProgram(tool_ + " evolve --restructure sample", &status);
  ASSERT_EQ(status, 0) << rebuilt;
  // A rebuild that ends well says no error, and the table's indexes keep their names.
  EXPECT_EQ(rebuilt.find("ERRO"), std::string::npos) << rebuilt;
  EXPECT_NE(rebuilt.find(" statements, 0 errors"), std::string::npos) << rebuilt;
  EXPECT_EQ(Rows(indexes), named) << rebuilt;
  EXPECT_EQ(Rows(keys), before) << rebuilt;
  EXPECT_EQ(Rows("select id, city from customers order by id"),
            (std::vector<std::string>{"1|11", "2|12", "3|13"}));
  EXPECT_EQ(Rows(postgres ? "select data_type from information_schema.columns where table_name = "
                            "'customers' and column_name = 'city'"
                          : "select f.rdb$field_type from rdb$relation_fields rf join rdb$fields "
                            "f on f.rdb$field_name = rf.rdb$field_source where "
                            "rf.rdb$relation_name = 'CUSTOMERS' and rf.rdb$field_name = 'CITY'"),
            (std::vector<std::string>{postgres ? "integer" : "8"}));
  EXPECT_EQ(Rows(postgres ? "select count(*) from pg_tables where tablename like 'qelsys_dic_%'"
                          : "select count(*) from rdb$relations where rdb$relation_name "
                            "starting 'QELSYS_DIC_'"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(Rows("select count(*) from qelsys_activity where code in (1, 3)"),
            (std::vector<std::string>{"0"}));
  // The keys hold: an order of a customer that does not exist is refused.
  const std::string refused = Query(
      std::string("insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED) values "
                  "(91, 424242, 1, 1, timestamp '2026-01-05 10:00:00');\n") +
      (postgres ? "" : "commit;\n"));
  EXPECT_EQ(Rows("select count(*) from ORDERS where ID = 91"), (std::vector<std::string>{"0"}))
      << refused;
  const std::string again = Evolve(&status);
  EXPECT_EQ(status, 0) << again;
}

INSTANTIATE_TEST_SUITE_P(
    Starts, SampleEvolutionTest,
    ::testing::Values(SampleStart{"FirebirdEmpty", TBackend::kFirebird, false},
                      SampleStart{"FirebirdPrevious", TBackend::kFirebird, true},
                      SampleStart{"PostgresEmpty", TBackend::kPostgres, false},
                      SampleStart{"PostgresPrevious", TBackend::kPostgres, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qel::test
