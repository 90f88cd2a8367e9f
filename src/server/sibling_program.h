// The programs that ship beside the broker (the messenger, the configuration program):
// started from the program's folder when they are there, each in a session of its own
// so that it outlives the broker, and otherwise logged and skipped.
#pragma once

#include <string>
#include <vector>

namespace qel {

// Starts the program named (matched without case) in the folder of the running program.
// True when it was started; a missing program logs "PROGRAM_NOT_FOUND " and the name, a
// failed start "ERROR_STARTING_PROGRAM " and the reason. Never raises.
bool StartSiblingProgram(const std::string& name, const std::vector<std::string>& arguments);
// The same from another folder (ending in '/').
bool StartSiblingProgram(const std::string& folder, const std::string& name,
                         const std::vector<std::string>& arguments);

}  // namespace qel
