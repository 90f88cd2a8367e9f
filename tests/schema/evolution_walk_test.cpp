// Random walks over versions of the sample's dictionary, run by the dictionary tool on
// Firebird and on PostgreSQL: each version is the sample's text with a set of moves made
// (fields of tables and of the materialized view added, taken away and changed, indexes,
// checks, defaults, views over views). After every run that exits 0 the catalogue equals
// a fresh evolve of the same version into a second database, the materialized view holds
// its aggregate, and the application's writes go through and keep it so. Probes that must
// fail (a unique index over duplicate rows, a rebuild blocked by a view of another
// application) leave the catalogue as it was and name what stopped them.
// QEL_EVOLUTION_WALKS and QEL_EVOLUTION_STEPS make the walks longer (the bench target).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <atomic>
#include <functional>
#include <set>
#include <sstream>

#include "odbc/pg_server_fixture.h"
#include "schema/program_output.h"
#include "schema/table_evolution_fixture.h"

namespace qel::test {
namespace {

// One change of the sample's text: each (from, to) replacement made in order.
struct TMove {
  const char* name;
  std::vector<std::pair<const char*, const char*>> edits;
};

constexpr const char* kCheckBody =
    "  check ORDERS_LIMIT position=0 ba=0 dis=3 body=<<\n"
    "#CHECK(:NEW.QTY, :NEW.QTY > 100000, 'too many');\n>>\n"
    "  depends CUSTOMERS\n  depends PRODUCTS\n";

const std::vector<TMove>& Moves() {
  static const std::vector<TMove> moves = {
      {"view_field_added", {{"sum(1);sum;ORDERS\n", "sum(1);sum;ORDERS\nsum(o.QTY*2);sum;QTY2\n"}}},
      {"view_field_changed", {{"sum(o.QTY);sum;QTY\n", "sum(o.QTY+1);sum;QTY\n"}}},
      {"table_field_added",
       {{"  index CUSTOMERS fields=ID", "  field NOTE type=1 size=30\n  index CUSTOMERS fields=ID"}}},
      {"table_field_wider", {{"field CITY type=1 size=40", "field CITY type=1 size=60"}}},
      {"default_changed", {{"default='none'", "default='nobody'"}}},
      {"unique_index",
       {{"  index PRODUCTS fields=ID flags=primary,unique\n",
         "  index PRODUCTS fields=ID flags=primary,unique\n  index PRODUCTS_NAME fields=NAME "
         "flags=unique\n"}}},
      {"plain_index",
       {{"  index ORDERS_CREATED fields=CREATED\n",
         "  index ORDERS_CREATED fields=CREATED\n  index ORDERS_QTY fields=QTY\n"}}},
      {"check_added", {{"  depends CUSTOMERS\n  depends PRODUCTS\n", kCheckBody}}},
      {"view_over_view",
       {{"\nview V_PRODUCT_MONTHS materialized",
         "\nview V_BIG_CUSTOMERS body=<<\ncreate view V_BIG_CUSTOMERS (CUSTOMER_ID, QTY) as\n"
         "select CUSTOMER_ID, QTY from V_ORDER_TOTALS where QTY > 1\n>>\nend\n\n"
         "view V_PRODUCT_MONTHS materialized"}}},
      {"view_changed",
       {{"(CUSTOMER_ID, ORDERS, QTY) as", "(CUSTOMER_ID, ORDERS, QTY, MOST) as"},
        {"count(*), sum(QTY) from ORDERS", "count(*), sum(QTY), max(QTY) from ORDERS"}}},
      {"quoted_view",
       {{"\nview V_PRODUCT_MONTHS materialized",
         "\nview V_QUOTED body=<<\ncreate view V_QUOTED (ID, NAME) as\n"
         "select \"ID\", NAME from \"CUSTOMERS\" where CITY <> 'x'\n>>\nend\n\n"
         "view V_PRODUCT_MONTHS materialized"}}},
  };
  return moves;
}

// Moves a walk leaves out on a back end: none while every one holds.
const std::set<std::string>& LeftOut(TBackend) {
  static const std::set<std::string> none;
  return none;
}

// Moves a walk makes but never takes back: a plain run leaves a view the dictionary no
// longer lists in place (only a run with --restructure drops it), and a column keeps its
// width when the dictionary narrows it (its rows are never cut), unlike a fresh evolve.
const std::set<std::string>& OneWay() {
  static const std::set<std::string> moves = {"quoted_view", "view_over_view", "table_field_wider"};
  return moves;
}

uint32_t VersionOf(const std::vector<std::string>& moves) {
  uint32_t version = 0;
  for (size_t i = 0; i < Moves().size(); ++i) {
    if (std::find(moves.begin(), moves.end(), Moves()[i].name) != moves.end()) version |= 1u << i;
  }
  return version;
}

bool Has(uint32_t version, const std::string& move) {
  for (size_t i = 0; i < Moves().size(); ++i) {
    if (Moves()[i].name == move) return (version >> i) & 1;
  }
  return false;
}

std::string VersionName(uint32_t version) {
  std::string name;
  for (size_t i = 0; i < Moves().size(); ++i) {
    if ((version >> i) & 1) name += std::string(name.empty() ? "" : "+") + Moves()[i].name;
  }
  return name.empty() ? "sample" : name;
}

std::string VersionText(uint32_t version, TBackend backend, const std::string& extra = {}) {
  std::string text = FileText(QEL_SAMPLE_DICTIONARY_TEXT);
  for (size_t i = 0; i < Moves().size(); ++i) {
    if (!((version >> i) & 1)) continue;
    for (const auto& [from, to] : Moves()[i].edits) {
      const size_t at = text.find(from);
      if (at == std::string::npos) {
        ADD_FAILURE() << Moves()[i].name << " finds no " << from;
        continue;
      }
      text.replace(at, std::string(from).size(), to);
    }
  }
  if (!extra.empty()) {
    const size_t at = text.find("  index CUSTOMERS_CITY fields=CITY\n");
    text.replace(at, 35, extra);
  }
  // PostgreSQL folds names to lower case: a quoted name of its tables is in lower case.
  if (backend == TBackend::kPostgres) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"ID\"", "\"id\""},
                                   {"\"CUSTOMERS\"", "\"customers\""}}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
  }
  return text;
}

