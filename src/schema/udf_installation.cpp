// Installing the function library for a Firebird data source.
#include "schema/udf_installation.h"

#include <filesystem>
#include <system_error>

#include "db/data_source.h"
#include "foundation/log_files.h"
#include "foundation/process.h"
#include "platform/registry_key.h"
#include "schema/database_patcher.h"

namespace qel {
namespace {

// The error_code overload is used so that a missing or unreadable path answers false and never
// throws.
bool IsFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Runs isql on one script, the password fed through its standard input.
void RunIsql(const std::string& folder, const std::string& script, const TDataSourceInfo& info) {
  TProcess isql;
  isql.SetUsePipes(true);
  isql.SetStopOnFree(true);
  isql.Start(folder + kIsql,
             {"-i", folder + script, "-u", info.User, "-fetch_password", "stdin", "-q",
              IsqlDatabase(info.Database)},
             "", true, false);
  // With "-fetch_password stdin" isql takes the password as a line from its standard input, so the
  // text needs its line end.
  const std::string password = info.Password + "\n";
  // A failed write is passed over: the steps below still run, so whatever isql printed before it
  // ended reaches the log.
  try {
    isql.WriteInput(password);
  } catch (const std::exception&) {
  }
  // Closed before the output is read; otherwise an isql still waiting for input and the read loop
  // below could wait for each other.
  isql.CloseInput();
  // isql's output goes to the log; reading it to its end also keeps isql from blocking
  // on a full pipe.
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = isql.ReadOutput(buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  if (!output.empty()) WriteLog(1, "EVOLVE isql " + script + ": " + output, "EVOLVE");
  // The wait begins when the output has ended, so kIsqlWait counts from there and not from the
  // start of the script. Running out of it is logged and raises nothing.
  if (isql.WaitFor(kIsqlWait) != TProcess::WaitResult::kObject0) {
    WriteLog(0, "EVOLVE[" + std::string(script) + "] isql did not end in time", "EVOLVE");
  }
}

}  // namespace

// A colon at position 1 marks a drive letter: "C:/data/a.fdb" becomes "localhost:C:/data/a.fdb",
// while "server:/data/a.fdb" has its colon at 6 and stays as it is.
std::string IsqlDatabase(const std::string& database) {
  return database.find(':') == 1 ? "localhost:" + database : database;
}

// program_folder is joined to the names as it is and must end with a separator; folder gets its
// own. Failures land in the error code, which is not reported, and the loop goes on with the next
// file.
void CopyUdfFiles(const std::string& program_folder, const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder + "/udf", error);
  for (const char* name : {kUdfLibrary, kUdfDeclare, kUdfDrop}) {
    const std::string target = folder + "/udf/" + name;
    if (std::filesystem::exists(target, error)) continue;
    std::filesystem::copy_file(program_folder + name, target, error);
  }
}

void InstallUdf(TDatabasePatcher& patcher) {
  const std::string folder = patcher.FilesFolder();
  if (!IsFile(folder + kIsql)) return;
  for (const TUdfInstallation& installation : kUdfInstallations) {
    const auto key = platform::RegistryKey::OpenReadOnly(installation.key);
    // An installation without a readable key or folder value is skipped. The scripts below run
    // even when no installation was found.
    if (!key) continue;
    const auto root = key->ReadString(installation.folder);
    if (root && !root->empty()) CopyUdfFiles(folder, *root);
  }
  TDataSourceInfo info;
  GetDataSourceInfo(patcher.Alias(), info);
  // The drop script goes first, since declaring a function that an earlier installation left
  // declared would fail.
  RunIsql(folder, kUdfDrop, info);
  RunIsql(folder, kUdfDeclare, info);
}

}  // namespace qel
