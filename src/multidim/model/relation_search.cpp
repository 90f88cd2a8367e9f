// The relation search; see relation_search.h.
#include "multidim/model/relation_search.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/model_text.h"
#include "multidim/model/universe.h"
#include "platform/debug_output.h"

namespace qel {

namespace {

// Finds the relations that join two objects, first the stated ones and then ones reached by other
// ways. FindRelations replaces aliases, searches between the objects or, for dotted aliases,
// between their roots, adds the relations along dotted paths, and finally puts the given aliases
// back. FindDirectRelations scans both objects' lists, then tries class-file outriggers, and last
// derives joins from dimensions both objects link to. Relations found in the model are shown in
// the result without being owned; derived ones belong to it. kMaxDepth bounds both recursive
// searches, and going beyond it raises an error.
constexpr int32_t kMaxDepth = 100;

// Orders keys and link texts by CompareNames. FindPath's sorted list of visited keys depends on
// the same order being used for searching and inserting.
struct TNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return CompareNames(a, b) < 0;
  }
};

std::string KeyOf(const std::string& alias, const std::string& name) {
  // An empty alias stands for the name: "" and "cliente" give "cliente$cliente", while
  // "vendas.cliente" and "cliente" give "vendas.cliente$cliente".
  return (alias.empty() ? name : alias) + "$" + name;
}

// The alias part of a key cut at its first ".".
std::string KeyRoot(std::string_view key) {
  const std::string alias = BeforeDollar(key);
  // "vendas.cliente$cliente" gives "vendas"; an alias without a dot is its own root, unlike in
  // AliasRoot, which returns "" for it.
  return alias.substr(0, alias.find('.'));
}

bool SameRoot(std::string_view a, std::string_view b) { return SameName(KeyRoot(a), KeyRoot(b)); }

bool Touches(const TMDORelation& relation, const std::string& key) {
  return SameName(relation.Left().MDOKey, key) || SameName(relation.Right().MDOKey, key);
}

// The side of relation across from the object whose base key is base (by base keys).
const TMDORelationField* BaseOtherSide(const TMDORelation& relation, const std::string& key) {
  // Comparing base keys lets the derived "vendas.cliente$cliente" match a side that says
  // "cliente$cliente".
  const std::string base = BaseKey(key);
  if (SameName(BaseKey(relation.Left().MDOKey), base)) return &relation.Right();
  if (SameName(BaseKey(relation.Right().MDOKey), base)) return &relation.Left();
  return nullptr;
}

// "base key.attribute" of the side across from key, or "" when neither side is key's.
std::string BaseSideText(const TMDORelation& relation, const std::string& key) {
  const TMDORelationField* side = BaseOtherSide(relation, key);
  if (side == nullptr || side->MDOKey.empty()) return "";
  return BaseKey(side->MDOKey) + "." + side->AttributeName;
}

bool IsDimension(TMDO& mdo) { return mdo.GetKind() == kMDODimension; }
bool IsFact(TMDO& mdo) { return mdo.GetKind() == kMDOFact; }

// One link of an object to another through one of its attributes.
struct TSharedLink {
  // The two vectors run in parallel. An object adds itself to a link at most once, so two entries
  // mean that both objects have the link, the first object's entry at index 0.
  std::vector<TMDORelation*> relations;
  std::vector<std::string> other_keys;
};

}  // namespace

std::string BaseKey(std::string_view key) {
  // Only dotted keys change: in "vendas.cliente$cliente" the text after the last dot is
  // "cliente$cliente", whose part before the "$" then serves as both alias and name.
  const size_t dot = key.rfind('.');
  if (dot == std::string_view::npos) return std::string(key);
  const std::string name = BeforeDollar(key.substr(dot + 1));
  return name + "$" + name;
}

std::string AliasRoot(std::string_view alias) {
  const size_t dot = alias.find('.');
  // The empty result tells callers that the alias has no dot.
  return dot == std::string_view::npos ? std::string() : std::string(alias.substr(0, dot));
}

