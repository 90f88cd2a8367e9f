/*
 * Picks one private folder per user for runtime objects and turns object names into file paths
 * inside it. Candidates are tried in order until one can be created or accepted, and the choice is
 * kept for the life of the process. Names lose their namespace prefix, are escaped and, when too
 * long, shortened with a hash. Processes that should share an object must arrive at the same
 * folder and the same file name.
 */
#include "platform/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace qel::platform {
namespace {

constexpr std::size_t kMaxFileName = 200;

bool IsAbsoluteFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder owner-only, or accepts an existing one only when it is a real folder
// (not a link) of this user; tightens its mode when it is too open.
std::string MakeOwnFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "lstat " + path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::system_error(EPERM, std::generic_category(),
                            "runtime folder not owned by this user: " + path);
  // Any group or other bit triggers the change: 0750 & 077 is 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "chmod " + path);
  return path + "/";
}

std::string ChooseFolder() {
  std::vector<std::string> candidates;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && IsAbsoluteFolder(xdg)) candidates.push_back(std::string(xdg) + "/qel");
  const std::string user = "qel-" + std::to_string(::geteuid());
  if (IsAbsoluteFolder("/dev/shm")) candidates.push_back("/dev/shm/" + user);
  // Added without a check, so the list is never empty.
  candidates.push_back("/tmp/" + user);
  return RuntimeFolder::FirstUsable(candidates);
}

// Only the text is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view WithoutNamespace(std::string_view name) {
  for (std::string_view prefix : {std::string_view("global\\"), std::string_view("local\\")})
    if (StartsWithNoCase(name, prefix)) return name.substr(prefix.size());
  return name;
}

uint64_t Fnv1a64(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool KeepsAsIs(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '_' || c == '-' || (c == '.' && !first);
}

}  // namespace

const std::string& RuntimeFolder::Path() {
  // Never destroyed: destructors of other statics still log, and logs name mutexes here.
  static const std::string& path = *new std::string(ChooseFolder());
  return path;
}

std::string RuntimeFolder::FirstUsable(const std::vector<std::string>& candidates) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    try {
      return MakeOwnFolder(candidates[i]);
    } catch (const std::system_error&) {
      // Only the last candidate's error reaches the caller; earlier ones are dropped.
      if (i + 1 == candidates.size()) throw;
    }
  }
  throw std::system_error(ENOENT, std::generic_category(), "no runtime folder");
}

std::string RuntimeFolder::FileNameOf(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // '%' is itself escaped, so distinct names stay distinct: "a b" gives "a%20b" and "a%20b"
    // gives "a%2520b". A leading dot becomes "%2E", which rules out "." and "..".
    if (KeepsAsIs(c, i == 0)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  // No other name yields a lone '%', since an escape has two digits after it.
  if (out.empty()) out.push_back('%');
  if (out.size() <= kMaxFileName) return out;
  std::string hash(16, '0');
  uint64_t h = Fnv1a64(name);
  for (int i = 15; i >= 0; --i, h >>= 4) hash[static_cast<std::size_t>(i)] = kHex[h & 15];
  // Leaves 183 characters, then '~' and 16 hash digits make 200. The hash covers the whole
  // original name, so long names with the same beginning still differ, and an escaped name cannot
  // contain '~'.
  out.resize(kMaxFileName - 17);
  out += '~';
  out += hash;
  return out;
}

std::string RuntimeFolder::ObjectPath(std::string_view name, std::string_view kind) {
  // "Global\Log" and "Local\Log" of kind "mutex" both end in "Log.mutex".
  return Path() + FileNameOf(WithoutNamespace(name)) + "." + std::string(kind);
}

}  // namespace qel::platform
