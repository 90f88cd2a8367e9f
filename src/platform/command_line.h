// The program's command line as the system reads it: parameter 0 is the program, the
// others follow in order; switches begin with '-' or '/' and compare without case.
// The arguments main received are kept once at start; until then they are read from
// /proc/self/cmdline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::platform {

class CommandLine {
 public:
  CommandLine() = delete;

  // Keeps main's arguments for the rest of the process.
  static void Set(int argc, const char* const* argv);
  static void Set(std::vector<std::string> arguments);

  // Parameters 0..n.
  static const std::vector<std::string>& Arguments();
  // The number of parameters after the program.
  static int ParamCount();
  // Parameter i, or an empty text when there is none.
  static std::string ParamStr(int index);

  // Whether a parameter is the switch: '-' or '/' followed by the name, without case.
  static bool FindSwitch(std::string_view name);
  // The parameter that follows the first parameter equal to the name (without case),
  // or an empty text.
  static std::string ValueAfter(std::string_view name);
};

}  // namespace qel::platform