bool IsDirectChild(TMDO& child, TMDO& parent) {
  const std::string& alias = child.Alias();
  // An undotted alias passes for whatever parent is given. Otherwise just one segment may follow
  // the parent: under "vendas", "vendas.cliente" passes and "vendas.cliente.cidade" does not,
  // unless the parent has IsQueryObject set.
  if (alias.find('.') == std::string::npos) return true;
  const std::string prefix = parent.Alias() + ".";
  if (StartsWithName(alias, prefix) && alias.find('.', prefix.size()) == std::string::npos) {
    return true;
  }
  return parent.IsQueryObject != 0;
}

void CopyRelations(TMDORelationsList& from, TMDORelationsList& to, const std::string& owner_key,
                   const std::function<void(TMDORelation& copy)>& made) {
  for (int32_t i = 0; i < from.Count(); ++i) {
    TMDORelation& relation = from.GetItem(i);
    if (to.IndexOfMDOJoin(relation) >= 0) continue;
    // A relation with the wanted owner key passes over as it is: handed on if from holds it,
    // otherwise just shown, in which case it must outlive to.
    if (SameName(relation.OwnerKey, owner_key)) {
      std::unique_ptr<TMDORelation> held = from.Release(i);
      if (held != nullptr) {
        to.AppendOwned(std::move(held));
      } else {
        to.Append(relation);
      }
      continue;
    }
    auto copy = std::make_unique<TMDORelation>(to.Universe(), &to);
    copy->Assign(relation);
    // These come after Assign, which would overwrite OwnerKey and Derived and does not copy
    // CarriedValue.
    copy->OwnerKey = owner_key;
    copy->CarriedValue = relation.CarriedValue;
    copy->Derived = 1;
    TMDORelation& added = to.AppendOwned(std::move(copy));
    if (made) made(added);
  }
  // Drops the pointers to relations handed over above and frees what from still held, the skipped
  // duplicates among them.
  from.Clear();
}