// The catalogue as lines, names the two databases share and no generated one.
constexpr const char* kFirebirdCatalogue = R"(set heading off;
select 'column ' || trim(rf.rdb$relation_name) || '.' || trim(rf.rdb$field_name) || ' ' ||
  f.rdb$field_type || ' ' || coalesce(f.rdb$character_length, 0) || ' ' ||
  coalesce(rf.rdb$null_flag, f.rdb$null_flag, 0) || ' ' ||
  replace(coalesce(cast(coalesce(rf.rdb$default_source, f.rdb$default_source) as varchar(300)),
  '-'), ascii_char(10), ' ') || ' ' ||
  replace(coalesce(cast(f.rdb$computed_source as varchar(300)), '-'), ascii_char(10), ' ')
from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = rf.rdb$field_source
join rdb$relations r on r.rdb$relation_name = rf.rdb$relation_name
where coalesce(r.rdb$system_flag, 0) = 0 order by 1;
select 'index ' || trim(i.rdb$relation_name) || '(' ||
  cast((select list(trim(x.rdb$field_name), ';') from (select s.rdb$field_name from
   rdb$index_segments s where s.rdb$index_name = i.rdb$index_name
   order by s.rdb$field_position) x) as varchar(200)) || ')' ||
  iif(i.rdb$unique_flag = 1, ' unique', '') || iif(i.rdb$index_type = 1, ' descending', '') ||
  iif(coalesce(i.rdb$index_inactive, 0) = 1, ' inactive', '') ||
  iif(i.rdb$index_name starting 'RDB$', '', ' ' || trim(i.rdb$index_name)) ||
  coalesce(' ' || trim(c.rdb$constraint_type), '')
from rdb$indices i left join rdb$relation_constraints c on c.rdb$index_name = i.rdb$index_name
where coalesce(i.rdb$system_flag, 0) = 0 order by 1;
select 'view ' || trim(rdb$relation_name) || ' ' ||
  replace(cast(rdb$view_source as varchar(8000)), ascii_char(10), ' ')
