/*
 * Prepares what the patcher tests run against and wraps one run of the patcher.
 * PatcherFbTest::SetUp names the test's database by an alias stored through WriteTestDataSource,
 * and a PatcherRun built with that alias keeps the progress events it receives. PgScalar and
 * Scalar read results back without going through the patcher.
 */
#include "schema/patcher_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "db/firebird/ib_connection.h"
#include "odbc/pg_server_fixture.h"
#include "platform/program.h"

namespace qel::test {

// Test programs of this folder run side by side (groups of tests in processes of their
// own), so the file is changed under a lock and each alias names its process.
void WriteTestDataSource(const std::string& alias, const std::string& entry) {
  const std::string file = platform::ProgramFolder() + "qeldatasources.ini";
  // The lock sits on a file of its own because the rename below replaces the ini file; a lock on
  // the replaced file would not hold back a process opening the new one.
  const int lock = ::open((file + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(lock, 0);
  ::flock(lock, LOCK_EX);
  std::string text = "[DataSources]\n";
  {
    std::ifstream in(file);
    std::string line;
    // Skips the old section header, which text already holds; with no file yet, both reads fail
    // and only the header remains.
    std::getline(in, line);
    while (std::getline(in, line)) {
      // The equals sign is part of the match, so rewriting evolve12_1 keeps the line of
      // evolve12_10.
      if (line.rfind(alias + "=", 0) != 0 && !line.empty()) text += line + "\n";
    }
  }
  text += alias + "=" + entry + "\n";
  const std::string temporary = file + "." + std::to_string(::getpid());
  {
    std::ofstream out(temporary);
    out << text;
  }
  // The stream above is closed by its scope, so the whole text is written before the file takes
  // its final name.
  std::rename(temporary.c_str(), file.c_str());
  ::flock(lock, LOCK_UN);
  ::close(lock);
}

std::string PgScalar(const std::string& sql) {
  std::string out = PgServer::Psql(sql);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

PatcherRun::PatcherRun(const std::string& dictionary_text, const std::string& alias,
                       const std::string& filter)
    : persister_(DictionaryOf(dictionary_text)) {
  patcher_ = TDatabasePatcher::CreateFromPersister(
      *persister_, alias, filter,
      [this](TDatabasePatcher&, const std::string& object, bool, bool& answer,
             const std::string& message, uint8_t kind) {
        // The callback holds this, so a PatcherRun must stay at its address while its patcher can
        // still report.
        events.push_back({object, message, kind});
        if (kind == kPatcherQuestion) answer = stop_on_question;
      });
}

bool PatcherRun::Execute(bool restructure) { return patcher_->Execute(restructure); }

void PatcherFbTest::SetUp() {
  FbDatabaseTest::SetUp();
  static std::once_flag once;
  std::call_once(once, [] { RegisterIBConnectionFactories(); });
  // The process id separates programs and the counter separates tests within one: the third test
  // of process 4711 gets evolve4711_3.
  static std::atomic<int> serial{0};
  alias_ = "evolve" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
  WriteTestDataSource(alias_, "\"" + name_ + "\",DBTYPE=FIREBIRD,USER=SYSDBA,PASS=" + TestPassword());
}

std::string PatcherFbTest::Scalar(const std::string& sql) {
  std::unique_ptr<TIBDatabase> db = Attach();
  TIBTransaction tr(*db);
  tr.StartTransaction();
  TIBSQL q(*db, &tr);
  q.SetSQL(sql);
  q.ExecQuery();
  std::string value;
  if (!q.Eof()) value = q.FieldAsString(0);
  q.Close();
  tr.Commit();
  return value;
}

}  // namespace qel::test