void TMDRelationSearch::FindRelations(const std::string& name_a, const std::string& name_b,
                                      const TMDMeasureLevelList* exclude, uint8_t options,
                                      const std::vector<std::string>* aliases,
                                      TMDORelationsList& out, const std::string& alias_b_given,
                                      const std::string& alias_a_given) {
  std::string alias_a = alias_a_given;
  std::string alias_b = alias_b_given;
  // An object has no join to itself; out stays as it was.
  if (SameName(name_a, name_b) && SameName(alias_a, alias_b)) return;
  std::vector<std::pair<std::string, std::string>> used;
  if (aliases != nullptr) {
    for (const std::string& entry : *aliases) {
      const size_t equals = entry.find('=');
      if (equals == std::string::npos) continue;
      const std::string from = entry.substr(0, equals);
      const std::string to = entry.substr(equals + 1);
      if (SameName(alias_a, from)) {
        // An entry "comprador=cliente" makes the search run with "cliente". The pair is remembered
        // so that UndoSubstitution can write "comprador" back into the result.
        alias_a = to;
        used.emplace_back(from, to);
      } else if (SameName(alias_b, from)) {
        alias_b = to;
        used.emplace_back(from, to);
      }
    }
  }
  TMDOList& objects = universe_.GetObjects();
  std::string key_a = KeyOf(alias_a, name_a);
  std::string key_b = KeyOf(alias_b, name_b);
  bool dotted = false;
  if ((options & kSearchNoOutriggers) == 0) {
    if (alias_a.find('.') != std::string::npos) {
      // The search starts between the root objects: for "vendas.cliente" that is "vendas". The
      // steps below the roots are added further down.
      key_a = objects.GetByAlias(alias_a.substr(0, alias_a.find('.'))).Key();
      dotted = true;
    }
    if (alias_b.find('.') != std::string::npos) {
      key_b = objects.GetByAlias(alias_b.substr(0, alias_b.find('.'))).Key();
      dotted = true;
    }
  }
  TMDO& mdo_a = objects.GetByKey(key_a);
  TMDO& mdo_b = objects.GetByKey(key_b);
  if (&mdo_a != &mdo_b) FindDirectRelations(mdo_a, mdo_b, out, false, options, exclude);
  TMDORelationsList temporary(&universe_, false, nullptr);
  if (dotted && &mdo_a != &mdo_b) {
    TMDO& derived_a = objects.GetByKey(KeyOf(alias_a, name_a));
    TMDO& derived_b = objects.GetByKey(KeyOf(alias_b, name_b));
    if (out.Count() > 0) {
      const uint8_t path_options = options | kSearchPathStage;
      // With the roots joined, what is missing is the way from a root down to its derived object.
      // For vendas and "cliente.cidade", out has the join of vendas and cliente, and this adds the
      // one from cliente to "cliente.cidade".
      if (alias_b.find('.') != std::string::npos) {
        FindRelationsByPath(mdo_b.Name(), name_b, path_options, temporary, alias_b, mdo_b.Alias());
      }
      if (alias_a.find('.') != std::string::npos) {
        FindRelationsByPath(mdo_a.Name(), name_a, path_options, temporary, alias_a, mdo_a.Alias());
      }
      // Has to be worked out before CopyRelations, which empties temporary.
      bool to_many = false;
      for (int32_t i = 0; i < temporary.Count() && !to_many; ++i) {
        to_many = temporary.GetItem(i).GetCardinality().find('N') != std::string::npos;
      }
      CopyRelations(temporary, out, "");
      if (to_many) {
        DeriveSharedDimensionRelations(derived_a, derived_b, exclude, false, temporary);
        CopyRelations(temporary, out, "");
      }
    } else if (&derived_a != &derived_b) {
      // The roots do not meet, so the derived objects themselves are tried.
      FindDirectRelations(derived_a, derived_b, out, false, options, exclude);
    }
  } else if ((options & kSearchNoOutriggers) == 0 && out.Count() == 0) {
    try {
      FindRelationsByPath(name_a, name_b, options | kSearchPathStage, temporary, alias_b, alias_a);
      CopyRelations(temporary, out, "");
    } catch (const std::exception&) {
      temporary.Clear();
    }
  }
  UndoSubstitution(out, used);
}

void TMDRelationSearch::UndoSubstitution(
    TMDORelationsList& out, const std::vector<std::pair<std::string, std::string>>& used) {
  for (int32_t i = 0; i < out.Count(); ++i) {
    for (const auto& [alias, replacement] : used) {
      // Read again for each pair, since an earlier pair may have replaced the entry.
      TMDORelation& relation = out.GetItem(i);
      const bool left = SameName(BeforeDollar(relation.Left().MDOKey), replacement);
      if (!left && !SameName(BeforeDollar(relation.Right().MDOKey), replacement)) continue;
      // The model's own relation must keep its key, so a copy takes the alias. The universe's list
      // holds the copy, because Replace only shows it in out.
      TMDORelation& copy = universe_.Relations().AddRelation();
      copy.Assign(relation);
      copy.Temporary = 1;
      TMDORelationField& side = left ? copy.Left() : copy.Right();
      side.MDOKey = alias + "$" + AfterDollar(side.MDOKey);
      out.Replace(i, copy);
    }
  }
}

