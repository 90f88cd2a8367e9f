// Materialization of dotted paths; see path_materialization.h.
#include "multidim/model/path_materialization.h"

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/model_text.h"
#include "multidim/model/relation_search.h"
#include "multidim/model/universe.h"

namespace qel {

// Walks a dotted path from left to right and makes the objects its steps lead to.
// MaterializeObjectPath lets ResolveName find the starting object, then takes ever longer prefixes
// from NextSegment. A prefix is looked up among the objects, then among the current object's
// outriggers, and last through a relation search whose results OutriggerFromRelations copies into
// an outrigger. The next round finds its owner by the prefix just handled, so the order of steps
// matters. NextSegment returns the path from its start, not the bare segment:
// "vendas.cliente.nome" at position 7 gives "vendas.cliente" and moves position to 15.
std::string NextSegment(std::string_view path, size_t& position) {
  const size_t dot = position < path.size() ? path.find('.', position) : std::string_view::npos;
  if (dot == std::string_view::npos) {
    position = std::string_view::npos;
    return std::string(path);
  }
  position = dot + 1;
  return std::string(path.substr(0, dot));
}

std::string LastSegment(std::string_view text, std::string_view fallback) {
  const size_t dot = text.rfind('.');
  return std::string(dot == std::string_view::npos ? fallback : text.substr(dot + 1));
}

std::string ParentPath(std::string_view text) {
  const size_t dot = text.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(text.substr(0, dot));
}

namespace {

// Gives owner an outrigger to target from the relations found between them, unless it
// has relations already, and returns it.
TOutrigger& OutriggerFromRelations(TMDO& owner, TMDO& target, TMDORelationsList& found,
                                   const std::string& path) {
  TOutrigger* outrigger = owner.GetOutriggers().Find(target.Alias());
  if (outrigger == nullptr) {
    outrigger = &owner.GetOutriggers().AddOutrigger();
    outrigger->Name = target.Alias();
    outrigger->TargetAlias = target.Name();
    outrigger->TargetName = target.BaseName();
  }
  // Relations that are there already win over the found ones, so a second call for the same target
  // adds nothing.
  if (outrigger->Relations().Count() > 0) return *outrigger;
  for (int32_t i = 0; i < found.Count(); ++i) {
    TMDORelation& copy = outrigger->Relations().AddRelation();
    copy.Assign(found.GetItem(i));
    TMDORelationField* target_side = nullptr;
    TMDORelationField* owner_side = nullptr;
    // The target is recognised by the name after the "$", and the left side is tried first; the
    // other side is then taken as the owner's.
    if (SameName(AfterDollar(copy.Left().MDOKey), target.Name())) {
      target_side = &copy.Left();
      owner_side = &copy.Right();
    } else if (SameName(AfterDollar(copy.Right().MDOKey), target.Name())) {
      target_side = &copy.Right();
      owner_side = &copy.Left();
    }
    if (target_side == nullptr) {
      throw Exception("Error materializing dimension " + path + "," + outrigger->Name);
    }
    // Both texts carry a full key with "$", because ListOutriggerRelation puts the owner's key
    // before a text that has none.
    target_side->SideText =
        outrigger->Name + "$" + outrigger->TargetAlias + "." + target_side->AttributeName;
    owner_side->SideText = owner.Key() + "." + owner_side->AttributeName;
  }
  return *outrigger;
}

}  // namespace

void MaterializeObjectPath(TMDUniverse& universe, const std::string& path, bool load) {
  std::string start;
  std::string attribute_name;
  TMDOAttribute* attribute = nullptr;
  TMDO* mdo = nullptr;
  universe.ResolveName(path, start, attribute, mdo, attribute_name);
  // A path that names an attribute, or whose start is unknown, has no objects to make.
  if (mdo == nullptr || attribute != nullptr) return;
  TMDOList& objects = universe.GetObjects();
  TMDO* current = mdo;
  TMDO* owner = nullptr;
  std::string previous_prefix = start;
  size_t previous_position = 0;
  size_t position = start.size() + 1;
  bool found = false;
  while (position != std::string::npos && !found) {
    owner = &objects.GetByAlias(previous_prefix);
    const std::string prefix = NextSegment(path, position);
    // With position at npos the prefix is the whole path; its last segment is not an object step,
    // and owner is already the object before it.
    if (position != std::string::npos) {
      TMDO* existing = objects.Find(prefix);
      if (existing != nullptr) {
        current = existing;
      } else if (TOutrigger* outrigger =
                     current->GetOutriggers().Find(LastSegment(prefix, prefix))) {
        current = &outrigger->GetTarget();
      } else {
        const std::string segment = LastSegment(prefix, prefix);
        if (owner->GetAttributes().Find(path.substr(previous_position)) != nullptr) break;
        TMDO* target = objects.Find(segment);
        // An object with the owner's own name does not count as a target, so the search below is
        // not asked to relate an object to itself.
        if (target != nullptr && target->Name() == owner->Name()) target = nullptr;
        if (target == nullptr) {
          TMDO* parent = objects.Find(ParentPath(prefix));
          const std::string rest = path.substr(position);
          if (parent != nullptr && (rest == "*" || parent->GetAttributes().Find(rest) != nullptr)) {
            break;
          }
          throw Exception(Ansi("Não existe relação entre ") + owner->Alias() + " e " +
                          path.substr(start.size() + 1));
        }
        // This list dies with the block, which is why OutriggerFromRelations copies the relations
        // instead of listing them.
        TMDORelationsList relations(&universe, false, nullptr);
        TMDRelationSearch(universe).FindRelations(
            owner->Name(), target->Name(), nullptr, kSearchNoOutriggers, nullptr, relations,
            LastSegment(target->Alias(), target->Alias()),
            LastSegment(owner->Alias(), owner->Alias()));
        if (relations.Count() > 0) {
          TOutrigger& outrigger = OutriggerFromRelations(*owner, *target, relations, path);
          current = &outrigger.GetTarget();
          // Once the rest of the path is an attribute of the new object the walk ends, with owner
          // still the object stepped from.
          found = current->GetAttributes().Find(path.substr(position)) != nullptr;
        }
      }
    }
    previous_prefix = prefix;
    previous_position = position;
  }
  if (load && owner != nullptr) owner->EnsureLoaded();
}

}  // namespace qel
