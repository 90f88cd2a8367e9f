// How two objects of a universe are joined: the relations between them directly (listed by
// either object, or declared by an outrigger in one object's file to the other), through
// the outriggers of class files, through the dimensions both relate to, along the dotted
// path of an object reached through outriggers, or along a chain of objects. A search
// keeps no state between calls; it counts the relations it looks at, so that callers can
// see what a search cost. Every recursion is bounded (depth 100) and a chain search
// enters each object once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

class TMDMeasureLevelList;
class TMDO;
class TMDORelation;
class TMDORelationsList;
class TMDUniverse;

// Options of a search.
inline constexpr uint8_t kSearchNoOutriggers = 1;  // no outriggers, dotted aliases or chains
inline constexpr uint8_t kSearchPathStage = 2;
inline constexpr uint8_t kSearchSkipSubQuery = 4;  // skip relations marked for sub-queries
// The carried value of relations derived through shared dimensions.
inline constexpr int32_t kSharedDimensionValue = -200;

class TMDRelationSearch {
 public:
  explicit TMDRelationSearch(TMDUniverse& universe) : universe_(universe) {}

  // Appends to out the relations that join (alias_a, name_a) to (alias_b, name_b). An
  // exclusion entry with its sign set keeps the shared-dimension derivation away from
  // objects of that alias root; aliases are "alias=replacement" entries: the search runs
  // on the replacement and the relations it gives name the alias again.
  void FindRelations(const std::string& name_a, const std::string& name_b,
                     const TMDMeasureLevelList* exclude, uint8_t options,
                     const std::vector<std::string>* aliases, TMDORelationsList& out,
                     const std::string& alias_b, const std::string& alias_a);
  // Along the dotted path when one object lies on the other's path, else along a chain.
  bool FindRelationsByPath(const std::string& name_x, const std::string& name_y, uint8_t options,
                           TMDORelationsList& out, const std::string& alias_y,
                           const std::string& alias_x);
  // Depth first over objects by key; visited is sorted (case ignored).
  bool FindPath(const std::string& from, const std::string& to, uint8_t options,
                uint8_t kind_flag, int32_t depth, std::vector<std::string>& visited,
                TMDORelationsList& path);
  // True when a relation joins a and b directly; out may also get relations through
  // class-file outriggers or shared dimensions.
  bool FindDirectRelations(TMDO& a, TMDO& b, TMDORelationsList& out, bool test_only,
                           uint8_t options, const TMDMeasureLevelList* exclude);
  // A fact and a dimension (any two objects when by_object) joined through dimensions
  // both relate to, as derived relations owned by out.
  void DeriveSharedDimensionRelations(TMDO& a, TMDO& b, const TMDMeasureLevelList* exclude,
                                      bool by_object, TMDORelationsList& out);
  // The relations between each pair of consecutive prefixes of path (root, root.a, ...);
  // false, with out unchanged, as soon as one pair has none.
  bool PathRelations(const std::string& path, const std::string& root, TMDORelationsList& out);
  // The relations between x and y, looked for on the object with fewer relations first.
  bool DirectRelations(TMDO& x, TMDO& y, TMDORelationsList& out);

  // How many relations this search has looked at so far.
  int64_t RelationsVisited() const { return visited_; }

 private:
  bool IsFactKeyRelation(TMDORelation& relation);
  // The relations scanned lists whose other side is target, appended to out when given.
  bool ScanSide(TMDO& scanned, TMDO& target, uint8_t options, TMDORelationsList* out);
  // scanned's list, else target's, else the relations an outrigger declared in either
  // object's file gives between the two, once they are listed.
  bool ScanBothSides(TMDO& scanned, TMDO& target, uint8_t options, TMDORelationsList* out);
  // Registers in the universe the joins that owner's file declares on its outrigger to
  // target, so that both objects list them from now on; false when there are none.
  bool ListOutriggerRelations(TMDO& owner, TMDO& target);
  bool ListOutriggerRelation(TMDO& owner, TMDO& target, TMDORelation& declared);
  void UndoSubstitution(TMDORelationsList& out,
                        const std::vector<std::pair<std::string, std::string>>& used);

  TMDUniverse& universe_;
  int64_t visited_ = 0;
  int32_t direct_depth_ = 0;
};

// Moves relations from one list to another, skipping those to already holds an equal of:
// a relation recorded for owner_key goes itself (to holds it when from did), any other
// becomes a derived copy for owner_key, handed to made when given. from ends empty.
void CopyRelations(TMDORelationsList& from, TMDORelationsList& to, const std::string& owner_key,
                   const std::function<void(TMDORelation& copy)>& made = nullptr);

// "x.y$z" gives "z$z"; a key without "." is its own base key.
std::string BaseKey(std::string_view key);
// The alias text before the first ".", or "" when it has none.
std::string AliasRoot(std::string_view alias);
// Whether child is an object of its own, or reached from parent by one outrigger, or
// parent is an object a query made.
bool IsDirectChild(TMDO& child, TMDO& parent);

}  // namespace qel
