#include "http/connection_id.h"

#include <sys/random.h>

#include <cerrno>

#include "http/http_server_request.h"

namespace qel {

uint64_t NewConnectionId() {
  uint64_t id = 0;
  while (id == 0) {
    const ssize_t got = ::getrandom(&id, sizeof id, 0);
    if (got == static_cast<ssize_t>(sizeof id)) continue;
    if (got < 0 && errno == EINTR) continue;
    throw EHttpApiServer("getrandom failed for a connection id");
  }
  return id;
}

}  // namespace qel
