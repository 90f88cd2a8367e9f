// A byte connection through named shared memory. A domain is one mapping of 64 channels; a
// client takes a free channel and tells its number to a server process, which attaches to
// it. Each channel has one buffer used in turns: one side writes a message and signals,
// the other reads it and signals back, so reads and writes alternate and one Write is one
// message of at most 524288 bytes. A dead peer shows as -2 from Read and Write, a slow one
// as -1.
//
// Mapping "QEL_IPCS_SHAREDDATA_1" + domain (little-endian int32 fields, no gaps): byte 0
// reserved, then channel n at 1 + 524313 * n:
//   0       in use (0 free, 1 taken by a client)
//   4       connect time (tick count when the client took the channel)
//   8       client process id (0 once the client left)
//   12      server process id (0 while no server is attached)
//   16      connection id (1 to 2147483646), which names the channel's four events
//   20      message buffer, 524289 bytes
//   524309  message length
// Events: domain + "-" + kind + "-" + connection id, kind CLIENT_EVENT_R, SERVER_EVENT_R,
// CLIENT_EVENT_W, SERVER_EVENT_W; a side sets its "_W" event after writing a message and
// its "_R" event after reading one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/exception.h"
#include "platform/named_event.h"
#include "wire/custom_conn.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EIPCSError, Exception);

// True while the process exists and has not ended (a zombie has ended).
bool IsProcessRunning(int32_t pid);

class TIPCSConnection : public TCustomConn {
 public:
  static constexpr int32_t kChannels = 64;
  static constexpr int32_t kMaxMessage = 524288;
  static constexpr std::size_t kChannelSize = 524313;
  static constexpr std::size_t kMappingSize = 1 + kChannelSize * kChannels;  // 33556033
  static constexpr int32_t kDefaultTimeout = 60000;
  // How long Connect, Attach and Disconnect wait for the channel table's mutex.
  static constexpr uint32_t kTableLockWait = 10000;

  explicit TIPCSConnection(std::string domain);
  ~TIPCSConnection() override;
  TIPCSConnection(const TIPCSConnection&) = delete;
  TIPCSConnection& operator=(const TIPCSConnection&) = delete;

  // Client role: takes the first free channel (or one whose client process has ended) and
  // answers its index. Raises EIPCSError "Error in ConnectAsClient:" + the reason.
  int32_t Connect();
  // Server role: attaches to the channel a client took. Raises EIPCSError.
  void Attach(int32_t channel);
  bool IsPeerAlive();
  // Server role: marks this process as the channel's server again, for channels that
  // several processes attach to and use in turns (the client then watches the one talking).
  void ClaimServerSide();

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int32_t SetTimeout(int32_t milliseconds) override;
  void Reconnect(int32_t milliseconds) override;
  void Trace(std::string_view text) override;
  void Lock() override { lock_.lock(); }
  void Unlock() override { lock_.unlock(); }
  bool TryLock() override { return lock_.try_lock(); }
  void Disconnect() override;
  void Release() { Disconnect(); }

  int32_t Channel() const { return channel_; }
  const std::string& Domain() const { return domain_; }
  bool IsClient() const { return client_; }
  int64_t BytesMoved() const { return moved_; }

  // Removes the domain's shared objects' names (the mappings stay valid until unmapped).
  static void RemoveDomain(const std::string& domain);

 private:
  struct TDomain;
  enum TEventKind { kClientRead, kServerRead, kClientWrite, kServerWrite };

  uint8_t* Header() const;
  void AttachDomain();
  void OpenEvents(int32_t connection_id, bool create);
  void ResetChannel();
  bool WaitTurn(platform::NamedEvent& event, bool stop_when_client_left);
  int64_t FailedTurn();
  int32_t PeerProcessId() const;

  std::recursive_mutex lock_;
  std::string domain_;
  std::shared_ptr<TDomain> shared_;
  int32_t channel_ = -1;
  std::unique_ptr<platform::NamedEvent> events_[4];
  int32_t timeout_ms_ = kDefaultTimeout;
  int64_t moved_ = 0;
  std::vector<char> pending_;
  std::size_t pending_position_ = 0;
  bool client_ = false;
  bool auto_disconnect_ = true;
};

}  // namespace qel
