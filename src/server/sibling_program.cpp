/*
 * Resolves a program name to a file in a folder, checks that the file can be run, and hands it to
 * a detached process object, turning a failed check or a start exception into a log line and
 * false.
 */
#include "server/sibling_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log_files.h"
#include "foundation/process.h"
#include "platform/file_lookup.h"
#include "platform/program.h"

namespace qel {

bool StartSiblingProgram(const std::string& name, const std::vector<std::string>& arguments) {
  return StartSiblingProgram(platform::ProgramFolder(), name, arguments);
}

bool StartSiblingProgram(const std::string& folder, const std::string& name,
                         const std::vector<std::string>& arguments) {
  const auto path = platform::FindEntryNoCase(folder, name);
  struct stat st {};
  // The order matters: path is tested before it is dereferenced, and the regular-file test is
  // needed because a directory can also pass X_OK.
  if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(path->c_str(), X_OK) != 0) {
    WriteLog(0, "PROGRAM_NOT_FOUND " + name);
    return false;
  }
  try {
    TProcess process;
    process.SetDetached(true);
    // The process object is destroyed on return, while the started program must keep running.
    process.SetStopOnFree(false);
    process.Start(*path, arguments, folder, false, false);
    WriteLog(1, "PROGRAM_STARTED " + *path + process.Arguments());
    return true;
  } catch (const std::exception& error) {
    WriteLog(0, "ERROR_STARTING_PROGRAM " + name + " " + error.what());
    return false;
  }
}

}  // namespace qel
