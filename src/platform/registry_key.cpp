/*
 * Maps backslash-separated key paths to sections of ini files and reads and writes typed values
 * there. A path is first split and checked, then located on disk one level at a time without
 * regard to case, which gives both the file of the key's values and the place of its subkeys.
 * Opening builds a key object around the loaded ini file, and reads are answered from that copy. A
 * write loads the file afresh, changes one value, stores it and then replaces the copy.
 */
#include "platform/registry_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/ascii_case.h"
#include "platform/file_lookup.h"

namespace qel::platform {
namespace {

constexpr std::string_view kIntegerPrefix = "dword:";

// Empty parts are dropped, so "A\\B\" gives A and B. Parts become folder, file and section names,
// which is why '/', "." and ".." are refused, as is ']', which would end a section header early. A
// successful result holds at least one part; Locate and the callers' use of back() depend on that.
std::optional<std::vector<std::string>> SplitKeyPath(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('\\');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos || part.find(']') != std::string_view::npos)
      return std::nullopt;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The entry's name as found on disk, or the name itself when nothing matches.
std::string ResolveEntry(const std::string& folder, const std::string& name) {
  const auto found = FindEntryNoCase(folder, name);
  // The folder must end in '/', since its length is cut off the found path to leave the bare name.
  return found ? found->substr(folder.size()) : name;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void MakeFolders(const std::string& path) {
  // Starts at 1 to pass over the leading slash: "/a/b" makes "/a" and then "/a/b".
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "mkdir " + prefix);
  }
}

struct KeyLocation {
  std::string values_file;  // the ini file holding the key's section
  std::string subkey_base;  // <root>/A/B/C: the folder and ".ini" of its subkeys
};

// For root /cfg/reg and the parts A, B, C, the loop moves base from /cfg/reg to /cfg/reg/A and
// /cfg/reg/A/B. The values are then in /cfg/reg/A/B.ini and the subkeys at /cfg/reg/A/B/C. With
// the single part A the loop does not run, giving /cfg/reg.ini and /cfg/reg/A.
KeyLocation Locate(const std::vector<std::string>& parts) {
  std::string root = RegistryKey::RootFolder();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const auto slash = root.find_last_of('/');
  std::string folder = root.substr(0, slash + 1);
  std::string base = folder + ResolveEntry(folder, root.substr(slash + 1));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder = base + "/";
    // Each level is looked up inside the folder already resolved, so the spelling on disk carries
    // into the next lookup.
    base = folder + ResolveEntry(folder, parts[i]);
  }
  KeyLocation location;
  const std::string parent_folder = base.substr(0, base.find_last_of('/') + 1);
  // The file is looked up apart from the folder of the same key, because the two may differ in
  // case on disk.
  const std::string file = ResolveEntry(parent_folder, base.substr(parent_folder.size()) + ".ini");
  location.values_file = parent_folder + file;
  const std::string own_folder = base + "/";
  location.subkey_base = IsFolder(base) ? own_folder + ResolveEntry(own_folder, parts.back())
                                        : own_folder + parts.back();
  return location;
}

std::string JoinKeyPath(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) path += (path.empty() ? "" : "\\") + part;
  return path;
}

std::optional<int32_t> StoredInteger(std::string_view text) {
  if (text.size() != kIntegerPrefix.size() + 8 || !SameText(text.substr(0, kIntegerPrefix.size()), kIntegerPrefix))
    return std::nullopt;
  // The '$' makes ParseInteger read the digits as hexadecimal: "dword:0000000A" becomes
  // "$0000000A", which is 10.
  std::string hex(1, '$');
  hex += text.substr(kIntegerPrefix.size());
  return IniFile::ParseInteger(hex);
}

}  // namespace

std::string RegistryKey::RootFolder() {
  if (const char* root = std::getenv("QEL_REGISTRY_ROOT"); root && *root) return root;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::string(config) + "/qel/registry";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/") + "/.config/qel/registry";
}

// The parameters are moved from, so ini_ is built from the member values_file_. This relies on
// ini_ being declared after it in the class.
RegistryKey::RegistryKey(std::string path, std::string values_file, std::string section,
                         bool read_only)
    : path_(std::move(path)),
      values_file_(std::move(values_file)),
      section_(std::move(section)),
      read_only_(read_only),
      ini_(values_file_) {}

