// The query definition's members and look-ups; see query_def.h.
#include "multidim/query/query_def.h"

#include "foundation/exception.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/relation.h"
#include "multidim/query/query_member.h"
#include "multidim/query/session.h"

namespace qel {

TMDQueryMember& TMDQueryMemberList::GetMember(int32_t index) const {
  return static_cast<TMDQueryMember&>(GetItem(index));
}

TMDQueryDef::TMDQueryDef() : all_(this, false), dims_(this, true), facts_(this, true) {}

TMDQueryDef::~TMDQueryDef() = default;

TMDSession& TMDQueryDef::GetSession() const {
  if (session_ == nullptr) throw Exception("A query definition without a session cannot name its members");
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
    if (SameName(member.Expression, text) || SameName(member.SourceExpression, text)) return &member;
  }
  return nullptr;
}

void TMDQueryDef::FindRelations(TMDO& a, TMDO& b, TMDORelationsList& out) {
  TMDORelationsList& relations = a.GetRelations();
  for (int32_t i = 0; i < relations.Count(); ++i) {
    TMDORelation& relation = relations.GetItem(i);
    if (SameName(MDOKeyOf(relation, a.Key(), false), b.Key())) out.Append(relation);
  }
}

}  // namespace qel
