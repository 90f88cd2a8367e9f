// What the broker calls once at start, before the server is made, to plug database
// access into it: the back ends register their connection factories here (in the order
// the registry keeps), and the data pool registers itself with the server.
#pragma once

namespace qel {

void StartDatabaseAccess();

}  // namespace qel
