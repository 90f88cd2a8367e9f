// A private PostgreSQL server for the tests of this process, started at first use by
// scripts/pg_test_server.sh (a cluster copied from one made once per build folder) and
// stopped when the process ends. ODBCINI points at its data source "qeltest", so the
// broker programs the tests start reach it too.
#pragma once

#include <string>

namespace qel::test {

class PgServer {
 public:
  // Starts the server unless it runs; false (with the script's output in Error()) when
  // it could not be started.
  static bool Start();
  static void Stop();
  // Stops a running server as an administrator would (its sessions are cut), keeping its
  // cluster and port, and starts it again; true when the script succeeded.
  static bool Pause();
  static bool Resume();
  // pg_ctl restart -m fast: the sessions are cut, and the server accepts connections
  // again when it returns true.
  static bool Restart();
  static const std::string& Dsn();
  static const std::string& Password();
  static int Port();
  static const std::string& Error();
  // Runs one statement through psql as the server's user; answers its output.
  static std::string Psql(const std::string& sql);
  // "qeldatasources.ini" entry text of a POSTGRES data source on the server.
  static std::string DataSourceEntry();
  // The cluster's folder (its data/ and the server's log, server.log); empty when none runs.
  static std::string ClusterDir();
};

}  // namespace qel::test
