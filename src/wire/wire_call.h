// One client call on the wire: find the server (the address given, or the locator for the
// method's library), connect, send the command with its parameters, wait for the reply
// while answering the server's "are you still there" questions, and read the reply's
// commands. Connecting is retried for 15 seconds (5 for "qelsystem.tasks.cancel", so
// that the guard is not held up by a broker that does not answer); the reply is awaited
// for the TIMEOUT of the client settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "wire/command_header.h"

namespace qel {

class TqelPackageReader;
class TqelPackageWriter;

struct TWireCallRequest {
  static constexpr uint8_t kModePaged = 3;

  std::string address;  // empty: the locator finds the server of the method's library
  std::string method;   // the method name proper
  std::string context_text;
  uint8_t mode = 0;     // 0 plain, 3 paged
  // Writes the parameter recordset into the command (modes 0, 1 and 3).
  std::function<void(TqelPackageWriter& writer)> write_parameters;
  // Reads one result recordset of the reply; the header is that of its command.
  std::function<void(TqelPackageReader& reader, const TqelCommandHeader& header)> read_result;
  // Progress of the call: the reader while the reply is read (else null), the percentage.
  std::function<void(TqelPackageReader* reader, int32_t percent)> progress;
};

inline constexpr int32_t kConnectWindow = 15000;
inline constexpr int32_t kCancelConnectWindow = 5000;

// The program is stopping (a broker after its stop began): a call tries to connect once
// and does not wait out the window for a server that may be this very program.
void SetCallsStopping(bool stopping);
inline constexpr int32_t kEndOfPackageWait = 20000;

// The header goes out as given (with the settings' compression and the mode's rows) and
// comes back as the last reply command's; an error reply leaves its text in error_text.
// Raises ENoConnectionError when no connection comes within the window or the server
// closes it, ENoDataError when no answer comes within TIMEOUT, and the package errors.
void WireCall(const TWireCallRequest& request, TqelCommandHeader& header, std::string& error_text);

}  // namespace qel
