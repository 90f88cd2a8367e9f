// Serves the "QLLS" packages of a connection: a locator question asked over TCP (by the
// clients whose settings name this broker a locator server), answered with the rules of
// the UDP locator (wire/locator_server.h) plus the `local` entries of "locations.ini".
#pragma once

#include <mutex>
#include <string>

#include "server/port/basic_pack_server_client.h"
#include "wire/locator_server.h"

namespace qel {

class TqelServerLocator : public TqelBasicPackServerClient {
 public:
  // program_folder: where "locations.ini" and the libraries lie, ending in '/' (empty:
  // the program's folder).
  TqelServerLocator(TqelServer* server, bool forwarded, std::string peer_detail,
                    std::string peer_text, std::string program_folder = {});

  // Reads one text message and answers it with the answer text, empty for anything that
  // is not a question this broker answers.
  void HandlePackage(TqelPackage& package) override;

  bool IsLocalName(const std::string& name) const { return rules_.IsLocalName(name); }
  // The first of the sorted local names, empty when there is none.
  std::string FirstLocalName() const;
  std::string Answer(const std::string& text);

 private:
  std::mutex lock_;
  TLocatorRules rules_;
};

}  // namespace qel
