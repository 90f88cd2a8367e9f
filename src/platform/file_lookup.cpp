#include "platform/file_lookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace qel::platform {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace

std::optional<std::string> FindEntryNoCase(const std::string& folder, const std::string& name) {
  struct stat st {};
  if (::lstat((folder + name).c_str(), &st) == 0) return folder + name;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> matches;
  while (const dirent* entry = ::readdir(dir))
    if (SameText(entry->d_name, name)) matches.emplace_back(entry->d_name);
  ::closedir(dir);
  if (matches.empty()) return std::nullopt;
  return folder + *std::min_element(matches.begin(), matches.end());
}

}  // namespace qel::platform
