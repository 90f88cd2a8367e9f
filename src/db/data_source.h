// Data sources: the aliases of "qeldatasources.ini" and their connection settings. The
// file is looked for on every call (program folder, its parent, then the system-wide
// "/etc/qel/qeldatasources.ini") and read anew, so an edited file takes effect for the
// next connection without a restart. Nothing here raises: a missing file, alias or
// section reads as empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/hash_map.h"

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

// Whether the alias is one of the data sources of the file in effect: a key of section
// "DataSources" (any case) whose entry names a database. Names that only a fallback of
// the back ends would turn into an alias are not. The file's aliases are read again when
// their last reading is older than a second.
bool IsConfiguredDataSource(std::string_view alias);
// The same over a given file, read anew.
bool IsConfiguredDataSourceInFile(const std::string& file, std::string_view alias);

// A set of aliases read again once its last reading is older than the period. Asked at
// every call by every request thread: each thread keeps the reading it last used for as
// long as that reading is current, so the threads share no lock and no counter between
// two readings, and no thread answers from a reading older than the period.
class TConfiguredAliases {
 public:
  using TAliases = std::set<std::string, std::less<>>;  // upper case
  using TReader = std::function<TAliases()>;
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty clock is the steady clock.
  TConfiguredAliases(TReader reader, std::chrono::milliseconds period, TClock clock = {});
  TConfiguredAliases(const TConfiguredAliases&) = delete;
  TConfiguredAliases& operator=(const TConfiguredAliases&) = delete;

  // Whether the alias (any case) is one of the set.
  bool Contains(std::string_view alias);

 private:
  struct TReading {
    TAliases aliases;
    std::chrono::steady_clock::time_point read;
  };
  std::shared_ptr<const TReading> Current(std::chrono::steady_clock::time_point now);

  const TReader reader_;
  const std::chrono::milliseconds period_;
  const TClock clock_;
  const uint64_t serial_;  // tells this set's readings apart in a thread's keeping
  std::mutex lock_;
  std::shared_ptr<const TReading> current_;
};

// Fills the record from one entry: the database text, then ",KEY=VALUE" settings.
void ParseDataSourceEntry(std::string_view entry, TDataSourceInfo& info);

// The value of the first option of that name (any case); the default when none.
std::string GetDataSourceOption(const TDataSourceInfo& info, std::string_view name,
                                std::string_view default_value);

// The alias's "<alias>.TableSubsts" section as name=value lines, in file order.
void ReadTableSubstitutions(std::string_view alias, std::vector<std::string>& list);
void ReadTableSubstitutionsFromFile(const std::string& file, std::string_view alias,
                                    std::vector<std::string>& list);

// One alias's table substitutions, read-only once made, shared by every script engine on
// that alias.
struct TTableSubstitutions {
  TTableSubstitutions();
  explicit TTableSubstitutions(std::vector<std::string> lines);

  std::vector<std::string> lines;  // name=value, in file order
  std::string text;                // the lines, each ended by "\n"
  THashMap map{50};                // name (any case) -> name written; lines without "=" left out
};

// The alias's substitutions for a script engine, which asks at every call. Finding the
// file and looking at it cost more than the call's own work, so an alias's snapshot is
// served until it is older than the recheck interval; the file is then read as by
// ReadTableSubstitutions and a new snapshot made only when the lines changed. Raises
// what the reading raises (nothing kept then).
std::shared_ptr<const TTableSubstitutions> SharedTableSubstitutions(std::string_view alias);
// The same over a given file (tests, tools).
std::shared_ptr<const TTableSubstitutions> SharedTableSubstitutionsFromFile(
    const std::string& file, std::string_view alias);
// One second by default; zero looks at the file at every call.
void SetTableSubstitutionsRecheckInterval(std::chrono::milliseconds interval);
std::chrono::milliseconds TableSubstitutionsRecheckInterval();
// Drops every snapshot: the next call of each alias reads the file.
void ForgetTableSubstitutionSnapshots();

}  // namespace qel
