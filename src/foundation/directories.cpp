/*
 * Tests for folders and creates them with their missing parents. CreateDirectoryPath checks and
 * trims the path, then CreatePath climbs to the nearest existing ancestor and makes the folders on
 * its way back down.
 */
#include "foundation/directories.h"

#include <sys/stat.h>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/exception.h"

namespace qel {

namespace {

// The folder part of a path: "" for a bare name, "/" for a child of the root.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void CreatePath(const std::string& path) {
  // These cases end the recursion. For "logs/a/b" with only "logs" present, it stops at "logs",
  // then makes "logs/a" and "logs/a/b".
  if (path.empty() || path == "/" || IsDirectory(path)) return;
  const std::string parent = ParentOf(path);
  if (parent != path) CreatePath(parent);
  ::mkdir(path.c_str(), 0777);
}

}  // namespace

bool IsDirectory(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CreateDirectoryPath(const std::string& path) {
  static const std::string& kError = LastingAnsi("Erro criando diretório");
  if (path.empty()) throw Exception(kError);
  std::string folder = path;
  // The size test keeps "/" itself from becoming empty.
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  CreatePath(folder);
}

}  // namespace qel
