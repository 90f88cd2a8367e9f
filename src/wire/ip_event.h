// The event channel: processes of one machine send small numbered messages to each other
// by target name and wait for the answer. Every participant maps one shared block (1441
// bytes, guarded by a named mutex) in which targets register and senders take one of 11
// message channels. A target's listener thread wakes on its named event; a sender waits
// for the answer on a reply event of its own.
//
// Shared block, little-endian int32 fields without gaps:
//   0    11 busy bytes, one per channel (0 free, 1 taken)
//   11   11 channels of 46 bytes: sender pid, reply number, target index (-1 once taken),
//        message id, answer, argument, 22 reserved bytes
//   517  21 targets of 44 bytes: name (36 bytes, zero-terminated when shorter), pid,
//        wake number
// Events are named "Global\CASTELWYNE_IPC_" and the number. A target's entry counts only
// while its process holds its wake event (NamedEvent::HeldBy): a process that ended, or
// another that got its pid, is no target.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"

namespace qel {

class TIPEvent {
 public:
  // Called on the listener thread with the message id, the answer and the argument (both
  // in/out) and a spare integer.
  using TMessageEvent =
      std::function<void(TIPEvent& sender, int32_t id, int32_t& answer, int32_t& argument,
                         int32_t& spare)>;

  static constexpr int32_t kChannels = 11;
  static constexpr int32_t kTargets = 21;
  static constexpr std::size_t kBlockSize = 1441;
  static constexpr uint32_t kAnswerWait = 60000;

  // The suffix keeps separate channels apart (the broker gives none). Raises
  // std::system_error when the shared objects cannot be made.
  explicit TIPEvent(const std::string& suffix = {});
  // Unregisters and stops the listener.
  ~TIPEvent();
  TIPEvent(const TIPEvent&) = delete;
  TIPEvent& operator=(const TIPEvent&) = delete;

  void SetOnMessage(TMessageEvent handler) { on_message_ = std::move(handler); }
  // How long SendMessage waits for the answer (kAnswerWait unless set).
  void SetAnswerWait(uint32_t milliseconds) { answer_wait_ = milliseconds; }
  // Takes a target slot under the name (an empty name only gives the slot back). Raises
  // Exception "No more space for targets", or "Target name too long" for a name longer
  // than the slot's 36 characters (it would be cut into another name).
  void Register(const std::string& name);
  // Raises Exception "Target not found" (also when the name's entries are left by
  // processes that ended, which are dropped), "No channels avaliable", "Wait for target
  // response failed" (after 60000 ms) or "Target name too long". A listener writes an
  // answer back only while the channel still carries the message's sender and reply
  // number: an answer that comes after its sender gave up is dropped, never written
  // into the next sender's message.
  void SendMessage(const std::string& target, int32_t id, int32_t& argument, int32_t& answer);
  void Send(const std::string& target, int32_t id);

 private:
  void Lock();
  void RemoveBlockWhenUnused();
  uint8_t* Block() const { return memory_->Data(); }
  void Listen();
  void ServeMessages();

  const std::string block_name_;
  std::unique_ptr<platform::NamedMutex> mutex_;
  std::unique_ptr<platform::TSharedMemory> memory_;
  std::atomic<int32_t> slot_{-1};
  int32_t wake_number_ = 0;
  uint32_t answer_wait_ = kAnswerWait;
  std::unique_ptr<platform::NamedEvent> wake_;
  TMessageEvent on_message_;
  std::atomic<bool> terminated_{false};
  std::thread listener_;
};

}  // namespace qel
