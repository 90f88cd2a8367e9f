// The failures of the database layer that callers tell apart by class: EDatabaseError for
// what a back end or a parameter list reports, EKeyViolation when a statement breaks a
// unique key (the script engine and the data pool answer it differently),
// ECommitOutcomeUnknown when a commit's connection failed under it; a failure that says a
// table changed under a prepared statement.
#pragma once

#include <exception>
#include <string>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EDatabaseError, Exception);
QEL_DECLARE_EXCEPTION(EKeyViolation, EDatabaseError);
// A commit whose connection failed while the database had it: it may have committed or
// not, and nothing on this side can tell which.
QEL_DECLARE_EXCEPTION(ECommitOutcomeUnknown, EDatabaseError);

// Whether the failure says that the database connection is lost (network or server gone),
// whichever back end raised it. Such a failure is passed on whole: it is what the caller
// has to see, and what tells the pool to let the connection go.
bool IsConnectionLostError(const std::exception& failure);

// Whether the server refused a prepared statement because a table it reads changed its
// columns meanwhile (PostgreSQL's "cached plan must not change result type"). The statement
// prepared again, from a translation made against the tables as they now are, runs.
bool IsSchemaChangeError(const std::exception& failure);

// Whether the database refused a value the statement carries rather than the statement
// itself: SQL state class 22, data exception (a text that is no number or date of the
// column's type, a number out of range, a division by zero), whichever back end raised it.
bool IsDataExceptionError(const std::exception& failure);

// Whether the database refused the statement itself: a failure a back end raised (Firebird
// or an ODBC driver) that is no data exception, no lost connection and no cancelled
// request (a syntax error, a name or function the database does not know, a type the
// statement mixes). For a statement the server wrote itself, that is the server's fault.
bool IsStatementError(const std::exception& failure);

// Whether the database refused a value of the statement for an integrity rule: SQL state
// class 23 (a check, a foreign key, a unique key, a column that takes no null), whichever
// back end raised it. The value is the client's to mend.
bool IsIntegrityViolation(const std::exception& failure);

// Whether the database refused a value the client gave rather than the statement: an
// integrity rule (class 23) or a data exception (class 22).
bool IsValueRefused(const std::exception& failure);

// What a client is told of a value refused (see failure_class.h): the server's sentence and
// the kind and name of the rule, never the database's own words or the statement.
std::string ValueRefusedMessage(const std::exception& failure);

inline constexpr const char* kKeyViolationMessage = "Key violation (duplicate key value)";

}  // namespace qel
