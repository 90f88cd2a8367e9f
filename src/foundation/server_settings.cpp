/*
 * Loads the broker's settings into one process-wide record and answers the getters from it. Load
 * starts from the built-in defaults and lays one source over them, the ini file or the registry,
 * never both. The integer and Boolean settings are driven by a table that ties each key to its
 * field, width and permitted source, while the texts are read one by one. Current holds the record
 * and fills it on first use. No lock guards a later reload, so ReadServerSettings has to finish
 * before other threads call a getter.
 */
#include "foundation/server_settings.h"
#include "foundation/transaction_log_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "platform/file_lookup.h"
#include "platform/ini_file.h"
#include "platform/program.h"
#include "platform/registry_key.h"

namespace qel {
namespace {

constexpr char kSection[] = "SERVER";
constexpr char kRegistryKey[] = "SOFTWARE\\TARVELL\\VOXT";

// The initial values are the defaults that remain when a source lacks a key. Boolean and narrow
// settings are kept as int32_t as well, so that one kind of member pointer in the table can reach
// every numeric field.
struct Values {
  int32_t task_governor_interval = 30000;
  int32_t debug_mem = 0;
  int32_t log_level = 0;
  int32_t max_tasks = 100;
  int32_t max_workers = 5;
  int32_t cache_enabled = 0;
  int32_t process_recycle_limit = 10000;
  int32_t process_recycle_time_limit = 10800000;
  // This is 300 MiB; log_size_limit below is 50 MiB.
  int32_t process_recycle_mem_limit = 314572800;
  int32_t priority = 0;
  int32_t max_bandwidth = 0;
  int32_t log_size_limit = 52428800;
  int32_t multi_process_mode = 2;
  std::string force_counter_address;
  std::string default_db_password = "plumbtree";
  int32_t max_db = 200;
  int32_t force_compatibility = 0;
  int32_t use_buffer_manager = 1;
  int32_t http = 1;
  std::string anonymous_methods;
  std::string security_data_source;
  std::string firebird_server = "/usr/sbin/firebird";
  int32_t max_connections = 0;
  int32_t connection_idle_limit = 7200;
  int32_t silent_connection_limit = 60;
  int32_t sessions_per_address = 1000;
  int32_t anonymous_sessions = 2000;
  int32_t max_sessions = 10000;
  int32_t transaction_log = 0;
  int32_t transaction_log_retention = 0;
  int32_t javascript_processes = 0;
  int32_t javascript_call_limit = 300;
  int32_t db_idle_limit = 300;
  int32_t cache_memory_limit = 16 * 1024 * 1024;
  int32_t publish_libraries = 0;
};

// The range a setting is cut to when it is read from either source. The defaults do not pass
// through this step, so a new default must already fit its width.
enum class Width { Int32, UInt16, UInt8, Boolean };

// One row serves both sources: key is the name in the ini section and in the registry key alike. A
// row with in_registry false is looked up in the file only. A new numeric setting needs its field
// in Values, a row here and a getter.
struct Setting {
  const char* key;
  int32_t Values::*field;
  Width width;
  bool in_registry;
};

// The integer and Boolean settings; the texts are read apart.
constexpr Setting kSettings[] = {
    {"task_governor_interval", &Values::task_governor_interval, Width::Int32, true},
    {"debug_mem", &Values::debug_mem, Width::Boolean, true},
    {"log_level", &Values::log_level, Width::Int32, true},
    {"max_tasks", &Values::max_tasks, Width::UInt16, true},
    {"max_workers", &Values::max_workers, Width::UInt16, true},
    {"cache_enabled", &Values::cache_enabled, Width::Boolean, true},
    {"process_recycle_limit", &Values::process_recycle_limit, Width::Int32, true},
    {"process_recycle_time_limit", &Values::process_recycle_time_limit, Width::Int32, false},
    {"process_recycle_mem_limit", &Values::process_recycle_mem_limit, Width::Int32, false},
    {"Priority", &Values::priority, Width::Int32, true},
    {"max_bandwidth", &Values::max_bandwidth, Width::Int32, true},
    {"log_size_limit", &Values::log_size_limit, Width::Int32, true},
    {"multi_process_mode", &Values::multi_process_mode, Width::UInt8, true},
    {"MaxDB", &Values::max_db, Width::Int32, true},
    {"ForceCompatibility", &Values::force_compatibility, Width::Boolean, true},
    {"UseBufferManager", &Values::use_buffer_manager, Width::Boolean, true},
    {"HTTP", &Values::http, Width::Boolean, true},
    {"max_connections", &Values::max_connections, Width::Int32, false},
    {"connection_idle_limit", &Values::connection_idle_limit, Width::Int32, false},
    {"silent_connection_limit", &Values::silent_connection_limit, Width::Int32, false},
    {"sessions_per_address", &Values::sessions_per_address, Width::Int32, false},
    {"anonymous_sessions", &Values::anonymous_sessions, Width::Int32, false},
    {"max_sessions", &Values::max_sessions, Width::Int32, false},
    {"transaction_log", &Values::transaction_log, Width::Boolean, false},
    {"transaction_log_retention", &Values::transaction_log_retention, Width::Int32, false},
    {"javascript_processes", &Values::javascript_processes, Width::Int32, false},
    {"javascript_call_limit", &Values::javascript_call_limit, Width::Int32, false},
    {"db_idle_limit", &Values::db_idle_limit, Width::Int32, false},
    {"cache_memory_limit", &Values::cache_memory_limit, Width::Int32, false},
    {"publish_libraries", &Values::publish_libraries, Width::Boolean, false},
};
// Of these five texts the registry supplies just the first two; the other three come from the file
// or keep their defaults.
constexpr char kForceCounterAddress[] = "ForceCounterAddress";
constexpr char kDefaultDBPassword[] = "DefaultDBPassword";
constexpr char kAnonymousMethods[] = "anonymous_methods";
constexpr char kSecurityDataSource[] = "security_data_source";
constexpr char kFirebirdServer[] = "firebird_server";

// Keeps the low bits instead of limiting to the nearest bound: 70000 as UInt16 gives 4464, 258 as
// UInt8 gives 2 and -1 as UInt16 gives 65535. A Boolean becomes 1 for any value but 0, negative
// ones included.
int32_t Narrow(int32_t value, Width width) {
  switch (width) {
    case Width::UInt16: return value & 0xFFFF;
    case Width::UInt8: return value & 0xFF;
    case Width::Boolean: return value != 0 ? 1 : 0;
    case Width::Int32: break;
  }
  return value;
}

// Changes only what the file supplies, so values must arrive filled with the defaults.
void ReadFromFile(const std::string& path, Values& values) {
  const platform::IniFile ini(path);
  for (const Setting& setting : kSettings) {
    // An absent key is passed over before any parsing, which leaves the default in the field.
    if (!ini.ValueExists(kSection, setting.key)) continue;
    // The number is read as text first, so that a text that is no integer yields no value and the
    // default stays, instead of turning into 0.
    if (const auto value = platform::IniFile::ParseInteger(ini.ReadString(kSection, setting.key, "")))
      values.*setting.field = Narrow(*value, setting.width);
  }
  // The present value is handed in as the fallback, so an absent key changes nothing.
  values.force_counter_address =
      ini.ReadString(kSection, kForceCounterAddress, values.force_counter_address);
  values.default_db_password =
      ini.ReadString(kSection, kDefaultDBPassword, values.default_db_password);
  values.anonymous_methods = ini.ReadString(kSection, kAnonymousMethods, "");
  values.security_data_source = ini.ReadString(kSection, kSecurityDataSource, "");
  values.firebird_server = ini.ReadString(kSection, kFirebirdServer, values.firebird_server);
}

// Leaves the defaults untouched when either the outer key or its SERVER subkey cannot be opened.
void ReadFromRegistry(Values& values) {
  const auto key = platform::RegistryKey::OpenReadOnly(kRegistryKey);
  if (!key) return;
  const auto server = key->OpenSubKey(kSection);
  if (!server) return;
  for (const Setting& setting : kSettings) {
    // A value stored in the registry under a file-only name has no effect, for example
    // max_sessions, which then stays at 10000.
    if (!setting.in_registry) continue;
    if (const auto value = server->ReadInteger(setting.key))
      values.*setting.field = Narrow(*value, setting.width);
  }
  values.force_counter_address =
      server->ReadString(kForceCounterAddress).value_or(values.force_counter_address);
  values.default_db_password =
      server->ReadString(kDefaultDBPassword).value_or(values.default_db_password);
}

// Begins with a fresh record, so a reload carries nothing over: a key that has vanished from the
// file returns to its default.
Values Load(std::string folder) {
  // Both "/opt/broker" and "/opt/broker/" end up as "/opt/broker/". An empty folder stays empty,
  // since a slash added to it would name the root of the file system.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  Values values;
  const auto file = platform::FindEntryNoCase(folder, "qelserver.ini");
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as the file. A directory of
  // that name, or a failing stat, leads to the registry instead. Once the file is chosen, keys
  // missing from it are not sought in the registry.
  if (file && ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode))
    ReadFromFile(*file, values);
  else
    ReadFromRegistry(values);
  return values;
}

// The language runs the initialisation of the local static once, even when several threads arrive
// together; the others wait for it. That covers the first load only, not later writes through the
// returned reference.
Values& Current() {
  static Values values = Load(platform::ProgramFolder());
  return values;
}

}  // namespace

