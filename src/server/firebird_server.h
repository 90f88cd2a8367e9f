// The Firebird server that a broker in multi-process mode serves its database files
// through. Workers are killable (a crashing extension method is what they are for); were
// they to open a file through the embedded engine, one killed while holding the engine's
// process-shared mutex would stop every process on that file. So the master starts the
// installed package's server program in a private folder (its own firebird.conf, loopback
// address and a free port, its own security database with a password drawn from getrandom
// at each start, kept in owner-only files and never logged), tells its processes where it
// is (foundation/served_firebird.h), starts it again whenever it ends, and stops it at its
// own stop, after the workers. The single-process mode keeps the embedded engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qel {

class TProcess;

class TFirebirdServer {
 public:
  // The server program (the setting firebird_server) run in the folder `root`, which is
  // made anew and owner-only.
  TFirebirdServer(std::string program, std::string root);
  ~TFirebirdServer();  // Stop
  TFirebirdServer(const TFirebirdServer&) = delete;
  TFirebirdServer& operator=(const TFirebirdServer&) = delete;

  // Prepares the folder, starts the server and waits until it listens (up to 30 s);
  // then sets this process's environment so that it and the workers it starts reach the
  // plain-path databases through it. False, with the reason logged, when the server could
  // not be had: the databases are then opened embedded.
  bool Start();
  // Stops the watch and the server (SIGTERM, then SIGKILL after 5 s).
  void Stop();

  int Port() const { return port_; }
  // The server's process id now (0 between a death and its restart).
  int ProcessId() const { return pid_.load(); }

 private:
  bool Prepare();
  bool MakeSecurityDatabase(const std::string& password);
  std::unique_ptr<TProcess> Launch();
  bool Listens() const;
  void Watch(std::unique_ptr<TProcess> process);

  const std::string program_;
  const std::string root_;
  int port_ = 0;
  std::atomic<int> pid_{0};
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool ready_ = false;
  bool failed_ = false;
  std::thread watch_;
};

}  // namespace qel
