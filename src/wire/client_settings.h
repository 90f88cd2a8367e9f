// The client side's process-wide settings: debug texts of remote errors, forced locator
// servers, request compression and the call time-outs. They are read once, from the
// user's registry key SOFTWARE\TARVELL\VOXT\CLIENT (created when missing), each value then
// overridden by the same key of section CLIENT in "qelclient.ini" in the program's folder
// when that file exists. Nothing writes them back. A missing or unconvertible value keeps
// the value it would have had without it.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

class TqelClientCfg {
 public:
  TqelClientCfg() = delete;

  // Loads the settings with the program's folder. The first getter does it when nobody
  // did; after that the values are only read, from any thread.
  static void ReadClientSettings();
  // Loads them with another folder (ending in '/') in place of the program's folder.
  static void ReadClientSettings(const std::string& folder);

  // DEBUG: remote errors carry the prefix "Remote Error:".
  static bool GetDebug();
  // FORCEADDRESS: locator servers separated by ";", asked before any broadcast.
  static std::string GetForceAddress();
  // REQUESTCOMPRESSION: calls ask for compressed answers in the command header.
  static bool GetRequestCompression();
  // TIMEOUT: how long a call waits for its answer, in ms.
  static int32_t GetTimeout();
  // USERTIMEOUT in ms; a stored 0 reads as 1800000.
  static int32_t GetUserTimeout();
  // RUNUPDATEPROGRAMS (off unless set): the module update store runs the programs and
  // registers the component libraries that update descriptors name. Off, they are logged
  // and left alone: the broker that serves updates is found by a broadcast any host can
  // answer.
  static bool GetRunUpdatePrograms();
};

}  // namespace qel
