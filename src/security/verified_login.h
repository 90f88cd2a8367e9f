// The login both client roads make (the broker's binary port and the HTTP gateway): the
// user's record opened with the password and checked against the installation's key, its
// group's record read and checked with the same key, and what the group may call and see.
// Fails closed: a record of another key, a group without a stored record, or a record
// that does not verify refuses the login with the reason.
#pragma once

#include <memory>
#include <string>

#include "security/custom_storage.h"
#include "security/elgamal.h"
#include "security/method_rights.h"
#include "security/user.h"

namespace qel {

struct TVerifiedLogin {
  std::shared_ptr<TUser> user;
  bool administrator = false;  // the administrators' group (the empty path)
  std::string data_filter;     // the group's "castelwyne_std_filter" text, or empty
  std::shared_ptr<const TMethodRights> rights;  // null for administrators
};

// The password is wiped. Raises with the failure's message. A name holding "@" is decided
// by the storage's call of "qelsystem.users.login", unless the caller is the broker that
// answers that method (decides_broker_logins): then it is read from its record as well.
TVerifiedLogin VerifyLogin(TCustomStorage& storage, const TPublicKey& anchor,
                           const std::string& user_name, std::string password,
                           bool decides_broker_logins = false);

// The same without a password, for a user someone else vouched for (a system account the
// gateway's settings map to a broker user): the record is read with the installation's key.
TVerifiedLogin VerifyVouchedUser(TCustomStorage& storage, const TPublicKey& anchor,
                                 const std::string& user_name);

}  // namespace qel
