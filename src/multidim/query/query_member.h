// A member of a multidimensional query: an expression over the model that the query
// selects. A dimension member groups the rows (cliente.nome); a fact member is a
// measure, usually aggregated (sum(vendas.valor)). The member keeps what the analysis of
// its expression found (aggregation, the object and attribute it reads, type, size, SQL
// name, options, the members it depends on) and what binding to the query's objects
// wrote (the MDO and attribute it is bound to, its SQL text and tables). Objects it
// points at without owning them tell it when they go, and it clears the pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/condition.h"
#include "multidim/model/small_lists.h"
#include "multidim/query/query_def.h"
#include "multidim/query/query_list.h"

namespace qel {

class TMDO;
class TMDOAttribute;
class TMDQueryDef;

// Aggregate kinds derived from an aggregation code.
uint8_t AggregateKindOf(uint8_t aggregation);

// The attribute names of every "${name}" reference of a field text, in order. Raises
// "Unterminated ${Attribute} expression" for a reference without its "}".
std::vector<std::string> CollectFieldReferences(std::string_view text);

// A reference reads an attribute ("name") or an aggregate of it over the rows of a group
// ("min(name)"): the attribute's name, and the function's name in `function` (empty for
// a plain reference).
std::string SplitFieldReference(std::string_view reference, std::string& function);

class TMDQueryMember : public TMDCustomQueryListItem {
 public:
  TMDQueryMember(TMDCustomQueryList* list, TMDCustomQueryListItem* parent, bool owns_sub_members);
  ~TMDQueryMember() override;

  // Clears what a plan wrote: the planned text, level processor and linked member.
  virtual void Reset();
  // Analyses the expression once: normalises it, works out the aggregation, the object
  // and attribute it reads, type, size, SQL name and options, and makes the members it
  // depends on. A failure leaves the fields set so far; the caller drops the query.
  virtual void SetExpression(const std::string& text) = 0;
  // 0 dimension, 1 fact, 2 not known (unbound).
  virtual uint8_t IsFact() const;
  // The SQL that reads a non-groupable attribute; here its field name.
  virtual std::string OutriggerFieldText(TMDOAttribute& attribute);

  const std::string& GetName() const { return Name; }
  bool GetIsCompound() const { return IsCompound != 0; }
  void SetCanGroup(bool flag) { CanGroup = flag ? 1 : 0; }

  // Each registers with the new object, so the pointer is cleared when it goes.
  void SetBoundMDO(TMDO* mdo);
  void SetBoundAttribute(TMDOAttribute* attribute);
  void SetJoinMDO(TMDO* mdo);
  void SetLinkedMember(TMDQueryMember* member);
  TMDO* BoundMDO() const { return bound_mdo_; }
  TMDOAttribute* BoundAttribute() const { return bound_attribute_; }
  TMDO* JoinMDO() const { return join_mdo_; }
  TMDQueryMember* LinkedMember() const { return linked_member_; }
  void Unbind();

  // The explicit caption, else the alias, else the display name.
  std::string GetCaption() const;
  // Kept only when it differs (case ignored) from what GetCaption gives.
  void SetCaption(const std::string& text);

  TMDMeasureLevelList& GetLevels() { return AltLevels.Count() > 0 ? AltLevels : Levels; }
  bool IsTopLevel();
  bool IsAggregated() const;
  bool IsRunningHelper() const { return RunningKind == 0 && ForCondition != 0; }
  bool IsGroupingMember() const;
  bool IsOutputMember() const;
  uint8_t GetOutputKind();
  // Some unmarked include entry of the levels stands (expanded by the processor given,
  // else by the member's own) for a name of the object that name names.
  bool LevelsReferToObject(const std::string& name, TMDQueryDef* processor);
  // The member reads an attribute whose level path lies above (or at) the attribute's.
  bool IsAncestorLevel(TMDOAttribute& attribute);
  // The text with each of its terms replaced by the SQL name of the member that stands
  // for it (this member or a sub-member; "null" for none) and its options dropped: what
  // the outer level of a nested query selects. Marks the member as needing substitution.
  std::string SqlNamesExpression(const std::string& text);

