// The user's registry (keys under HKEY_CURRENT_USER such as "SOFTWARE\TARVELL\VOXT\SERVER"),
// kept in ini files under the user's config folder.
//
// Root folder: $QEL_REGISTRY_ROOT when set (tests point it at a temporary folder), else
// $XDG_CONFIG_HOME/qel/registry, else $HOME/.config/qel/registry.
// A key "A\B\C" is the section [C] of the file <root>/A/B.ini; a top-level key "A" is the
// section [A] of <root>.ini. So "SOFTWARE\TARVELL\VOXT\SERVER" and "...\VOXT\CLIENT" are
// the sections [SERVER] and [CLIENT] of <root>/SOFTWARE/TARVELL/VOXT.ini. A key also
// exists when it has subkeys (the folder <root>/A/B/C or the file <root>/A/B/C.ini).
// Key names are matched on disk without regard to case.
// Values: "name=dword:0000000A" is an integer (eight hexadecimal digits); any other text
// is a string. Folders are created 0700 and files 0600.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_file.h"

namespace qel::platform {

class RegistryKey {
 public:
  static std::string RootFolder();

  // Opens an existing key for reading; none when it does not exist or its name cannot be
  // a key (empty, or a part that is ".", ".." or holds '/' or NUL).
  static std::optional<RegistryKey> OpenReadOnly(std::string_view path);
  // Opens a key for reading and writing, creating it when asked; none when it is missing
  // and not to be created. Raises std::system_error when creating fails.
  static std::optional<RegistryKey> Open(std::string_view path, bool can_create);
  static bool KeyExists(std::string_view path);

  // A subkey of this key, opened the same way as this one (read-only or not).
  std::optional<RegistryKey> OpenSubKey(std::string_view name, bool can_create = false) const;
  bool SubKeyExists(std::string_view name) const;
  // The subkeys that hold values (the sections of the subkeys' file), and deleting one
  // with its values.
  std::vector<std::string> SubKeyNames() const;
  void DeleteSubKey(std::string_view name);

  const std::string& Path() const { return path_; }
  bool ReadOnly() const { return read_only_; }

  bool ValueExists(std::string_view name) const;
  std::vector<std::string> ValueNames() const;
  // A string value as stored, an integer as decimal text; none when missing.
  std::optional<std::string> ReadString(std::string_view name) const;
  // An integer value as stored, a string converted by IniFile::ParseInteger; none when
  // missing or when the string does not convert.
  std::optional<int32_t> ReadInteger(std::string_view name) const;
  // An integer that is not 0.
  std::optional<bool> ReadBool(std::string_view name) const;

  // Raise std::logic_error on a read-only key, std::invalid_argument for a name or value
  // that the files cannot hold, std::system_error when the file cannot be written.
  void WriteString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, int32_t value);
  void WriteBool(std::string_view name, bool value) { WriteInteger(name, value ? 1 : 0); }

 private:
  RegistryKey(std::string path, std::string values_file, std::string section, bool read_only);
  void Write(std::string_view name, std::string_view stored);

  std::string path_;
  std::string values_file_;
  std::string section_;
  bool read_only_;
  IniFile ini_;
};

}  // namespace qel::platform
