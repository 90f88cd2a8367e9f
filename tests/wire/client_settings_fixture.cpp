/*
 * Points QEL_REGISTRY_ROOT into the fixture's temporary folder, loads the client settings from
 * there, and puts the variable back on destruction.
 */
#include "wire/client_settings_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "wire/client_settings.h"

namespace qel::test {

ClientSettingsScope::ClientSettingsScope(const std::string& ini_text) {
  // The flag tells a variable that was set to an empty text from one that was not set.
  if (const char* old = std::getenv("QEL_REGISTRY_ROOT")) {
    had_root_ = true;
    saved_root_ = old;
  }
  ::setenv("QEL_REGISTRY_ROOT", (folder_ / "registry").c_str(), 1);
  std::filesystem::create_directories(folder_ / "program");
  Load(ini_text);
}

ClientSettingsScope::~ClientSettingsScope() {
  if (had_root_)
    ::setenv("QEL_REGISTRY_ROOT", saved_root_.c_str(), 1);
  else
    ::unsetenv("QEL_REGISTRY_ROOT");
}

void ClientSettingsScope::Load(const std::string& ini_text) {
  const std::string ini = folder_ / "program/qelclient.ini";
  // Removed first, so that an empty text leaves no file from an earlier Load.
  std::filesystem::remove(ini);
  if (!ini_text.empty()) testing::WriteFile(ini, ini_text);
  TqelClientCfg::ReadClientSettings(folder_ / "program/");
}

std::string ForceAddressIni(const std::string& servers) {
  return "[CLIENT]\r\nFORCEADDRESS=" + servers + "\r\n";
}

}  // namespace qel::test
