/*
 * Builds one process-wide set of values in layers: the defaults of Values, then the registry, then
 * an ini file, each layer falling back on the value found so far. The getters go through Current,
 * which loads at the first use under a once_flag. ReadClientSettings goes through Reload, which
 * shares that flag, so an explicit load made first also counts as the lazy one. A later
 * ReadClientSettings builds a fresh set and assigns it over the stored one.
 */
#include "wire/client_settings.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <system_error>

#include "platform/file_lookup.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "platform/registry_key.h"

namespace qel {
namespace {

constexpr char kSection[] = "CLIENT";
constexpr char kRegistryKey[] = "SOFTWARE\\TARVELL\\VOXT\\CLIENT";
constexpr char kFileName[] = "qelclient.ini";
constexpr int32_t kDefaultUserTimeout = 1800000;

struct Values {
  bool debug = false;
  std::string force_address;
  bool request_compression = false;
  int32_t timeout = 600000;
  int32_t user_timeout = kDefaultUserTimeout;
  bool run_update_programs = false;
};

// The key is created when missing, as the settings' home; a registry that cannot be
// written (a read-only home folder) is still read.
std::optional<platform::RegistryKey> OpenRegistry() {
  try {
    return platform::RegistryKey::Open(kRegistryKey, true);
  } catch (const std::system_error&) {
    return platform::RegistryKey::OpenReadOnly(kRegistryKey);
  }
}

void ReadFromRegistry(Values& values) {
  const auto key = OpenRegistry();
  // Without a key the defaults stand, and the ini file can still override them.
  if (!key) return;
  values.debug = key->ReadBool("DEBUG").value_or(values.debug);
  values.force_address = key->ReadString("FORCEADDRESS").value_or(values.force_address);
  values.request_compression =
      key->ReadBool("REQUESTCOMPRESSION").value_or(values.request_compression);
  values.timeout = key->ReadInteger("TIMEOUT").value_or(values.timeout);
  values.user_timeout = key->ReadInteger("USERTIMEOUT").value_or(values.user_timeout);
  values.run_update_programs =
      key->ReadBool("RUNUPDATEPROGRAMS").value_or(values.run_update_programs);
}

std::optional<std::string> FindFile(std::string folder) {
  // An empty folder gets no slash, since adding one would turn it into the root folder.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const auto file = platform::FindEntryNoCase(folder, kFileName);
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while a directory with this
  // name is passed over.
  if (file && ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file;
  return std::nullopt;
}

void ReadFromFile(const std::string& path, Values& values) {
  const platform::IniFile ini(path);
  values.debug = ini.ReadBool(kSection, "DEBUG", values.debug);
  values.force_address = ini.ReadString(kSection, "FORCEADDRESS", values.force_address);
  values.request_compression =
      ini.ReadBool(kSection, "REQUESTCOMPRESSION", values.request_compression);
  values.timeout = ini.ReadInteger(kSection, "TIMEOUT", values.timeout);
  values.user_timeout = ini.ReadInteger(kSection, "USERTIMEOUT", values.user_timeout);
  values.run_update_programs =
      ini.ReadBool(kSection, "RUNUPDATEPROGRAMS", values.run_update_programs);
}

Values Load(const std::string& folder) {
  Values values;
  ReadFromRegistry(values);
  if (const auto file = FindFile(folder)) ReadFromFile(*file, values);
  // Checked after both layers: with 5000 in the registry and 0 in the file, the file wins first
  // and the result is 1800000, not 5000.
  if (values.user_timeout == 0) values.user_timeout = kDefaultUserTimeout;
  return values;
}

Values& Storage() {
  static Values values;
  return values;
}

std::once_flag loaded;

const Values& Current() {
  // When Load throws, call_once leaves the flag unset and the exception goes to the caller, so the
  // next getter tries again.
  std::call_once(loaded, [] { Storage() = Load(platform::ProgramFolder()); });
  return Storage();
}

void Reload(const std::string& folder) {
  // Tells whether this call ran the lambda. Without it the very first call would load twice, and a
  // later call could not know that it still has to load.
  bool first = false;
  std::call_once(loaded, [&] {
    first = true;
    Storage() = Load(folder);
  });
  if (!first) Storage() = Load(folder);
}

}  // namespace

void TqelClientCfg::ReadClientSettings() {
  Reload(platform::ProgramFolder());
}
void TqelClientCfg::ReadClientSettings(const std::string& folder) {
  Reload(folder);
}

bool TqelClientCfg::GetDebug() {
  return Current().debug;
}
std::string TqelClientCfg::GetForceAddress() {
  return Current().force_address;
}
bool TqelClientCfg::GetRequestCompression() {
  return Current().request_compression;
}
int32_t TqelClientCfg::GetTimeout() {
  return Current().timeout;
}
int32_t TqelClientCfg::GetUserTimeout() {
  return Current().user_timeout;
}
bool TqelClientCfg::GetRunUpdatePrograms() {
  return Current().run_update_programs;
}

}  // namespace qel
