// Where the processes of a broker in multi-process mode reach the Firebird database files
// that their data sources name by a plain path. Killable processes must not share a
// database file through one embedded engine's shared memory (a process killed while it
// holds the engine's process-shared mutex stops every other one), so the master serves
// those files through a Firebird server of its own on loopback and tells its processes
// where: the environment variable names the server's private folder, which holds its port
// and its password in owner-only files. A process without the variable opens the files
// embedded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel {

inline constexpr char kServedFirebirdVariable[] = "QEL_FIREBIRD_SERVER_ROOT";
inline constexpr char kServedFirebirdPortFile[] = "port";
inline constexpr char kServedFirebirdPasswordFile[] = "password";
inline constexpr char kServedFirebirdUser[] = "SYSDBA";

struct TServedFirebird {
  std::string address;   // "127.0.0.1/<port>"
  std::string password;  // of kServedFirebirdUser on that server
};

// The server this process reaches plain-path databases through; none when the
// environment names no folder or its files cannot be read (they are read once).
std::optional<TServedFirebird> ServedFirebird();

// Whether a data source's database text names a file of this machine: an absolute path,
// or a text without ":" (no "host:" or "host/port:" before it).
bool IsFirebirdFilePath(std::string_view database);

// What the client library is given for a plain path served by the server: the server's
// address, ":", and the absolute path (a relative one is taken from the current folder,
// as the embedded engine takes it).
std::string ServedDatabaseName(const TServedFirebird& served, const std::string& database);

}  // namespace qel
