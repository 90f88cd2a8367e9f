// The query definition's members and look-ups; see query_def.h.
#include "multidim/query/query_def.h"

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/relation.h"
#include "multidim/model/universe.h"
#include "multidim/query/query_member.h"

namespace qel {

TMDQueryMember& TMDQueryMemberList::GetMember(int32_t index) const {
  return static_cast<TMDQueryMember&>(GetItem(index));
}

TMDQueryDef::TMDQueryDef() : all_(this, false), dims_(this, true), facts_(this, true) {}

bool IsFactExpressionKind(uint8_t kind) {
  return kind == kExprMeasure || kind == kExprSubSelect || kind == kExprAggregateExpr;
}

TMDQueryDef::~TMDQueryDef() {
  SetSession(nullptr);
}

void TMDQueryDef::SetUniverse(TMDUniverse* universe) {
  if (universe == universe_) return;
  universe_ = universe;
  std::unique_ptr<TMDSession> session =
      universe != nullptr ? universe->NewSession() : std::make_unique<TMDSession>(nullptr, false);
  SetSession(session.get());
  own_session_ = std::move(session);
  Changed();
}

void TMDQueryDef::SetSession(TMDSession* session) {
  if (session == session_) return;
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
  member->Index = dims_.Count();
  auto& added = static_cast<TMDDimQueryMember&>(dims_.Add(std::move(member)));
  all_.Append(added);
  return added;
}

TMDFactQueryMember& TMDQueryDef::AddFact() {
  auto member = std::make_unique<TMDFactQueryMember>(&facts_, nullptr);
  member->Index = facts_.Count();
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
    if (level->Marker.empty() && level->Sign != 0 && SameName(level->LevelName, level_name))
      return false;
  }
  return true;
}

bool TMDQueryDef::AllFactsTildeNotTop() {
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
    if (SameName(MDOKeyOf(relation, a.Key(), false), b.Key())) out.Append(relation);
  }
}

}  // namespace qel
