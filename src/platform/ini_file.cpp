/*
 * Turns an ini file into an ordered list of sections with their entries, answers lookups from that
 * list and writes it back as a new file. The constructor reads the bytes and Parse fills the list;
 * lookups scan it in order, comparing names through SameText. WriteString checks its texts before
 * it touches the list, and StoredForm quotes a value that Parse would otherwise trim or unquote,
 * so that it reads back unchanged. Comments and other skipped lines are not kept, so UpdateFile
 * writes the file without them.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/ascii_case.h"

namespace qel::platform {
namespace {

// Settings files are small; anything past this is not read.
constexpr std::streamsize kMaxFileSize = 16 << 20;

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Takes off one pair of quotes at most. The size check keeps a lone quote from counting as both
// ends.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// How a value is written to the file: a value with blanks or quotes at its ends keeps
// them only when quoted.
std::string StoredForm(std::string_view value) {
  // If either helper changes the value, Parse would change it too. A value that is itself "x" goes
  // out as ""x"", and reading takes one pair off again; quotes further inside need no escape.
  const bool quote = Trim(value) != value || Unquote(value) != value;
  return quote ? "\"" + std::string(value) + "\"" : std::string(value);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Eight digits fill the 32 bits exactly, so the shift loses nothing: "1F" gives 1, then 1 * 16 +
// 15 = 31.
std::optional<uint32_t> ParseHex(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  return value;
}

std::optional<int64_t> ParseDecimal(std::string_view digits) {
  // Ten digits reach at most 9999999999, which int64_t holds; the 32-bit range is left to
  // ParseInteger, which knows the sign.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

void CheckText(std::string_view text, std::string_view what) {
  // The explicit length 3 takes the NUL into the set; a plain literal would end before it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw std::invalid_argument("ini " + std::string(what) + " holds a line break or NUL");
}

void CheckSectionName(std::string_view section) {
  CheckText(section, "section");
  if (section.find(']') != std::string_view::npos || Trim(section) != section)
    throw std::invalid_argument("ini section name cannot be stored: " + std::string(section));
}

// Parse cuts a line at its first '=', skips empty keys and takes a leading '[' for a section and
// ';' for a comment, so such keys would be lost or misread.
void CheckKeyName(std::string_view key) {
  CheckText(key, "key");
  if (key.empty() || key.find('=') != std::string_view::npos || key.front() == '[' ||
      key.front() == ';' || Trim(key) != key)
    throw std::invalid_argument("ini key name cannot be stored: " + std::string(key));
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {
  // The stream does not hand out the system's error, so errno is cleared first and looked at after
  // a failed open.
  errno = 0;
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (errno != ENOENT && errno != ENOTDIR) open_error_ = errno;
    return;
  }
  exists_ = true;
  in.seekg(0, std::ios::end);
  const std::streamsize size = std::min<std::streamsize>(in.tellg(), kMaxFileSize);
  in.seekg(0, std::ios::beg);
  std::string text(static_cast<std::size_t>(std::max<std::streamsize>(size, 0)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  Parse(text);
}

void IniFile::Parse(std::string_view text) {
  // A UTF-8 byte order mark would otherwise hide the '[' of a section on the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Section* current = nullptr;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // For "[ab]" close is 3 and the count 2; without a ']' the rest of the line is the name. The
      // pointer stays good while entries are read because Parse adds sections only here, where it
      // is set anew.
      current = &FindOrAdd(Trim(line.substr(1, close == std::string_view::npos ? close : close - 1)));
      continue;
    }
    const auto equals = line.find('=');
    if (!current || equals == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) continue;
    bool seen = false;
    for (const Entry& entry : current->entries) seen = seen || SameText(entry.key, key);
    if (!seen) {
      const std::string_view raw = Trim(line.substr(equals + 1));
      current->entries.push_back({std::string(key), std::string(Unquote(raw)), std::string(raw)});
    }
  }
}

const IniFile::Section* IniFile::Find(std::string_view section) const {
  for (const Section& s : sections_)
    if (SameText(s.name, section)) return &s;
  return nullptr;
}

IniFile::Section* IniFile::Find(std::string_view section) {
  return const_cast<Section*>(static_cast<const IniFile*>(this)->Find(section));
}

// Adding may move the sections in memory, so pointers and references got earlier must not be used
// afterwards.
IniFile::Section& IniFile::FindOrAdd(std::string_view section) {
  if (Section* s = Find(section)) return *s;
  sections_.push_back({std::string(section), {}});
  return sections_.back();
}

const IniFile::Entry* IniFile::Find(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  if (!s) return nullptr;
  for (const Entry& entry : s->entries)
    if (SameText(entry.key, key)) return &entry;
  return nullptr;
}

bool IniFile::SectionExists(std::string_view section) const { return Find(section) != nullptr; }

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  return Find(section, key) != nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  // A key with an empty value counts as present: "name=" gives the empty text, not the default.
  const Entry* entry = Find(section, key);
  return std::string(entry ? std::string_view(entry->value) : default_value);
}

std::string IniFile::ReadRawString(std::string_view section, std::string_view key,
                                   std::string_view default_value) const {
  const Entry* entry = Find(section, key);
  return std::string(entry ? std::string_view(entry->raw) : default_value);
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                             int32_t default_value) const {
  const Entry* entry = Find(section, key);
  if (!entry) return default_value;
  return ParseInteger(entry->value).value_or(default_value);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool default_value) const {
  // Words do not convert, so "true" or "yes" gives the default, while 2 and -1 both count as true.
  return ReadInteger(section, key, default_value ? 1 : 0) != 0;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  if (const Section* s = Find(section))
    for (const Entry& entry : s->entries) keys.push_back(entry.key);
  return keys;
}

std::vector<std::string> IniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

std::vector<std::pair<std::string, std::string>> IniFile::ReadSectionValues(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> values;
  if (const Section* s = Find(section))
    for (const Entry& entry : s->entries) values.emplace_back(entry.key, entry.value);
  return values;
}

// The checks come before FindOrAdd, so a refused call adds no empty section. A key already there
// keeps its place and spelling; a new one goes to the end.
void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  CheckSectionName(section);
  CheckKeyName(key);
  CheckText(value, "value");
  Section& s = FindOrAdd(section);
  for (Entry& entry : s.entries) {
    if (SameText(entry.key, key)) {
      entry.value = value;
      entry.raw = StoredForm(value);
      return;
    }
  }
  s.entries.push_back({std::string(key), std::string(value), StoredForm(value)});
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::AddSection(std::string_view section) {
  CheckSectionName(section);
  FindOrAdd(section);
}

void IniFile::EraseSection(std::string_view section) {
  std::erase_if(sections_, [&](const Section& s) { return SameText(s.name, section); });
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  if (Section* s = Find(section))
    std::erase_if(s->entries, [&](const Entry& e) { return SameText(e.key, key); });
}

// Builds the whole text in memory first. The temporary file lies beside the target so that rename
// can replace it in one step: a reader opening the path finds the old file or the new one, not a
// half-written one.
void IniFile::UpdateFile() const {
  std::string text;
  for (const Section& s : sections_) {
    text += "[" + s.name + "]\r\n";
    for (const Entry& entry : s.entries) {
      text += entry.key + "=" + StoredForm(entry.value) + "\r\n";
    }
    text += "\r\n";
  }
  const std::string temp = path_ + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + temp);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close and unlink, which may change errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::system_error(error, std::generic_category(), "write " + temp);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can still report a write error, so the rename happens only after it succeeds.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), "write " + path_);
  }
}

std::optional<int32_t> IniFile::ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::optional<int64_t> value;
  if (!text.empty() && text.front() == '$') {
    // The 32 bits are taken as signed: "$FFFFFFFF" is -1, and "-$FFFFFFFF" is 1.
    if (auto hex = ParseHex(text.substr(1))) value = static_cast<int32_t>(*hex);
  } else if (text.size() > 1 && text[0] == '0' && Lower(text[1]) == 'x') {
    if (auto hex = ParseHex(text.substr(2))) value = static_cast<int32_t>(*hex);
  } else {
    value = ParseDecimal(text);
    // The negative side reaches one further: "-2147483648" converts, "2147483648" does not.
    if (value && *value > (negative ? 2147483648LL : 2147483647LL)) value.reset();
  }
  if (!value) return std::nullopt;
  // Negating in 64 bits cannot overflow: "-$80000000" becomes 2147483648 and narrows back to
  // -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(negative ? -*value : *value));
}

int32_t StrToIntDef(std::string_view text, int32_t default_value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // ParseInteger skips no blanks itself, so " 12" gives 12, but "12 " or a leading tab gives the
  // default.
  return IniFile::ParseInteger(text).value_or(default_value);
}

}  // namespace qel::platform
