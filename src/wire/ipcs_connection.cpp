/*
 * Carries messages between a client and a server process through a table of channels in shared
 * memory, one table per domain. Connect takes a channel and creates its four named events; Attach
 * opens the same events by the id stored in the channel. Write and Read then pass one buffer back
 * and forth: each waits for an event of the other side, moves the data and sets its own. The
 * table's mutex guards taking and leaving a channel, while the events alone order access to the
 * buffer. Disconnect ends either side, and a waiting side also notices a peer process that ended.
 */
#include "wire/ipcs_connection.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

#include "foundation/little_endian.h"
#include "foundation/log_files.h"
#include "foundation/secure_random.h"
#include "platform/debug_output.h"
#include "platform/named_mutex.h"
#include "platform/program.h"
#include "platform/security_attributes.h"
#include "platform/shared_memory.h"

namespace qel {

namespace {

// Byte offsets inside one channel, which both processes must agree on. The message's length comes
// after the buffer, not before it: the buffer starts at 20 and the length at 524309, with 524289
// bytes between them.
constexpr std::size_t kInUse = 0, kConnectTime = 4, kClientPid = 8, kServerPid = 12,
                      kConnectionId = 16, kBuffer = 20, kLength = 524309;
constexpr uint32_t kSlice = 1000;
constexpr const char* kEventKinds[4] = {"CLIENT_EVENT_R", "SERVER_EVENT_R", "CLIENT_EVENT_W",
                                        "SERVER_EVENT_W"};

std::string MappingName(const std::string& domain) { return "QEL_IPCS_SHAREDDATA_1" + domain; }
std::string MutexName(const std::string& domain) { return "QEL_IPCS_SHAREDDATA_1_MUTEX" + domain; }
// Domain "X", kind 2 and id 77 give "X-CLIENT_EVENT_W-77". Both sides must build the same text,
// since the name is all that joins their events.
std::string EventName(const std::string& domain, int kind, int32_t connection_id) {
  return domain + "-" + kEventKinds[kind] + "-" + std::to_string(connection_id);
}

// The id names the channel's events: taken from the system's generator, so that no other
// process can tell the next one.
int32_t RandomConnectionId() { return static_cast<int32_t>(SecureRandomBelow(2147483646) + 1); }

// Built once at first use and passed to the mapping, the mutex and the created events, so that
// they all carry the same attributes.
const platform::TSecurityAttributes& Attributes() {
  static const platform::PSecurityAttributes attributes = platform::CreateSecurityAttributes();
  return *attributes;
}

// Holds the channel table's mutex for a scope, or raises when it is not obtained in time.
class TableLock {
 public:
  // When this raises, the destructor does not run, so a mutex that was not obtained is not
  // released.
  explicit TableLock(platform::NamedMutex& mutex) : mutex_(mutex) {
    if (!mutex_.WaitFor(TIPCSConnection::kTableLockWait))
      throw EIPCSError("Could not lock the IPC channel table");
  }
  ~TableLock() { mutex_.Release(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  platform::NamedMutex& mutex_;
};

}  // namespace

bool IsProcessRunning(int32_t pid) {
  if (pid <= 0) return false;
  // EPERM means that the process exists but belongs to another user, so it counts as running.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A child that ended and was not reaped yet still answers kill.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // An unreadable or odd stat text counts as running: in doubt a channel stays with its holder.
  if (!std::getline(stat, text)) return true;
  // The state letter follows the command name, which stands in parentheses and may hold some
  // itself, so the last one is searched: "42 (a) b) Z 1" gives Z.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// One process's view of a domain, shared by its connections; the last one to go unmaps it.
struct TIPCSConnection::TDomain {
  std::unique_ptr<platform::TSharedMemory> memory;
  std::unique_ptr<platform::NamedMutex> mutex;
};

namespace {

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

TIPCSConnection::TIPCSConnection(std::string domain) : domain_(std::move(domain)) {}

TIPCSConnection::~TIPCSConnection() {
  try {
    Disconnect();
  } catch (...) {
  }
}

// Finds or makes this process's view of the domain. The map holds weak pointers, so it does not
// keep a view alive by itself; once the last connection lets go, the next call maps the domain
// again.
void TIPCSConnection::AttachDomain() {
  if (shared_) return;
  static std::map<std::string, std::weak_ptr<TDomain>> domains;
  std::lock_guard guard(RegistryLock());
  std::weak_ptr<TDomain>& entry = domains[domain_];
  shared_ = entry.lock();
  if (shared_) return;
  auto domain = std::make_shared<TDomain>();
  try {
    domain->memory = std::make_unique<platform::TSharedMemory>(
        MappingName(domain_), kMappingSize, platform::TSharedMemory::Mode::kOpenOrCreate,
        &Attributes());
  } catch (const std::system_error& error) {
    throw EIPCSError(std::string("Error creating file mapping, data=nil: ") + error.what());
  }
  domain->mutex = std::make_unique<platform::NamedMutex>(MutexName(domain_), &Attributes());
  if (!domain->mutex->Valid()) throw EIPCSError("Error creating ipc mutex.");
  // Entered only when both the memory and the mutex are there, so a failed attempt leaves nothing
  // behind and the next call tries again.
  entry = domain;
  shared_ = std::move(domain);
}

// Needs an attached domain and a channel of 0 or more. Channels start after the table's first
// byte: channel 2 begins at 1 + 2 * kChannelSize.
uint8_t* TIPCSConnection::Header() const {
  return shared_->memory->Data() + 1 + kChannelSize * static_cast<std::size_t>(channel_);
}

void TIPCSConnection::OpenEvents(int32_t connection_id, bool create) {
  for (int kind = 0; kind < 4; ++kind) {
    const std::string name = EventName(domain_, kind, connection_id);
    events_[kind] = create ? platform::NamedEvent::Create(name, &Attributes())
                           : platform::NamedEvent::Open(name);
    if (!events_[kind]) {
      // All four events or none: a partly opened set is dropped before the error is raised.
      for (auto& event : events_) event.reset();
      throw EIPCSError("Could not open the events of IPC channel " + std::to_string(channel_));
    }
  }
}

// Puts the turns in their starting state. The two set events let the client's first Write and
// first Read pass at once; a Read made before any Write finds length 0, and the kClientRead it
// sets opens the server's first Write.
void TIPCSConnection::ResetChannel() {
  StoreInt32(Header() + kLength, 0);
  events_[kClientRead]->Reset();
  events_[kClientWrite]->Reset();
  events_[kServerRead]->Set();
  events_[kServerWrite]->Set();
}

int32_t TIPCSConnection::Connect() {
  try {
    // Comes before the table lock below, because Disconnect takes that lock itself.
    Disconnect();
    AttachDomain();
    client_ = true;
    auto_disconnect_ = false;
    TableLock table(*shared_->mutex);
    for (int32_t index = 0; index < kChannels; ++index) {
      uint8_t* header = shared_->memory->Data() + 1 + kChannelSize * static_cast<std::size_t>(index);
      const int32_t old_client = LoadInt32(header + kClientPid);
      const bool free = LoadInt32(header + kInUse) == 0;
      // A client that died holding its channel would keep it for ever.
      const bool abandoned = !free && old_client != 0 && !IsProcessRunning(old_client);
      if (!free && !abandoned) continue;
      try {
        if (abandoned) {
          // The new connection gets another id and so other event names; the dead client's events
          // are removed here while their id can still be read.
          const int32_t old_id = LoadInt32(header + kConnectionId);
          for (int kind = 0; kind < 4; ++kind)
            platform::NamedEvent::Remove(EventName(domain_, kind, old_id));
        }
        channel_ = index;
        const int32_t connection_id = RandomConnectionId();
        // The order of these stores does not matter to other clients, which look at the table only
        // under the lock held here.
        StoreInt32(header + kInUse, 1);
        StoreInt32(header + kConnectionId, connection_id);
        StoreInt32(header + kServerPid, 0);
        StoreInt32(header + kClientPid, static_cast<int32_t>(::getpid()));
        StoreInt32(header + kConnectTime, static_cast<int32_t>(platform::GetTickCount()));
        OpenEvents(connection_id, true);
        ResetChannel();
      } catch (const std::exception& error) {
        // Gives the channel back, so that a failed set-up does not use up a place in the table.
        StoreInt32(header + kInUse, 0);
        StoreInt32(header + kClientPid, 0);
        channel_ = -1;
        WriteLog(0, "Error reading channel " + std::to_string(index) + " of " + domain_ + ":" +
                        error.what());
        throw;
      }
      WriteLog(0, "Connected at " + std::to_string(index) + " of " + domain_);
      return index;
    }
    throw EIPCSError("No avaliable IPC connections");
  } catch (const std::exception& error) {
    throw EIPCSError(std::string("Error in ConnectAsClient:") + error.what());
  }
}

void TIPCSConnection::Attach(int32_t channel) {
  Disconnect();
  if (channel < 0 || channel >= kChannels)
    throw EIPCSError("Invalid IPC channel " + std::to_string(channel));
  AttachDomain();
  client_ = false;
  TableLock table(*shared_->mutex);
  channel_ = channel;
  uint8_t* header = Header();
  // Only a channel that a client holds has an id whose events can be opened.
  if (LoadInt32(header + kInUse) == 0) {
    channel_ = -1;
    throw EIPCSError("IPC channel " + std::to_string(channel) + " is not in use");
  }
  try {
    OpenEvents(LoadInt32(header + kConnectionId), false);
  } catch (...) {
    channel_ = -1;
    throw;
  }
  // From here on the client's IsPeerAlive checks this process instead of taking the server as
  // still to come.
  StoreInt32(header + kServerPid, static_cast<int32_t>(::getpid()));
  ResetChannel();
}

// Marks the calling process as the server. The pid is read anew, so a process that took over the
// connection, after a fork for example, becomes the one the client watches and the one whose
// Disconnect clears the mark.
void TIPCSConnection::ClaimServerSide() {
  if (channel_ >= 0 && !client_) StoreInt32(Header() + kServerPid, static_cast<int32_t>(::getpid()));
}

int32_t TIPCSConnection::PeerProcessId() const {
  return LoadInt32(Header() + (client_ ? kServerPid : kClientPid));
}

bool TIPCSConnection::IsPeerAlive() {
  if (channel_ < 0 || !shared_) return false;
  if (LoadInt32(Header() + kInUse) == 0) return false;
  const int32_t peer = PeerProcessId();
  // Pid 0 counts as alive: a client may wait on a channel to which no server has attached yet.
  return peer == 0 || IsProcessRunning(peer);
}

// Waits in slices so that a peer that ended is seen within one slice rather than at the end
// of the time-out; a time-out of 0 waits for as long as the peer lives.
bool TIPCSConnection::WaitTurn(platform::NamedEvent& event, bool stop_when_client_left) {
  using Clock = std::chrono::steady_clock;
  // With a time-out of 2500 the slices are 1000, 1000 and about 500 ms, and then the wait fails. A
  // time-out of 0 or less leaves the deadline unused.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    uint32_t slice = kSlice;
    if (timeout_ms_ > 0) {
      // Rounded up: a turn is never given up before its time-out has fully passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      slice = static_cast<uint32_t>(std::min<int64_t>(left, kSlice));
    }
    if (event.WaitFor(slice)) return true;
    // A client pid of 0 would pass as alive in IsPeerAlive, so a client that left is looked for
    // separately.
    if (stop_when_client_left && LoadInt32(Header() + kClientPid) == 0) return false;
    if (!IsPeerAlive()) return false;
  }
}

// Tells the two failures apart for Write and Read: -1 when the time ran out with the peer still
// there, -2 when the peer is gone.
int64_t TIPCSConnection::FailedTurn() {
  if (IsPeerAlive()) return -1;
  if (auto_disconnect_) Disconnect();
  return -2;
}

// Sends at most kMaxMessage bytes and returns how many went, so a caller with more must call again
// for the rest. A message that was only partly read must be finished first.
int64_t TIPCSConnection::Write(const void* buffer, int64_t count) {
  if (channel_ < 0) throw EIPCSError("IPCS Error: Write Error. Connection closed");
  if (pending_position_ < pending_.size())
    throw EIPCSError("IPCS Error: There are remaining bytes in read buffer.");
  if (count <= 0) return IsPeerAlive() ? 0 : -2;
  const bool waited = client_ ? WaitTurn(*events_[kServerRead], true)
                              : WaitTurn(*events_[kClientRead], false);
  if (!waited) return FailedTurn();
  const int64_t size = std::min<int64_t>(count, kMaxMessage);
  uint8_t* header = Header();
  std::memcpy(header + kBuffer, buffer, static_cast<std::size_t>(size));
  StoreInt32(header + kLength, static_cast<int32_t>(size));
  moved_ += size;
  // Set last: the peer may read the buffer as soon as it sees this event, so data and length must
  // be in place.
  events_[client_ ? kClientWrite : kServerWrite]->Set();
  return size;
}

int64_t TIPCSConnection::Read(void* buffer, int64_t count) {
  if (count <= 0 || channel_ < 0) return IsPeerAlive() ? 0 : -2;
  char* out = static_cast<char*>(buffer);
  // The rest of an earlier message is served first, without waiting or touching the channel.
  if (pending_position_ < pending_.size()) {
    const auto size = static_cast<std::size_t>(
        std::min<int64_t>(count, static_cast<int64_t>(pending_.size() - pending_position_)));
    std::memcpy(out, pending_.data() + pending_position_, size);
    pending_position_ += size;
    if (pending_position_ == pending_.size()) {
      pending_.clear();
      pending_position_ = 0;
    }
    moved_ += static_cast<int64_t>(size);
    return static_cast<int64_t>(size);
  }
  const bool waited = client_ ? WaitTurn(*events_[kServerWrite], false)
                              : WaitTurn(*events_[kClientWrite], true);
  if (!waited) return FailedTurn();
  const uint8_t* header = Header();
  // Loaded once, so that the value checked is the value used for the copies below, even if the
  // shared memory changes in between.
  const int32_t length = LoadInt32(header + kLength);
  // A length the channel cannot hold comes from a broken or hostile peer.
  if (length < 0 || length > kMaxMessage) {
    WriteLog(0, "IPC buffer overflow on channel " + std::to_string(channel_) + " of " + domain_);
    Disconnect();
    return -2;
  }
  int64_t handed = length;
  if (count < length) {
    // The whole message is taken out, so the peer may write again while the rest waits here. A
    // message of 25 bytes read 10 at a time gives 10 now, then 10 and 5 from pending_.
    pending_.assign(header + kBuffer, header + kBuffer + length);
    std::memcpy(out, pending_.data(), static_cast<std::size_t>(count));
    pending_position_ = static_cast<std::size_t>(count);
    handed = count;
  } else {
    std::memcpy(out, header + kBuffer, static_cast<std::size_t>(length));
  }
  moved_ += handed;
  events_[client_ ? kClientRead : kServerRead]->Set();
  return handed;
}

// The channel has no positions to move to; only asking where it stands works. moved_ counts the
// bytes of both directions together, and a seek to the beginning passes only while it is 0.
int64_t TIPCSConnection::Seek(int64_t offset, SeekOrigin origin) {
  if (offset == 0 &&
      (origin == SeekOrigin::kCurrent || (origin == SeekOrigin::kBeginning && moved_ == 0)))
    return moved_;
  throw EIPCSError("Can not seek");
}

// Returns the old value, so that a caller can put it back after a call with another limit.
int32_t TIPCSConnection::SetTimeout(int32_t milliseconds) {
  const int32_t previous = timeout_ms_;
  timeout_ms_ = milliseconds;
  return previous;
}

void TIPCSConnection::Reconnect(int32_t) { throw EIPCSError("Not possible to reconnect"); }

void TIPCSConnection::Trace(std::string_view text) {
  if (!client_) platform::OutputDebugText(text);
}

// May be called again or without a connection: with no channel it only clears local state. The
// domain's view stays attached for a later Connect or Attach.
void TIPCSConnection::Disconnect() {
  if (channel_ >= 0 && shared_) {
    uint8_t* header = Header();
    const auto self = static_cast<int32_t>(::getpid());
    // The fields are cleared even when the table stays locked by a stuck process: they
    // belong to this side alone.
    std::unique_ptr<TableLock> table;
    try {
      table = std::make_unique<TableLock>(*shared_->mutex);
    } catch (const EIPCSError&) {
    }
    if (client_) {
      // Clearing the mark frees the channel for the next client and makes the server's IsPeerAlive
      // answer false.
      StoreInt32(header + kInUse, 0);
      StoreInt32(header + kClientPid, 0);
    } else if (LoadInt32(header + kServerPid) == self) {
      // Several processes may attach to one channel in turn; only its own mark goes.
      StoreInt32(header + kServerPid, 0);
    }
  }
  for (auto& event : events_) event.reset();
  channel_ = -1;
  pending_.clear();
  pending_position_ = 0;
}

void TIPCSConnection::RemoveDomain(const std::string& domain) {
  // Only the mapping is removed here, not the mutex or any channel's events.
  platform::TSharedMemory::Remove(MappingName(domain));
}

}  // namespace qel
