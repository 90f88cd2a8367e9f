// The values that tell this installation's broker processes apart from those of
// another folder: the instance name names the pipes and channels between a master and
// its workers and the event coordination server, and the instance number prefixes the
// admission semaphores. Beside them, the queue log folder that the scheduler's queues
// write to. Objects that must be unique per port carry the port instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

// "IPC_" followed by the CRC-32 of the folder (with its trailing separator) as an
// unsigned decimal number.
std::string InstanceNameFor(std::string_view program_folder);

// For the program's own folder.
const std::string& InstanceName();
// The same CRC-32 as a signed 32-bit integer.
int32_t InstanceNumber();

// "queuelog/" in the program's folder, created owner-only on first use; empty when it
// cannot be made.
const std::string& QueueLogFolder();

}  // namespace qel
