// One UDP datagram of text, with where it came from or where it goes. A message made
// by TUdp::Receive is answered to its sender; any other is sent to its address text
// (a dotted address or a host name) or, when that is empty, broadcast.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <utility>

namespace qel {

class TUdpMsg {
 public:
  void SetAddress(std::string text) {
    address_ = std::move(text);
    received_ = false;
  }
  void SetText(std::string text) { text_ = std::move(text); }

  bool Received() const { return received_; }
  const std::string& Text() const { return text_; }
  const std::string& Address() const { return address_; }
  // The sender of a received message, or where the last Send went.
  const sockaddr_in& PeerAddress() const { return peer_; }
  std::string PeerAddressText() const;
  uint16_t PeerPort() const { return ntohs(peer_.sin_port); }

 private:
  friend class TUdp;

  bool received_ = false;
  std::string text_;
  sockaddr_in peer_{};
  std::string address_;
};

}  // namespace qel
