// Where the running program lives and how long the machine has been up: the facts that
// the system takes from the operating system at start and uses to find its own files.
#pragma once

#include <cstdint>
#include <string>

namespace qel::platform {

// Full path of the running executable ("/opt/qel/qelbroker").
std::string ProgramPath();
// The executable's folder, ending in '/'.
std::string ProgramFolder();
// The executable's file name without folder and extension ("qelbroker").
std::string ProgramName();

// Milliseconds since an arbitrary fixed point, wrapping at 2^32 like the system's tick count.
uint32_t GetTickCount();
// The same without wrapping.
uint64_t GetTickCount64();

}  // namespace qel::platform
