// The process-wide set-up that runs before the broker's main block, in the order the
// program's units have always been initialized: the context bridge, the logs, the buffer
// pool, the server settings, the data pool's globals, the floating-point mask, the
// instance name and the process information block. No part of it opens a port.
#pragma once

namespace qel {

// Runs once; later calls do nothing.
void StartBrokerUnits();

}  // namespace qel
