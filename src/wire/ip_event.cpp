#include "wire/ip_event.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/exception.h"
#include "foundation/little_endian.h"
#include "foundation/log_files.h"
#include "foundation/secure_random.h"

namespace qel {
namespace {

constexpr std::size_t kChannelBase = 11;
constexpr std::size_t kChannelSize = 46;
constexpr std::size_t kTargetBase = 517;
constexpr std::size_t kTargetSize = 44;
constexpr std::size_t kNameSize = 36;

// Offsets inside a channel and a target.
constexpr std::size_t kSender = 0, kReply = 4, kTargetIndex = 8, kMessage = 12, kAnswer = 16,
                      kArgument = 20;
constexpr std::size_t kTargetPid = 36, kWake = 40;

// The end of the listener sets its event: the slice only bounds a wait on an event that
// another process may have left unusable.
constexpr uint32_t kListenSlice = 60000;

std::string EventName(int32_t number) {
  return "Global\\CASTELWYNE_IPC_" + std::to_string(number);
}

int32_t RandomNumber() {
  return static_cast<int32_t>(SecureRandomBelow(2147483647));
}

// A name that does not fit the slot would be cut and then match another's: it is refused.
std::string CheckedTargetName(const std::string& name) {
  if (name.size() > kNameSize)
    throw Exception("Target name too long (at most " + std::to_string(kNameSize) +
                    " characters): " + name);
  return name;
}

std::string TargetName(const uint8_t* target) {
  const char* name = reinterpret_cast<const char*>(target);
  return std::string(name, ::strnlen(name, kNameSize));
}

// A target's entry stands for a live process only while that process still holds its own
// wake event: a process that ended (a zombie not yet reaped among them) or a new one
// that got its pid does not, and a message sent there would wait for an answer that
// never comes.
bool TargetAlive(const uint8_t* target) {
  const int32_t pid = LoadInt32(target + kTargetPid);
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  return platform::NamedEvent::HeldBy(EventName(LoadInt32(target + kWake)), pid);
}

class BlockLock {
 public:
  explicit BlockLock(platform::NamedMutex& mutex) : mutex_(mutex) {
    try {
      mutex_.Acquire();
    } catch (const std::system_error&) {
      throw Exception("Could not lock IPES");
    }
  }
  ~BlockLock() { mutex_.Release(); }
  BlockLock(const BlockLock&) = delete;
  BlockLock& operator=(const BlockLock&) = delete;