bool RegistryKey::KeyExists(std::string_view path) {
  const auto parts = SplitKeyPath(path);
  if (!parts) return false;
  const KeyLocation location = Locate(*parts);
  // A key without a section of its own still exists when a folder or file for its subkeys does,
  // and then opens with no values.
  return IniFile(location.values_file).SectionExists(parts->back()) ||
         IsFolder(location.subkey_base) || IsFile(location.subkey_base + ".ini");
}

std::optional<RegistryKey> RegistryKey::OpenReadOnly(std::string_view path) {
  const auto parts = SplitKeyPath(path);
  if (!parts || !KeyExists(path)) return std::nullopt;
  return RegistryKey(JoinKeyPath(*parts), Locate(*parts).values_file, parts->back(), true);
}

std::optional<RegistryKey> RegistryKey::Open(std::string_view path, bool can_create) {
  const auto parts = SplitKeyPath(path);
  if (!parts) return std::nullopt;
  if (KeyExists(path))
    return RegistryKey(JoinKeyPath(*parts), Locate(*parts).values_file, parts->back(), false);
  if (!can_create) return std::nullopt;
  const std::string values_file = Locate(*parts).values_file;
  // Creating "A\B\C" makes the folder <root>/A and the section [C] in B.ini. A and "A\B" then
  // exist through that folder and file, without sections of their own.
  MakeFolders(values_file.substr(0, values_file.find_last_of('/')));
  IniFile ini(values_file);
  ini.AddSection(parts->back());
  ini.UpdateFile();
  return RegistryKey(JoinKeyPath(*parts), values_file, parts->back(), false);
}

std::optional<RegistryKey> RegistryKey::OpenSubKey(std::string_view name, bool can_create) const {
  const std::string path = path_ + "\\" + std::string(name);
  // can_create has no effect under a read-only key.
  if (read_only_) return OpenReadOnly(path);
  return Open(path, can_create);
}

bool RegistryKey::SubKeyExists(std::string_view name) const {
  return KeyExists(path_ + "\\" + std::string(name));
}

std::vector<std::string> RegistryKey::SubKeyNames() const {
  const auto parts = SplitKeyPath(path_);
  if (!parts) return {};
  return IniFile(Locate(*parts).subkey_base + ".ini").ReadSections();
}

void RegistryKey::DeleteSubKey(std::string_view name) {
  if (read_only_) throw std::logic_error("registry key opened read-only: " + path_);
  const auto parts = SplitKeyPath(path_);
  if (!parts) return;
  IniFile ini(Locate(*parts).subkey_base + ".ini");
  if (!ini.SectionExists(name)) return;
  // Erases just the section; files of deeper subkeys stay, and KeyExists can still find the key
  // through them.
  ini.EraseSection(name);
  ini.UpdateFile();
}

bool RegistryKey::ValueExists(std::string_view name) const {
  return ini_.ValueExists(section_, name);
}

std::vector<std::string> RegistryKey::ValueNames() const { return ini_.ReadSection(section_); }

std::optional<std::string> RegistryKey::ReadString(std::string_view name) const {
  // Checked first because the default "" below could not tell a missing value from an empty one.
  if (!ValueExists(name)) return std::nullopt;
  const std::string text = ini_.ReadString(section_, name, "");
  if (const auto integer = StoredInteger(text)) return std::to_string(*integer);
  return text;
}

std::optional<int32_t> RegistryKey::ReadInteger(std::string_view name) const {
  if (!ValueExists(name)) return std::nullopt;
  const std::string text = ini_.ReadString(section_, name, "");
  if (const auto integer = StoredInteger(text)) return integer;
  return IniFile::ParseInteger(text);
}

std::optional<bool> RegistryKey::ReadBool(std::string_view name) const {
  const auto integer = ReadInteger(name);
  if (!integer) return std::nullopt;
  return *integer != 0;
}

void RegistryKey::WriteString(std::string_view name, std::string_view value) { Write(name, value); }

void RegistryKey::WriteInteger(std::string_view name, int32_t value) {
  char text[16];
  // Negative numbers are stored as their 32-bit pattern: -1 becomes "dword:FFFFFFFF".
  std::snprintf(text, sizeof text, "%08X", static_cast<uint32_t>(value));
  Write(name, std::string(kIntegerPrefix) + text);
}

void RegistryKey::Write(std::string_view name, std::string_view stored) {
  if (read_only_) throw std::logic_error("registry key opened read-only: " + path_);
  IniFile ini(values_file_);  // what other writers stored since this key was opened
  ini.WriteString(section_, name, stored);
  ini.UpdateFile();
  // Replaced only after the update succeeded; if it raises, this key keeps its earlier copy.
  ini_ = std::move(ini);
}

}  // namespace qel::platform
