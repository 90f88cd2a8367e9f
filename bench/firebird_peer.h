// The Firebird server the drivers hold the broker against: a private one started by
// scripts/firebird_server.sh in a folder of its own, stopped and removed at the end.
// Header-only; needs QEL_FIREBIRD_SERVER_SCRIPT and QEL_PEER_SERVER_PACKAGE from
// bench/CMakeLists.txt.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sample_broker.h"

namespace qel::bench {

// The private server: started in a folder of its own, stopped and removed at the end.
class PeerServer {
 public:
  PeerServer() {
    std::string pattern = (fs::temp_directory_path() / "qelpeerbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    // From the drivers' base port when one is set; else the script's own choice.
    const int32_t port = BasePort() > 0 ? FreePort() : 0;
    started_ = Run("start", port > 0 ? std::to_string(port) : std::string());
  }
  ~PeerServer() {
    if (started_) Run("stop");
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  bool Started() const { return started_; }
  std::string Port() const { return FirstLine(dir_ / "port"); }
  std::string Password() const { return FirstLine(dir_ / "password"); }
  fs::path DataFolder() const { return dir_ / "data"; }
  // The server's process id, for its CPU figures.
  std::string Pid() const { return FirstLine(dir_ / "server.pid"); }
  std::string Log() const { return ReadText(dir_ / "server.log"); }

 private:
  // port: the port a start takes, when not the script's own choice.
  bool Run(const std::string& command, const std::string& port = {}) const {
    // The server's package is unpacked once into the build tree for every run.
    const std::string line = std::string("QEL_FB_SERVER_PACKAGE='") + QEL_PEER_SERVER_PACKAGE +
                             "' '" + QEL_FIREBIRD_SERVER_SCRIPT + "' " + command + " '" +
                             dir_.string() + "' " + port + " >/dev/null";
    return std::system(line.c_str()) == 0;
  }
  static std::string FirstLine(const fs::path& file) {
    const std::string text = ReadText(file);
    return text.substr(0, text.find('\n'));
  }
  fs::path dir_;
  bool started_ = false;
};

}  // namespace qel::bench
