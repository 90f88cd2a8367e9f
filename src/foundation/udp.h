// Single UDP datagrams of text: sent to one address or broadcast on a port, received
// with a time-out, answered to their sender. The locator client broadcasts its
// questions with it and the locator service answers them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/cancel_signal.h"
#include "foundation/exception.h"
#include "foundation/udp_msg.h"

namespace qel {

class TUdp {
 public:
  // The datagram socket cannot be made (distinct from the socket components' class).
  QEL_DECLARE_EXCEPTION(ESocketError, Exception);

  static constexpr int kDefaultTimeOut = 5000;
  static constexpr std::size_t kMaxDatagram = 512;

  // A datagram socket allowed to broadcast.
  TUdp();
  ~TUdp();
  TUdp(const TUdp&) = delete;
  TUdp& operator=(const TUdp&) = delete;

  // Where messages that were not received are sent, and what Receive binds to.
  uint16_t Port() const { return port_; }
  void SetPort(uint16_t port) { port_ = port; }
  int TimeOut() const { return time_out_; }
  void SetTimeOut(int milliseconds) { time_out_ = milliseconds; }

  // Fills the message's peer address (unless it was received) and sends its text; an
  // empty text sends nothing. Raises Exception when the address cannot be converted or
  // resolved, EOSError when sending fails.
  void Send(TUdpMsg& message);
  // The local address Receive and Bind bind to: dotted IPv4, or empty (the default) for
  // every local address.
  const std::string& BindAddress() const { return bind_address_; }
  void SetBindAddress(std::string address) { bind_address_ = std::move(address); }
  // Binds to Port on the bind address, then waits up to TimeOut (without limit when it is
  // negative) for one datagram and reads at most kMaxDatagram bytes of it; nullptr when
  // nothing came in time.
  std::unique_ptr<TUdpMsg> Receive();
  // Ends a Receive of another thread at once, and makes every later Receive return at once
  // too (nullptr unless a datagram already waits): what a service that stops calls.
  void CancelReceive();
  // The bind of Receive: a socket already bound (or already used to send) stays as it is.
  // Raises Exception for a bind address that is not a dotted IPv4 address.
  void Bind();
  // The port the socket is bound to (0 while unbound).
  uint16_t LocalPort() const;

  // The dotted first IPv4 address of the local host name; empty when it does not resolve.
  static std::string GetLocalAddress();

 private:
  int socket_ = -1;
  TCancelSignal cancel_;
  uint16_t port_ = 0;
  std::string bind_address_;
  int time_out_ = kDefaultTimeOut;
};

// Adds every IPv4 address of the host name, dotted, in the resolver's order, then
// "LOCALHOST" and "127.0.0.1". An empty name stands for the local host: its name is
// returned in host_name and, with add_name, listed first. A name that does not resolve
// gives false and the resolver's error text; the list still ends with the two entries.
bool GetHostAddresses(std::string& host_name, std::string& error_text,
                      std::vector<std::string>& list, bool add_name);

// Digits and dots only, exactly three dots.
bool IsDottedAddress(std::string_view text);

}  // namespace qel
