/*
 * Draws random 64-bit ids, redrawing on 0, which callers never receive.
 */
#include "http/connection_id.h"

#include "foundation/secure_random.h"

namespace qel {

uint64_t NewConnectionId() {
  uint64_t id = 0;
  while (id == 0) id = SecureRandomUInt64();
  return id;
}

}  // namespace qel
