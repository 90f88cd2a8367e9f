// The failures the server core raises towards its clients. Error replies carry the class
// name, so each has the name clients read: EqelServerError for the server's own refusals
// (paused, interface version, an interface being deleted, a service not in this build),
// EqelAdmissionError for a request turned away by the admission limits or its session,
// EqelDatabaseUnavailable for a call that could not reach its database (the server's
// condition, which passes: the client may call again later).
#pragma once

#include <string>
#include <string_view>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelServerError, Exception);
QEL_DECLARE_EXCEPTION(EqelAdmissionError, Exception);
QEL_DECLARE_EXCEPTION(EqelDatabaseUnavailable, Exception);
// A worker refused a forwarded call before running any of it: the master had checked
// another version of the method's library than the worker could load (its file was being
// replaced). The master brings its own version up to the files and sends the call again.
QEL_DECLARE_EXCEPTION(EqelLibraryChanging, Exception);

// The words that begin the answer of a call whose work may have been committed or not: a
// client must not take it for undone and call again.
inline constexpr char kOutcomeUnknownText[] = "The outcome of the call is unknown";
// The words that begin EqelDatabaseUnavailable's message, followed by the database's own.
// They travel with the text through a worker's reply and the HTTP gateway, which answers
// them 503 on every road.
inline constexpr char kDatabaseUnavailableText[] = "The database is not available now";

// The words that begin the message of a statement the server wrote itself (a universe's
// query, run as its own call) that the database refused as a statement, not for a value a
// client gave it: the server's fault, which the HTTP gateway answers 500 and a worker's
// reply carries under EqelServerError. The database's own words follow.
inline constexpr char kStatementRefusedText[] = "The database refused a statement the server wrote";

// EqelDatabaseUnavailable's message over the database's own words.
inline std::string DatabaseUnavailableMessage(std::string_view database_message) {
  return std::string(kDatabaseUnavailableText) + ": " + std::string(database_message);
}

inline std::string StatementRefusedMessage(std::string_view database_message) {
  return std::string(kStatementRefusedText) + ": " + std::string(database_message);
}

inline bool SaysOutcomeUnknown(std::string_view text) {
  return text.find(kOutcomeUnknownText) != std::string_view::npos;
}
inline bool SaysDatabaseUnavailable(std::string_view text) {
  return text.find(kDatabaseUnavailableText) != std::string_view::npos;
}
inline bool SaysStatementRefused(std::string_view text) {
  return text.find(kStatementRefusedText) != std::string_view::npos;
}

}  // namespace qel
