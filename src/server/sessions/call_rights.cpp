/*
 * Decides whether a caller may run a method: the broker and administrators pass at once, the
 * security library is closed to everyone else, and a user's group rights are asked last. A
 * caller's kind is also turned into text and back through one table.
 */
#include "server/sessions/call_rights.h"

#include <iterator>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/ansi_case.h"
#include "server/server_errors.h"

namespace qel {

namespace {

// Indexed by Kind, so the order must stay the enum's: kUser is 2 and gives "user".
constexpr const char* kKindTexts[] = {"broker", "anonymous", "user", "administrator"};

}  // namespace

const char* CallerKindText(TqelCallRights::Kind kind) {
  return kKindTexts[kind];
}

TqelCallRights::Kind CallerKindOf(std::string_view text) {
  for (uint8_t kind = 0; kind < std::size(kKindTexts); ++kind)
    if (text == kKindTexts[kind]) return static_cast<TqelCallRights::Kind>(kind);
  return TqelCallRights::kAnonymous;
}

bool IsSecurityLibraryMethod(const std::string& method) {
  // The last colon ends the data source: "pool:castelwyn.users.x" is tested as
  // "castelwyn.users.x", so a prefix does not hide the method.
  const size_t colon = method.rfind(':');
  const std::string name = colon == std::string::npos ? method : method.substr(colon + 1);
  return AnsiStartsText(name, "castelwyn.users.");
}

void CheckCallRights(const TqelCallRights& caller, const std::string& method) {
  if (caller.kind == TqelCallRights::kBroker || caller.kind == TqelCallRights::kAdministrator)
    return;
  if (IsSecurityLibraryMethod(method)) {
    static const std::string& message =
        LastingAnsi("PERMISSÃO NEGADA: só administradores chamam os métodos de segurança: ");
    throw EqelServerError(message + method);
  }
  // A user without a rights object is refused; an anonymous caller passes here, as this function
  // does not consult the anonymous setting.
  if (caller.kind == TqelCallRights::kUser && (!caller.rights || !caller.rights->Allows(method))) {
    static const std::string& message =
        LastingAnsi("PERMISSÃO NEGADA: o grupo do usuário não tem acesso a ");
    throw EqelServerError(message + method);
  }
}

}  // namespace qel
