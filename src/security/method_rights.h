// What a group may call, taken from its security lists when its user logs in: every key of
// every stored access list, each with whether the group is granted it (state 0). A method
// named by an access list is callable only when granted; one that no access list names is
// not the lists' to refuse. The administrators' group is granted everything and needs none.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace qel {

class TSecurityGroup;

class TMethodRights {
 public:
  // The rights of a loaded group of a root that has its storage.
  static std::shared_ptr<const TMethodRights> OfGroup(TSecurityGroup& group);

  // The method's name may carry its data source before a ":"; compared without case.
  bool Allows(const std::string& method) const;

 private:
  std::map<std::string, bool> granted_;  // upper-case key
};

}  // namespace qel