  // ---- what the analysis of the expression and the planning keep ----
  std::vector<std::string> OptionTables;
  std::string Alias;
  std::string Caption;
  TMDCustomQueryList SubMembers;
  TMDCustomQueryList UnionMembers;
  std::string PlanText;
  TMDQueryDef* LevelProcessor = nullptr;
  TMDMethodParamList Params;
  std::string Expression;
  std::string InnerExpression;
  std::string SqlExpression;
  std::string MeasureConditionSql;
  std::string SourceExpression;
  uint8_t Aggregation = 0;
  uint8_t AggregateKind = 0;
  std::string DisplayName;
  TMDConditionList Conditions;
  TMDMeasureLevelList Levels;
  TMDMeasureLevelList AltLevels;
  TMDMeasureLevelList PlannedLevels;
  TMDMeasureLevelList OuterLevels;
  uint8_t HasFilteredLevels = 0;
  std::vector<std::string> Breaks;
  uint8_t BreakFlag = 0;
  uint8_t CanGroup = 0;
  uint8_t IsPlainColumn = 0;
  std::string Name;
  std::string SqlColumn;
  std::string SqlText;
  // SqlText without the ordering prefix, for conditions that compare the value; empty when
  // the member has no ordering.
  std::string UnorderedSqlText;
  std::string MDOAlias;
  std::string CommonMDOAlias;
  std::string AttributeName;
  uint8_t IsExpression = 0;
  uint8_t HasNestedAggregates = 0;
  uint8_t IsCompound = 0;
  uint8_t IsUnionPart = 0;
  uint8_t IsConstant = 0;
  uint8_t IsPrompt = 0;
  uint8_t HasInnerAggregates = 0;
  uint8_t HasUnmarkedLevel = 0;
  uint8_t HasTildeLevel = 0;
  // Computed at a level of its own (its level set differs from the report's): the
  // output kind is 0.
  uint8_t OwnLevel = 0;
  uint8_t Preaggregated = 0;
  uint8_t NeedsSubstitution = 0;
  uint8_t AllSameMDO = 0;
  uint8_t ForCondition = 0;
  // A measure a look-up's conditions compare: its having reads it, its table keeps no
  // column of it.
  uint8_t ConditionOnly = 0;
  uint8_t Internal = 0;
  uint8_t OutsideRun = 0;
  int32_t Index = 0;
  int32_t Depth = 0;
  TMDQueryMember* ParentMember = nullptr;
  std::string LevelKeyAttribute;
  std::string LevelName;
  uint8_t IsLevelKey = 0;
  uint8_t DataType = 0;
  int32_t DataSize = 0;
  uint8_t RunningKind = 0;
  uint8_t Visible = 1;
  // The member only brings its object into the level's select (the count over a grouping
  // measure's filter level): it is never a column of the level.
  uint8_t JoinOnly = 0;
  std::string DisplayFormat;
  std::vector<std::string> Tables;  // sorted, each once
  uint8_t KeyFromRelation = 0;
  uint8_t JoinedThroughRelation = 0;
  uint8_t OptionalJoin = 0;
  // The query a collection member reads its rows from.
  std::unique_ptr<TMDQueryDef> SubQuery;
  uint8_t AllowJoin = 1;

 private:
  static void BoundMDOGone(void* data, TNotifyingObject* sender);
  static void BoundAttributeGone(void* data, TNotifyingObject* sender);
  static void JoinMDOGone(void* data, TNotifyingObject* sender);
  static void LinkedMemberGone(void* data, TNotifyingObject* sender);

  TMDO* bound_mdo_ = nullptr;
  TMDOAttribute* bound_attribute_ = nullptr;
  TMDO* join_mdo_ = nullptr;
  TMDQueryMember* linked_member_ = nullptr;
};

class TMDDimQueryMember : public TMDQueryMember {
 public:
  TMDDimQueryMember(TMDCustomQueryList* list, TMDCustomQueryListItem* parent)
      : TMDQueryMember(list, parent, false) {}
  uint8_t IsFact() const override { return 0; }
  void SetExpression(const std::string& text) override;
  // The first row of the attribute's table for the member's level key.
  std::string OutriggerFieldText(TMDOAttribute& attribute) override;

  // 3 for a member added as a dependency of another.
  uint8_t Origin = 0;
  uint8_t OrderingActive = 0;
  std::string OrderingExpression;
  uint8_t IsDegenerate = 0;
};

class TMDFactQueryMember : public TMDQueryMember {
 public:
  TMDFactQueryMember(TMDCustomQueryList* list, TMDCustomQueryListItem* parent)
      : TMDQueryMember(list, parent, true) {}
  uint8_t IsFact() const override { return 1; }
  void SetExpression(const std::string& text) override;
  // The attribute's text for the group's level key, or "(multiplos)" when the group
  // holds more than one key.
  std::string OutriggerFieldText(TMDOAttribute& attribute) override;

 private:
  // The aggregate call's argument: inner expression, object and attribute.
  void ReadAggregateArgument(const std::string& argument_text);
  // union(a, b, ...): this member reads a, a union member each further argument.
  void SetUnion(const std::vector<std::string>& arguments);
  void SetCollection(const std::string& argument_text);
  // Sub-members for the aggregate calls of a compound or nested expression.
  void AddAggregateSubMembers();
  void ReadType();
};

}  // namespace qel
