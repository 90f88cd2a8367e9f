// Failures of the database layer that callers tell apart without knowing the back end.
#include "db/db_errors.h"

#include "db/firebird/fb_client.h"
#include "db/odbc/odbc_api.h"

namespace qel {

bool IsConnectionLostError(const std::exception& failure) {
  if (const auto* firebird = dynamic_cast<const EIBInterBaseError*>(&failure))
    return firebird->ConnectionLost();
  const auto* odbc = dynamic_cast<const ESQLerror*>(&failure);
  return odbc != nullptr && odbc->ConnectionLost();
}

bool IsSchemaChangeError(const std::exception& failure) {
  const auto* odbc = dynamic_cast<const ESQLerror*>(&failure);
  return odbc != nullptr && odbc->SqlState() == "0A000" &&
         odbc->Message().find("cached plan must not change result type") != std::string::npos;
}

}  // namespace qel
