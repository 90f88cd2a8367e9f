/*
 * Converts names, checksums, header bytes and file times between the forms the module updater
 * uses. The functions keep no state of their own. Header builders and parsers come in pairs
 * sharing the little-endian helpers, so a change to one layout must be made on both sides. The
 * parsers and the time decoder return nullopt for input they reject, while ConfinedModulePath
 * throws.
 */
#include "wire/module_update_names.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "foundation/confined_path.h"
#include "foundation/crc32.h"

namespace qel {
namespace {

// Longest mutex name kept whole; the runtime folder's file names hold 255 bytes.
constexpr std::size_t kMaxUpdateMutexName = 180;

std::string LittleEndian32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// The caller must pass at least four bytes. Going through uint8_t stops a byte such as 0x80 from
// being sign-extended over the higher bits.
uint32_t ReadLittleEndian32(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

}  // namespace

// Doubling an underscore keeps it apart from a single replaced separator: "a_b" gives "a__b",
// while "a/b" gives "a_b".
std::string MangledUpdateName(std::string_view name) {
  std::string mangled;
  mangled.reserve(name.size() + 8);
  for (const char c : name) {
    if (c == '_')
      mangled += "__";
    else if (c == '*' || c == ':' || c == '\\' || c == '/')
      mangled += '_';
    else
      mangled += c;
  }
  return mangled;
}

// A name such as "a.qel" becomes "apps\a.qel". With two leading backslashes, one stays in front:
// "\\x\a.qel" becomes "\apps\x\a.qel".
std::string RemoteModuleName(std::string_view name) {
  if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\')
    return "\\apps\\" + std::string(name.substr(2));
  return "apps\\" + std::string(name);
}

// ASCII letters are upper-cased, so spellings that differ only in their case share one mutex.
std::string UpdateMutexName(std::string_view local_name) {
  std::string name = "DMUPD_";
  for (const char c : local_name) {
    if (c == '_')
      name += "__";
    else if (c == '.' || c == ':' || c == '\\' || c == '/')
      name += '_';
    else if (c >= 'a' && c <= 'z')
      name += static_cast<char>(c - 'a' + 'A');
    else
      name += c;
  }
  if (name.size() <= kMaxUpdateMutexName) return name;
  char crc[16];
  // The checksum covers the full converted name, so long names with the same beginning still get
  // different endings, barring a CRC collision. The suffix takes 9 characters, leaving 171 of the
  // name within the limit of 180.
  std::snprintf(crc, sizeof crc, "_%08X", crc32(name.data(), name.size()));
  return name.substr(0, kMaxUpdateMutexName - 9) + crc;
}

std::string ConfinedModulePath(const std::string& base_folder, std::string_view name) {
  if (auto path = ConfinedPath(base_folder, name)) return *path;
  throw EModuleUpdateError("Module file name outside the program folder: " + std::string(name));
}

bool IsDescriptorName(std::string_view name) {
  if (name.size() < 4) return false;
  // Setting bit 0x20 folds ASCII upper case to lower, so ".UPD" and ".upd" both match.
  const std::string_view end = name.substr(name.size() - 4);
  return end[0] == '.' && (end[1] | 0x20) == 'u' && (end[2] | 0x20) == 'p' &&
         (end[3] | 0x20) == 'd';
}

std::string DownloadHeader(uint32_t crc) {
  // The explicit length keeps the zero bytes, which would otherwise end the literal. The checksum
  // therefore starts at offset 8, where the parser reads it.
  return std::string("TMPD\0\0\0\0", 8) + LittleEndian32(crc);
}

std::optional<uint32_t> ParseDownloadHeader(std::string_view bytes) {
  if (bytes.size() < kDownloadHeaderSize || bytes.substr(0, 4) != "TMPD" || bytes[4] != '\0' ||
      bytes[5] != '\0')
    return std::nullopt;
  return ReadLittleEndian32(bytes.substr(8, 4));
}

std::string DiffHeader(uint32_t crc) {
  return std::string("UPDF\0\0\0\0\0\0\0\0", 12) + LittleEndian32(crc);
}

std::optional<uint32_t> ParseDiffHeader(std::string_view bytes) {
  // The tag must be followed by a zero byte; the bytes from 5 to 11 are not examined.
  if (bytes.size() < kDiffHeaderSize || bytes.substr(0, 5) != std::string_view("UPDF\0", 5))
    return std::nullopt;
  return ReadLittleEndian32(bytes.substr(12, 4));
}

// Accepts the checksum as signed or unsigned decimal, so "-1" and "4294967295" both give
// 0xFFFFFFFF. Surrounding blanks and a trailing carriage return are dropped; empty text, other
// trailing characters or a value outside both ranges gives nullopt.
std::optional<uint32_t> ParseDescriptorCrc(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      value < INT32_MIN || value > UINT32_MAX)
    return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::string DescriptorCrcText(uint32_t crc) {
  return std::to_string(crc);
}

// Packs local time into DOS form, date in the high half and time in the low. 2024-03-15 10:30:20
// gives date 0x586F and time 0x53CA, so 0x586F53CA. Seconds are halved, so an odd second is lost.
// Years before 1980 do not fit and give 0.
int32_t DosFileAgeOf(int64_t unix_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (!::localtime_r(&seconds, &local) || local.tm_year < 80) return 0;
  const uint32_t date = static_cast<uint32_t>(((local.tm_year - 80) << 9) |
                                              ((local.tm_mon + 1) << 5) | local.tm_mday);
  const uint32_t time = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                              (local.tm_sec / 2));
  return static_cast<int32_t>((date << 16) | time);
}

std::optional<int64_t> UnixSecondsOfDosAge(int32_t age) {
  // Dates from 2044 on set the top bit and make the age negative; the unsigned copy keeps the
  // shifts free of sign bits.
  const uint32_t value = static_cast<uint32_t>(age);
  const uint32_t date = value >> 16;
  const uint32_t time = value & 0xFFFF;
  std::tm local{};
  local.tm_year = static_cast<int>((date >> 9) + 80);
  local.tm_mon = static_cast<int>(((date >> 5) & 0x0F)) - 1;
  local.tm_mday = static_cast<int>(date & 0x1F);
  local.tm_hour = static_cast<int>(time >> 11);
  local.tm_min = static_cast<int>((time >> 5) & 0x3F);
  local.tm_sec = static_cast<int>((time & 0x1F) * 2);
  // Lets mktime decide whether daylight saving applied at that local time.
  local.tm_isdst = -1;
  // An age of 0 has month 0 and is rejected here, so the failure value of DosFileAgeOf never turns
  // into a date.
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 || local.tm_hour > 23 ||
      local.tm_min > 59 || local.tm_sec > 59)
    return std::nullopt;
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

}  // namespace qel
