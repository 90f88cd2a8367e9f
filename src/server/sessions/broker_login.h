// Who a client on the binary port is, as the broker checked it. A client logs in by calling
// "qelsystem.users.login" with the parameters "username" and "password": the broker reads
// the user's record and group through the application's "castelwyn.users.*" methods, run
// here in-process, and keeps the user, its group and its group's row filters on the broker
// session, with a random ticket that the answer hands back. Later calls carry the ticket in
// their client tag "castelwyne_ticket"; only a call with the right ticket runs as that user.
// The identity tags a client sends ("client_username", "client_usergroup",
// "castelwyne_c_grp", "castelwyne_data_filter", "client_is_admin") are never believed: they
// are replaced by the session's. A client asks for the one administrative session by
// sending "client_is_admin" as "1" with its login; only an administrator gets it. A client without a login runs without a group and may call only the methods
// the setting "anonymous_methods" opens.
#pragma once

#include <memory>
#include <string>

#include "foundation/exception.h"
#include "recordset/recordset.h"
#include "security/elgamal.h"
#include "security/method_rights.h"

namespace qel {

class TqelServer;

// A login the security storage could not decide (a method of it failed, its database
// being away) or the broker could not check for a reason of its own (a file or a library
// it could not open): an error of the broker, not a refused password.
QEL_DECLARE_EXCEPTION(EqelLoginUnavailable, Exception);

// Whether a login's failure is the server's (an operating-system call failed: a file,
// a library, the process's descriptors) and so no verdict on the credentials.
bool IsServerFault(const std::exception& error);
// The installation's checking key for a login; a key file that is missing or unusable is
// the server's fault, raised as EqelLoginUnavailable.
TPublicKey LoginTrustAnchor();
// How long a client told that a login is not possible now waits before it tries again,
// in seconds ("Retry-After").
inline constexpr int kLoginRetryAfterSeconds = 5;

struct TqelSessionIdentity {
  bool logged_in = false;
  std::string user_name;
  std::string group;        // the path of the user's group
  std::string data_filter;  // the group's row filters in their text form, or empty
  std::string ticket;
  bool administrator = false;  // the user's group is the administrators' (the empty path)
  std::shared_ptr<const TMethodRights> rights;  // what the group may call; null for administrators
};

class TqelBrokerLogin {
 public:
  static constexpr char kLoginMethod[] = "qelsystem.users.login";
  static constexpr char kTicketTag[] = "castelwyne_ticket";

  static bool IsLoginMethod(const std::string& method);
  // Whether a ticket a client gave is the one kept (never an empty one), in a time that
  // does not depend on where they differ.
  static bool SameTicket(const std::string& given, const std::string& kept);
  // A name matches a pattern of the comma list, without case; "*" stands for any text.
  static bool MatchesAny(const std::string& patterns, const std::string& method);
  // Whether a client without a login may call the method (setting "anonymous_methods").
  static bool AnonymousAllowed(const std::string& method);

  // Checks the user's password, access hours and validity, opens the user's group and
  // answers the identity with a new ticket. Failed logins are slowed per user name and per
  // address. The password is wiped. Raises with the failure's message.
  static TqelSessionIdentity Login(TqelServer* server, std::string user_name,
                                   std::string password, const std::string& address);
  // The same check without the throttle and without a ticket, for a caller in this
  // process that slows failed logins itself (the HTTP gateway asking about a name
  // holding "@").
  static TqelSessionIdentity Check(TqelServer* server, std::string user_name,
                                   std::string password);
  // A parameter's value as text (empty when absent or null), from the first row.
  static std::string ParamText(TqelRecordset& params, const char* name);
  // The answer of a login: one row of USERNAME, GROUPNAME and TICKET.
  static std::unique_ptr<TqelRecordset> Answer(const TqelSessionIdentity& identity);
};

}  // namespace qel