 private:
  platform::NamedMutex& mutex_;
};

}  // namespace

TIPEvent::TIPEvent(const std::string& suffix)
    : block_name_("Global\\QEL_IPC_SHAREDDATA_1" + suffix), wake_number_(RandomNumber()) {
  wake_ = platform::NamedEvent::Create(EventName(wake_number_));
  mutex_ = std::make_unique<platform::NamedMutex>("Global\\QEL_IPC_SHAREDDATA_1_MUTEX" + suffix);
  memory_ = std::make_unique<platform::TSharedMemory>(block_name_, kBlockSize,
                                                      platform::TSharedMemory::Mode::kOpenOrCreate);
}

TIPEvent::~TIPEvent() {
  try {
    if (slot_.load() >= 0) {
      Register("");
      RemoveBlockWhenUnused();
    }
  } catch (...) {
  }
  terminated_.store(true);
  wake_->Set();
  if (listener_.joinable()) listener_.join();
}

// The last target of a block takes its name away with it, so that the blocks of
// installations that are gone do not pile up; the next participant makes a new one.
void TIPEvent::RemoveBlockWhenUnused() {
  BlockLock lock(*mutex_);
  for (int32_t c = 0; c < kChannels; ++c)
    if (Block()[c] != 0) return;
  for (int32_t t = 0; t < kTargets; ++t) {
    const uint8_t* target = Block() + kTargetBase + kTargetSize * static_cast<std::size_t>(t);
    if (target[0] != 0 && TargetAlive(target)) return;
  }
  platform::TSharedMemory::Remove(block_name_);
}

void TIPEvent::Register(const std::string& name) {
  const std::string key = CheckedTargetName(name);
  {
    BlockLock lock(*mutex_);
    uint8_t* targets = Block() + kTargetBase;
    if (slot_.load() >= 0) {
      std::memset(targets + kTargetSize * static_cast<std::size_t>(slot_.load()), 0, kNameSize);
      slot_.store(-1);
    }
    if (!key.empty()) {
      for (int32_t t = 0; t < kTargets; ++t) {
        uint8_t* target = targets + kTargetSize * static_cast<std::size_t>(t);
        if (target[0] != 0 && TargetName(target) == key && !TargetAlive(target)) {
          std::memset(target, 0, kNameSize);  // left behind by a process that ended
        }
        if (target[0] != 0) continue;
        std::memset(target, 0, kNameSize);
        std::memcpy(target, key.data(), key.size());
        StoreInt32(target + kTargetPid, static_cast<int32_t>(::getpid()));
        StoreInt32(target + kWake, wake_number_);
        slot_.store(t);
        if (!listener_.joinable()) listener_ = std::thread([this] { Listen(); });
        break;
      }
    }
  }
  if (!key.empty() && slot_.load() < 0) throw Exception("No more space for targets");
}

void TIPEvent::SendMessage(const std::string& target_name, int32_t id, int32_t& argument,
                           int32_t& answer) {
  const std::string key = CheckedTargetName(target_name);
  int32_t channel = -1;
  std::unique_ptr<platform::NamedEvent> reply;
  std::unique_ptr<platform::NamedEvent> wake;
  {
    BlockLock lock(*mutex_);
    // Entries of the name left by processes that ended are dropped on the way: the
    // message goes to the live one.
    int32_t target = -1;
    for (int32_t t = 0; t < kTargets && target < 0; ++t) {
      uint8_t* slot = Block() + kTargetBase + kTargetSize * static_cast<std::size_t>(t);
      if (slot[0] == 0 || TargetName(slot) != key) continue;
      if (TargetAlive(slot))
        target = t;
      else
        std::memset(slot, 0, kNameSize);
    }
    if (target < 0) throw Exception("Target not found");
    const uint8_t* slot = Block() + kTargetBase + kTargetSize * static_cast<std::size_t>(target);
    wake = platform::NamedEvent::Open(EventName(LoadInt32(slot + kWake)));
    for (int32_t c = 0; c < kChannels && channel < 0; ++c) {
      if (Block()[c] == 0) channel = c;
    }
    if (channel < 0) throw Exception("No channels avaliable");
    Block()[channel] = 1;
    uint8_t* fields = Block() + kChannelBase + kChannelSize * static_cast<std::size_t>(channel);
    const int32_t reply_number = RandomNumber();
    StoreInt32(fields + kSender, static_cast<int32_t>(::getpid()));
    StoreInt32(fields + kReply, reply_number);
    StoreInt32(fields + kTargetIndex, target);
    StoreInt32(fields + kMessage, id);
    StoreInt32(fields + kAnswer, answer);
    StoreInt32(fields + kArgument, argument);
    try {
      reply = platform::NamedEvent::Create(EventName(reply_number));
    } catch (...) {
      Block()[channel] = 0;
      throw;
    }
  }
  struct FreeChannel {
    uint8_t& busy;
    ~FreeChannel() { __atomic_store_n(&busy, 0, __ATOMIC_RELEASE); }
  } free_channel{Block()[channel]};
  if (wake) wake->Set();
  wake.reset();
  if (!reply->WaitFor(answer_wait_)) throw Exception("Wait for target response failed");
  const uint8_t* fields = Block() + kChannelBase + kChannelSize * static_cast<std::size_t>(channel);
  argument = LoadInt32(fields + kArgument);
  answer = LoadInt32(fields + kAnswer);
}

void TIPEvent::Send(const std::string& target, int32_t id) {
  int32_t argument = 0;
  int32_t answer = 0;
  SendMessage(target, id, argument, answer);
}

void TIPEvent::Listen() {
  while (!terminated_.load()) {
    if (!wake_->WaitFor(kListenSlice)) continue;
    if (terminated_.load()) break;
    try {
      ServeMessages();
    } catch (const std::exception& error) {
      WriteLog(0, std::string("!ERROR_TIPEVENT MSG=") + error.what());
    }
  }
}

void TIPEvent::ServeMessages() {
  while (!terminated_.load()) {
    int32_t channel = -1;
    int32_t id = 0, answer = 0, argument = 0, spare = 0;
    int32_t sender = 0, reply_number = 0;
    {
      BlockLock lock(*mutex_);
      const int32_t own = slot_.load();
      for (int32_t c = 0; c < kChannels && channel < 0 && own >= 0; ++c) {
        const uint8_t* fields = Block() + kChannelBase + kChannelSize * static_cast<std::size_t>(c);
        if (Block()[c] != 0 && LoadInt32(fields + kTargetIndex) == own) channel = c;
      }
      if (channel < 0) return;
      uint8_t* fields = Block() + kChannelBase + kChannelSize * static_cast<std::size_t>(channel);
      sender = LoadInt32(fields + kSender);
      reply_number = LoadInt32(fields + kReply);
      id = LoadInt32(fields + kMessage);
      answer = LoadInt32(fields + kAnswer);
      argument = LoadInt32(fields + kArgument);
      StoreInt32(fields + kTargetIndex, -1);
    }
    try {
      if (on_message_) on_message_(*this, id, answer, argument, spare);
    } catch (const std::exception& error) {
      WriteLog(0, "!ERROR_TIPEVENT MSG=" + std::to_string(id) + ":" + error.what());
    }
    BlockLock lock(*mutex_);
    uint8_t* fields = Block() + kChannelBase + kChannelSize * static_cast<std::size_t>(channel);
    // A sender that gave up waiting has freed the channel, and another sender may hold it
    // by now: the late answer would overwrite that one's message and wake it. The channel
    // is still this message's only while it is taken, taken by this listener, and carries
    // the same sender and reply number.
    if (Block()[channel] == 0 || LoadInt32(fields + kTargetIndex) != -1 ||
        LoadInt32(fields + kSender) != sender || LoadInt32(fields + kReply) != reply_number) {
      WriteLog(0, "!ERROR_TIPEVENT MSG=" + std::to_string(id) +
                      ":the sender stopped waiting; the answer is dropped");
      continue;
    }
    StoreInt32(fields + kAnswer, answer);
    StoreInt32(fields + kArgument, argument);
    if (auto reply = platform::NamedEvent::Open(EventName(reply_number))) reply->Set();
  }
}

}  // namespace qel
