/*
 * Gives package handlers a default that ignores packages and an atomic cancel flag, which one
 * thread can set while another polls it; nothing here clears the flag once set.
 */
#include "server/port/basic_pack_server_client.h"

namespace qel {

TqelBasicPackServerClient::TqelBasicPackServerClient(TqelServer* server, bool forwarded,
                                                     std::string peer_detail,
                                                     std::string peer_text)
    : server_(server),
      peer_text_(std::move(peer_text)),
      peer_detail_(std::move(peer_detail)),
      forwarded_(forwarded) {}

void TqelBasicPackServerClient::HandlePackage(TqelPackage& /*package*/) {}

bool TqelBasicPackServerClient::IsCancelled() {
  return cancelled_.load();
}

void TqelBasicPackServerClient::Cancel() {
  cancelled_.store(true);
}

}  // namespace qel
