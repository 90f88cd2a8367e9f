// qelcontrol: sends one control message to the running broker of an installation over
// the event channel and prints the answer.
//   qelcontrol [-FOLDER folder] [-WAIT ms] pause|resume|stop|status|flush|<number>
// The folder is the broker's program folder (this program's own when not given): it names
// the installation whose broker is meant. "pause" and "resume" print whether the broker
// was paused before ("paused" or "running"); "status" prints the running requests and the
// connected clients; any other message prints its answer as a number. Exit code 0 when
// the broker answered, 1 when it did not (not running, or no answer in time), 2 for a
// wrong command line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <string>

#include "platform/command_line.h"
#include "platform/program.h"
#include "server/control/broker_control.h"
#include "server/control/control_channel.h"
#include "wire/ip_event.h"

namespace {

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [-FOLDER folder] [-WAIT ms] pause|resume|stop|status|flush|<number>\n",
               program);
  return 2;
}

// The folder as the broker names its own: absolute, without links, ending in "/".
std::string ProgramFolderOf(const std::string& given) {
  std::string folder = std::filesystem::canonical(given).string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

bool ParseNumber(const std::string& text, long& value) {
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && end != nullptr && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  qel::platform::CommandLine::Set(argc, argv);
  std::string folder;
  long wait = qel::TIPEvent::kAnswerWait;
  int first = 1;
  while (first + 1 < argc && argv[first][0] == '-') {
    const std::string option = argv[first];
    if (option == "-FOLDER") {
      folder = argv[first + 1];
    } else if (option == "-WAIT") {
      if (!ParseNumber(argv[first + 1], wait) || wait < 1) return Usage(argv[0]);
    } else {
      return Usage(argv[0]);
    }
    first += 2;
  }
  if (argc - first != 1) return Usage(argv[0]);
  const std::string command = argv[first];
  static const std::map<std::string, int32_t> kCommands{
      {"pause", qel::kControlPause},   {"resume", qel::kControlResume},
      {"stop", qel::kControlStop},     {"status", qel::kControlStatus},
      {"flush", qel::kControlFlushChangeLog}};
  int32_t message = 0;
  if (const auto found = kCommands.find(command); found != kCommands.end()) {
    message = found->second;
  } else if (long number = 0; ParseNumber(command, number)) {
    message = static_cast<int32_t>(number);
  } else {
    return Usage(argv[0]);
  }
  try {
    const std::string program_folder =
        folder.empty() ? qel::platform::ProgramFolder() : ProgramFolderOf(folder);
    qel::TIPEvent channel(qel::ControlChannelSuffixFor(program_folder));
    channel.SetAnswerWait(static_cast<uint32_t>(wait));
    int32_t argument = 0;
    int32_t answer = 0;
    channel.SendMessage(qel::kBrokerControlTarget, message, argument, answer);
    if (message == qel::kControlPause || message == qel::kControlResume) {
      std::printf("%s\n", answer != 0 ? "paused" : "running");
    } else if (message == qel::kControlStatus) {
      const auto bits = static_cast<uint32_t>(answer);
      std::printf("running=%u clients=%u\n", bits >> 16, bits & 0xFFFF);
    } else {
      std::printf("%d\n", answer);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
