/*
 * Joins two definition sets by copying into the target what it lacks and adjusting what both have.
 * A merge first copies groups, then works out a base order for each group, then walks the source
 * definitions, appending new ones and updating shared ones. The base orders are taken before the
 * first definition is added, because appending changes both the orders and the count they are
 * derived from. When the target takes in its base, a last pass moves the target's own definitions
 * behind the base's.
 */
#include "contract/symbol_defs_merge.h"

#include <map>

#include "foundation/ansi_case.h"
#include "recordset/group_def.h"
#include "recordset/lookup_list.h"
#include "recordset/symbol_defs.h"

namespace qel {

namespace {

// The highest order among the definitions of a group (upper-case name, "" for none), -1
// when the group has none.
int HighestOrder(const TQELCustomSymbolDefs& set, const std::string& group) {
  // The start of -1 lets callers tell a group without definitions from one whose highest order is
  // 0.
  int highest = -1;
  for (int32_t i = 0; i < set.GetCount(); ++i) {
    const TQELSymbolDef& def = set.GetItem(i);
    if (AnsiUpperCase(def.GetGroupName()) == group) highest = std::max<int>(highest, def.Order());
  }
  return highest;
}

// Kinds count only as zero or not zero: groups of kinds 1 and 2 with the same name are the same
// group, kinds 0 and 1 are not.
bool HasGroup(const TQELCustomSymbolDefs& set, const TQELGroupDef& group) {
  for (int32_t i = 0; i < set.GetGroupCount(); ++i) {
    const TQELGroupDef& own = set.GetGroup(i);
    if ((own.Kind() == 0) == (group.Kind() == 0) && AnsiSameText(own.Name(), group.Name())) {
      return true;
    }
  }
  return false;
}

const TQELGroupDef* FindGroupOf(const TQELCustomSymbolDefs& set, std::string_view name) {
  return set.FindGroup(name);
}

// Every definition but the one kept whose order is at least the given one moves up.
void MakeRoom(TQELCustomSymbolDefs& set, int order, const TQELSymbolDef* kept) {
  // The shift covers the whole set, not one group. With order 2, the orders 1, 2, 3 become 1, 3,
  // 4.
  for (int32_t i = 0; i < set.GetCount(); ++i) {
    TQELSymbolDef& def = set.GetItem(i);
    if (&def != kept && def.Order() >= order) def.SetOrder(static_cast<uint16_t>(def.Order() + 1));
  }
}

class Merger {
 public:
  Merger(const TQELCustomSymbolDefs& source, TQELCustomSymbolDefs& target, TQELMergeMode mode,
         const std::string& source_library,
         const std::function<bool(std::string_view)>& in_source_library)
      : source_(source),
        target_(target),
        mode_(mode),
        origin_(source.GetFullName()),
        source_library_(source_library),
        in_source_library_(in_source_library) {}

  void Run() {
    CopyGroups();
    BaseOrders();
    for (int32_t p = 0; p < source_.GetCount(); ++p) {
      const TQELSymbolDef& def = source_.GetItem(p);
      const int32_t index = target_.IndexOf(def.Name());
      if (index < 0) {
        Append(def, p);
      } else {
        Update(def, target_.GetItem(index));
      }
    }
    if (mode_ == TQELMergeMode::kBase) MoveOwnBehindBase();
  }

 private:
  void CopyGroups() {
    for (int32_t i = 0; i < source_.GetGroupCount(); ++i) {
      const TQELGroupDef& group = source_.GetGroup(i);
      if (HasGroup(target_, group)) continue;
      TQELGroupDef& copy = target_.NewGroup(group.Kind());
      copy = group;
      // Set after the assignment, so that the flag holds whatever the source group carried.
      copy.SetOwned(true);
    }
  }

  void BaseOrders() {
    const TQELCustomSymbolDefs& orders = mode_ == TQELMergeMode::kExtension ? target_ : source_;
    std::vector<std::string> names{std::string()};
    for (int32_t i = 0; i < target_.GetGroupCount(); ++i) {
      names.push_back(AnsiUpperCase(target_.GetGroup(i).Name()));
    }
    for (const std::string& name : names) {
      const int highest = std::max(HighestOrder(orders, name), 0);
      // A group without definitions in the target starts behind everything there: with 5
      // definitions and a highest order of 0 the base is 5 + 0 + 1 = 6. A group that has some
      // starts from the highest order found above.
      base_[name] = HighestOrder(target_, name) < 0 ? target_.GetCount() + highest + 1 : highest;
    }
  }

  int BaseOf(const std::string& group) {
    const auto it = base_.find(group);
    if (it != base_.end()) return it->second;
    return base_[group] = std::max(HighestOrder(target_, group), 0);
  }

