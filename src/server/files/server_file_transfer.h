// Serves the "QLFT" packages of a connection: clients download files that the broker
// keeps in "files/" of its program folder (update descriptors, libraries, diffs, packs)
// by byte ranges, and list what is there. Only that folder is served: a name that is not a
// plain relative name inside it, or that leads out of it through a link, is answered like
// a missing file.
#pragma once

#include <string>

#include "server/port/basic_pack_server_client.h"

namespace qel {

class TqelFileRequest;
class TqelPackageWriter;

class TqelServerFileTransfer : public TqelBasicPackServerClient {
 public:
  // Requests read from one package at most; a longer list ends the connection.
  static constexpr int kMaxRequests = 1000;

  // files_folder: the served folder, ending in '/' (empty: "files/" of the program folder).
  TqelServerFileTransfer(TqelServer* server, bool forwarded, std::string peer_detail,
                         std::string peer_text, std::string files_folder = {});

  // Reads one request, or a list opened by kind 4 and closed by kind 5, and answers each
  // in order: kind 3 with the names that match its pattern, one per line; any other with
  // the file's bytes from its start offset for its length (0: to the end).
  void HandlePackage(TqelPackage& package) override;

  // With strict off (the default) a file that cannot be opened is answered with no
  // bytes; with strict on, with the text "Can not open file <name> (<reason>)".
  void SetStrict(bool strict) { strict_ = strict; }
  const std::string& FilesFolder() const { return files_folder_; }

  // The names of the entries of files_folder + pattern's folder that match its last part
  // (wildcards "*" and "?", without regard to case), sorted, each followed by CR LF.
  static std::string ListFiles(const std::string& files_folder, const std::string& pattern);

 private:
  void SendFile(TqelPackageWriter& writer, const TqelFileRequest& request);

  std::string files_folder_;
  bool strict_ = false;
};

}  // namespace qel
