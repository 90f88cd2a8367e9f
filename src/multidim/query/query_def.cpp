// The query definition's members and look-ups; see query_def.h.
#include "multidim/query/query_def.h"

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/relation.h"
#include "multidim/model/universe.h"
#include "multidim/query/query_member.h"

namespace qel {

// Builds and searches the member lists of one query and ties the query to a universe and a
// session. A new member goes first into the dimension or fact list that owns it and then into the
// list of all members, which only shows it and loses it when it is freed. List and condition
// changes end in Changed, while a change of universe goes through MarkDirty. The look-ups walk the
// shared list, so the earliest matching member wins. The cast here is unchecked, so these lists
// must hold nothing but members.
TMDQueryMember& TMDQueryMemberList::GetMember(int32_t index) const {
  return static_cast<TMDQueryMember&>(GetItem(index));
}

TMDQueryDef::TMDQueryDef() : all_(this, false), dims_(this, true), facts_(this, true) {
  Conditions.SetOnChange([this](TMDConditionList&) { Changed(); });
  Conditions.SetOnItemChange([this](TMDConditionList&) { Changed(); });
}

// These kinds make AddMemberFor create a fact member; every other kind becomes a dimension.
bool IsFactExpressionKind(uint8_t kind) {
  return kind == kExprMeasure || kind == kExprSubSelect || kind == kExprAggregateExpr;
}

TMDQueryDef::~TMDQueryDef() {
  // Unregisters while the object is still whole, so the session keeps no pointer to a query that
  // is gone.
  SetSession(nullptr);
}

void TMDQueryDef::SetUniverse(TMDUniverse* universe) {
  // Setting the same universe again keeps the session and its names and does not mark the query
  // dirty.
  if (universe == universe_) return;
  universe_ = universe;
  std::unique_ptr<TMDSession> session =
      universe != nullptr ? universe->NewSession() : std::make_unique<TMDSession>(nullptr, false);
  // SetSession frees the session owned so far, so the new one stays in the local until that is
  // done; stored in own_session_ earlier, it would be freed there while session_ points to it.
  SetSession(session.get());
  own_session_ = std::move(session);
  MarkDirty();
}

void TMDQueryDef::MarkDirty() {
  Dirty = 1;
  // Counts every call, even when Dirty is already 1, so a caller can notice a new mark without
  // clearing the flag.
  ++dirty_marks_;
  if (OnChange) OnChange(*this);
}

void TMDQueryDef::ClearMembers() {
  // Freeing the owned members also takes them out of all_, so the last Clear only drops what is
  // still listed there.
  facts_.Clear();
  dims_.Clear();
  all_.Clear();
}

namespace {

// Object alias and attribute full name of what a member stands for; false when it
// stands for no attribute.
bool MemberAttribute(TMDUniverse& universe, TMDQueryMember& member, std::string& alias,
                     std::string& full_name) {
  // A bound attribute decides first, and the member's own alias takes precedence over that of the
  // attribute's object. Without one, alias "c" and attribute name "City" are looked up in the
  // universe as "c.City".
  if (TMDOAttribute* bound = member.BoundAttribute(); bound != nullptr) {
    alias = member.MDOAlias.empty() ? bound->GetMDO().Alias() : member.MDOAlias;
    full_name = bound->FullName;
    return true;
  }
  if (member.IsFact() != 0 || member.MDOAlias.empty() || member.AttributeName.empty())
    return false;
  TMDOAttribute* attribute =
      universe.FindAttribute(member.MDOAlias + "." + member.AttributeName, false);
  if (attribute == nullptr) return false;
  alias = member.MDOAlias;
  full_name = attribute->FullName;
  return true;
}

}  // namespace

TMDQueryMember* TMDQueryDef::FindMemberForAttribute(const std::string& name) const {
  if (universe_ == nullptr) return nullptr;
  std::string object_name;
  std::string attribute_name;
  TMDOAttribute* attribute = nullptr;
  TMDO* mdo = nullptr;
  universe_->ResolveName(name, object_name, attribute, mdo, attribute_name);
  if (attribute == nullptr) return nullptr;
  for (int32_t i = 0; i < all_.Count(); ++i) {
    TMDQueryMember& member = all_.GetMember(i);
    if (member.Aggregation >= 2) continue;
    std::string alias;
    std::string full_name;
    if (!MemberAttribute(*universe_, member, alias, full_name)) continue;
    // Both parts must match: the full name alone would also accept the same attribute under
    // another object alias.
    if (SameName(alias, object_name) && SameName(full_name, attribute->FullName)) return &member;
  }
  return nullptr;
}

bool TMDQueryDef::IsCompatible(TMDQueryDef&) { return false; }

void TMDQueryDef::CollectObjectNames(std::vector<std::string>& names) {
  for (int32_t i = 0; i < dims_.Count(); ++i) {
    const std::string& name = dims_.GetMember(i).MDOAlias;
    if (name.empty()) continue;
    bool known = false;
    // Names already in the vector on entry count as known too, so one vector can gather the names
    // of several queries without repeats.
    for (const auto& have : names) known = known || SameName(have, name);
    if (!known) names.push_back(name);
  }
}

void TMDQueryDef::SetSession(TMDSession* session) {
  if (session == session_) return;
  // Must come before the reset, since session_ may be the very session that own_session_ frees.
  if (session_ != nullptr) session_->UnregisterProcessor(this);
  own_session_.reset();
  session_ = session;
  if (session_ != nullptr) session_->RegisterProcessor(this);
}

void TMDQueryDef::ResetMembers() {
  for (int32_t i = 0; i < all_.Count(); ++i) all_.GetMember(i).Reset();
}

TMDSession& TMDQueryDef::GetSession() const {
  if (session_ == nullptr)
    throw Exception("A query definition without a session cannot name its members");
  return *session_;
}

TMDDimQueryMember& TMDQueryDef::AddDim() {
  auto member = std::make_unique<TMDDimQueryMember>(&dims_, nullptr);
  // The position within the dimension list, read before Add makes it longer. Adding a dimension, a
  // fact and a dimension gives the indexes 0, 0 and 1.
  member->Index = dims_.Count();
  auto& added = static_cast<TMDDimQueryMember&>(dims_.Add(std::move(member)));
  all_.Append(added);
  return added;
}

TMDFactQueryMember& TMDQueryDef::AddFact() {
  auto member = std::make_unique<TMDFactQueryMember>(&facts_, nullptr);
  member->Index = facts_.Count();
  // The owning list has to take the member first, since all_ keeps only a bare pointer to it.
  auto& added = static_cast<TMDFactQueryMember&>(facts_.Add(std::move(member)));
  all_.Append(added);
  return added;
}

TMDQueryMember* TMDQueryDef::FindMemberBySQLName(std::string_view name) const {
  for (int32_t i = 0; i < all_.Count(); ++i) {
    TMDQueryMember& member = all_.GetMember(i);
    if (SameName(member.Name, name)) return &member;
  }
  return nullptr;
}

TMDQueryMember* TMDQueryDef::FindMemberByExpression(std::string_view text) const {
  for (int32_t i = 0; i < all_.Count(); ++i) {
    TMDQueryMember& member = all_.GetMember(i);
    // Both texts are tested member by member, so an earlier member that matches as given wins over
    // a later one that matches as normalised.
    if (SameName(member.Expression, text) || SameName(member.SourceExpression, text))
      return &member;
  }
  return nullptr;
}

TMDQueryMember& TMDQueryDef::AddMemberFor(std::string_view text) {
  if (universe_ == nullptr)
    throw Exception(Ansi("Não foi associado um universo à query multidimensional"));
  if (IsFactExpressionKind(GetExprKind(*universe_, text))) return AddFact();
  return AddDim();
}

bool TMDQueryDef::LevelNotExcluded(TMDQueryMember& member, std::string_view level_name) {
  for (const auto& level : member.Levels) {
    // An entry that carries a marker never excludes. With no marker and Sign 1, an entry for
    // "City" makes the answer for "city" false; with Sign 0 it stays true.
    if (level->Marker.empty() && level->Sign != 0 && SameName(level->LevelName, level_name))
      return false;
  }
  return true;
}

bool TMDQueryDef::AllFactsTildeNotTop() {
  // Without facts the loop would find no counterexample and answer true, so the empty case is
  // settled first.
  if (facts_.Count() == 0) return false;
  for (int32_t i = 0; i < facts_.Count(); ++i) {
    TMDQueryMember& fact = facts_.GetMember(i);
    if (fact.HasTildeLevel == 0 || fact.IsTopLevel()) return false;
  }
  return true;
}

bool TMDQueryDef::AllFactsTopLevel() {
  if (facts_.Count() == 0) return false;
  for (int32_t i = 0; i < facts_.Count(); ++i) {
    if (!facts_.GetMember(i).IsTopLevel()) return false;
  }
  return true;
}

void TMDQueryDef::FindRelations(TMDO& a, TMDO& b, TMDORelationsList& out) {
  if (universe_ != nullptr) {
    universe_->FindRelations(a.Name(), b.Name(), nullptr, 0, nullptr, out, b.Alias(), a.Alias());
    return;
  }
  TMDORelationsList& relations = a.GetRelations();
  for (int32_t i = 0; i < relations.Count(); ++i) {
    TMDORelation& relation = relations.GetItem(i);
    // Without a universe only direct relations are found, with no path through a third object.
    // Matches are added to out, which is not emptied first.
    if (SameName(MDOKeyOf(relation, a.Key(), false), b.Key())) out.Append(relation);
  }
}

}  // namespace qel
