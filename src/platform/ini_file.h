// Settings files in the classic ini form: "[section]" lines and "key=value" lines, with
// section and key names compared without regard to case. The file is read once when the
// object is made; reads come from memory. Writes change the memory copy and reach the
// disk through UpdateFile.
//
// Reading rules: lines end in LF or CR LF; blanks around names and values are dropped; a
// value wrapped in matching double or single quotes loses them; lines starting with ';'
// and lines before the first section are ignored; of a repeated key the first counts; a
// section named twice continues the first. Texts are kept as the file's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::platform {

class IniFile {
 public:
  // Reads the file; a missing or unreadable file reads as empty.
  explicit IniFile(std::string path);

  const std::string& FileName() const { return path_; }
  bool Exists() const { return exists_; }
  // The system's error when the file could not be opened (0 when it was, or is missing).
  int OpenError() const { return open_error_; }

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  // The value as the file holds it, without the blanks around it but with any quotes
  // (a settings text whose own syntax gives quotes a meaning).
  std::string ReadRawString(std::string_view section, std::string_view key,
                            std::string_view default_value) const;
  // The value converted by ParseInteger; the default when missing or not a number.
  int32_t ReadInteger(std::string_view section, std::string_view key,
                      int32_t default_value) const;
  // An integer that is not 0; the default when missing or not a number.
  bool ReadBool(std::string_view section, std::string_view key, bool default_value) const;
  // The key names of a section, in file order.
  std::vector<std::string> ReadSection(std::string_view section) const;
  std::vector<std::string> ReadSections() const;
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(
      std::string_view section) const;

  // Raise std::invalid_argument for names or values that the form cannot hold (line
  // breaks, NUL, '=' or a leading '[' or ';' in a key, ']' in a section).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  // Adds an empty section when it is missing.
  void AddSection(std::string_view section);
  void EraseSection(std::string_view section);
  void DeleteKey(std::string_view section, std::string_view key);
  // Writes the whole file (CR LF lines) through a temporary file renamed over it, created
  // owner-only (0600). Raises std::system_error on failure.
  void UpdateFile() const;

  // The system's integer text: an optional sign, then decimal digits, or hexadecimal
  // digits after "$" or "0x" (at most eight, taken as 32 bits). Decimal values outside
  // the signed 32-bit range and any other text do not convert.
  static std::optional<int32_t> ParseInteger(std::string_view text);

 private:
  struct Entry {
    std::string key;
    std::string value;
    std::string raw;  // as the file holds it, quotes included
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  void Parse(std::string_view text);
  const Section* Find(std::string_view section) const;
  Section* Find(std::string_view section);
  Section& FindOrAdd(std::string_view section);
  const Entry* Find(std::string_view section, std::string_view key) const;

  std::string path_;
  int open_error_ = 0;
  bool exists_ = false;
  std::vector<Section> sections_;
};

// The system's StrToIntDef: leading blanks skipped, then IniFile::ParseInteger; the
// default for anything that does not convert.
int32_t StrToIntDef(std::string_view text, int32_t default_value);

}  // namespace qel::platform