// Load runs before Current in this assignment. If nothing has used the settings yet, Current then
// performs its own first load from the program's folder, and the result is overwritten at once.
// The same holds for the overload that takes a folder.
void TqelServerCfg::ReadServerSettings() { Current() = Load(platform::ProgramFolder()); }
void TqelServerCfg::ReadServerSettings(const std::string& folder) { Current() = Load(folder); }

int32_t TqelServerCfg::TaskGovernorInterval() { return Current().task_governor_interval; }
bool TqelServerCfg::DebugMem() { return Current().debug_mem != 0; }
int32_t TqelServerCfg::LogLevel() { return Current().log_level; }
// The cast loses nothing, as Narrow has already cut a loaded value to 16 bits and the default
// fits.
uint16_t TqelServerCfg::MaxTasks() { return static_cast<uint16_t>(Current().max_tasks); }
uint16_t TqelServerCfg::MaxWorkers() { return static_cast<uint16_t>(Current().max_workers); }
bool TqelServerCfg::CacheEnabled() { return Current().cache_enabled != 0; }
int32_t TqelServerCfg::CacheMemoryLimit() { return Current().cache_memory_limit; }
int32_t TqelServerCfg::ProcessRecycleLimit() { return Current().process_recycle_limit; }
int32_t TqelServerCfg::ProcessRecycleTimeLimit() { return Current().process_recycle_time_limit; }
int32_t TqelServerCfg::ProcessRecycleMemLimit() { return Current().process_recycle_mem_limit; }
int32_t TqelServerCfg::Priority() { return Current().priority; }
int32_t TqelServerCfg::MaxBandwidth() { return Current().max_bandwidth; }
int32_t TqelServerCfg::LogSizeLimit() { return Current().log_size_limit; }
// Narrow has cut the value to 8 bits on loading, so the cast keeps it whole.
uint8_t TqelServerCfg::MultiProcessMode() { return static_cast<uint8_t>(Current().multi_process_mode); }
// The text getters return copies, so a caller's string does not change with a later reload.
std::string TqelServerCfg::ForceCounterAddress() { return Current().force_counter_address; }
int32_t TqelServerCfg::MaxDB() { return Current().max_db; }
bool TqelServerCfg::ForceCompatibility() { return Current().force_compatibility != 0; }
bool TqelServerCfg::UseBufferManager() { return Current().use_buffer_manager != 0; }
bool TqelServerCfg::HTTP() { return Current().http != 0; }
std::string TqelServerCfg::DefaultDBPassword() { return Current().default_db_password; }
std::string TqelServerCfg::AnonymousMethods() { return Current().anonymous_methods; }
std::string TqelServerCfg::SecurityDataSource() { return Current().security_data_source; }
std::string TqelServerCfg::FirebirdServer() { return Current().firebird_server; }
int32_t TqelServerCfg::MaxConnections() { return Current().max_connections; }
int32_t TqelServerCfg::JavaScriptProcesses() { return Current().javascript_processes; }
int32_t TqelServerCfg::JavaScriptCallLimit() { return Current().javascript_call_limit; }
int32_t TqelServerCfg::DbIdleLimit() { return Current().db_idle_limit; }
bool TqelServerCfg::PublishLibraries() { return Current().publish_libraries != 0; }
int32_t TqelServerCfg::ConnectionIdleLimit() { return Current().connection_idle_limit; }
int32_t TqelServerCfg::SilentConnectionLimit() { return Current().silent_connection_limit; }
// A negative number in the file becomes 0 here, as in the next two getters; the stored value
// itself stays as read.
int32_t TqelServerCfg::SessionsPerAddress() { return std::max(Current().sessions_per_address, 0); }
int32_t TqelServerCfg::AnonymousSessions() { return std::max(Current().anonymous_sessions, 0); }
int32_t TqelServerCfg::MaxSessions() { return std::max(Current().max_sessions, 0); }

// These two free functions read the same record as the class, so they too trigger the first load
// when nothing else has.
bool TransactionLogSetting() { return Current().transaction_log != 0; }
int32_t TransactionLogRetentionSetting() {
  return std::max(Current().transaction_log_retention, 0);
}

}  // namespace qel