from rdb$relations where rdb$view_blr is not null and coalesce(rdb$system_flag, 0) = 0 order by 1;
select 'trigger ' || trim(rdb$trigger_name) || ' ' || coalesce(trim(rdb$relation_name), '-') ||
  ' ' || rdb$trigger_type || ' ' || rdb$trigger_sequence || ' ' ||
  coalesce(rdb$trigger_inactive, 0) || ' ' ||
  hash(cast(rdb$trigger_source as varchar(32000)))
from rdb$triggers where coalesce(rdb$system_flag, 0) = 0 order by 1;
select 'procedure ' || trim(rdb$procedure_name) || ' ' ||
  hash(cast(rdb$procedure_source as varchar(32000)))
from rdb$procedures where coalesce(rdb$system_flag, 0) = 0 order by 1;
select 'exception ' || trim(rdb$exception_name) || ' ' || rdb$message
from rdb$exceptions where coalesce(rdb$system_flag, 0) = 0 order by 1;
)";

constexpr const char* kPostgresCatalogue = R"(
select 'column ' || c.table_name || '.' || c.column_name || ' ' || c.data_type || ' ' ||
  coalesce(c.character_maximum_length, 0) || ' ' || c.is_nullable || ' ' ||
  coalesce(c.column_default, '-') || ' ' || coalesce(c.generation_expression, '-')
from information_schema.columns c where c.table_schema = 'public' order by 1;
select 'index ' || tablename || ' ' || indexname || ' ' || indexdef
from pg_indexes where schemaname = 'public' order by 1;
select 'constraint ' || conrelid::regclass::text || ' ' || conname || ' ' ||
  pg_get_constraintdef(oid)
from pg_constraint where connamespace = 'public'::regnamespace order by 1;
select 'view ' || viewname || ' ' || replace(definition, chr(10), ' ')
from pg_views where schemaname = 'public' order by 1;
select 'trigger ' || tgrelid::regclass::text || ' ' || tgname || ' ' || tgenabled::text || ' ' ||
  replace(pg_get_triggerdef(oid), chr(10), ' ')
from pg_trigger where not tgisinternal order by 1;
select 'function ' || p.proname || ' ' || md5(p.prosrc)
from pg_proc p where p.pronamespace = 'public'::regnamespace order by 1;
)";

// The rows of the materialized view beside its aggregate computed by plain SQL.
std::string ViewRows(uint32_t version) {
  return std::string("select PRODUCT_ID, SALES_MONTH, QTY, ORDERS") +
         (Has(version, "view_field_added") ? ", QTY2" : "") +
         " from V_PRODUCT_MONTHS where ORDERS <> 0 order by 1, 2";
}

std::string AggregateRows(uint32_t version) {
  return std::string(
             "select PRODUCT_ID, cast(extract(year from CREATED)*100+extract(month from "
             "CREATED) as integer), ") +
         (Has(version, "view_field_changed") ? "sum(QTY+1)" : "sum(QTY)") + ", count(*)" +
         (Has(version, "view_field_added") ? ", sum(QTY*2)" : "") +
         " from ORDERS group by 1, 2 order by 1, 2";
}

// One database the tool evolves: a program folder with the tool, the dictionary and the
// data source "sample".
class WalkDatabase {
 public:
  WalkDatabase(TBackend backend, std::string folder, std::string postgres_name)
      : backend_(backend), folder_(std::move(folder)), postgres_name_(std::move(postgres_name)) {}

  void Make() {
    std::filesystem::create_directories(folder_);
    const std::string tool = folder_ + "/qeldbd";
    if (!std::filesystem::exists(tool)) std::filesystem::copy_file(QEL_DBD_PROGRAM, tool);
    if (backend_ == TBackend::kFirebird) {
      MakeFirebird();
    } else {
      MakePostgres();
    }
  }

  // The tool's output; status gets its exit code.
  std::string Evolve(uint32_t version, int* status, bool restructure = false,
                     const std::string& extra = {}) {
    std::ofstream(folder_ + "/sample.dbd.txt") << VersionText(version, backend_, extra);
    const std::string built = RunProgram(folder_ + "/qeldbd build " + folder_ +
                                             "/sample.dbd.txt " + folder_ + "/sample.dbd",
                                         status);
    if (*status != 0) return built;
    return RunProgram(folder_ + "/qeldbd evolve " + (restructure ? "--restructure " : "") +
                          "sample",
                      status);
  }

