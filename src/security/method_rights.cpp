/*
 * Joins the stored access lists with one group's security lists into a single map from key to
 * granted or not, which Allows then consults without touching the storage or the group again.
 */
#include "security/method_rights.h"

#include "foundation/ansi_case.h"
#include "security/access_list.h"
#include "security/group.h"
#include "security/security_list.h"

namespace qel {
namespace {

constexpr char kListedPrefix[] = "ACCESSLIST=";

}  // namespace

std::shared_ptr<const TMethodRights> TMethodRights::OfGroup(TSecurityGroup& group) {
  auto rights = std::make_shared<TMethodRights>();
  TSecurityGroupRoot& root = group.Root();
  if (root.Storage() == nullptr) return rights;
  group.SecurityListCount();  // loads the group
  for (const std::string& item : root.Storage()->ListItems(std::string(kListedPrefix) + "%")) {
    const std::string name = item.substr(sizeof kListedPrefix - 1);
    const ComPtr<INamedAccessList> list = root.GetAccessList(name);
    if (!list) continue;
    // A list the group has no security list for still enters its keys, as refused.
    const int32_t own = group.IndexOfSecurityList(name);
    TSecurityList* security = own >= 0 ? &group.GetSecurityList(own) : nullptr;
    for (int32_t i = 0; i < list->GetCount(); ++i) {
      const ComPtr<IAccessItem> entry = GetAccessItem(*list, i);
      if (!entry) continue;
      const TAccessRec rec = AccessRecOf(*entry);
      if (rec.Kind == 1 || rec.Key.empty()) continue;  // not found by key
      // A new key starts as false. One grant is enough: a key refused by the first list and
      // granted by the second ends as true.
      bool& granted = rights->granted_[AnsiUpperCase(rec.Key)];
      granted = granted || (security != nullptr && security->GetAccess(rec.Key) == 0);
    }
  }
  return rights;
}

bool TMethodRights::Allows(const std::string& method) const {
  // Cuts at the last colon: "Sales:GetOrders" is looked up as "GETORDERS".
  const size_t colon = method.rfind(':');
  const std::string name = AnsiUpperCase(colon == std::string::npos ? method : method.substr(colon + 1));
  const auto found = granted_.find(name);
  return found == granted_.end() || found->second;
}

}  // namespace qel
