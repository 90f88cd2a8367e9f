// Evolving one table of an embedded Firebird database (rows given as the first argument,
// 100,000 by default): by ALTER (a string column widened and a column with a default
// added), and by a rebuild through the copy table (a string column retyped), beside a
// plain INSERT ... SELECT of the same rows into a new table. Prints rows/s of each and
// the rebuild's ratio to the plain copy, measured one right after the other.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/firebird/ib_connection.h"
#include "embedded_database.h"
#include "platform/program.h"
#include "schema/database_patcher.h"
#include "schema/dictionary_text.h"
#include "schema/table_steps.h"

namespace qel {
namespace {

constexpr const char* kAlias = "evolvebench";
constexpr const char* kStart =
    "table ITEMS\n field ID type=3 flags=required\n field NAME type=1 size=20\n"
    " index ITEMS fields=ID flags=primary,unique\nend\n";
constexpr const char* kAltered =
    "table ITEMS\n field ID type=3 flags=required\n field NAME type=1 size=40\n"
    " field CODE type=3 flags=required default=5\n index ITEMS fields=ID flags=primary,unique\nend\n";
constexpr const char* kRebuilt =
    "table ITEMS\n field ID type=3 flags=required\n field NAME type=3\n"
    " index ITEMS fields=ID flags=primary,unique\nend\n";

double Evolve(const std::string& dictionary) {
  TMetadataPersister persister;
  ReadDictionaryText(dictionary, persister);
  std::unique_ptr<TDatabasePatcher> patcher =
      TDatabasePatcher::CreateFromPersister(persister, kAlias, "", nullptr);
  const auto start = std::chrono::steady_clock::now();
  if (!patcher->Execute(true)) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Fill(int rows) {
  return "execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
         ") do begin insert into items(id, name) values(:i, :i); i = i + 1; end end";
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string pattern = (std::filesystem::temp_directory_path() / "qelevolve.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  RegisterIBConnectionFactories();
  SetPatcherTableSteps([] { return std::make_unique<TPatcherTableSteps>(); });
  // The alias lives in the program folder's data sources for the run only.
  const std::string sources = platform::ProgramFolder() + "qeldatasources.ini";
  if (std::filesystem::exists(sources)) {
    std::fprintf(stderr, "%s exists; run from a folder of its own\n", sources.c_str());
    return 1;
  }
  std::ofstream(sources)
      << "[DataSources]\n" << kAlias << "=\"" << pattern << "/a.fdb\",DBTYPE=FIREBIRD,USER=SYSDBA,PASS=masterkey\n";
  bench::CreateEmbeddedDatabase(pattern + "/a.fdb", {});
  Evolve(kStart);
  bench::CreateEmbeddedDatabase(pattern + "/plain.fdb",
                                {"create table items(id integer not null primary key, name varchar(20))",
                                 Fill(rows), "create table copied(id integer, name varchar(20))"});
  // The plain copy on the second database, then the evolutions on the first.
  TIBDatabase plain;
  plain.DatabaseName = pattern + "/plain.fdb";
  plain.Params = {"user_name=SYSDBA", "password=masterkey"};
  plain.Open();
  const auto start = std::chrono::steady_clock::now();
  {
    TIBTransaction tr(plain);
    tr.StartTransaction();
    TIBSQL q(plain, &tr);
    q.SetSQL("insert into copied(id, name) select id, name from items");
    q.ExecQuery();
    tr.Commit();
  }
  const double copy = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  plain.Close();
  {
    TIBDatabase a;
    a.DatabaseName = pattern + "/a.fdb";
    a.Params = {"user_name=SYSDBA", "password=masterkey"};
    a.Open();
    TIBTransaction tr(a);
    tr.StartTransaction();
    TIBSQL q(a, &tr);
    q.ParamCheck = false;
    q.SetSQL(Fill(rows));
    q.ExecQuery();
    tr.Commit();
    a.Close();
  }
  const double altered = Evolve(kAltered);
  const double rebuilt = Evolve(kRebuilt);
  std::printf("rows %d\n", rows);
  std::printf("plain INSERT ... SELECT  %12.0f rows/s\n", rows / copy);
  std::printf("evolution by ALTER       %12.0f rows/s\n", rows / altered);
  std::printf("evolution by copy        %12.0f rows/s  (%.2f x the plain copy's time)\n",
              rows / rebuilt, rebuilt / copy);
  SetPatcherTableSteps(nullptr);
  std::filesystem::remove_all(pattern);
  std::filesystem::remove(sources);
  return 0;
}