  std::string Query(const std::string& sql) {
    if (backend_ == TBackend::kPostgres) {
      const std::string file = folder_ + "/query" + std::to_string(++queries_) + ".sql";
      std::ofstream(file) << sql;
      const std::string output =
          RunProgram("PGPASSWORD='" + PgServer::Password() +
                     "' psql -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                     std::to_string(PgServer::Port()) + " -U qel -d " + postgres_name_ + " -f '" +
                     file + "'");
      std::filesystem::remove(file);
      return output;
    }
    const std::string file = folder_ + "/query.sql";
    std::ofstream(file) << sql;
    return RunProgram("isql-fb -q -user SYSDBA -i " + file + " " + database_);
  }

  // A statement that writes, committed; empty when it went through.
  std::string Write(const std::string& sql) {
    const std::string output =
        Query(backend_ == TBackend::kPostgres ? sql + ";\n" : sql + ";\ncommit;\n");
    return output.find("ERROR") != std::string::npos ||
                   output.find("Statement failed") != std::string::npos ||
                   output.find("error") != std::string::npos
               ? output
               : std::string();
  }

  // The lines of a query, words joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    return Lines(Query(backend_ == TBackend::kFirebird ? "set heading off;\n" + sql + ";\n" : sql));
  }

  std::vector<std::string> Catalogue() {
    const std::string output =
        Query(backend_ == TBackend::kFirebird ? kFirebirdCatalogue : kPostgresCatalogue);
    EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
    EXPECT_EQ(output.find("Statement failed"), std::string::npos) << output;
    return Lines(output);
  }

  TBackend Backend() const { return backend_; }

 private:
  static std::vector<std::string> Lines(const std::string& output) {
    std::vector<std::string> rows;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string row;
      for (std::string word; words >> word;) row += (row.empty() ? "" : "|") + word;
      if (!row.empty()) rows.push_back(row);
    }
    return rows;
  }

  void MakeFirebird() {
    database_ = folder_ + "/sample.fdb";
    std::filesystem::remove(database_);
    int status = 0;
    const std::string made =
        RunProgram(std::string(QEL_MKDB_PROGRAM) + " " + database_ + " " + QEL_SAMPLE_SCHEMA, &status);
    ASSERT_EQ(status, 0) << made;
    std::ofstream(folder_ + "/qeldatasources.ini")
        << "[DataSources]\nsample=\"" << database_ << "\",DBTYPE=FIREBIRD,USER=SYSDBA\n";
  }

  void MakePostgres() {
    ASSERT_TRUE(PgServer::Start()) << PgServer::Error();
    PgServer::Psql("drop database if exists " + postgres_name_ + " with (force);\n");
    PgServer::Psql("create database " + postgres_name_ + ";\n");
    const std::string output = Query(FileText(QEL_SAMPLE_SCHEMA_POSTGRES));
    ASSERT_EQ(output.find("ERROR"), std::string::npos) << output;
    // A data source of its own on the same server.
    const char* odbc = std::getenv("ODBCINI");
    ASSERT_NE(odbc, nullptr);
    const std::string source = "qel_" + postgres_name_;
    if (FileText(odbc).find("[" + source + "]") == std::string::npos) {
      std::string section = FileText(odbc);
      section = section.substr(section.find("[qeltest]"));
      const size_t next = section.find("\n[", 1);
      if (next != std::string::npos) section = section.substr(0, next + 1);
      section.replace(0, 9, "[" + source + "]");
      const size_t at = section.find("Database = qeltest");
      section.replace(at, 18, "Database = " + postgres_name_);
      std::ofstream(odbc, std::ios::app) << "\n" << section << "\n";
    }
    std::string entry = PgServer::DataSourceEntry();
    entry.replace(0, PgServer::Dsn().size(), source);
    std::ofstream(folder_ + "/qeldatasources.ini") << "[DataSources]\nsample=" << entry << "\n";
  }

  TBackend backend_;
  std::string folder_;
  std::string postgres_name_;
  std::string database_;
  std::atomic<int> queries_{0};
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The lines of one catalogue the other lacks, each marked "-" (only in the first) or "+".
std::string Difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::string text;
  for (const std::string& line : want) {
    if (std::find(got.begin(), got.end(), line) == got.end()) text += "- " + line + "\n";
  }
  for (const std::string& line : got) {
    if (std::find(want.begin(), want.end(), line) == want.end()) text += "+ " + line + "\n";
  }
  return text;
}

