// A security list: one group's rights on one access list, a state per item key (0
// granted, 1 denied, also for an absent key, 2 denied with the grants below turned into
// 2). A group's lists follow its parent's at each synchronisation: a parent's denial
// passes down, and the parent's delegation rules can force a grant on items whose
// captions match a pattern. The root's lists are built from the access lists themselves;
// the administrators' group uses TAdminSecurityList, which grants everything.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/byte_stream.h"
#include "foundation/com.h"
#include "security/access_list.h"

namespace qel {

class TSecurityGroup;

struct TAccess {
  std::string key;
  uint8_t state = 0;
  bool seen = false;
};

struct TDelegationRule {
  uint8_t state = 0;
  std::string pattern;
  std::string text2;  // kept and stored
};

// Whether a rule's pattern ("*" wildcards, case counts) matches the text.
bool DelegationMatches(const TDelegationRule& rule, const std::string& text);

class TSecurityList {
 public:
  explicit TSecurityList(TSecurityGroup* group);
  virtual ~TSecurityList() = default;
  TSecurityList(const TSecurityList&) = delete;
  TSecurityList& operator=(const TSecurityList&) = delete;

  virtual uint8_t GetAccess(const std::string& key);
  virtual bool CanSet(const std::string& key, uint8_t state);
  // The access list as the group may see it: unchanged for the root or when neither
  // filtered nor redirect; otherwise the items this list grants.
  virtual ComPtr<INamedAccessList> GetAccessListView(bool filtered, bool only_marked,
                                                     bool redirect);

  bool IsGranted(IAccessItem& item);
  TAccess* Find(const std::string& key);
  TAccess& Add();
  TAccess& AddCopy(const TAccess& item);
  void CopyFrom(const TSecurityList& other);
  bool RemoveUnseen();
  bool SyncWithParent(TSecurityList& parent);
  bool SyncWithAccessList(INamedAccessList& access_list);
  void ReadFromStream(TStream& stream);
  void WriteToStream(TStream& stream) const;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  int32_t Checksum() const { return checksum_; }
  void SetChecksum(int32_t checksum) { checksum_ = checksum; }
  bool Synced() const { return synced_; }
  TSecurityGroup* Group() const { return group_; }
  std::vector<TAccess>& Items() { return items_; }
  const std::vector<TAccess>& Items() const { return items_; }
  std::vector<TDelegationRule>& Rules() { return rules_; }
  const std::vector<TDelegationRule>& Rules() const { return rules_; }

 protected:
  void ResolveState(const TSecurityList& parent, IAccessItem* access_item, uint8_t parent_state,
                    uint8_t& own_state) const;
  // A seen item, kept in the index while the index is current.
  TAccess& Append(const std::string& key, uint8_t state);

  bool synced_ = false;
  bool index_dirty_ = true;
  TSecurityGroup* group_;
  std::string name_;
  int32_t checksum_ = 0;
  std::vector<TAccess> items_;
  std::vector<TDelegationRule> rules_;
  std::unordered_map<std::string, size_t> index_;
  ComPtr<INamedAccessList> attached_;
};

class TAdminSecurityList final : public TSecurityList {
 public:
  TAdminSecurityList(TSecurityGroup* group, std::string name);
  uint8_t GetAccess(const std::string&) override { return 0; }
  bool CanSet(const std::string&, uint8_t) override { return true; }
};

}  // namespace qel