bool TMDRelationSearch::FindRelationsByPath(const std::string& name_x, const std::string& name_y,
                                            uint8_t options, TMDORelationsList& out,
                                            const std::string& alias_y,
                                            const std::string& alias_x) {
  const std::string key_x = KeyOf(alias_x, name_x);
  const std::string key_y = KeyOf(alias_y, name_y);
  TMDOList& objects = universe_.GetObjects();
  const uint8_t kind_flag =
      !IsDimension(objects.GetByKey(key_x)) || !IsDimension(objects.GetByKey(key_y)) ? 2 : 0;
  const std::string root_x = AliasRoot(alias_x);
  const std::string root_y = AliasRoot(alias_y);
  // When one alias lies under the other, the dots already spell out the way and no search is
  // needed.
  if (!root_x.empty() && SameName(root_x, alias_y)) return PathRelations(alias_x, alias_y, out);
  if (!root_y.empty() && SameName(root_y, alias_x)) return PathRelations(alias_y, alias_x, out);
  std::vector<std::string> visited;
  return FindPath(key_x, key_y, options, kind_flag, 0, visited, out);
}

bool TMDRelationSearch::PathRelations(const std::string& path, const std::string& root,
                                      TMDORelationsList& out) {
  TMDOList& objects = universe_.GetObjects();
  // Steps are gathered apart from out, so a step without relations returns false and leaves out
  // untouched.
  TMDORelationsList collected(&universe_, false, nullptr);
  std::string previous = root;
  size_t at = root.size();
  while (at < path.size()) {
    const size_t dot = path.find('.', at + 1);
    const std::string current = path.substr(0, dot);
    // From root "vendas" and path "vendas.cliente.cidade", the pairs are "vendas" with
    // "vendas.cliente", then "vendas.cliente" with the whole path.
    if (!DirectRelations(objects.GetByAlias(previous), objects.GetByAlias(current), collected)) {
      return false;
    }
    previous = current;
    at = dot == std::string::npos ? path.size() : dot;
  }
  CopyRelations(collected, out, "");
  return true;
}

bool TMDRelationSearch::DirectRelations(TMDO& x, TMDO& y, TMDORelationsList& out) {
  TMDO* scanned = &x;
  TMDO* other = &y;
  if (y.GetRelations().Count() < x.GetRelations().Count()) std::swap(scanned, other);
  // Options are 0, so relations with ExtraFlag set are taken as well.
  return ScanBothSides(*scanned, *other, 0, &out);
}

bool TMDRelationSearch::ScanSide(TMDO& scanned, TMDO& target, uint8_t options,
                                 TMDORelationsList* out) {
  TMDORelationsList& relations = scanned.GetRelations();
  bool found = false;
  for (int32_t i = 0; i < relations.Count(); ++i) {
    ++visited_;
    TMDORelation& relation = relations.GetItem(i);
    // Matches when the side across from scanned is target. With a null out the relations are
    // tested for but not listed.
    if (!SameName(MDOKeyOf(relation, scanned.Key(), false), target.Key())) continue;
    if ((options & kSearchSkipSubQuery) != 0 && relation.ExtraFlag != 0) continue;
    if (out != nullptr) out->Append(relation);
    found = true;
  }
  return found;
}

bool TMDRelationSearch::ScanBothSides(TMDO& scanned, TMDO& target, uint8_t options,
                                      TMDORelationsList* out) {
  // The smaller list is enough whenever both objects list the relation; one that only one
  // of them lists (its other object came later, or only an outrigger in its file declares
  // it) is found from the other side.
  if (ScanSide(scanned, target, options, out)) return true;
  if (ScanSide(target, scanned, options, out)) return true;
  if (!ListOutriggerRelations(scanned, target) && !ListOutriggerRelations(target, scanned)) {
    return false;
  }
  // Scans again because an outrigger has just added a relation to the model.
  return ScanSide(scanned, target, options, out);
}