int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

class EvolutionWalk {
 public:
  EvolutionWalk(TBackend backend, const std::string& folder)
      : walk_(backend, folder + "/walk", "qelwalk"), fresh_(backend, folder + "/fresh", "qelfresh") {}

  // One walk: a start from the sample's schema, then steps of one or two moves each.
  void Run(uint32_t seed, int steps) {
    std::mt19937 random(seed);
    ASSERT_NO_FATAL_FAILURE(walk_.Make());
    uint32_t version = 0;
    ASSERT_NO_FATAL_FAILURE(Step(version, false, "start"));
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      const int choice = static_cast<int>(random() % 10);
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (choice == 0) {
        ProbeDuplicates(version, where);
      } else if (choice == 1) {
        ProbeForeignView(version, where);
      } else {
        const uint32_t next = NextVersion(version, random);
        // A column made narrower again is changed by a rebuild only.
        // PostgreSQL widens a column by a rebuild only.
        const bool wider = !Has(version, "table_field_wider") && Has(next, "table_field_wider") &&
                           walk_.Backend() == TBackend::kPostgres;
        version = next;
        Step(version, wider || random() % 5 == 0, where);
      }
    }
  }

  // One sequence of versions (each a list of moves; "duplicates" and "foreign view" the
  // probes), from the sample's schema.
  void RunSequence(const std::vector<std::vector<std::string>>& sequence) {
    ASSERT_NO_FATAL_FAILURE(walk_.Make());
    uint32_t version = 0;
    ASSERT_NO_FATAL_FAILURE(Step(version, false, "start"));
    for (size_t step = 0; step < sequence.size() && !::testing::Test::HasFailure(); ++step) {
      const std::string where = "step " + std::to_string(step);
      if (sequence[step] == std::vector<std::string>{"duplicates"}) {
        ProbeDuplicates(version, where);
      } else if (sequence[step] == std::vector<std::string>{"foreign view"}) {
        ProbeForeignView(version, where);
      } else {
        const uint32_t next = VersionOf(sequence[step]);
        const bool narrower = Has(version, "table_field_wider") && !Has(next, "table_field_wider");
        version = next;
        Step(version, narrower, where);
      }
    }
  }

 private:
  uint32_t NextVersion(uint32_t version, std::mt19937& random) {
    const int moves = 1 + static_cast<int>(random() % 2);
    for (int i = 0; i < moves; ++i) {
      const size_t move = random() % Moves().size();
      if (LeftOut(walk_.Backend()).count(Moves()[move].name)) continue;
      if (OneWay().count(Moves()[move].name) && ((version >> move) & 1)) continue;
      version ^= 1u << move;
    }
    return version;
  }

  void Step(uint32_t version, bool restructure, const std::string& where) {
    SCOPED_TRACE(where + (restructure ? " --restructure " : " ") + VersionName(version));
    int status = 0;
    std::string output;
    const std::vector<std::string> refused =
        WhileWriting([&] { output = walk_.Evolve(version, &status, restructure); });
    ASSERT_EQ(status, 0) << output;
    for (const std::string& failure : refused) ADD_FAILURE() << "a writer failed: " << failure;
    const std::vector<std::string>& fresh = Fresh(version);
    const std::vector<std::string> live = WithoutKeptColumns(walk_.Catalogue(), fresh);
    EXPECT_EQ(Joined(live), Joined(fresh)) << Difference(fresh, live) << output;
    ExpectViewRows(version, output);
    // A database as the dictionary has it leaves the next run nothing to do.
    const std::string again = walk_.Evolve(version, &status);
    EXPECT_NE(again.find("sample: nothing to do"), std::string::npos) << again;
    ExpectWrites(version);
    ++id_;
  }

  // On PostgreSQL writers add orders while the run goes (each order in a transaction of
  // its own); the failures of their writes.
  std::vector<std::string> WhileWriting(const std::function<void()>& run) {
    if (walk_.Backend() != TBackend::kPostgres) {
      run();
      return {};
    }
    constexpr int kWriters = 4;
    constexpr int kOrders = 6;
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> writers;
    const int base = 100000 + 1000 * id_;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kOrders; ++i) {
          const std::string id = std::to_string(base + w * 100 + i);
          const std::string failure = walk_.Write(
              "insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED) values (" + id +
              ", 1, " + std::to_string(1 + i % 3) + ", 2, timestamp '2026-05-01 10:00:00')");
          if (!failure.empty()) failures[static_cast<size_t>(w)] += failure;
        }
      });
    }
    run();
    for (std::thread& writer : writers) writer.join();
    std::vector<std::string> failed;
    for (const std::string& failure : failures) {
      if (!failure.empty()) failed.push_back(failure);
    }
    return failed;
  }

  // Columns of tables are never dropped: one the dictionary no longer lists stays, and may
  // be null, so that the application's writes that do not know it go on.
  std::vector<std::string> WithoutKeptColumns(const std::vector<std::string>& live,
                                              const std::vector<std::string>& fresh) {
    const bool postgres = walk_.Backend() == TBackend::kPostgres;
    const std::string kept = postgres ? "column customers.note " : "column CUSTOMERS.NOTE ";
    std::vector<std::string> lines;
    for (const std::string& line : live) {
      const bool nullable = line.find(postgres ? "|YES|" : "|0|") != std::string::npos;
      const bool listed = std::any_of(fresh.begin(), fresh.end(), [&](const std::string& f) {
        return f.rfind(kept, 0) == 0 || f.rfind(Words(kept), 0) == 0;
      });
      if (!listed && nullable && (line.rfind(kept, 0) == 0 || line.rfind(Words(kept), 0) == 0)) continue;
      lines.push_back(line);
    }
    return lines;
  }

  static std::string Words(const std::string& text) {
    std::string joined = text;
    std::replace(joined.begin(), joined.end(), ' ', '|');
    return joined;
  }

  // The application's writes go through and the materialized view follows them.
  void ExpectWrites(uint32_t version) {
    const std::string id = std::to_string(1000 + id_);
    EXPECT_EQ(walk_.Write("insert into CUSTOMERS (ID, NAME, CITY) values (" + id + ", 'W', 'Faro')"), "");
    EXPECT_EQ(walk_.Write("insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED) values (" +
                          id + ", 2, 1, 3, timestamp '2026-04-0" + std::to_string(1 + id_ % 9) +
                          " 10:00:00')"),
              "");
    EXPECT_EQ(walk_.Write("update ORDERS set QTY = QTY + 1 where ID = " + id), "");
    if (id_ % 2 == 0) {
      EXPECT_EQ(walk_.Write("delete from ORDERS where ID = " + id), "");
    }
    ExpectViewRows(version, "after the writes");
  }

  void ExpectViewRows(uint32_t version, const std::string& output) {
    const std::vector<std::string> rows = walk_.Rows(ViewRows(version));
    EXPECT_FALSE(rows.empty());
    EXPECT_EQ(Joined(rows), Joined(walk_.Rows(AggregateRows(version)))) << output;
  }

  // A unique index over duplicate rows fails the run, names the index and leaves the
  // database as it was.
  void ProbeDuplicates(uint32_t version, const std::string& where) {
    SCOPED_TRACE(where + " unique index over duplicates after " + VersionName(version));
    const std::vector<std::string> before = walk_.Catalogue();
    int status = 0;
    const std::string output = walk_.Evolve(
        version, &status, false,
        "  index CUSTOMERS_CITY fields=CITY flags=unique\n");
    EXPECT_EQ(status, 1) << output;
    std::string lower = output;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower.find("customers"), std::string::npos) << output;
    const std::vector<std::string> after = walk_.Catalogue();
    EXPECT_EQ(Joined(after), Joined(before)) << Difference(before, after) << output;
    ExpectWrites(version);
    ++id_;
  }

  // A rebuild refused because of a view the dictionary does not own names that view and
  // drops nothing.
  void ProbeForeignView(uint32_t version, const std::string& where) {
    SCOPED_TRACE(where + " rebuild under a view of another application after " +
                 VersionName(version));
    const bool postgres = walk_.Backend() == TBackend::kPostgres;
    ASSERT_EQ(walk_.Write("create view V_OUTSIDE (CUSTOMER_ID) as select CUSTOMER_ID from V_ORDER_TOTALS"),
              "");
    const std::vector<std::string> before = walk_.Catalogue();
    int status = 0;
    const std::string output = walk_.Evolve(version, &status, true);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find(postgres ? "v_outside" : "V_OUTSIDE"), std::string::npos) << output;
    const std::vector<std::string> after = walk_.Catalogue();
    EXPECT_EQ(Joined(after), Joined(before)) << Difference(before, after) << output;
    ASSERT_EQ(walk_.Write("drop view V_OUTSIDE"), "");
    ExpectWrites(version);
    ++id_;
  }

  // The catalogue of a fresh database evolved to the version (made once per version).
  const std::vector<std::string>& Fresh(uint32_t version) {
    auto found = fresh_catalogues_.find(version);
    if (found != fresh_catalogues_.end()) return found->second;
    fresh_.Make();
    int status = 0;
    const std::string output = fresh_.Evolve(version, &status);
    EXPECT_EQ(status, 0) << "fresh " << VersionName(version) << "\n" << output;
    return fresh_catalogues_[version] = fresh_.Catalogue();
  }

  WalkDatabase walk_;
  WalkDatabase fresh_;
  std::map<uint32_t, std::vector<std::string>> fresh_catalogues_;
  int id_ = 0;
};