  void Append(const TQELSymbolDef& def, int32_t position) {
    const std::string group = AnsiUpperCase(def.GetGroupName());
    // Asked before BaseOf, which enters an unknown group into the map and would make it look
    // known.
    const bool new_group = base_.find(group) == base_.end();
    TQELSymbolDef& copy = target_.AddSymbol(def.Name());
    copy.AssignAndReindex(def, false);
    if (mode_ == TQELMergeMode::kExtension) {
      // A definition of order 2 at position 1, in a group with base 4, gets order 7; the
      // definitions at 8 and above move up by one.
      const int order = def.Order() + BaseOf(group) + position;
      MakeRoom(target_, order + 1, &copy);
      copy.SetOrder(static_cast<uint16_t>(order));
      if (new_group) TakeGroupAttributes(def.GetGroupName(), order);
      copy.SetExtensionOrigin(origin_);
    } else {
      copy.SetBaseOrigin(origin_);
    }
    const std::string& lookup = copy.LookupStruct();
    if (!lookup.empty() && !TLookupList::IsListText(lookup) && in_source_library_ &&
        in_source_library_(lookup)) {
      copy.SetLookupStruct(source_library_ + "." + lookup);
    }
  }

  // A group that only the new definition brought: it takes the source group's attributes
  // and the definition's order as its base.
  void TakeGroupAttributes(const std::string& name, int order) {
    // Later definitions of this group in the same run count from this order.
    base_[AnsiUpperCase(name)] = order;
    const TQELGroupDef* from = FindGroupOf(source_, name);
    TQELGroupDef* to = target_.FindGroup(name);
    if (from == nullptr || to == nullptr || from == to) return;
    // The assignment replaces the kind as well, so the target group's own is saved and put back.
    const uint8_t kind = to->Kind();
    *to = *from;
    to->SetKind(kind);
    to->SetOwned(true);
  }

  void Update(const TQELSymbolDef& def, TQELSymbolDef& own) {
    // The definition came from this same source in an earlier merge; merging again leaves it
    // alone.
    if (AnsiSameText(own.ExtensionOrigin(), origin_)) return;
    if (mode_ == TQELMergeMode::kBase) own.SetOrder(def.Order());
    if (TLookupList::IsListText(own.LookupStruct())) {
      // A list is joined only with another list. Against a structure name the target's list stays
      // as it is.
      if (!TLookupList::IsListText(def.LookupStruct())) return;
      TLookupList mine, theirs;
      mine.LoadFromText(own.LookupStruct());
      theirs.LoadFromText(def.LookupStruct());
      mine.Merge(theirs);
      own.SetLookupStruct(mine.ToText());
      return;
    }
    // The four lookup fields change together, because the display and key fields belong to the
    // structure named beside them. In base mode the target's own lookup stays.
    if (mode_ == TQELMergeMode::kExtension && !def.LookupStruct().empty() &&
        def.LookupStruct() != own.LookupStruct()) {
      own.SetLookupStruct(def.LookupStruct());
      own.SetLookupDisplay(def.LookupDisplay());
      own.SetLookupDisplay2(def.LookupDisplay2());
      own.SetLookupKey(def.LookupKey());
    }
  }

  void MoveOwnBehindBase() {
    for (int32_t i = 0; i < target_.GetCount(); ++i) {
      TQELSymbolDef& own = target_.GetItem(i);
      if (source_.IndexOf(own.Name()) >= 0) continue;
      // Taken from a base earlier and without an expression of its own, so it does not count as
      // the target's own definition.
      if (!own.BaseOrigin().empty() && own.SourceExpression().empty()) continue;
      const std::string group = AnsiUpperCase(own.GetGroupName());
      const int order = BaseOf(group) + 1;
      MakeRoom(target_, order, &own);
      own.SetOrder(static_cast<uint16_t>(order));
      // The next one of the group goes behind this one: from a base of 3 they get 4, then 5.
      base_[group] = order;
    }
  }

  const TQELCustomSymbolDefs& source_;
  TQELCustomSymbolDefs& target_;
  TQELMergeMode mode_;
  std::string origin_;
  // Held by reference, like the function below: both must outlive the object, which lives only
  // inside the MergeSymbolDefs call.
  const std::string& source_library_;
  const std::function<bool(std::string_view)>& in_source_library_;
  std::map<std::string, int> base_;  // upper-case group name ("" for none) -> base order
};

}  // namespace

void MergeSymbolDefs(const TQELCustomSymbolDefs& source, TQELCustomSymbolDefs& target,
                     TQELMergeMode mode, const std::string& source_library,
                     const std::function<bool(std::string_view)>& in_source_library) {
  Merger(source, target, mode, source_library, in_source_library).Run();
}

}  // namespace qel
