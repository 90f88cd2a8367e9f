// What the broker calls once at start, before the server is made, to plug database
// access into it: the back ends register their connection factories here (in the order
// the registry keeps), and the data pool registers itself with the server.
#pragma once

#include <cstdint>

namespace qel {

void StartDatabaseAccess();
// The last step of the broker's end: closes every pooled connection still open, then
// shuts the client library down (waiting at most the time given), so that the library's
// own shutdown never runs beside the broker's.
void ShutDownDatabaseAccess(uint32_t timeout_ms);

}  // namespace qel
