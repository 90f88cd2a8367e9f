#include "server/broker_command_line.h"

#include <string_view>

#include "foundation/ansi_case.h"
#include "platform/ini_file.h"

namespace qel {
namespace {

// The parameter's first `length` characters, upper-cased, equal the name (which may be
// shorter than length: then only a parameter of the name's length matches).
bool Leads(const std::string& upper, std::string_view name, std::size_t length) {
  return std::string_view(upper).substr(0, length) == name;
}

bool IsSwitch(const std::string& parameter, std::string_view name) {
  if (parameter.size() != name.size() + 1) return false;
  if (parameter[0] != '-' && parameter[0] != '/') return false;
  return AnsiSameText(std::string_view(parameter).substr(1), name);
}

int32_t IntegerOr(const std::vector<std::string>& arguments, std::size_t index, int32_t fallback) {
  if (index >= arguments.size()) return fallback;
  return platform::IniFile::ParseInteger(arguments[index]).value_or(fallback);
}

}  // namespace

TBrokerCommandLine TBrokerCommandLine::Parse(const std::vector<std::string>& arguments) {
  TBrokerCommandLine line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string upper = AnsiUpperCase(arguments[i]);
    if (Leads(upper, "-WORKER", 7)) {
      line.worker_number = IntegerOr(arguments, i + 1, -1);
    } else if (Leads(upper, "-MASTERPID", 10)) {
      line.master_pid = IntegerOr(arguments, i + 1, 0);
    } else if (Leads(upper, "-PORT", 5)) {
      line.base_port = IntegerOr(arguments, i + 1, kDefaultPort);
      // A port no socket can have counts as no number, so that the derived ports stay
      // within range.
      if (line.base_port < 1 || line.base_port > kHighestPort) line.base_port = kDefaultPort;
    } else if (Leads(upper, "-SINGLEPROCESS", 14)) {
      line.process_mode = 1;
      line.process_mode_given = true;
    } else if (Leads(upper, "-MULTIPROCESS", 14)) {
      line.process_mode = 2;
      line.process_mode_given = true;
    }
    if (i == 0) continue;
    line.restart_arguments.push_back(arguments[i]);
    if (IsSwitch(arguments[i], "REGISTER")) line.register_urls = true;
    if (IsSwitch(arguments[i], "NOMSG")) line.no_messenger = true;
  }
  line.started_by_guard = arguments.size() > 1 && arguments[1] == "guard";
  return line;
}

}  // namespace qel
