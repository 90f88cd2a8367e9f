/*
 * Copies the ".qel" files of one folder into the program folder, in name order, and answers the
 * names that arrived. A file that cannot be replaced is logged and passed over, so the others
 * still get their turn.
 */
#include "gateway/interface_libraries.h"

#include <algorithm>
#include <filesystem>

#include "foundation/ansi_case.h"
#include "http/gateway_log.h"

namespace qel {

std::vector<std::string> CopyInterfaceLibraries(std::string folder, const std::string& program_folder) {
  namespace fs = std::filesystem;
  if (folder.empty()) return {};
  if (folder.back() != '/') folder += '/';
  std::error_code error;
  // Each target is removed before its copy is made, so copying a folder onto itself would delete
  // the sources.
  if (fs::equivalent(folder, program_folder, error)) return {};
  GatewayLog(0, "HTTP_SERVER_LIB SOURCE:" + folder, kLibraryCopyLogName);
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    // The length test leaves out a file named just ".qel" and keeps substr within the name.
    if (name.size() > 4 && AnsiSameText(name.substr(name.size() - 4), ".qel") && entry.is_regular_file(error))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> copied;
  for (const std::string& name : names) {
    const fs::path target = fs::path(program_folder) / name;
    std::error_code failed;
    fs::remove(target, failed);
    if (!failed) fs::copy_file(folder + name, target, failed);
    if (failed) {
      GatewayLog(0, "HTTP_SERVER_LIB COPY:" + folder + name + " ERROR:" + failed.message(), kLibraryCopyLogName);
      continue;
    }
    GatewayLog(0, "HTTP_SERVER_LIB COPY:" + folder + name, kLibraryCopyLogName);
    copied.push_back(name);
  }
  return copied;
}

}  // namespace qel
