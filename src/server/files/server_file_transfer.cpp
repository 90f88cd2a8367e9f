/*
 * Answers a client's file requests from one folder. HandlePackage reads all requests of a package,
 * refreshes the published libraries if one of them asks for the global version, and then writes
 * the answers into the same package in the order of the requests. A request is answered with a
 * listing from ListFiles or with a file's contents from SendFile. Names from the client go through
 * ConfinedPath before a file is opened or a subfolder is read.
 */
#include "server/files/server_file_transfer.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/confined_path.h"
#include "foundation/log_files.h"
#include "platform/program.h"
#include "server/files/library_publisher.h"
#include "wire/file_request.h"
#include "wire/package.h"
#include "wire/package_errors.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"

namespace qel {
namespace fs = std::filesystem;
namespace {

constexpr uint8_t kListFiles = 3;
constexpr uint8_t kRequestList = 4;
constexpr uint8_t kEndOfList = 5;

// A client's update run begins with the global version: what it is judged against is
// brought up to date first.
bool AsksForGlobalVersion(const TqelFileRequest& request) {
  // Either slash and any letter case will do: "Apps\_Version.ini" counts as well. In a list
  // request the name is a pattern, so it does not.
  std::string name = request.FileName();
  std::replace(name.begin(), name.end(), '\\', '/');
  return request.Kind() != kListFiles && AnsiSameText(name, "apps/_version.ini");
}

std::string DefaultFilesFolder() {
  return platform::ProgramFolder() + "files/";
}

}  // namespace

// An empty files_folder stands for the "files/" folder beside the program.
TqelServerFileTransfer::TqelServerFileTransfer(TqelServer* server, bool forwarded,
                                               std::string peer_detail, std::string peer_text,
                                               std::string files_folder)
    : TqelBasicPackServerClient(server, forwarded, std::move(peer_detail), std::move(peer_text)),
      files_folder_(files_folder.empty() ? DefaultFilesFolder() : std::move(files_folder)) {}

void TqelServerFileTransfer::HandlePackage(TqelPackage& package) {
  TPackageLock lock(package);
  TqelPackageReader reader(package);
  std::vector<TqelFileRequest> requests(1);
  reader.ReadFileRequest(requests.front());
  // The first request decides the form: kRequestList opens a list that runs to kEndOfList, a lone
  // kEndOfList asks for nothing, and other kinds stand alone. The opening request stays in the
  // vector, so it is answered itself and counts towards kMaxRequests.
  if (requests.front().Kind() == kRequestList) {
    for (;;) {
      TqelFileRequest next;
      reader.ReadFileRequest(next);
      if (next.Kind() == kEndOfList) break;
      if (requests.size() >= kMaxRequests)
        throw EPackageError("Too many file requests in one package");
      requests.push_back(next);
    }
  } else if (requests.front().Kind() == kEndOfList) {
    requests.clear();
  }
  // Done before the first answer is written, so that the version and the files sent in this
  // package come from the refreshed folder.
  if (std::any_of(requests.begin(), requests.end(), AsksForGlobalVersion))
    RefreshPublishedLibraries();
  TqelPackageWriter writer(package);
  for (const TqelFileRequest& request : requests) {
    if (request.Kind() == kListFiles) {
      const std::string names = ListFiles(files_folder_, request.FileName());
      TMemoryStream listing;
      listing.WriteBuffer(names.data(), static_cast<int64_t>(names.size()));
      writer.WriteFileData(listing, request, false);
    } else {
      SendFile(writer, request);
    }
  }
  package.Flush();
}

void TqelServerFileTransfer::SendFile(TqelPackageWriter& writer, const TqelFileRequest& request) {
  const std::string name = request.FileName();
  std::string reason;
  std::unique_ptr<TFileStream> file;
  const auto path = ConfinedPath(files_folder_, name);
  std::error_code error;
  // A name that ConfinedPath gives no path for gets the same answer as a missing file.
  if (!path || !fs::is_regular_file(*path, error)) {
    // The folder is named as clients know it, never by its place on this machine.
    reason = Ansi("Arquivo files\\") + name + Ansi(" não encontrado.");
  } else {
    // A regular file may still fail to open; its error text then becomes the reason.
    try {
      file = std::make_unique<TFileStream>(*path, TFileStream::Mode::kOpenRead);
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  if (file) {
    writer.WriteFileData(*file, request, false);
    return;
  }
  WriteLog(1, "FILE_TRANSFER_NOT_FOUND " + name);
  if (strict_) {
    writer.WriteTextMessage("Can not open file " + name + " (" + reason + ")");
    return;
  }
  // A strict client gets a message; others get empty data of length 0, so each request in a list
  // still has its own answer.
  TqelFileRequest nothing = request;
  nothing.SetLength(0);
  TMemoryStream empty;
  writer.WriteFileData(empty, nothing, false);
}

std::string TqelServerFileTransfer::ListFiles(const std::string& files_folder,
                                              const std::string& pattern) {
  std::string plain = pattern;
  std::replace(plain.begin(), plain.end(), '\\', '/');
  // Splits at the last slash: "apps\*.qel" lists the folder "apps/" with the mask "*.qel".
  // Wildcards work in the last part alone, as the folder part is taken as a plain path.
  const std::size_t slash = plain.rfind('/');
  std::string folder = files_folder;
  if (slash != std::string::npos) {
    const auto confined = ConfinedPath(files_folder, plain.substr(0, slash));
    if (!confined) return {};
    folder = *confined + "/";
  }
  std::string mask = slash == std::string::npos ? plain : plain.substr(slash + 1);
  // To fnmatch "*.*" means a name with a dot in it, which would leave out a file such as "README".
  if (mask.empty() || mask == "*.*") mask = "*";
  std::vector<std::string> names;
  std::error_code error;
  // A folder that can not be opened sets error and ends the loop at once, which gives an empty
  // listing. The kind of an entry is not looked at, so subfolders are listed too.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (::fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0)
      names.push_back(name);
  }
  // Directory order is arbitrary; sorting makes the listing the same each time for the same files.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += name + "\r\n";
  return text;
}

}  // namespace qel
