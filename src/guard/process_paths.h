// Processes by their program: whether any process runs a program of a given file name,
// and ending the processes that run one given program file. The guard uses them so that
// no broker started earlier from its folder (or left behind by one that ended, such as
// its worker processes) outlives the broker it starts. Only processes of the guard's own
// user can be seen and ended; the guard itself never is.
#pragma once

#include <string>

namespace qel {

// True when a process runs a program whose file name equals that of `path` (the folder
// does not count; the name compares without regard to case).
bool IsProcessRunning(const std::string& path);

// Ends (SIGKILL) every other process whose program is the file `path`, waiting up to
// 2000 ms for each to end. Answers how many it ended.
int KillProcessesByPath(const std::string& path);

}  // namespace qel
