// Who may call what, decided by one check that both client roads make: the binary port
// (after the login's ticket is checked) and the HTTP gateway inside the broker (after its
// session's login). The security library ("castelwyn.users.*") is the broker's own
// business: administrators and the broker itself may call it, nobody else, whatever the
// setting "anonymous_methods" opens. A logged-in user of any other group may call a method
// an access list names only when the group is granted it.
//
// The broker's own calls (its login's reads of the security records) are commands it
// makes in-process: their caller is kBroker, a value of the command object that no
// client tag reaches. A call the master forwards to a worker takes its caller's kind
// along in a tag only the master writes (request_tags::kCallerKind); the worker knows
// the kind, not the group's rights, which only calls from a client are checked against.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "security/method_rights.h"

namespace qel {

struct TqelCallRights {
  enum Kind : uint8_t { kBroker, kAnonymous, kUser, kAdministrator };
  Kind kind = kBroker;
  std::shared_ptr<const TMethodRights> rights;  // for kUser; null grants nothing listed
};

// The kind as a forwarded call carries it, and back: a text that names no kind is
// kAnonymous, the caller that may least.
const char* CallerKindText(TqelCallRights::Kind kind);
TqelCallRights::Kind CallerKindOf(std::string_view text);

// A method of the security library (its name may carry a data source before ":").
bool IsSecurityLibraryMethod(const std::string& method);
// Raises EqelServerError "PERMISSÃO NEGADA: ..." with the reason when the caller may not
// call the method.
void CheckCallRights(const TqelCallRights& caller, const std::string& method);

}  // namespace qel
