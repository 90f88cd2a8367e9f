/*
 * Finds a folder entry by name, preferring the exact spelling over one that differs in ASCII case.
 */
#include "platform/file_lookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/ascii_case.h"

namespace qel::platform {

std::optional<std::string> FindEntryNoCase(const std::string& folder, const std::string& name) {
  struct stat st {};
  // The two are joined as given, so a folder that is not empty must end in '/'. lstat also accepts
  // a dangling link.
  if (::lstat((folder + name).c_str(), &st) == 0) return folder + name;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> matches;
  while (const dirent* entry = ::readdir(dir))
    if (SameText(entry->d_name, name)) matches.emplace_back(entry->d_name);
  ::closedir(dir);
  if (matches.empty()) return std::nullopt;
  // readdir promises no order; taking the smallest in byte order makes the choice repeatable,
  // "README" before "Readme".
  return folder + *std::min_element(matches.begin(), matches.end());
}

}  // namespace qel::platform
