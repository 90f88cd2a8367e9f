/*
 * Opens the event channel through which local tools reach the broker's control target, and passes
 * each message on to the handler.
 */
#include "server/control/control_channel.h"

#include <exception>

#include "foundation/crc32.h"
#include "foundation/log_files.h"
#include "platform/program.h"
#include "platform/runtime_folder.h"
#include "server/control/broker_control.h"
#include "server/server_instance.h"
#include "wire/ip_event.h"

namespace qel {

// Depends on both the program folder and the runtime folder, so a tool must derive it from the
// same two to arrive at the same channel name.
std::string ControlChannelSuffixFor(std::string_view program_folder) {
  return "_" + InstanceNameFor(program_folder) + "_" +
         std::to_string(CRC32OfString(platform::RuntimeFolder::Path()));
}

std::string ControlChannelSuffix() {
  return ControlChannelSuffixFor(platform::ProgramFolder());
}

std::unique_ptr<TBrokerControlChannel> TBrokerControlChannel::Open(TBrokerControl& control) {
  try {
    auto channel = std::make_unique<TIPEvent>(ControlChannelSuffix());
    // The handler keeps a reference to control, which must outlive the channel. It is set before
    // Register so that no message can find the target without it.
    channel->SetOnMessage([&control](TIPEvent&, int32_t id, int32_t& answer, int32_t& argument,
                                     int32_t&) {
      WriteLog(1, "CONTROL_MESSAGE " + std::to_string(id));
      control.Handle(id, answer, argument);
    });
    channel->Register(kBrokerControlTarget);
    WriteLog(0, std::string("CONTROL_CHANNEL_REGISTERED ") + kBrokerControlTarget);
    return std::unique_ptr<TBrokerControlChannel>(new TBrokerControlChannel(std::move(channel)));
  } catch (const std::exception& error) {
    // A failure is logged and answered with null, so callers must check the result.
    WriteLog(0, std::string("CONTROL_CHANNEL_ERROR:") + error.what());
    return nullptr;
  }
}

TBrokerControlChannel::TBrokerControlChannel(std::unique_ptr<TIPEvent> channel)
    : channel_(std::move(channel)) {}

TBrokerControlChannel::~TBrokerControlChannel() = default;

}  // namespace qel
