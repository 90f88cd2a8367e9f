// The broker master's place on the event channel: it registers the control target
// "TARVELL/QEL_SERVER/1.0" and hands each message to TBrokerControl on the channel's own
// thread. Local tools (the control program, the guard) reach it by the same target name.
//
// The channel's shared block is named for the installation and the runtime folder: the
// named objects behind it are private to one user and runtime folder here, and one
// machine may run several installations, so a tool given an installation's folder reaches
// that broker and no other.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qel {

class TBrokerControl;
class TIPEvent;

// "_" + the instance name of the folder + "_" + the CRC-32 of the runtime folder.
std::string ControlChannelSuffixFor(std::string_view program_folder);
// For the program's own folder.
std::string ControlChannelSuffix();

class TBrokerControlChannel {
 public:
  // Registers the target; null when the channel cannot be made or the target table is
  // full (logged: the broker serves on without its control target).
  static std::unique_ptr<TBrokerControlChannel> Open(TBrokerControl& control);
  // Unregisters and stops the channel's thread.
  ~TBrokerControlChannel();
  TBrokerControlChannel(const TBrokerControlChannel&) = delete;
  TBrokerControlChannel& operator=(const TBrokerControlChannel&) = delete;

 private:
  explicit TBrokerControlChannel(std::unique_ptr<TIPEvent> channel);

  std::unique_ptr<TIPEvent> channel_;
};

}  // namespace qel
