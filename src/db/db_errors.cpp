// Failures of the database layer that callers tell apart without knowing the back end.
#include "db/db_errors.h"

#include "foundation/failure_class.h"

#include "db/firebird/fb_client.h"
#include "db/odbc/odbc_api.h"

namespace qel {

// Sorts failures by casting them to the two back-end exception types, Firebird's and ODBC's, and
// asking those for their state or code. An exception of neither type answers false, except that
// EKeyViolation is also known by its class. The SQL state tests share DatabaseSqlState, and the
// broader questions are put together from the narrower ones.
bool IsConnectionLostError(const std::exception& failure) {
  if (const auto* firebird = dynamic_cast<const EIBInterBaseError*>(&failure))
    return firebird->ConnectionLost();
  const auto* odbc = dynamic_cast<const ESQLerror*>(&failure);
  return odbc != nullptr && odbc->ConnectionLost();
}

// The state alone is too broad, as 0A000 covers any unsupported feature, so the message text must
// match too. A Firebird failure always answers false.
bool IsSchemaChangeError(const std::exception& failure) {
  const auto* odbc = dynamic_cast<const ESQLerror*>(&failure);
  return odbc != nullptr && odbc->SqlState() == "0A000" &&
         odbc->Message().find("cached plan must not change result type") != std::string::npos;
}

namespace {

// The SQL state of a back end's failure, and whether it was one at all.
bool DatabaseSqlState(const std::exception& failure, std::string& state) {
  if (const auto* firebird = dynamic_cast<const EIBInterBaseError*>(&failure)) {
    state = firebird->SqlState();
    return true;
  }
  if (const auto* odbc = dynamic_cast<const ESQLerror*>(&failure)) {
    state = odbc->SqlState();
    return true;
  }
  return false;
}

bool IsCancelledError(const std::exception& failure) {
  if (const auto* firebird = dynamic_cast<const EIBInterBaseError*>(&failure))
    return firebird->IBErrorCode() == kIscCancelled;
  const auto* odbc = dynamic_cast<const ESQLerror*>(&failure);
  // HY008: operation cancelled; 57014: the server cancelled the statement.
  return odbc != nullptr && (odbc->SqlState() == "HY008" || odbc->SqlState() == "57014");
}

}  // namespace

bool IsDataExceptionError(const std::exception& failure) {
  std::string state;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "22001" passes, "42201" does not.
  return DatabaseSqlState(failure, state) && state.rfind("22", 0) == 0;
}

bool IsIntegrityViolation(const std::exception& failure) {
  if (dynamic_cast<const EKeyViolation*>(&failure) != nullptr) return true;
  std::string state;
  return DatabaseSqlState(failure, state) && state.rfind("23", 0) == 0;
}

bool IsValueRefused(const std::exception& failure) {
  return IsIntegrityViolation(failure) || IsDataExceptionError(failure);
}

std::string ValueRefusedMessage(const std::exception& failure) {
  // Anything that is no integrity violation gets the type-or-size sentence, so callers should have
  // IsValueRefused confirmed first.
  const std::string rule = IsIntegrityViolation(failure)
                               ? RefusedConstraint(failure.what())
                               : std::string("a value does not fit its column's type or size");
  return std::string(kValueRefusedText) + ": " + rule;
}

bool IsStatementError(const std::exception& failure) {
  std::string state;
  if (!DatabaseSqlState(failure, state)) return false;
  // Class 23 is not excluded: a failure with state "23505" counts here and as an integrity
  // violation, so the order in which a caller asks matters.
  return state.rfind("22", 0) != 0 && !IsConnectionLostError(failure) && !IsCancelledError(failure);
}

}  // namespace qel
