/*
 * Moves security groups between signed, enciphered storage records and a tree in memory. Loading
 * happens on first use: the signature is checked over the enciphered bytes before the body is
 * deciphered and parsed, and saving enciphers first and then signs. Both ways climb to the root
 * for the storage and the key, so these must be set there before a group can load. Synchronizing
 * passes rights downwards: the root rebuilds its security lists from the stored access lists, and
 * other groups take over what their parent has.
 */
#include "security/group.h"

#include <mutex>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "security/digest.h"
#include "security/record_cipher.h"
#include "security/record_primitives.h"

namespace qel {
namespace {

constexpr char kGroupPrefix[] = "GROUP=";
constexpr char kAccessListPrefix[] = "ACCESSLIST=";
constexpr size_t kAccessListPrefixSize = sizeof kAccessListPrefix - 1;
constexpr uint16_t kRecordVersion = 2;

const char kCheckFailed[] = "Could not load group. Security check failed (private data has changed)";

// Guards the process-wide lists below. It is not recursive, so code holding it must not call
// GetAccessList or ClearAccessListCache.
std::mutex access_list_lock;
std::vector<ComPtr<TAccessListCache>>& LoadedAccessLists() {
  static std::vector<ComPtr<TAccessListCache>> lists;
  return lists;
}

std::string LastSegment(const std::string& path) {
  const size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Refuses a count the rest of the stream cannot hold, before a loop runs on it. Dividing instead
// of multiplying avoids overflow: with 45 bytes left and at least 10 per entry, 4 passes and 5 is
// refused.
void CheckCount(int32_t count, TStream& stream, int64_t smallest) {
  if (count < 0 || count > (stream.Size() - stream.Position()) / smallest) {
    throw Exception(kCheckFailed);
  }
}

}  // namespace

// --- TSecurityGroup --------------------------------------------------------------------

TSecurityGroup::TSecurityGroup(std::string name, TSecurityGroup* parent)
    : parent_(parent), name_(std::move(name)) {}

std::unique_ptr<TSecurityGroup> TSecurityGroup::CreateByPath(const std::string& path,
                                                             TSecurityGroup* parent) {
  auto group = std::make_unique<TSecurityGroup>(path, parent);
  group->path_ = path;
  group->opened_by_path_ = true;
  return group;
}

TSecurityGroup::~TSecurityGroup() = default;

// The given name replaces only this group's own last part: for "Sales" under the root, "Stock"
// gives "root\Stock". A group opened by path ignores it.
std::string TSecurityGroup::GetPath(const std::string& name) const {
  if (opened_by_path_) return path_;
  const std::string own = name.empty() ? name_ : name;
  return parent_ ? parent_->GetPath() + "\\" + own : own;
}

TSecurityGroupRoot& TSecurityGroup::Root() {
  for (TSecurityGroup* group = this; group; group = group->parent_) {
    if (group->IsRoot()) return static_cast<TSecurityGroupRoot&>(*group);
  }
  throw Exception("Root group not found");
}

// Loads the group, which IndexOfSecurityList and the data filter methods do not: on a group that
// may not be loaded, call this before them.
int32_t TSecurityGroup::SecurityListCount() {
  LoadGroup();
  return static_cast<int32_t>(security_lists_.size());
}

TSecurityList& TSecurityGroup::GetSecurityList(int32_t index) {
  LoadGroup();
  return *security_lists_.at(static_cast<size_t>(index));
}

int32_t TSecurityGroup::IndexOfSecurityList(const std::string& name) const {
  for (size_t i = 0; i < security_lists_.size(); ++i) {
    if (AnsiSameText(security_lists_[i]->Name(), name)) return static_cast<int32_t>(i);
  }
  return -1;
}

// Does not mark the group as changed; that is left to the caller. The reference survives growth of
// the vector, which holds pointers.
TSecurityList& TSecurityGroup::AddSecurityList(std::unique_ptr<TSecurityList> list) {
  return *security_lists_.emplace_back(std::move(list));
}

void TSecurityGroup::ClearSecurityLists() {
  security_lists_.clear();
  MarkChanged();
}

// Counts only once the group is loaded. Before that dirty_ still has its starting value, true, so
// a new group is written by its first save.
void TSecurityGroup::MarkChanged() {
  if (!loaded_) return;
  ++revision_;
  dirty_ = true;
}

bool TSecurityGroup::HasSubgroup(const std::string& name) const {
  for (const auto& group : subgroups_) {
    if (AnsiSameText(group->name_, name)) return true;
  }
  return false;
}

TSecurityGroup& TSecurityGroup::AddSubgroup(const std::string& name) {
  return *subgroups_.emplace_back(std::make_unique<TSecurityGroup>(name, this));
}

void TSecurityGroup::ClearSubgroups() {
  subgroups_.clear();
  MarkChanged();
}

const TDataFilter& TSecurityGroup::GetDataFilter(int32_t index) const {
  return data_filters_.at(static_cast<size_t>(index));
}

int32_t TSecurityGroup::IndexOfDataFilter(const std::string& name) const {
  for (size_t i = 0; i < data_filters_.size(); ++i) {
    if (AnsiSameText(data_filters_[i].name, name)) return static_cast<int32_t>(i);
  }
  return -1;
}

void TSecurityGroup::AddDataFilter(TDataFilter filter) {
  data_filters_.push_back(std::move(filter));
}

void TSecurityGroup::ClearDataFilters() {
  data_filters_.clear();
  MarkChanged();
}

// Reads the record once; a call made while it is being read returns at once. Without a storage, or
// after an exception, loaded_ stays false and a later call tries again.
void TSecurityGroup::LoadGroup() {
  if (loaded_ || loading_) return;
  TSecurityGroupRoot& root = Root();
  TCustomStorage* storage = root.Storage();
  if (!storage) return;
  if (name_.empty()) {
    // The administrators' group: every access list, all granted, no record.
    for (const std::string& key : storage->ListItems("ACCESSLIST=%")) {
      const std::string name = key.size() > kAccessListPrefixSize ? key.substr(kAccessListPrefixSize) : "";
      security_lists_.push_back(std::make_unique<TAdminSecurityList>(this, name));
    }
    loaded_ = true;
    return;
  }
  loading_ = true;
  try {
    std::unique_ptr<TCustomStorageStream> item =
        storage->ReadItem(kGroupPrefix + GetPath(), false, nullptr);
    const std::string record = item ? StreamBytes(*item) : std::string();
    if (!record.empty()) ReadRecord(record);
    has_record_ = !record.empty();
  } catch (...) {
    loading_ = false;
    throw;
  }
  dirty_ = false;
  loaded_ = true;
  loading_ = false;
}

// Clears first, so a retry after a failed read does not add entries twice. The fields come in the
// order WriteRecord writes them; change both together.
void TSecurityGroup::ReadRecord(const std::string& record) {
  subgroups_.clear();
  security_lists_.clear();
  data_filters_.clear();
  TSecurityGroupRoot& root = Root();

  // enciphered body (L bytes) | signature | L
  if (record.size() < 4) throw Exception(kCheckFailed);
  // The length stands last but is needed first. In a record of 500 bytes it takes bytes 496 to
  // 499; if it is 300, the body is bytes 0 to 299 and the signature starts at 300.
  TMemoryStream whole;
  whole.WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
  whole.SetPosition(static_cast<int64_t>(record.size()) - 4);
  const int32_t length = ReadInt32(whole);
  if (length < 0 || static_cast<size_t>(length) > record.size() - 4) throw Exception(kCheckFailed);
  TSignature signature;
  whole.SetPosition(length);
  try {
    ReadSignature(whole, signature);
  } catch (const EReadError&) {
    throw Exception(kCheckFailed);
  }
  const std::string_view body(record.data(), static_cast<size_t>(length));
  if (!VerifySignature(root.Key(), DigestText(body), signature)) throw Exception(kCheckFailed);

  // The password needs only g, p and y, so a key that cannot sign can still read groups.
  const std::string plain = RecordDecipher(KeyToCipherText(root.Key()), body);
  TMemoryStream stream;
  stream.WriteBuffer(plain.data(), static_cast<int64_t>(plain.size()));
  stream.SetPosition(0);
  const uint16_t version = ReadWord(stream);
  std::string name;
  ReadShortString(stream, name);
  // A record names its group: a validly signed record copied under another key is not
  // that group's. A group opened by path takes its record's name as the whole path or as
  // the path's last part (how subgroups are written).
  const bool same_name = opened_by_path_ ? (name == path_ || name == LastSegment(path_))
                                         : name == name_;
  // Compared exactly, with case. A group opened as "root\Sales" accepts a record named "Sales" or
  // "root\Sales".
  if (!same_name) {
    throw Exception(Ansi("Erro de segurança: o nome do grupo de usuários foi alterado."));
  }
  revision_ = ReadInt32(stream);
  parent_revision_ = ReadInt32(stream);
  const int32_t lists = ReadInt32(stream);
  CheckCount(lists, stream, 10);
  for (int32_t i = 0; i < lists; ++i) {
    auto list = std::make_unique<TSecurityList>(this);
    list->ReadFromStream(stream);
    security_lists_.push_back(std::move(list));
  }
  // Earlier versions hold no filters: there the subgroup count follows the security lists
  // directly.
  if (version >= 2) {
    const int32_t filters = ReadInt32(stream);
    CheckCount(filters, stream, 6);
    for (int32_t i = 0; i < filters; ++i) {
      TDataFilter filter;
      ReadShortString(stream, filter.name);
      ReadShortString(stream, filter.text2);
      ReadShortString(stream, filter.filter);
      data_filters_.push_back(std::move(filter));
    }
  }
  const int32_t subgroups = ReadInt32(stream);
  CheckCount(subgroups, stream, 3);
  for (int32_t i = 0; i < subgroups; ++i) {
    std::string subgroup_name;
    ReadShortString(stream, subgroup_name);
    TSecurityGroup& subgroup = AddSubgroup(subgroup_name);
    subgroup.has_children_ = ReadByte(stream) != 0;
  }
  // Subgroups known only from the stored keys, one level below this path.
  const std::string prefix = kGroupPrefix + GetPath() + "\\";
  // Under "GROUP=root\", the key "GROUP=root\Sales" adds "Sales", while "GROUP=root\Sales\North"
  // is skipped as deeper. The keys are those SetStorage listed, so a group stored since then is
  // not found here.
  for (const std::string& key : root.StoredGroupKeys()) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = key.substr(prefix.size());
    if (rest.empty() || rest.find('\\') != std::string::npos || HasSubgroup(rest)) continue;
    AddSubgroup(rest).has_children_ = true;
  }
}

std::string TSecurityGroup::WriteRecord() {
  TMemoryStream body;
  WriteWord(body, kRecordVersion);
  WriteShortString(body, name_);
  WriteInt32(body, revision_);
  WriteInt32(body, parent_revision_);
  WriteInt32(body, static_cast<int32_t>(security_lists_.size()));
  for (const auto& list : security_lists_) list->WriteToStream(body);
  WriteInt32(body, static_cast<int32_t>(data_filters_.size()));
  for (const TDataFilter& filter : data_filters_) {
    WriteShortString(body, filter.name);
    WriteShortString(body, filter.text2);
    WriteShortString(body, filter.filter);
  }
  WriteInt32(body, static_cast<int32_t>(subgroups_.size()));
  for (const auto& subgroup : subgroups_) {
    WriteShortString(body, subgroup->name_ == "root" ? "Grupo Mestre" : subgroup->name_);
    WriteByte(body, subgroup->has_children_ || !subgroup->subgroups_.empty() ? 1 : 0);
  }
  TSecurityGroupRoot& root = Root();
  // Encipher, then sign: ReadRecord checks the signature against the digest of the enciphered
  // bytes, not of the plain body.
  const std::string enciphered = RecordEncipher(KeyToCipherText(root.Key()), body.ToString());
  TSignature signature;
  SignUntilValid(root.Key(), DigestText(enciphered), signature);
  TMemoryStream record;
  record.WriteBuffer(enciphered.data(), static_cast<int64_t>(enciphered.size()));
  WriteSignature(record, signature);
  WriteInt32(record, static_cast<int32_t>(enciphered.size()));
  return record.ToString();
}

// Writes this group if it is dirty and, when asked, visits its subgroups either way. It does not
// load: a group not yet loaded is still dirty, and what memory holds becomes its record.
void TSecurityGroup::SaveGroup(bool save_children) {
  TSecurityGroupRoot& root = Root();
  if (!root.Storage() || save_lock_ || root.save_lock_ || name_.empty()) {
    throw Exception("Saving of group not allowed");
  }
  loaded_ = true;
  if (dirty_) {
    std::unique_ptr<TCustomStorageStream> item =
        root.Storage()->ReadItem(kGroupPrefix + GetPath(), true, nullptr);
    if (!item) throw Exception("Saving of group not allowed");
    const std::string record = WriteRecord();
    item->WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
    dirty_ = false;
    item->Close();
  }
  if (save_children) {
    for (const auto& subgroup : subgroups_) {
      // Each subgroup loads and takes over this group's lists before it is saved, so a new list
      // travels down the tree in one pass. A subgroup that may not be saved raises and ends the
      // pass.
      subgroup->Synchronize();
      subgroup->SaveGroup(true);
    }
  }
}

// Matches lists by name: one missing here is copied, one present goes through SyncWithParent, and
// one the parent lacks stays. However many change, the revision rises by one.
bool TSecurityGroup::Synchronize() {
  if (!parent_ || name_.empty()) return false;
  LoadGroup();
  bool changed = false;
  for (int32_t i = 0; i < parent_->SecurityListCount(); ++i) {
    TSecurityList& parent_list = parent_->GetSecurityList(i);
    const int32_t own = IndexOfSecurityList(parent_list.Name());
    if (own < 0) {
      auto copy = std::make_unique<TSecurityList>(this);
      copy->CopyFrom(parent_list);
      security_lists_.push_back(std::move(copy));
      changed = true;
    } else if (security_lists_[static_cast<size_t>(own)]->SyncWithParent(parent_list)) {
      changed = true;
    }
  }
  // Set even when no list changed, but without marking the group dirty, so it is stored with the
  // next write.
  parent_revision_ = parent_->revision_;
  if (changed) MarkChanged();
  return changed;
}

// --- TSecurityGroupRoot ----------------------------------------------------------------

TSecurityGroupRoot::TSecurityGroupRoot() : TSecurityGroup("root", nullptr) {}

TSecurityGroupRoot::~TSecurityGroupRoot() {
  // Cached groups point at this root: they go first.
  group_cache_.clear();
}

void TSecurityGroupRoot::SetStorage(TCustomStorage* storage) {
  storage_ = storage;
  stored_group_keys_.clear();
  if (storage_) stored_group_keys_ = storage_->ListItems("GROUP=%");
}

// The lock follows each call both ways: a full key given later lifts it.
void TSecurityGroupRoot::SetKeys(const TPrivateKey& k, const TPublicKey& key, bool public_only) {
  k_ = public_only ? TPrivateKey{} : k;
  key_ = key;
  save_lock_ = public_only;
}

// Cached only after loading, so a group whose load raises is read anew by the next call. Its
// parent is the root whatever the path, and Synchronize compares it with the root's lists.
TSecurityGroup& TSecurityGroupRoot::GetGroup(const std::string& path) {
  const auto found = group_cache_.find(path);
  if (found != group_cache_.end()) return *found->second;
  std::unique_ptr<TSecurityGroup> group = CreateByPath(path, this);
  group->LoadGroup();
  TSecurityGroup& result = *group;
  group_cache_.emplace(path, std::move(group));
  return result;
}

void TSecurityGroupRoot::FreeGroup(const std::string& path) { group_cache_.erase(path); }

// Rebuilds the root's lists: each item of an access list gets state 0, granted, and lists no
// longer stored disappear. Loading first brings in the stored revision, subgroups and filters, and
// lets MarkChanged count.
bool TSecurityGroupRoot::Synchronize() {
  LoadGroup();
  if (!storage_) return false;
  const std::vector<std::string> keys = storage_->ListItems("ACCESSLIST=%");
  security_lists_.clear();
  bool changed = false;
  for (const std::string& key : keys) {
    const std::string name = key.size() > kAccessListPrefixSize ? key.substr(kAccessListPrefixSize) : "";
    if (name == "root") continue;
    ComPtr<INamedAccessList> access_list = GetAccessList(name);
    const int32_t index = IndexOfSecurityList(name);
    if (index < 0) {
      auto list = std::make_unique<TSecurityList>(this);
      list->SetName(name);
      list->SetChecksum(access_list->GetChecksum());
      for (int32_t i = 0; i < access_list->GetCount(); ++i) {
        ComPtr<IAccessItem> item = GetAccessItem(*access_list, i);
        if (!item) continue;
        TAccess& access = list->Add();
        access.key = AccessRecOf(*item).Key;
        access.state = 0;
      }
      security_lists_.push_back(std::move(list));
      MarkChanged();
      changed = true;
    } else if (!changed) {
      changed = security_lists_[static_cast<size_t>(index)]->SyncWithAccessList(*access_list);
    }
  }
  return changed;
}

// The lock is held across the read, so two threads asking for the same list do not both load it. A
// negative checksum never matches, so such a list is read on each call.
ComPtr<INamedAccessList> TSecurityGroupRoot::GetAccessList(const std::string& name) {
  if (!storage_) throw Exception("Root group has no storage");
  const std::lock_guard lock(access_list_lock);
  const int32_t checksum = storage_->GetChecksum(kAccessListPrefix + name);
  auto& lists = LoadedAccessLists();
  for (const auto& list : lists) {
    if (AnsiSameText(list->Name(), name) && list->GetSourceChecksum() == checksum &&
        checksum >= 0) {
      return ComPtr<INamedAccessList>(list.Get());
    }
  }
  // Drops the outdated entry of this name; callers still holding it keep it alive through their
  // own reference.
  std::erase_if(lists, [&](const ComPtr<TAccessListCache>& list) {
    return AnsiSameText(list->Name(), name);
  });
  std::unique_ptr<TCustomStorageStream> item = storage_->ReadItem(kAccessListPrefix + name, false, nullptr);
  ComPtr<TAccessListCache> list =
      TAccessListCache::Create(item ? StreamBytes(*item) : std::string(), checksum, name);
  lists.push_back(list);
  return ComPtr<INamedAccessList>(list.Get());
}

void TSecurityGroupRoot::ClearAccessListCache() {
  const std::lock_guard lock(access_list_lock);
  LoadedAccessLists().clear();
}

}  // namespace qel
