// Security groups: a tree under the root group "root", each group with its rights on
// each access list (security lists), its named data filters (row filters applied to a
// session) and its subgroups. Each group is one signed and enciphered record of the
// security storage under "GROUP=" + its path. The root also holds the key that checks and
// signs group records, the storage, the groups opened by path, and reaches the access
// lists through a cache shared by the whole process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi_case.h"
#include "security/access_list.h"
#include "security/custom_storage.h"
#include "security/elgamal.h"
#include "security/security_list.h"

namespace qel {

class TSecurityGroupRoot;

struct TDataFilter {
  std::string name;
  std::string text2;  // kept and stored
  std::string filter;
};

class TSecurityGroup {
 public:
  TSecurityGroup(std::string name, TSecurityGroup* parent);
  // A group opened by its path: name and path are both the path.
  static std::unique_ptr<TSecurityGroup> CreateByPath(const std::string& path,
                                                      TSecurityGroup* parent);
  virtual ~TSecurityGroup();
  TSecurityGroup(const TSecurityGroup&) = delete;
  TSecurityGroup& operator=(const TSecurityGroup&) = delete;

  virtual bool Synchronize();
  virtual void LoadGroup();
  virtual void SaveGroup(bool save_children);

  std::string GetPath(const std::string& name = {}) const;
  TSecurityGroup* Parent() const { return parent_; }
  TSecurityGroupRoot& Root();
  virtual bool IsRoot() const { return false; }

  int32_t SecurityListCount();
  TSecurityList& GetSecurityList(int32_t index);
  int32_t IndexOfSecurityList(const std::string& name) const;
  TSecurityList& AddSecurityList(std::unique_ptr<TSecurityList> list);
  void ClearSecurityLists();
  void MarkChanged();

  bool HasSubgroup(const std::string& name) const;
  TSecurityGroup& AddSubgroup(const std::string& name);
  const std::vector<std::unique_ptr<TSecurityGroup>>& Subgroups() const { return subgroups_; }
  void ClearSubgroups();

  int32_t DataFilterCount() const { return static_cast<int32_t>(data_filters_.size()); }
  const TDataFilter& GetDataFilter(int32_t index) const;
  int32_t IndexOfDataFilter(const std::string& name) const;
  void AddDataFilter(TDataFilter filter);
  void ClearDataFilters();

  const std::string& Name() const { return name_; }
  int32_t Revision() const { return revision_; }
  int32_t ParentRevision() const { return parent_revision_; }
  bool Dirty() const { return dirty_; }
  bool Loaded() const { return loaded_; }
  // Whether loading found the group's stored record (a group never saved has none).
  bool HasRecord() const { return has_record_; }
  bool HasChildren() const { return has_children_; }
  void SetSaveLock(bool lock) { save_lock_ = lock; }

 protected:
  void ReadRecord(const std::string& record);
  std::string WriteRecord();

  bool dirty_ = true;
  bool loaded_ = false;
  bool loading_ = false;
  bool has_record_ = false;
  int32_t revision_ = 0;
  int32_t parent_revision_ = -1;
  TSecurityGroup* parent_;
  std::vector<std::unique_ptr<TSecurityGroup>> subgroups_;
  std::vector<std::unique_ptr<TSecurityList>> security_lists_;
  std::vector<TDataFilter> data_filters_;
  std::string name_;
  std::string path_;
  bool save_lock_ = false;
  bool has_children_ = false;
  bool opened_by_path_ = false;
};

class TSecurityGroupRoot final : public TSecurityGroup {
 public:
  TSecurityGroupRoot();
  ~TSecurityGroupRoot() override;

  bool IsRoot() const override { return true; }
  bool Synchronize() override;

  // The storage is not owned. Lists its "GROUP=%" keys.
  void SetStorage(TCustomStorage* storage);
  TCustomStorage* Storage() const { return storage_; }
  // A check-only key also locks saving. The k given is kept, never signed with.
  void SetKeys(const TPrivateKey& k, const TPublicKey& key, bool public_only);
  const TPublicKey& Key() const { return key_; }

  // The group of that path (compared without case), loaded once and then cached.
  TSecurityGroup& GetGroup(const std::string& path);
  // Frees a group opened by path; the next GetGroup reads it again.
  void FreeGroup(const std::string& path);
  const std::vector<std::string>& StoredGroupKeys() const { return stored_group_keys_; }

  // The access list of that name, from the process-wide cache while the storage's
  // checksum is unchanged (and not negative).
  ComPtr<INamedAccessList> GetAccessList(const std::string& name);
  // Empties the process-wide cache of access lists.
  static void ClearAccessListCache();

 private:
  struct TAnsiLess {
    bool operator()(const std::string& a, const std::string& b) const {
      return AnsiCompareText(a, b) < 0;
    }
  };

  TPrivateKey k_;
  TPublicKey key_;
  TCustomStorage* storage_ = nullptr;
  std::map<std::string, std::unique_ptr<TSecurityGroup>, TAnsiLess> group_cache_;
  std::vector<std::string> stored_group_keys_;
};

}  // namespace qel
