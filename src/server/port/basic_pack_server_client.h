// The base of the objects that take the packages arriving at the broker: the request
// handler, the file transfer and the locator handlers. A connection (or a worker's pipe)
// makes one handler per kind on first use and gives it every package of that kind.
#pragma once

#include <atomic>
#include <string>

#include "server/sessions/login_hold.h"

namespace qel {

class TqelPackage;
class TqelServer;

class TqelBasicPackServerClient {
 public:
  // forwarded: the handler serves a worker's pipe, whose requests the master admitted.
  TqelBasicPackServerClient(TqelServer* server, bool forwarded, std::string peer_detail,
                            std::string peer_text);
  virtual ~TqelBasicPackServerClient() = default;
  TqelBasicPackServerClient(const TqelBasicPackServerClient&) = delete;
  TqelBasicPackServerClient& operator=(const TqelBasicPackServerClient&) = delete;

  virtual void HandlePackage(TqelPackage& package);
  virtual bool IsCancelled();
  virtual void Cancel();

  TqelServer* Server() const { return server_; }
  // The client address (TCP) or "IPC client" (a worker's pipe).
  const std::string& PeerText() const { return peer_text_; }
  const std::string& PeerDetail() const { return peer_detail_; }
  bool Forwarded() const { return forwarded_; }
  // The session of the connection's latest login on the binary port, held while the
  // connection lives.
  TqelLoginHold& LoginHold() { return login_hold_; }

 protected:
  std::atomic<bool> cancelled_{false};

 private:
  TqelServer* const server_;
  const std::string peer_text_;
  const std::string peer_detail_;
  const bool forwarded_;
  TqelLoginHold login_hold_;
};

}  // namespace qel
