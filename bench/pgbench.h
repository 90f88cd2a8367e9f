// What the drivers that hold the broker against pgbench share: finding the program, running
// a command for its output, and one timed select-only round ("pgbench -S -M prepared") on
// the tests' private PostgreSQL server (tests/odbc/pg_server_fixture.h), which the caller
// has started. Header-only.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "odbc/pg_server_fixture.h"

namespace qel::bench {

namespace fs = std::filesystem;

inline std::string FindPgbench() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"})
    if (fs::exists(fs::path(dir) / "pgbench")) return (fs::path(dir) / "pgbench").string();
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ignored))
    if (fs::exists(entry.path() / "bin" / "pgbench")) return (entry.path() / "bin" / "pgbench").string();
  return {};
}

// Runs the command; answers its output and whether it ended with 0.
inline bool RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  return ::pclose(pipe) == 0;
}

// pgbench against the private server's database as its user (the password comes from
// the PGPASSFILE the fixture sets).
inline std::string PgbenchCommand(const std::string& program, const std::string& arguments) {
  return "'" + program + "' -h 127.0.0.1 -p " + std::to_string(test::PgServer::Port()) +
         " -U qel " + arguments + " qeltest 2>&1";
}

// The transactions per second pgbench printed, 0 when it printed none.
inline double PgbenchTps(const std::string& output) {
  const size_t at = output.find("tps = ");
  if (at == std::string::npos) std::fprintf(stderr, "pgbench said:\n%s\n", output.c_str());
  return at == std::string::npos ? 0 : std::atof(output.c_str() + at + 6);
}

// The whole seconds of a select-only round of about `seconds` of transactions: pgbench's
// duration includes making its connections (password logins, slow on a busy machine); its
// rate leaves them out, so it gets a few seconds more.
inline int PgbenchSeconds(double seconds) {
  return std::max(1, static_cast<int>(seconds + 0.5)) + 5;
}

// pgbench's transactions per second of one select-only round, 0 when it failed.
inline double PgbenchRound(const std::string& program, double seconds, int connections) {
  std::string output;
  if (!RunCommand(PgbenchCommand(program, "-n -S -M prepared -c " + std::to_string(connections) +
                                              " -j 8 -T " + std::to_string(PgbenchSeconds(seconds))),
                  output)) {
    std::fprintf(stderr, "pgbench failed:\n%s\n", output.c_str());
    return 0;
  }
  return PgbenchTps(output);
}

// The process id of the private server's postmaster (its backends are its children).
inline std::string PostmasterPid() {
  std::ifstream pid_file(test::PgServer::ClusterDir() + "/data/postmaster.pid");
  std::string postmaster;
  std::getline(pid_file, postmaster);
  return postmaster;
}

// The voluntary context switches of each of the server's backends (children of the
// postmaster serving user qel over TCP), by process id.
inline std::map<std::string, double> BackendWaits() {
  const std::string postmaster = PostmasterPid();
  std::map<std::string, double> waits;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, parent;
    double switches = 0;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) parent = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::atof(line.c_str() + 24);
    }
    if (parent != postmaster) continue;
    std::ifstream command(entry.path() / "cmdline");
    std::string title;
    std::getline(command, title, '\0');
    if (title.find("qel qeltest 127.0.0.1") != std::string::npos) waits[pid] = switches;
  }
  return waits;
}

}  // namespace qel::bench
