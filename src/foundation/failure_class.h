// What a failure is, for the client that gets it: told once where the failure is born (a
// database driver by its SQL state and connection, a check rule, a worker that ended) and
// read the same way on every road, whether the failure came as a typed exception, as an
// error reply's "(method) (class)" header, or as a text that crossed a worker's pipe, a
// JavaScript method or an extension library and kept only its words. Each class has one
// HTTP status, one class name on the binary port and one rule for what its answer may show.
#pragma once

#include <string>
#include <string_view>

#include "foundation/exception.h"

namespace qel {

enum class FailureClass {
  kUnclassified,    // nothing says what it is: the road answers its own default
  kValueRefused,    // the database refused a value the client sent (a check, a key): 400
  kRuleBroken,      // the call breaks a rule of the application (not enough stock): 422
  kNotFound,        // 404
  kNoRight,         // 403
  kUnavailable,     // the server's passing condition (its database away): 503 + Retry-After
  kOutcomeUnknown,  // the call reached the server and its work may have been committed: 500
  kServerFault,     // the server's own fault (a statement it wrote refused): 500
};

// The server's own refusals and faults.
QEL_DECLARE_EXCEPTION(EqelServerError, Exception);
// A call that could not reach its database: the client may call again later.
QEL_DECLARE_EXCEPTION(EqelDatabaseUnavailable, Exception);
// A value of the call that the database refused (a check or a key): the client's to mend.
QEL_DECLARE_EXCEPTION(EqelValueRefused, Exception);
// A call whose work may have been committed or not: it must not be taken for undone.
QEL_DECLARE_EXCEPTION(EqelOutcomeUnknown, Exception);

// The words that begin the answer of a call whose work may have been committed or not.
inline constexpr char kOutcomeUnknownText[] = "The outcome of the call is unknown";
// The words that begin EqelDatabaseUnavailable's message; the database's own words follow
// for the log and are left out of every answer.
inline constexpr char kDatabaseUnavailableText[] = "The database is not available now";
// The words that begin the message of a statement the server wrote itself that the
// database refused as a statement: the server's fault.
inline constexpr char kStatementRefusedText[] = "The database refused a statement the server wrote";
// The words that begin EqelValueRefused's message; the kind and name of the constraint
// follow.
inline constexpr char kValueRefusedText[] = "The database refused a value of the call";
// The words a rule's message is given when it leaves the call through a text alone (a
// JavaScript method's error): its class is then read from them.
inline constexpr char kRuleBrokenText[] = "The call breaks a rule";

// The words that begin EqelLoginUnavailable's message: a login the server could not
// judge now (its security store away). What follows is for the log alone.
inline constexpr char kLoginUnavailableText[] = "Login not possible now";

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

// The class of a failure from its class name and its text. The class name counts first
// (a typed exception); then a class named in the text's "(method) (class)" header of an
// error reply; then the words above anywhere in the text (a failure that crossed a worker,
// a JavaScript method or an extension as text).
FailureClass ClassOfFailure(std::string_view class_name, std::string_view text);

// The HTTP status of a class; an unclassified failure keeps the road's own.
int HttpStatusOf(FailureClass failure, int unclassified_status);

// The class name a binary client reads for a class; an unclassified failure keeps its own.
std::string BinaryClassOf(FailureClass failure, std::string_view unclassified_name);

// What a client is shown of a failure's text: never the statement a script ran (from
// " at SQL: " on), and of a database away, a login not possible now or a statement the
// server wrote refused only the server's own sentence, not the database's or the system's
// words (which may carry SQL, file paths or the server's settings). The log keeps the
// whole text.
std::string AnswerText(std::string_view text);

// Raises the class's exception for a text that says its class, so that it goes on as
// what it is; returns for an unclassified text. The text is kept whole.
void RaiseIfClassified(std::string_view class_name, const std::string& text);

// The text of a failure that goes on as its text alone (into a JavaScript method, back
// from a nested call): when only its class name says its class, the class's words are
// put before it, so that RaiseIfClassified and every road read it again.
std::string TextWithClassWords(const std::exception& failure);

// "CHECK constraint ORDERS_QTY" from a database's words about a refused value: the kind
// of constraint and its name, or the kind alone when no name can be read.
std::string RefusedConstraint(std::string_view database_message);

}  // namespace qel