class EvolutionWalkTest : public ::testing::Test {
 protected:
  void Walks(TBackend backend, uint32_t first_seed) {
    const int walks = Setting("QEL_EVOLUTION_WALKS", 2);
    // An embedded Firebird file is made and evolved afresh for every new version: slower.
    const int steps = Setting("QEL_EVOLUTION_STEPS", backend == TBackend::kFirebird ? 3 : 4);
    const uint32_t seed = static_cast<uint32_t>(Setting("QEL_EVOLUTION_SEED", static_cast<int>(first_seed)));
    const std::string folder = std::filesystem::temp_directory_path().string() + "/qel_walk_" +
                               std::to_string(::getpid());
    EvolutionWalk walk(backend, folder);
    for (int i = 0; i < walks && !HasFailure(); ++i) {
      walk.Run(seed + static_cast<uint32_t>(i), steps);
      std::printf("walk %d of %d (seed %u, %d versions): %s\n", i + 1, walks,
                  seed + static_cast<uint32_t>(i), steps, HasFailure() ? "differences" : "equal");
      std::fflush(stdout);
    }
    std::filesystem::remove_all(folder);
  }
};

class EvolutionWalkFirebirdTest : public EvolutionWalkTest {};
class EvolutionWalkPostgresTest : public EvolutionWalkTest {};