bool TMDRelationSearch::ListOutriggerRelations(TMDO& owner, TMDO& target) {
  // Outriggers of derived objects are not read here.
  if (owner.Alias().find('.') != std::string::npos) return false;
  bool listed = false;
  TOutriggerList& outriggers = owner.GetOutriggers();
  for (int32_t i = 0; i < outriggers.Count(); ++i) {
    TOutrigger& outrigger = outriggers.GetItem(i);
    // Outriggers with a SourceClass are followed by FindDirectRelations instead.
    if (!outrigger.SourceClass.empty()) continue;
    if (!SameName(outrigger.Name + "$" + outrigger.TargetAlias, target.Key())) continue;
    for (int32_t j = 0; j < outrigger.Relations().Count(); ++j) {
      // The call stands before "|| listed" so that it runs for every relation, even after one has
      // been listed.
      listed = ListOutriggerRelation(owner, target, outrigger.Relations().GetItem(j)) || listed;
    }
  }
  return listed;
}

bool TMDRelationSearch::ListOutriggerRelation(TMDO& owner, TMDO& target, TMDORelation& declared) {
  // Held locally until it passes all the checks, so an early return frees it.
  auto relation = std::make_unique<TMDORelation>(&universe_, &universe_.Relations());
  relation->Assign(declared);
  relation->Derived = 0;
  relation->Temporary = 0;
  for (TMDORelationField* field : {&relation->Left(), &relation->Right()}) {
    const std::string text =
        field->SideText.empty() ? field->MDOKey + "." + field->AttributeName : field->SideText;
    // A text without "$" is relative to the owner: "cliente.OID" in vendas becomes
    // "vendas$vendas.cliente.OID", which SplitKeyPath then parts into key and attribute.
    field->SideText = text.find('$') != std::string::npos ? text : owner.Key() + "." + text;
    TMDO* mdo = nullptr;
    universe_.SplitKeyPath(field->SideText, field->MDOKey, mdo, field->AttributeName);
    if (mdo == nullptr || mdo->GetAttributes().Find(field->AttributeName) == nullptr) return false;
  }
  if (!Touches(*relation, owner.Key()) || !Touches(*relation, target.Key())) return false;
  if (universe_.RelationExists(*relation)) return false;
  // Registered before it is handed over, because the move leaves the local pointer null.
  universe_.RegisterRelation(*relation);
  universe_.Relations().AppendOwned(std::move(relation));
  return true;
}

