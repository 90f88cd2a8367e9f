#include "security/verified_login.h"

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "security/group.h"

namespace qel {

TVerifiedLogin VerifyLogin(TCustomStorage& storage, const TPublicKey& anchor,
                           const std::string& user_name, std::string password) {
  TUserList users;
  users.SetStorage(&storage);
  users.SetTrustedKey(anchor);
  TVerifiedLogin login;
  login.user = users.Authenticate(user_name, std::move(password), TUserList::kPassword);
  TSecurityGroupRoot root;
  root.SetStorage(&storage);
  root.SetKeys(TPrivateKey{}, anchor, true);
  TSecurityGroup& group = root.GetGroup(login.user->group);
  login.administrator = login.user->group.empty() && !login.user->broker_login;
  if (!login.user->group.empty() && !group.HasRecord()) {
    throw Exception(Ansi("Não é possível autenticar o usuário. O grupo \"") + login.user->group +
                    Ansi("\" não existe."));
  }
  const int32_t index = group.IndexOfDataFilter("castelwyne_std_filter");
  if (index >= 0) login.data_filter = group.GetDataFilter(index).filter;
  if (!login.administrator) login.rights = TMethodRights::OfGroup(group);
  return login;
}

}  // namespace qel
