// Failures of the database layer that callers tell apart without knowing the back end.
#include "db/db_errors.h"

#include "db/firebird/fb_client.h"

namespace qel {

bool IsConnectionLostError(const std::exception& failure) {
  const auto* firebird = dynamic_cast<const EIBInterBaseError*>(&failure);
  return firebird != nullptr && firebird->ConnectionLost();
}

}  // namespace qel
