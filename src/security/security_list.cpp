/*
 * Holds the access states of one named list of items for a security group and keeps them in step
 * with their source. SyncWithAccessList grants everything in an access list, while SyncWithParent
 * derives each state from the parent's list, the item's default and the parent's delegation rules.
 * Both clear the seen marks, set them again on entries they meet and use RemoveUnseen to drop the
 * others, and they tell the group when rights changed. Lookups go through an index by key that is
 * rebuilt on demand.
 */
#include "security/security_list.h"

#include "foundation/ansi_case.h"
#include "foundation/com_string.h"
#include "foundation/exception.h"
#include "security/group.h"
#include "security/record_primitives.h"

namespace qel {
namespace {

constexpr uint8_t kGranted = 0;
constexpr uint8_t kDenied = 1;
constexpr uint8_t kDeniedBelow = 2;
// Marks an entry that SyncWithParent has just appended and ResolveState has yet to decide. If no
// access item is found for it the mark stays, and ReadFromStream turns it into kDenied.
constexpr uint8_t kNew = 3;

uint8_t DefaultState(IAccessItem* access_item) {
  return access_item && access_item->DefaultGrant() == 1 ? kGranted : kDenied;
}

std::string CaptionOf(IAccessItem& item) {
  ComPtr<IString> text;
  item.Caption(text.Receive());
  return IStringToStr(text.Get());
}

std::string KeyOf(IAccessItem& item) {
  ComPtr<IString> text;
  item.Key(text.Receive());
  return IStringToStr(text.Get());
}

// Limits a stored count by the bytes that remain, so a damaged count cannot drive a huge loop.
// With 30 bytes left and a smallest item of 3, at most 10 are accepted.
void CheckListCount(int32_t count, TStream& stream, int64_t smallest) {
  if (count < 0 || count > (stream.Size() - stream.Position()) / smallest) {
    throw Exception("Security list damaged");
  }
}

}  // namespace

// Splits the pattern at its stars and looks for the pieces in order. For "ab*cd" the mask becomes
// "*ab*cd": "ab" must start the text, and "cd" must be found after it and end the text, so "abxcd"
// matches and "abxcde" does not. A lone "*" has no pieces and matches any text; an empty pattern
// matches nothing.
bool DelegationMatches(const TDelegationRule& rule, const std::string& text) {
  if (rule.pattern.empty()) return false;
  std::string mask = rule.pattern;
  bool anchored = false;
  if (mask[0] != '*') {
    mask.insert(mask.begin(), '*');
    anchored = true;
  }
  size_t last_star = std::string::npos;
  size_t position = 0;
  for (size_t i = 0; i <= mask.size(); ++i) {
    const bool at_end = i == mask.size();
    if (!at_end && mask[i] != '*') continue;
    if (last_star != std::string::npos && i - last_star > 1) {
      const std::string segment = mask.substr(last_star + 1, i - last_star - 1);
      if (anchored && text.compare(0, segment.size(), segment) != 0) return false;
      anchored = false;
      const size_t found = text.find(segment, position);
      if (found == std::string::npos) return false;
      position = found + segment.size() - 1;
      if (at_end && position + 1 != text.size()) return false;
    }
    last_star = i;
  }
  return true;
}

TSecurityList::TSecurityList(TSecurityGroup* group) : group_(group) {}

uint8_t TSecurityList::GetAccess(const std::string& key) {
  const TAccess* item = Find(key);
  return item ? item->state : kDenied;
}

// Denying is always allowed. Any other state needs the parent's list of the same name to grant the
// key, so a group cannot hand out more than its parent has; without a parent there is no such
// limit.
bool TSecurityList::CanSet(const std::string& key, uint8_t state) {
  TSecurityGroup* parent = group_ ? group_->Parent() : nullptr;
  if (!parent || state == kDenied) return true;
  const int32_t index = parent->IndexOfSecurityList(name_);
  if (index < 0) return false;
  return parent->GetSecurityList(index).GetAccess(key) == kGranted;
}

ComPtr<INamedAccessList> TSecurityList::GetAccessListView(bool filtered, bool only_marked,
                                                          bool redirect) {
  TSecurityGroupRoot& root = group_->Root();
  ComPtr<INamedAccessList> source = root.GetAccessList(name_);
  if (group_->IsRoot() || (!filtered && !redirect)) return source;
  // The callback captures this, so it must not be called once this list is gone.
  ComPtr<TConstrainedAccessList> view = TConstrainedAccessList::Create(
      *source, redirect, only_marked, [this](IAccessItem& item) { return IsGranted(item); });
  return ComPtr<INamedAccessList>(view.Get());
}

bool TSecurityList::IsGranted(IAccessItem& item) { return GetAccess(KeyOf(item)) == kGranted; }

// Rebuilds the index if it is marked dirty, then looks up the key. The pointer leads into items_,
// so adding or removing entries may invalidate it.
TAccess* TSecurityList::Find(const std::string& key) {
  if (index_dirty_) {
    index_.clear();
    for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].key, i);  // first wins
    index_dirty_ = false;
  }
  const auto found = index_.find(key);
  return found == index_.end() ? nullptr : &items_[found->second];
}

