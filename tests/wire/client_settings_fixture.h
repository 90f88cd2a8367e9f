// Client settings of the test's own: a registry and a program folder in a fresh temporary
// folder, with the given "qelclient.ini" text (none when empty), loaded for the process.
#pragma once

#include <string>

#include "platform/temp_folder.h"

namespace qel::test {

class ClientSettingsScope {
 public:
  explicit ClientSettingsScope(const std::string& ini_text = {});
  ~ClientSettingsScope();
  ClientSettingsScope(const ClientSettingsScope&) = delete;
  ClientSettingsScope& operator=(const ClientSettingsScope&) = delete;

  // Loads the settings again from another "qelclient.ini" text.
  void Load(const std::string& ini_text);

 private:
  testing::TempFolder folder_;
  std::string saved_root_;
  bool had_root_ = false;
};

// "[CLIENT]" with FORCEADDRESS set to the servers.
std::string ForceAddressIni(const std::string& servers);

}  // namespace qel::test
