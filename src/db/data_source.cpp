#include "db/data_source.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "foundation/instance_serial.h"
#include "foundation/log_files.h"
#include "foundation/scanner.h"
#include "foundation/server_settings.h"
#include "foundation/text_compare.h"
#include "platform/descriptor_shortage.h"
#include "platform/file_lookup.h"
#include "platform/ini_file.h"
#include "platform/program.h"

namespace qel {
namespace {

constexpr char kDataSourcesSection[] = "DataSources";

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> FindFile(const std::string& folder) {
  auto found = platform::FindEntryNoCase(folder, kDataSourcesFileName);
  if (found && IsRegularFile(*found)) return found;
  return std::nullopt;
}

bool Same(std::string_view a, std::string_view b) { return CompareTextAscii(a, b) == 0; }

std::string UpperAsciiLetters(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A file that names passwords should be the broker's alone; say so once per file.
void WarnWhenPasswordsAreExposed(const std::string& file) {
  static std::mutex lock;
  static std::set<std::string> warned;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
  {
    std::lock_guard guard(lock);
    if (!warned.insert(file).second) return;
  }
  WriteLog(0, "Warning: " + file +
                  " holds data-source passwords and can be read by other users; "
                  "make it readable by the broker's user only (chmod 600)");
}

// The value that starts at token `first`: one token as the scanner reads it (a quoted value
// loses its quotes), or the raw text up to the next separating "," when the scanner cut it
// into several ("PASS=12ab" is the number 12 followed by the name ab).
std::string ValueFrom(const TScanner& scanner, std::string_view entry, int32_t first,
                      int32_t count) {
  int32_t end = first;
  while (end < count && (scanner.TokenAt(end)->kind == TTokenKind::kString ||
                         scanner.TokenTextAt(end) != ",")) {
    ++end;
  }
  if (end - first <= 1) return scanner.TokenTextAt(first);
  const auto from = static_cast<std::size_t>(scanner.TokenAt(first)->start);
  const TScanToken* last = scanner.TokenAt(end - 1);
  return std::string(entry.substr(from, static_cast<std::size_t>(last->start + last->length) - from));
}

// Fills the record; answers whether the entry names a password of its own.
bool ParseEntry(std::string_view entry, TDataSourceInfo& info) {
  TScanner scanner;
  // Unquoted paths and server names ("srv01:c:\data\main.fdb", "/var/db/main.fdb") are one
  // token; "#" has no meaning of its own here.
  scanner.SetIdentChars("_\\-.:@!#%^$/");
  scanner.SetCharPrefix("");
  scanner.SetText(entry);

  info.Options.clear();
  info.Cluster = false;
  if (info.DbType.empty()) info.DbType = "FIREBIRD";
  if (info.CodePage.empty()) info.CodePage = "none";
  if (info.User.empty()) info.User = "SYSDBA";
  if (info.Password.empty()) info.Password = TqelServerCfg::DefaultDBPassword();

  bool names_password = false;
  const int32_t count = scanner.TokenCount();
  int32_t p = 0;
  while (p < count) {
    const TScanToken* token = scanner.TokenAt(p);
    if (token->kind == TTokenKind::kString || scanner.TokenTextAt(p) != ",") {
      ++p;
      continue;
    }
    if (info.Database.empty()) {
      std::string before(entry.substr(0, static_cast<std::size_t>(token->start)));
      if (!before.empty() && before.front() == '"') {
        before = before.size() >= 2 ? before.substr(1, before.size() - 2) : std::string();
      }
      info.Database = std::move(before);
    }
    const std::string key = scanner.TokenTextAt(p + 1);
    const std::string value = ValueFrom(scanner, entry, p + 3, count);
    std::string* field = nullptr;
    if (Same(key, "DBTYPE")) {
      field = &info.DbType;
    } else if (Same(key, "USER")) {
      field = &info.User;
    } else if (Same(key, "PASS")) {
      field = &info.Password;
      names_password = true;
    } else if (Same(key, "CODEPAGE")) {
      field = &info.CodePage;
    } else if (Same(key, "SHADOW")) {
      field = &info.Shadow;
    } else if (Same(key, "CLUSTER")) {
      info.Cluster = Same(value, "true");
      p += 4;
      continue;
    }
    if (field) {
      *field = value;
      p += 4;
    } else {
      info.Options.push_back({key, value});
      p += 2;
    }
  }
  if (info.Database.empty()) info.Database = std::string(entry);
  return names_password;
}

void SplitServer(TDataSourceInfo& info) {
  const std::size_t colon = info.Database.find(':');
  if (colon == std::string::npos) return;
  info.Server = info.Database.substr(0, colon);
  info.DatabaseName = info.Database.substr(colon + 1);
}

}  // namespace

std::string GetDataSourcesFileName(const std::string& program_folder,
                                   const std::string& system_file) {
  if (auto here = FindFile(program_folder)) return *here;
  if (auto parent = FindFile(program_folder + "../")) return *parent;
  return system_file;
}

std::string GetDataSourcesFileName() {
  return GetDataSourcesFileName(platform::ProgramFolder(), kSystemDataSourcesFile);
}

void ParseDataSourceEntry(std::string_view entry, TDataSourceInfo& info) {
  ParseEntry(entry, info);
}

void GetDataSourceInfoFromFile(const std::string& file, std::string_view alias,
                               TDataSourceInfo& info) {
  if (alias.empty()) return;
  const platform::IniFile ini(file);
  platform::RaiseIfDescriptorShortage(ini.OpenError(), "reading the data sources");
  // The raw value: an entry quoted as a whole keeps its quotes.
  const std::string entry = ini.ReadRawString(kDataSourcesSection, alias, "");
  if (ParseEntry(entry, info)) WarnWhenPasswordsAreExposed(file);
}

void GetDataSourceInfoWithServerFromFile(const std::string& file, std::string_view alias,
                                         TDataSourceInfo& info) {
  if (alias.empty()) return;
  GetDataSourceInfoFromFile(file, alias, info);
  SplitServer(info);
}

void GetDataSourceInfo(std::string_view alias, TDataSourceInfo& info) {
  if (alias.empty()) return;
  GetDataSourceInfoFromFile(GetDataSourcesFileName(), alias, info);
}

void GetDataSourceInfoWithServer(std::string_view alias, TDataSourceInfo& info) {
  if (alias.empty()) return;
  GetDataSourceInfoWithServerFromFile(GetDataSourcesFileName(), alias, info);
}

bool IsConfiguredDataSourceInFile(const std::string& file, std::string_view alias) {
  if (alias.empty()) return false;
  const platform::IniFile ini(file);
  platform::RaiseIfDescriptorShortage(ini.OpenError(), "reading the data sources");
  TDataSourceInfo info;
  ParseEntry(ini.ReadRawString(kDataSourcesSection, alias, ""), info);
  return !info.Database.empty();
}

TConfiguredAliases::TConfiguredAliases(TReader reader, std::chrono::milliseconds period,
                                       TClock clock)
    : reader_(std::move(reader)),
      period_(period),
      clock_(std::move(clock)),
      serial_(NewInstanceSerial()) {}

std::shared_ptr<const TConfiguredAliases::TReading> TConfiguredAliases::Current(
    std::chrono::steady_clock::time_point now) {
  std::lock_guard guard(lock_);
  if (!current_ || now - current_->read >= period_) {
    auto reading = std::make_shared<TReading>();
    reading->aliases = reader_();
    reading->read = now;
    current_ = std::move(reading);
  }
  return current_;
}

bool TConfiguredAliases::Contains(std::string_view alias) {
  // The reading this thread used last, and whose set it came from.
  struct TKept {
    uint64_t serial = 0;
    std::shared_ptr<const TReading> reading;
  };
  thread_local TKept kept;
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  if (kept.serial != serial_ || !kept.reading || now - kept.reading->read >= period_) {
    kept.reading = Current(now);
    kept.serial = serial_;
  }
  return kept.reading->aliases.count(UpperAsciiLetters(std::string(alias))) > 0;
}

bool IsConfiguredDataSource(std::string_view alias) {
  if (alias.empty()) return false;
  // Asked for every call that names its data source: the aliases of the file in effect are
  // kept for a second rather than the file being looked for and read each time.
  static TConfiguredAliases known(
      [] {
        TConfiguredAliases::TAliases aliases;
        const platform::IniFile ini(GetDataSourcesFileName());
        // Not an empty list: every alias would read as unknown until the next reading.
        platform::RaiseIfDescriptorShortage(ini.OpenError(), "reading the data sources");
        for (const auto& [name, value] : ini.ReadSectionValues(kDataSourcesSection)) {
          TDataSourceInfo info;
          ParseEntry(ini.ReadRawString(kDataSourcesSection, name, ""), info);
          if (!info.Database.empty()) aliases.insert(UpperAsciiLetters(name));
        }
        return aliases;
      },
      std::chrono::seconds(1));
  return known.Contains(alias);
}

std::string GetDataSourceOption(const TDataSourceInfo& info, std::string_view name,
                                std::string_view default_value) {
  for (const TOption& option : info.Options) {
    if (Same(option.Name, name)) return option.Value;
  }
  return std::string(default_value);
}

void ReadTableSubstitutionsFromFile(const std::string& file, std::string_view alias,
                                    std::vector<std::string>& list) {
  // Every script command asks when it gets its connection: the file is read again only
  // when it changed (its time, size or inode) or changed lately.
  struct Read {
    struct timespec changed {};
    off_t size = 0;
    ino_t inode = 0;
    std::vector<std::string> list;
  };
  static std::mutex lock;
  static std::map<std::string, Read, std::less<>> cache;
  struct stat st {};
  // A file changed within the clock's coarse steps may change again with the same time:
  // it is trusted only once it has been still for a while.
  const bool exists = ::stat(file.c_str(), &st) == 0 && st.st_mtim.tv_sec + 2 < ::time(nullptr);
  std::string key = file;
  key += '\n';
  key.append(alias);
  if (exists) {
    std::lock_guard guard(lock);
    auto it = cache.find(key);
    if (it != cache.end() && it->second.changed.tv_sec == st.st_mtim.tv_sec &&
        it->second.changed.tv_nsec == st.st_mtim.tv_nsec && it->second.size == st.st_size &&
        it->second.inode == st.st_ino) {
      list = it->second.list;
      return;
    }
  }
  list.clear();
  const platform::IniFile ini(file);
  // Not kept as an empty list of the file's stamp.
  platform::RaiseIfDescriptorShortage(ini.OpenError(), "reading the data sources");
  for (const auto& [name, value] : ini.ReadSectionValues(std::string(alias) + ".TableSubsts")) {
    list.push_back(name + "=" + value);
  }
  std::lock_guard guard(lock);
  if (!exists) {
    cache.erase(key);
    return;
  }
  if (cache.size() >= 256) cache.clear();  // aliases are few; never let it grow unbounded
  cache[key] = Read{st.st_mtim, st.st_size, st.st_ino, list};
}

void ReadTableSubstitutions(std::string_view alias, std::vector<std::string>& list) {
  ReadTableSubstitutionsFromFile(GetDataSourcesFileName(), alias, list);
}

TTableSubstitutions::TTableSubstitutions() { map.SetCaseInsensitive(true); }

TTableSubstitutions::TTableSubstitutions(std::vector<std::string> list) : lines(std::move(list)) {
  map.SetCaseInsensitive(true);
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    map.SetValue(std::string_view(line).substr(0, eq), std::string_view(line).substr(eq + 1));
  }
}

namespace {

struct SubstitutionSnapshots {
  struct Snapshot {
    std::shared_ptr<const TTableSubstitutions> value;
    std::chrono::steady_clock::time_point checked;
  };
  std::mutex lock;
  std::map<std::string, Snapshot, std::less<>> by_key;  // file (empty: the one in effect) \n alias
  std::atomic<int64_t> interval_ms{1000};
  std::atomic<uint64_t> generation{1};  // raised, under the lock, when all are forgotten
};

// What a thread took last of each key, with the generation it was taken in: served again
// while it is younger than the interval, so that the script engines of many threads at
// once take no common lock between two checks of the file.
struct KeptSnapshot {
  std::shared_ptr<const TTableSubstitutions> value;
  std::chrono::steady_clock::time_point checked;
  uint64_t generation = 0;
};

SubstitutionSnapshots& Snapshots() {
  static SubstitutionSnapshots snapshots;
  return snapshots;
}

std::shared_ptr<const TTableSubstitutions> SharedSnapshot(
    const std::string& key, const std::function<void(std::vector<std::string>&)>& read) {
  SubstitutionSnapshots& snapshots = Snapshots();
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::milliseconds interval(snapshots.interval_ms.load());
  thread_local std::map<std::string, KeptSnapshot, std::less<>> kept_by_key;
  const auto mine = kept_by_key.find(key);
  if (mine != kept_by_key.end() && mine->second.generation == snapshots.generation.load() &&
      now - mine->second.checked < interval) {
    return mine->second.value;
  }
  const auto keep = [&](const SubstitutionSnapshots::Snapshot& snapshot) {
    if (kept_by_key.size() >= 256) kept_by_key.clear();  // aliases are few
    kept_by_key[key] = KeptSnapshot{snapshot.value, snapshot.checked, snapshots.generation.load()};
    return snapshot.value;
  };
  {
    std::lock_guard guard(snapshots.lock);
    const auto found = snapshots.by_key.find(key);
    if (found != snapshots.by_key.end() && now - found->second.checked < interval) {
      return keep(found->second);
    }
  }
  std::vector<std::string> lines;
  read(lines);
  std::lock_guard guard(snapshots.lock);
  auto found = snapshots.by_key.find(key);
  if (found == snapshots.by_key.end()) {
    if (snapshots.by_key.size() >= 256) snapshots.by_key.clear();  // aliases are few
    found = snapshots.by_key.emplace(key, SubstitutionSnapshots::Snapshot{}).first;
  }
  SubstitutionSnapshots::Snapshot& snapshot = found->second;
  if (!snapshot.value || snapshot.value->lines != lines) {
    snapshot.value = std::make_shared<const TTableSubstitutions>(std::move(lines));
  }
  snapshot.checked = now;
  return keep(snapshot);
}

}  // namespace

std::shared_ptr<const TTableSubstitutions> SharedTableSubstitutions(std::string_view alias) {
  std::string key = "\n";
  key.append(alias);
  return SharedSnapshot(key, [&](std::vector<std::string>& lines) {
    ReadTableSubstitutions(alias, lines);
  });
}

std::shared_ptr<const TTableSubstitutions> SharedTableSubstitutionsFromFile(
    const std::string& file, std::string_view alias) {
  std::string key = file + "\n";
  key.append(alias);
  return SharedSnapshot(key, [&](std::vector<std::string>& lines) {
    ReadTableSubstitutionsFromFile(file, alias, lines);
  });
}

void SetTableSubstitutionsRecheckInterval(std::chrono::milliseconds interval) {
  Snapshots().interval_ms.store(interval.count());
}

std::chrono::milliseconds TableSubstitutionsRecheckInterval() {
  return std::chrono::milliseconds(Snapshots().interval_ms.load());
}

void ForgetTableSubstitutionSnapshots() {
  SubstitutionSnapshots& snapshots = Snapshots();
  std::lock_guard guard(snapshots.lock);
  snapshots.by_key.clear();
  snapshots.generation.fetch_add(1);
}

}  // namespace qel