// The sequences that broke runs which exited 0, on both back ends: a materialized view's
// field added and taken away, a definition changed and changed back, a rebuild under a
// view of another application, a unique index over duplicates, quoted names, a view under
// a view that changes.
struct TSequence {
  const char* label;
  TBackend backend;
  std::vector<std::vector<std::string>> versions;
};

class EvolutionSequenceTest : public ::testing::TestWithParam<TSequence> {};

TEST_P(EvolutionSequenceTest, EveryRunEqualsAFreshEvolveOfItsVersion) {
  const std::string folder = std::filesystem::temp_directory_path().string() + "/qel_sequence_" +
                             std::to_string(::getpid());
  EvolutionWalk walk(GetParam().backend, folder);
  walk.RunSequence(GetParam().versions);
  std::filesystem::remove_all(folder);
}

const std::vector<std::vector<std::string>> kListedSequence = {
    {"view_field_added"}, {}, {"view_field_changed"}, {}, {"view_field_changed"},
    {"foreign view"}, {"duplicates"}, {"quoted_view", "view_over_view"},
    {"quoted_view", "view_over_view", "view_changed"}, {"quoted_view", "view_over_view"},
    {"foreign view"}};

INSTANTIATE_TEST_SUITE_P(
    Listed, EvolutionSequenceTest,
    ::testing::Values(TSequence{"Firebird", TBackend::kFirebird, kListedSequence},
                      TSequence{"Postgres", TBackend::kPostgres, kListedSequence}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(EvolutionWalkFirebirdTest, EveryRunEqualsAFreshEvolveOfItsVersion) {
  Walks(TBackend::kFirebird, 1);
}

TEST_F(EvolutionWalkPostgresTest, EveryRunEqualsAFreshEvolveOfItsVersion) {
  Walks(TBackend::kPostgres, 1);
}

}  // namespace
}  // namespace qel::test