TAccess& TSecurityList::Add() {
  // The caller fills in the key only after this returns, so the index cannot be updated here.
  index_dirty_ = true;
  return items_.emplace_back();
}

TAccess& TSecurityList::Append(const std::string& key, uint8_t state) {
  TAccess& item = items_.emplace_back();
  item.key = key;
  item.state = state;
  // Set at once so that RemoveUnseen keeps an entry appended during the running sync.
  item.seen = true;
  if (!index_dirty_) index_.emplace(key, items_.size() - 1);
  return item;
}

TAccess& TSecurityList::AddCopy(const TAccess& item) {
  index_dirty_ = true;
  return items_.emplace_back(item);
}

void TSecurityList::CopyFrom(const TSecurityList& other) {
  name_ = other.name_;
  checksum_ = other.checksum_;
  synced_ = true;
  index_dirty_ = true;
  for (const TAccess& item : other.items_) {
    // Denied entries can be left out because GetAccess answers kDenied for a key it does not find.
    if (item.state != kDenied) items_.push_back(item);
  }
}

// Returns true only if a dropped entry was granted or denied below; losing a denied one takes no
// right away.
bool TSecurityList::RemoveUnseen() {
  bool lost_grant = false;
  std::vector<TAccess> kept;
  kept.reserve(items_.size());
  for (TAccess& item : items_) {
    if (item.seen) {
      kept.push_back(std::move(item));
    } else if (item.state == kGranted || item.state == kDeniedBelow) {
      lost_grant = true;
    }
  }
  items_ = std::move(kept);
  index_dirty_ = true;
  return lost_grant;
}

bool TSecurityList::SyncWithAccessList(INamedAccessList& access_list) {
  // An equal checksum means the list was already taken over, so the whole pass is skipped.
  if (access_list.GetChecksum() == checksum_) return false;
  bool changed = false;
  for (TAccess& item : items_) item.seen = false;
  for (int32_t i = 0; i < access_list.GetCount(); ++i) {
    ComPtr<IAccessItem> entry = GetAccessItem(access_list, i);
    if (!entry) continue;
    const std::string key = KeyOf(*entry);
    if (TAccess* own = Find(key)) {
      own->seen = true;
      if (own->state != kGranted) changed = true;
      own->state = kGranted;
    } else {
      Append(key, kGranted);
      changed = true;
    }
  }
  if (RemoveUnseen()) changed = true;
  synced_ = true;
  if (changed && group_) group_->MarkChanged();
  checksum_ = access_list.GetChecksum();
  return changed;
}

// The first rule whose pattern fits the caption decides, so the order of the rules matters.
// Without a special rule the parent's state is a ceiling: a new item with default grant 1 starts
// as kGranted, and becomes kDeniedBelow under a parent in that state or kDenied under a denying
// one.
void TSecurityList::ResolveState(const TSecurityList& parent, IAccessItem* access_item,
                                 uint8_t parent_state, uint8_t& own_state) const {
  if (!access_item) return;
  if (own_state == kNew) own_state = DefaultState(access_item);
  const std::string caption = CaptionOf(*access_item);
  auto without_rule = [&] {
    if (parent_state == kDenied) {
      own_state = kDenied;
    } else if (parent_state == kDeniedBelow && own_state == kGranted) {
      own_state = kDeniedBelow;
    }
  };
  for (const TDelegationRule& rule : parent.rules_) {
    if (!DelegationMatches(rule, caption)) continue;
    if (parent_state == kGranted && rule.state == kDeniedBelow) {
      own_state = kGranted;
    } else {
      without_rule();
    }
    return;
  }
  without_rule();
}

