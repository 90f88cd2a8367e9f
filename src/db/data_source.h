// Data sources: the aliases of "qeldatasources.ini" and their connection settings. The
// file is looked for on every call (program folder, its parent, then the system-wide
// "/etc/qel/qeldatasources.ini") and read anew, so an edited file takes effect for the
// next connection without a restart. Nothing here raises: a missing file, alias or
// section reads as empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct TOption {
  std::string Name;
  std::string Value;
};

// One data source. Callers start from an empty record.
struct TDataSourceInfo {
  std::string Database;
  std::string User;
  std::string Password;
  std::string CodePage;
  std::string DbType;
  std::string Shadow;
  std::string Server;        // Database before its first ":" (GetDataSourceInfoWithServer)
  std::string DatabaseName;  // Database after its first ":" (GetDataSourceInfoWithServer)
  bool Cluster = false;
  std::vector<TOption> Options;
};

inline constexpr const char* kDataSourcesFileName = "qeldatasources.ini";
inline constexpr const char* kSystemDataSourcesFile = "/etc/qel/qeldatasources.ini";

// The file in effect: "qeldatasources.ini" in the program folder when it exists, else
// "../qeldatasources.ini" from it when that exists, else the system-wide file.
std::string GetDataSourcesFileName();
// The same search from another folder (ending in '/') and another system-wide file.
std::string GetDataSourcesFileName(const std::string& program_folder,
                                   const std::string& system_file);

// Reads the alias's entry of section "DataSources" and parses it; an empty alias leaves
// the record untouched.
void GetDataSourceInfo(std::string_view alias, TDataSourceInfo& info);
// The same, then splits Database at its first ":" into Server and DatabaseName.
void GetDataSourceInfoWithServer(std::string_view alias, TDataSourceInfo& info);
// The same two over a given file (tests, tools).
void GetDataSourceInfoFromFile(const std::string& file, std::string_view alias,
                               TDataSourceInfo& info);
void GetDataSourceInfoWithServerFromFile(const std::string& file, std::string_view alias,
                                         TDataSourceInfo& info);

// Fills the record from one entry: the database text, then ",KEY=VALUE" settings.
void ParseDataSourceEntry(std::string_view entry, TDataSourceInfo& info);

// The value of the first option of that name (any case); the default when none.
std::string GetDataSourceOption(const TDataSourceInfo& info, std::string_view name,
                                std::string_view default_value);

// The alias's "<alias>.TableSubsts" section as name=value lines, in file order.
void ReadTableSubstitutions(std::string_view alias, std::vector<std::string>& list);
void ReadTableSubstitutionsFromFile(const std::string& file, std::string_view alias,
                                    std::vector<std::string>& list);

}  // namespace qel
