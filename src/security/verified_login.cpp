/*
 * Turns a checked user into a TVerifiedLogin: each entry point gets the user from a TUserList of
 * its own, by password or by voucher, and OfGroup adds what the group grants, read under the same
 * key. Failures leave as exceptions, so no caller holds a half-filled login.
 */
#include "security/verified_login.h"

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "security/group.h"

namespace qel {

namespace {

// The user's group read and checked with the installation's key, and what it may call and see.
TVerifiedLogin OfGroup(TCustomStorage& storage, const TPublicKey& anchor,
                       std::shared_ptr<TUser> user) {
  TVerifiedLogin login;
  login.user = std::move(user);
  TSecurityGroupRoot root;
  root.SetStorage(&storage);
  root.SetKeys(TPrivateKey{}, anchor, true);
  TSecurityGroup& group = root.GetGroup(login.user->group);
  // With broker_login set, an empty path does not make an administrator: the user still gets
  // rights from the group below.
  login.administrator = login.user->group.empty() && !login.user->broker_login;
  // Only a named group needs a stored record; the empty path passes without one.
  if (!login.user->group.empty() && !group.HasRecord()) {
    throw Exception(Ansi("Não é possível autenticar o usuário. O grupo \"") + login.user->group +
                    Ansi("\" não existe."));
  }
  const int32_t index = group.IndexOfDataFilter("castelwyne_std_filter");
  if (index >= 0) login.data_filter = group.GetDataFilter(index).filter;
  if (!login.administrator) login.rights = TMethodRights::OfGroup(group);
  return login;
}

}  // namespace

TVerifiedLogin VerifyLogin(TCustomStorage& storage, const TPublicKey& anchor,
                           const std::string& user_name, std::string password,
                           bool decides_broker_logins) {
  // A fresh list per call keeps concurrent logins from sharing its single login state.
  TUserList users;
  users.SetStorage(&storage);
  users.SetTrustedKey(anchor);
  users.SetDecidesBrokerLogins(decides_broker_logins);
  return OfGroup(storage, anchor,
                 users.Authenticate(user_name, std::move(password), TUserList::kPassword));
}

TVerifiedLogin VerifyVouchedUser(TCustomStorage& storage, const TPublicKey& anchor,
                                 const std::string& user_name) {
  TUserList users;
  users.SetStorage(&storage);
  // No trusted key is set, since the anchor itself is the key the record is read with.
  return OfGroup(storage, anchor, users.LoadVouched(user_name, anchor));
}

}  // namespace qel