bool TSecurityList::SyncWithParent(TSecurityList& parent) {
  synced_ = true;
  for (TAccess& item : items_) item.seen = false;
  attached_ = group_->Root().GetAccessList(parent.name_);
  bool added = false;
  bool rights_changed = false;
  for (const TAccess& parent_item : parent.items_) {
    TAccess* own = Find(parent_item.key);
    if (own) {
      if (own->state > kNew) own->state = kDenied;
    } else {
      own = &Append(parent_item.key, kNew);
      added = true;
    }
    own->seen = true;
    ComPtr<IAccessItem> access_item;
    if (attached_) access_item = FindAccessItem(*attached_, parent_item.key);
    uint8_t old = kNew;
    if (parent_item.state != own->state) {
      old = own->state;
      ResolveState(parent, access_item.Get(), parent_item.state, own->state);
      // Only the loss of a right counts. Own state 0 under a parent with 1 becomes 1 and is
      // reported; a new entry that ends as granted is not.
      if ((old == kGranted || old == kDeniedBelow) && own->state != old) rights_changed = true;
    }
    // An entry that stays at its default is left to RemoveUnseen. For example, parent granted, own
    // denied and default denied: GetAccess gives kDenied for the missing key as well.
    if (own->state == DefaultState(access_item.Get()) && own->state == old) own->seen = false;
  }
  attached_.Reset();
  if (!rights_changed) rights_changed = RemoveUnseen();
  if (added) index_dirty_ = true;
  if (rights_changed) group_->MarkChanged();
  return rights_changed;
}

void TSecurityList::ReadFromStream(TStream& stream) {
  // The result can be ignored here and below, since a 16-bit length cannot exceed the default
  // limit of 65535.
  ReadShortString(stream, name_);
  checksum_ = ReadInt32(stream);
  const int32_t count = ReadInt32(stream);
  // The smallest item is a state byte and two length bytes; the smallest rule below has two empty
  // strings and a state byte, hence 5.
  CheckListCount(count, stream, 3);
  for (int32_t i = 0; i < count; ++i) {
    TAccess& item = Add();
    item.state = ReadByte(stream);
    // An unknown state falls back to the strictest one.
    if (item.state > kDeniedBelow) item.state = kDenied;
    ReadShortString(stream, item.key);
  }
  const int32_t rules = ReadInt32(stream);
  CheckListCount(rules, stream, 5);
  for (int32_t i = 0; i < rules; ++i) {
    TDelegationRule& rule = rules_.emplace_back();
    ReadShortString(stream, rule.pattern);
    ReadShortString(stream, rule.text2);
    rule.state = ReadByte(stream);
  }
  index_dirty_ = true;
}

// Must write the fields in the order ReadFromStream takes them, because the stream carries no tags
// to tell them apart.
void TSecurityList::WriteToStream(TStream& stream) const {
  WriteShortString(stream, name_);
  WriteInt32(stream, checksum_);
  WriteInt32(stream, static_cast<int32_t>(items_.size()));
  for (const TAccess& item : items_) {
    WriteByte(stream, item.state);
    WriteShortString(stream, item.key);
  }
  WriteInt32(stream, static_cast<int32_t>(rules_.size()));
  for (const TDelegationRule& rule : rules_) {
    WriteShortString(stream, rule.pattern);
    WriteShortString(stream, rule.text2);
    WriteByte(stream, rule.state);
  }
}

TAdminSecurityList::TAdminSecurityList(TSecurityGroup* group, std::string name)
    : TSecurityList(group) {
  // Assigned in the body because name_ belongs to the base class and cannot be initialised in this
  // list.
  name_ = std::move(name);
}

}  // namespace qel
