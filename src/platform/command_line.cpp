/*
 * Holds one process-wide argument list and answers the parameter and switch queries from it. The
 * list is read from /proc/self/cmdline on first use and replaced whole by Set. The queries go
 * through Arguments, which returns a reference to the stored vector itself, so Set belongs at
 * start, before such a reference is in use.
 */
#include "platform/command_line.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/ascii_case.h"

namespace qel::platform {
namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string> ReadProcCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    // Arguments end in a zero byte; if the last one lacks it, the rest of the text is taken. Empty
    // arguments keep their place: "a", 0, 0, "b", 0 gives "a", "" and "b".
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    arguments.emplace_back(text, start, stop - start);
    start = stop + 1;
  }
  return arguments;
}

std::vector<std::string>& Stored() {
  static std::vector<std::string> arguments = ReadProcCmdline();
  return arguments;
}

}  // namespace

void CommandLine::Set(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  // A null pointer becomes an empty text, since a std::string cannot be built from null.
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  Set(std::move(arguments));
}

void CommandLine::Set(std::vector<std::string> arguments) {
  std::lock_guard<std::mutex> guard(Lock());
  Stored() = std::move(arguments);
}

const std::vector<std::string>& CommandLine::Arguments() {
  std::lock_guard<std::mutex> guard(Lock());
  return Stored();
}

int CommandLine::ParamCount() {
  const auto& arguments = Arguments();
  return arguments.empty() ? 0 : static_cast<int>(arguments.size()) - 1;
}

std::string CommandLine::ParamStr(int index) {
  const auto& arguments = Arguments();
  if (index < 0 || static_cast<std::size_t>(index) >= arguments.size()) return {};
  return arguments[static_cast<std::size_t>(index)];
}

bool CommandLine::FindSwitch(std::string_view name) {
  const auto& arguments = Arguments();
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view parameter = arguments[i];
    if (parameter.empty() || (parameter[0] != '-' && parameter[0] != '/')) continue;
    // Just one leading character is dropped, so "--help" matches the name "-help" but not "help".
    if (SameText(parameter.substr(1), name)) return true;
  }
  return false;
}

std::string CommandLine::ValueAfter(std::string_view name) {
  const auto& arguments = Arguments();
  // A name in last place has no value after it, so the loop stops one short. Whole parameters are
  // compared: the name must include any '-' or '/'.
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (SameText(arguments[i], name)) return arguments[i + 1];
  }
  return {};
}

}  // namespace qel::platform
