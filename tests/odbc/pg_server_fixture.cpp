/*
 * Runs a private PostgreSQL server for the test process by driving a shell script through popen.
 * Start makes a folder under /tmp, lets the script start the server there, reads the port and
 * password from files in that folder, and exports ODBCINI and PGPASSFILE to this process and its
 * children. The other calls work on the one State that Start fills, so Start has to succeed before
 * them. State's destructor calls Stop when the process ends.
 */
#include "odbc/pg_server_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace qel::test {
namespace {

namespace fs = std::filesystem;

struct State {
  std::mutex lock;
  bool started = false;
  // Sticks for the life of the process: after one failed start, later calls answer false at once
  // and Error() keeps the first reason.
  bool failed = false;
  std::string dir;
  std::string dsn = "qeltest";
  std::string password;
  int port = 0;
  std::string error;
  ~State() { PgServer::Stop(); }
};

State& TheState() {
  static State state;
  return state;
}

// Reads the output to its end before pclose, so the command cannot block on a full pipe. The
// status is pclose's wait status, 0 for a clean exit, or -1 when no pipe could be opened.
std::string Run(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  *status = ::pclose(pipe);
  return output;
}

std::string ReadLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool PgServer::Start() {
  State& s = TheState();
  // Held through the whole start, so a second thread waits for the outcome instead of starting
  // another server.
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.started) return true;
  if (s.failed) return false;
  const std::string tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  char folder[] = "/tmp/qel-pgtest.XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    s.failed = true;
    s.error = "cannot make a folder";
    return false;
  }
  s.dir = folder;
  // The cluster is made once per build folder and copied by every process.
  const std::string templ =
      tmp + "/qel-pg-template-" + std::to_string(std::hash<std::string>{}(QEL_PG_SERVER_SCRIPT));
  int status = 0;
  const std::string output = Run("QEL_PG_TEMPLATE='" + templ + "' '" QEL_PG_SERVER_SCRIPT "' start '" +
                                     s.dir + "' 2>&1",
                                 &status);
  if (status != 0) {
    s.failed = true;
    s.error = output;
    return false;
  }
  s.port = std::stoi(ReadLine(s.dir + "/port"));
  s.password = ReadLine(s.dir + "/password");
  {
    std::ofstream pgpass(s.dir + "/pgpass");
    // The asterisk stands for any database.
    pgpass << "127.0.0.1:" << s.port << ":*:qel:" << s.password << "\n";
  }
  // libpq ignores a password file that group or others may read.
  fs::permissions(s.dir + "/pgpass", fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("ODBCINI", (s.dir + "/odbc.ini").c_str(), 1);
  ::setenv("PGPASSFILE", (s.dir + "/pgpass").c_str(), 1);
  s.started = true;
  return true;
}

void PgServer::Stop() {
  State& s = TheState();
  if (!s.started) return;
  // Cleared first, so a second Stop, such as the destructor's, returns at once.
  s.started = false;
  int status = 0;
  Run("'" QEL_PG_SERVER_SCRIPT "' stop '" + s.dir + "' >/dev/null 2>&1", &status);
  std::error_code ignored;
  fs::remove_all(s.dir, ignored);
}

namespace {

// One command of the script on the running server; true when it succeeded.
bool ServerCommand(const char* command) {
  State& s = TheState();
  if (!s.started) return false;
  int status = 0;
  Run("'" QEL_PG_SERVER_SCRIPT "' " + std::string(command) + " '" + s.dir + "' >/dev/null 2>&1", &status);
  return status == 0;
}

}  // namespace

bool PgServer::Pause() { return ServerCommand("pause"); }
bool PgServer::Resume() { return ServerCommand("resume"); }
bool PgServer::Restart() { return ServerCommand("restart"); }

const std::string& PgServer::Dsn() { return TheState().dsn; }
const std::string& PgServer::Password() { return TheState().password; }
int PgServer::Port() { return TheState().port; }
const std::string& PgServer::Error() { return TheState().error; }

std::string PgServer::Psql(const std::string& sql) {
  const std::string file = TheState().dir + "/statement.sql";
  {
    std::ofstream out(file);
    // Going through a file spares the statement any shell quoting.
    out << sql;
  }
  int status = 0;
  return Run("psql -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + std::to_string(Port()) +
                 " -U qel -d qeltest -f '" + file + "' 2>&1",
             &status);
}

std::string PgServer::ClusterDir() {
  const State& s = TheState();
  return s.started ? ReadLine(s.dir + "/cluster") : std::string();
}

std::string PgServer::DataSourceEntry() {
  return Dsn() + ",DBTYPE=POSTGRES,USER=qel,PASS=" + Password();
}

}  // namespace qel::test
