// Dotted text of a datagram's peer address.
#include "foundation/udp_msg.h"

#include <arpa/inet.h>

namespace qel {

std::string TUdpMsg::PeerAddressText() const {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer_.sin_addr, text, sizeof text);
  return text;
}

}  // namespace qel
