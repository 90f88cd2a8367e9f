// Installation of the function library that Firebird databases rely on: the library
// ("rfunc.so") and its two scripts ("rfunc6.sql" declares the functions, "rdrop.sql"
// drops them) ship beside the program with the database's isql tool ("isql"). They are
// copied into the "udf" folder of every Firebird installation the registry names, and
// isql runs both scripts on the data source. The password reaches isql through a pipe,
// never on its command line.
#pragma once

#include <string>

namespace qel {

class TDatabasePatcher;

struct TUdfInstallation {
  const char* key;     // registry key
  const char* isql;    // isql inside the installation (not used by the installation)
  const char* folder;  // value holding the installation's folder
};
inline constexpr TUdfInstallation kUdfInstallations[] = {
    {"software\\borland\\interbase\\currentversion", "/bin/isql", "rootdirectory"},
    {"software\\firebirdsql\\firebird\\currentversion", "/bin/isql", "rootdirectory"},
    {"software\\yaffil", "/client/isql", "rootdirectory"},
    {"software\\firebird project\\firebird server\\instances", "/bin/isql", "defaultinstance"},
};

inline constexpr const char* kUdfLibrary = "rfunc.so";
inline constexpr const char* kUdfDeclare = "rfunc6.sql";
inline constexpr const char* kUdfDrop = "rdrop.sql";
inline constexpr const char* kIsql = "isql";
inline constexpr int kIsqlWait = 300000;

// Copies the library and its scripts into folder + "/udf" (files already there stay).
void CopyUdfFiles(const std::string& program_folder, const std::string& folder);
// The whole installation for the patcher's data source; nothing without isql beside the
// program. Only a failure to start isql raises.
void InstallUdf(TDatabasePatcher& patcher);
// The database text isql is given: "localhost:" before a path with a drive letter.
std::string IsqlDatabase(const std::string& database);

}  // namespace qel