// Tells whether both sides are facts joined on main-level attributes. An object or attribute whose
// look-up raises makes the answer false instead of ending the search.
bool TMDRelationSearch::IsFactKeyRelation(TMDORelation& relation) {
  try {
    for (const TMDORelationField* side : {&relation.Left(), &relation.Right()}) {
      TMDO& mdo = universe_.GetObjects().GetByKey(side->MDOKey);
      if (!IsFact(mdo)) return false;
      if (!mdo.GetAttributes().GetByName(side->AttributeName).GetLevel().IsMain()) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TMDRelationSearch::FindPath(const std::string& from, const std::string& to,
                                 uint8_t options, uint8_t kind_flag, int32_t depth,
                                 std::vector<std::string>& visited, TMDORelationsList& path) {
  if (depth > kMaxDepth) {
    throw Exception(Ansi("Recursão entre tabelas detectada procurando por relações entre ") +
                    from + " e " + to + " em MDOCore");
  }
  // Arriving at the target is success with nothing to add; the caller appends the step that led
  // here.
  if (SameName(from, to)) return true;
  TMDOList& objects = universe_.GetObjects();
  TMDO& from_mdo = objects.GetByKey(from);
  TMDO& to_mdo = objects.GetByKey(to);
  const int32_t before = path.Count();
  for (TMDO* scanned : {&from_mdo, &to_mdo}) {
    TMDORelationsList& relations = scanned->GetRelations();
    for (int32_t i = 0; i < relations.Count(); ++i) {
      ++visited_;
      TMDORelation& relation = relations.GetItem(i);
      if (!Touches(relation, from) || !Touches(relation, to)) continue;
      // A relation between objects of different roots is passed over here; the stepping below can
      // still take it from the list of from.
      if (!SameRoot(MDOKeyOf(relation, scanned->Key(), false), scanned->Key())) continue;
      // Both objects may list the same relation, so it is looked for before it is added.
      if (path.IndexOf(&relation) < 0) path.Append(relation);
    }
  }
  if (path.Count() > before) return true;
  const auto insert_visited = [&visited](const std::string& key) {
    const auto at = std::lower_bound(visited.begin(), visited.end(), key, TNameLess());
    // visited is shared by the whole search and keys are not taken out on the way back, so cycles
    // end and a dead end is not tried twice.
    if (at != visited.end() && SameName(*at, key)) return false;
    visited.insert(at, key);
    return true;
  };
  insert_visited(from);
  TMDORelationsList& relations = from_mdo.GetRelations();
  for (int32_t i = 0; i < relations.Count(); ++i) {
    ++visited_;
    TMDORelation& relation = relations.GetItem(i);
    const std::string other = MDOKeyOf(relation, from, false);
    if (other.empty()) continue;
    // Keeps the search near its ends: a step must stay under the root of the target or of the
    // current object, unless it joins two facts on their keys.
    if (!SameRoot(other, to) && !SameRoot(other, from) && !IsFactKeyRelation(relation)) continue;
    if (!insert_visited(other)) continue;
    if (!FindPath(other, to, options, kind_flag, depth + 1, visited, path)) continue;
    // Two objects may be joined by several relations, so those that follow with the same other
    // object are taken too. As this runs after the recursion, the last step of the path comes
    // first in the list.
    for (int32_t j = i; j < relations.Count(); ++j) {
      TMDORelation& later = relations.GetItem(j);
      if (SameName(MDOKeyOf(later, from, false), other)) path.Append(later);
    }
    return true;
  }
  return false;
}

bool TMDRelationSearch::FindDirectRelations(TMDO& a, TMDO& b, TMDORelationsList& out,
                                            bool test_only, uint8_t options,
                                            const TMDMeasureLevelList* exclude) {
  if (direct_depth_ >= kMaxDepth) {
    throw Exception(Ansi("Recursão entre tabelas detectada procurando por relações entre ") +
                    a.Key() + " e " + b.Key() + " em MDOCore");
  }
  // Counts the nesting down again on each way out, exceptions included; otherwise a failed search
  // would use up depth for later ones.
  struct TDepth {
    int32_t& depth;
    explicit TDepth(int32_t& d) : depth(d) { ++depth; }
    ~TDepth() { --depth; }
  } guard(direct_depth_);
  TMDO* scanned = &a;
  TMDO* target = &b;
  if (b.GetRelations().Count() < a.GetRelations().Count()) std::swap(scanned, target);
  // This is all the return value reports. Relations that come from outriggers or shared dimensions
  // show up in out alone, which is why FindRelations looks at its count.
  const bool result = ScanBothSides(*scanned, *target, options, test_only ? nullptr : &out);
  if (out.Count() == 0 && (options & kSearchNoOutriggers) == 0) {
    // A class-file outrigger of either object may lead to the other.
    for (auto [from, to] : {std::pair{scanned, target}, std::pair{target, scanned}}) {
      if (out.Count() > 0) break;
      TOutriggerList& outriggers = from->GetOutriggers();
      for (int32_t i = 0; i < outriggers.Count(); ++i) {
        TOutrigger& outrigger = outriggers.GetItem(i);
        if (outrigger.SourceClass.empty()) continue;
        TMDO& reached = outrigger.GetTarget();
        // The far part is tried first, from the outrigger's target to the other object. Only when
        // that has relations of its own is the near part, up to the target, added, and the first
        // outrigger that leads there ends the loop.
        if (!FindDirectRelations(reached, *to, out, test_only, options, exclude)) continue;
        FindDirectRelations(*from, reached, out, test_only, options, exclude);
        break;
      }
    }
  }
  // The last resort, used while out is still empty.
  if (out.Count() == 0) DeriveSharedDimensionRelations(*scanned, *target, exclude, false, out);
  return result;
}

void TMDRelationSearch::DeriveSharedDimensionRelations(TMDO& a, TMDO& b,
                                                       const TMDMeasureLevelList* exclude,
                                                       bool by_object, TMDORelationsList& out) {
  const bool fact_and_dimension =
      (IsFact(a) && IsDimension(b)) || (IsDimension(a) && IsFact(b));
  // Unless links are matched by object, only a fact and a dimension can be joined this way.
  if (!by_object && !fact_and_dimension) return;
  if (a.Alias().find('.') != std::string::npos || b.Alias().find('.') != std::string::npos) return;
  std::map<std::string, TSharedLink, TNameLess> links;
  for (TMDO* mdo : {&a, &b}) {
    if (IsDimension(*mdo)) {
      TOutriggerList& outriggers = mdo->GetOutriggers();
      for (int32_t i = 0; i < outriggers.Count(); ++i) {
        TOutrigger& outrigger = outriggers.GetItem(i);
        // Done before the relations of the dimension are read below; an outrigger with
        // Materializing set is passed over.
        if (outrigger.Materializing == 0) mdo->MaterializeOutrigger(outrigger);
      }
    }
    std::set<std::string, TNameLess> seen;
    TMDORelationsList& relations = mdo->GetRelations();
    for (int32_t i = 0; i < relations.Count(); ++i) {
      ++visited_;
      TMDORelation& relation = relations.GetItem(i);
      TMDOAttribute* own = mdo->GetAttributes().Find(MDOAttribute(relation, mdo->Key(), true));
      if (own == nullptr || own->Virtual != 0) continue;
      const std::string other_key = MDOKeyOf(relation, mdo->Key(), false);
      const std::string other_alias = BeforeDollar(other_key);
      if (exclude != nullptr && exclude->HasObjectLevel(other_alias)) continue;
      std::string link = other_alias;
      // By object the link is just "cliente"; otherwise the attribute belongs to it, as in
      // "cliente.OID", and both objects must use the same one.
      if (!by_object) link += "." + MDOAttribute(relation, mdo->Key(), false);
      // Without this, two relations of one object to the same link would look like a link shared
      // by both.
      if (!seen.insert(link).second) continue;
      TSharedLink& entry = links[link];
      entry.relations.push_back(&relation);
      entry.other_keys.push_back(other_key);
    }
  }
  if (!by_object) {
    // Links that only one of the two objects has must all be its own, or the shared
    // dimensions do not tell how the two meet.
    std::set<std::string, TNameLess> own_links;
    for (const auto& [link, entry] : links) {
      if (entry.relations.size() != 1) continue;
      const std::string key = universe_.FindAttribute(link, true)->GetMDO().Key();
      // The text names the attribute on the side of a or b, not on the linked object, so that it
      // can be compared with those of shared links.
      const std::string text = BaseSideText(*entry.relations[0], key);
      if (!text.empty()) own_links.insert(text);
    }
    for (const auto& [link, entry] : links) {
      if (entry.relations.size() != 2) continue;
      for (size_t k = 0; k < 2; ++k) {
        // An attribute that also serves a shared link does not count as the object's own.
        own_links.erase(BaseSideText(*entry.relations[k], entry.other_keys[k]));
      }
    }
    std::string previous;
    for (const std::string& text : own_links) {
      const std::string key = universe_.FindAttribute(text, true)->GetMDO().Key();
      // Suppose the fact links to cliente and produto and the dimension to cliente and cidade:
      // each has an attribute left over, the keys differ and nothing is derived. With the
      // dimension linked to cliente alone, only the fact's is left and the work goes on.
      if (!previous.empty() && key != previous) return;
      previous = key;
    }
  }
  TMDOList& objects = universe_.GetObjects();
  for (const auto& [link, entry] : links) {
    if (entry.relations.size() != 2) continue;
    TMDO* linked = objects.Find(link);
    // An alias is found directly; a link with an attribute is resolved through that attribute to
    // its object.
    if (linked == nullptr) {
      TMDOAttribute* attribute = universe_.FindAttribute(link, false);
      if (attribute != nullptr) linked = &attribute->GetMDO();
    }
    if (linked == nullptr || !IsDimension(*linked)) continue;
    TMDORelation& first = *entry.relations[0];
    TMDORelation& second = *entry.relations[1];
    const TMDORelationField* first_side = BaseOtherSide(first, entry.other_keys[0]);
    const TMDORelationField* second_side = BaseOtherSide(second, entry.other_keys[1]);
    if (first_side == nullptr || second_side == nullptr) continue;
    platform::OutputDebugText(link);
    auto derived = std::make_unique<TMDORelation>(&universe_, &out);
    derived->CardinalityGiven = 1;
    // The linked dimension drops out and its two neighbours are joined directly, the first object
    // on the right and the second on the left. If vendas and contato both reach "cliente.OID"
    // through ID_CLIENTE, the result joins those two ID_CLIENTE attributes.
    derived->Right().MDOKey = BaseKey(first_side->MDOKey);
    derived->Right().AttributeName = first_side->AttributeName;
    derived->Left().MDOKey = BaseKey(second_side->MDOKey);
    derived->Left().AttributeName = second_side->AttributeName;
    const std::string first_dimension = MDOAttribute(first, entry.other_keys[0], true);
    const std::string second_dimension = MDOAttribute(second, entry.other_keys[1], true);
    if (by_object && first_dimension != second_dimension) {
      TMDOAttributeList& attributes = linked->GetAttributes();
      TMDOAttribute* first_attribute = attributes.Find(first_dimension);
      TMDOAttribute* second_attribute = attributes.Find(second_dimension);
      TMDOLevelList& levels = linked->GetLevels();
      const auto level_index = [&levels](TMDOAttribute* attribute) {
        // A missing attribute, or one whose level is not listed, counts as -1 and so ranks before
        // every level.
        if (attribute == nullptr) return -1;
        for (int32_t i = 0; i < levels.Count(); ++i) {
          if (SameName(levels.GetItem(i).Name, attribute->LevelName)) return i;
        }
        return -1;
      };
      const bool second_is_key = second_attribute != nullptr && second_attribute->IsLevelKey();
      // The objects use different attributes of the dimension, so one side must go through it.
      // With the first at level 2 and the second at level 1 the left side moves, unless the second
      // attribute is a level key; then the right one does.
      TMDORelationField& moved =
          level_index(first_attribute) >= level_index(second_attribute) && !second_is_key
              ? derived->Left()
              : derived->Right();
      // For contato and cliente the key becomes "contato.cliente". The moved side takes the
      // dimension attribute that the opposite object joins on, so the two sides can be compared.
      moved.MDOKey = BeforeDollar(moved.MDOKey) + "." + linked->Alias();
      moved.AttributeName = &moved == &derived->Left() ? first_dimension : second_dimension;
      derived->Cardinality = "1-1";
    } else {
      // A left side that names no object gives no relation: there is nothing to join.
      TMDO* left = objects.FindByKey(derived->Left().MDOKey);
      if (left == nullptr) continue;
      // Filled in here because GetCardinality would otherwise work out an "N" or "1" for each side
      // from the objects.
      if (IsFact(*left)) {
        derived->Cardinality = "1-0";
      } else if (IsDimension(*left)) {
        derived->Cardinality = "0-1";
      }
    }
    derived->Derived = 1;
    derived->CarriedValue = kSharedDimensionValue;
    // The check comes last, since SameMDOJoin also compares the cardinality set above.
    if (out.IndexOfMDOJoin(*derived) < 0) out.AppendOwned(std::move(derived));
  }
}

}  // namespace qel
