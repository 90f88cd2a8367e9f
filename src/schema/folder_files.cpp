// Wildcard listings of a folder.
#include "schema/folder_files.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qel {

// Finds a folder's regular files by wildcard and returns their paths, with the folder's slash put
// before each sorted name. An empty folder lists the current directory, and its paths stay bare
// names because no slash is added to an empty string.
std::string FolderWithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::vector<std::string> MatchingFiles(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(folder.empty() ? "." : folder, error);
  if (error) return {};
  for (const auto& entry : it) {
    std::error_code type_error;
    // An entry whose type cannot be read is passed over.
    if (!entry.is_regular_file(type_error)) continue;
    const std::string name = entry.path().filename().string();
    // A backslash in the pattern is an ordinary character.
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(FolderWithSlash(folder) + name);
  return paths;
}

}  // namespace qel
