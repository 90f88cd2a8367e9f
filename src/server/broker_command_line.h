// The broker's command line as its main block reads it. Each parameter is upper-cased
// and compared by its leading characters, so "-port" and "-PORTNUMBER" both name the
// port; the value is the parameter after it. Switches ("-REGISTER", "/nomsg") begin with
// '-' or '/' and compare without case; "guard" must be the exact first parameter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

struct TBrokerCommandLine {
  static constexpr int32_t kDefaultPort = 6015;
  static constexpr int32_t kHighestPort = 65535;

  int32_t base_port = kDefaultPort;
  int32_t worker_number = -1;  // -1: the master
  // A worker's master, as the master gave it (0 when not given).
  int32_t master_pid = 0;
  uint8_t process_mode = 0;    // 1 -SINGLEPROCESS, 2 -MULTIPROCESS
  bool process_mode_given = false;
  bool register_urls = false;  // REGISTER: reserve the HTTP URLs and end
  bool no_messenger = false;   // NOMSG
  bool started_by_guard = false;
  // Parameters 1..n, for a restart with the same parameters.
  std::vector<std::string> restart_arguments;

  bool IsMaster() const { return worker_number == -1; }

  // arguments[0] is the program.
  static TBrokerCommandLine Parse(const std::vector<std::string>& arguments);
};

}  // namespace qel
