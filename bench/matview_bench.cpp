// What the sample's materialized view costs a writer: one order inserted and committed per
// iteration, on an embedded database without the view and on one where the generation
// run made the view's table, triggers, view and procedures (transaction mode, so each
// insert also inserts one numbered row). Printed at the end as the ratio of the two.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "db/connection_factory_registry.h"
#include "db/firebird/fb_client.h"
#include "db/firebird/ib_connection.h"
#include "embedded_database.h"
#include "platform/program.h"
#include "schema/dictionary_text.h"
#include "schema/materialized/firebird_trigger_generator.h"
#include "schema/materialized/matview_generator.h"
#include "schema/metadata_persister.h"

namespace qel {
namespace {

// Two throwaway Firebird databases are built once, then timed with the same insert loop.
// BenchDatabases creates both files, loads the sample dictionary, lets the generator add its
// definitions to that dictionary, and CreateGenerated turns the additions into DDL on the second
// file only. Both benchmarks go through InsertOrders, which reports a rate that RatioReporter
// keeps by benchmark name. main asks for the databases before any benchmark runs, so their
// construction is never inside a measurement.
constexpr const char* kOrders =
    "create table ORDERS (ID integer not null primary key, CUSTOMER_ID integer not null, "
    "PRODUCT_ID integer not null, QTY integer not null, CREATED timestamp not null)";

// Gives every statement a transaction of its own, so a table made by one call is committed before
// the next call refers to it. In the timed loop the same path makes each insert pay for its own
// commit.
void Run(TIBDatabase& db, const std::string& sql) {
  TIBTransaction tr(db);
  tr.StartTransaction();
  TIBSQL q(db, &tr);
  // Trigger and procedure bodies may hold colon-prefixed variables, which must reach the server as
  // written and not be taken for parameters.
  q.ParamCheck = false;
  q.SetSQL(sql);
  q.ExecQuery();
  q.Close();
  tr.Commit();
}

std::string Replaced(std::string text, char from, char to) {
  for (char& c : text) c = c == from ? to : c;
  return text;
}

// Makes what a generation run added to the dictionary, as the table steps do.
void CreateGenerated(TIBDatabase& db, TdicDatabaseDef& dictionary, int32_t views, int32_t procs,
                     const std::vector<std::string>& tables) {
  // Tables come first because the scripts, views, procedures and triggers created further down may
  // refer to them. SetTableName selects the table that GetTableDef then describes.
  for (const std::string& table : tables) {
    dictionary.Tables.SetTableName(table);
    const TdicTableDef definition = dictionary.Tables.GetTableDef();
    std::vector<std::string> fields;
    for (const TdicFieldDef& f : definition.Fields) {
      fields.push_back(f.Name + " " + FirebirdColumnType(f.Datatype, f.Size));
    }
    Run(db, "create table " + table + " (" + JoinText(fields, ", ") + ")");
    for (const TdicIndexDef& index : definition.Indexes) {
      // The dictionary separates index fields with semicolons and SQL wants commas: "A;B" becomes
      // "A,B".
      Run(db, "create index " + index.Name + " on " + table + " (" + Replaced(index.Fields, ';', ',') + ")");
    }
  }
  for (int32_t i = 0; i < dictionary.Scripts.Count(); ++i) {
    if (dictionary.Scripts.GetProc(i).Phase == 2) Run(db, dictionary.Scripts.GetProc(i).Body);
  }
  // Starts at the count taken before generation, so only the added views are created; with 3 views
  // before and 4 after, just index 3 runs. The procedures follow the same rule.
  for (int32_t i = views; i < dictionary.Views.Count(); ++i) Run(db, dictionary.Views.GetView(i).Body);
  for (int32_t i = procs; i < dictionary.Procedures.Count(); ++i) {
    Run(db, dictionary.Procedures.GetProc(i).Body);
  }
  dictionary.Tables.SetTableName("ORDERS");
  for (const TdicTriggerDef& t : dictionary.Tables.GetTableDef().Triggers) {
    // DIS picks the event and BA the moment: DIS 1 with BA 1 gives "after insert". Firebird fires
    // triggers in ascending position, so 32000 puts these behind ones with lower numbers.
    const char* event = t.DIS == 0 ? "delete" : t.DIS == 1 ? "insert" : "update";
    Run(db, "create or alter trigger " + t.Name + " for ORDERS active " +
                (t.BA == 0 ? "before " : "after ") + event + " position 32000 as " + t.Body);
  }
}

struct BenchDatabases {
  std::string folder;
  std::string plain;
  std::string viewed;
  BenchDatabases() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelmvbench.XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's writable buffer;
    // pattern then holds the real folder name.
    if (!::mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    plain = folder + "/plain.fdb";
    viewed = folder + "/viewed.fdb";
    bench::CreateEmbeddedDatabase(plain, {kOrders});
    bench::CreateEmbeddedDatabase(
        viewed, {kOrders, "create table qelsys_upd (scriptname varchar(100))",
                 "create table qelsys_sp_compact (viewname varchar(50), trans_id_interno int, "
                 "data date, data_ultimo_erro date, erro_gdscode int, erro_sqlcode int, "
                 "erro_sqlstate int, erro_msg varchar(100))"});
    // The temporary stream closes at the end of this statement, so the entry is on disk before
    // CreateConnection is given the same name, mvbench.
    std::ofstream(platform::ProgramFolder() + "qeldatasources.ini")
        << "[DataSources]\nmvbench=\"" << viewed << "\",DBTYPE=FIREBIRD,USER=SYSDBA,PASS=masterkey\n";
    RegisterIBConnectionFactories();
    ComPtr<IqelConnection> connection;
    GetConnectionFactory("FIREBIRD")->CreateConnection("mvbench", 0, connection.Receive());
    std::ifstream in(QEL_SAMPLE_DICTIONARY_TEXT);
    std::stringstream text;
    text << in.rdbuf();
    TMetadataPersister persister;
    ReadDictionaryText(text.str(), persister);
    TdicDatabaseDef dictionary(persister.objects->SaveToStringWithDefs(),
                               persister.storedprocs->SaveToStringWithDefs(),
                               persister.views->SaveToStringWithDefs(),
                               persister.checks->SaveToStringWithDefs());
    // Both counts must be read before Generate, which appends to this same dictionary; they mark
    // where the additions begin.
    const int32_t views = dictionary.Views.Count();
    const int32_t procs = dictionary.Procedures.Count();
    std::vector<std::string> tables;
    TMatViewGenerator(connection.Get()).Generate(dictionary, "", tables);
    // The generator's connection is released before the DDL runs on a separate one.
    connection.Reset();
    TIBDatabase db;
    db.DatabaseName = viewed;
    db.Params = {"user_name=SYSDBA", "password=masterkey"};
    db.Open();
    CreateGenerated(db, dictionary, views, procs, tables);
  }
  ~BenchDatabases() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

BenchDatabases& Databases() {
  // Built on the first call and destroyed at normal program exit, which removes the folder.
  static BenchDatabases databases;
  return databases;
}

void InsertOrders(benchmark::State& state, const std::string& path) {
  TIBDatabase db;
  db.DatabaseName = path;
  db.Params = {"user_name=SYSDBA", "password=masterkey"};
  db.Open();
  // Static because the library may call this function several times while it settles the iteration
  // count, and ID is a primary key: restarting at 1 would collide with rows already committed.
  static int next_id = 0;
  for (auto _ : state) {
    const int id = ++next_id;
    // Id 27 gives product 7 and month 1 + 0, so '2026-01-10 10:00:00'. The month stays within 1 to
    // 9, which the literal "0" before it relies on.
    Run(db, "insert into ORDERS values (" + std::to_string(id) + ", 1, " +
                std::to_string(id % 20) + ", 3, '2026-0" + std::to_string(1 + id % 9) +
                "-10 10:00:00')");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertOrder_WithoutView(benchmark::State& state) { InsertOrders(state, Databases().plain); }
void BM_InsertOrder_WithView(benchmark::State& state) { InsertOrders(state, Databases().viewed); }

// Wall time counts the waiting on commits that CPU time would miss. UseRealTime and MinTime also
// become part of the reported name, so changing either means changing the keys in PrintRatio.
BENCHMARK(BM_InsertOrder_WithoutView)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InsertOrder_WithView)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  // The rates are inserts per second, so dividing the plain one by the viewed one gives a ratio of
  // times: 4000/s against 1000/s prints 4.00x. Nothing is printed if a filter left either
  // benchmark out.
  void PrintRatio() const {
    auto with = rates_.find("BM_InsertOrder_WithView/min_time:2.000/real_time");
    auto without = rates_.find("BM_InsertOrder_WithoutView/min_time:2.000/real_time");
    if (with == rates_.end() || without == rates_.end() || with->second == 0) return;
    std::printf("\nAn insert with the view's triggers costs %.2fx one without them\n",
                without->second / with->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  qel::PrepareEngineRoot();
  qel::Databases();
  benchmark::Initialize(&argc, argv);
  qel::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
