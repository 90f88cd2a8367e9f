// The query processor: a query definition that turns itself into script text. It keeps
// the state of one generation (levels, the prepared condition tree, the objects and
// tables a level reads, the generated text and its cache) and makes further processors
// of its own for levels, union branches, filter sub-queries and look-ups, which share its
// session. Callers give it a universe, fill it with members and conditions, and read the
// script through GetSQL or Prepare.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "multidim/model/condition.h"
#include "multidim/model/destroy_notifier.h"
#include "multidim/model/small_lists.h"
#include "multidim/model/tables_schema.h"
#include "multidim/query/query_def.h"
#include "multidim/query/query_object.h"
#include "multidim/query/string_set.h"
#include "recordset/date_time.h"

namespace qel {

// How condition text is written: into a level's select, over the outer view of a union,
// or with the values as literals (the filter of window-function measures).
enum TMDConditionWriteMode : uint8_t {
  kWritePlain = 1,
  kWriteOuterView = 2,
  kWriteLiterals = 3,
};

class TMDLevelSelect;
class TMDO;
class TMDOAttribute;
class TMDORelationsList;

// A processor is also a condition's source (the sub-query of an "exists" or "collection"
// condition): the condition forgets it when it goes.
class TMDProcessor : public TMDQueryDef, public TNotifyingObject {
 public:
  TMDProcessor();
  ~TMDProcessor() override;

  // Sets the changed flag, which forces the next GetSQL to generate.
  void Changed() override;
  // Empties the query text, the members, the prompts and the prepared and filter
  // conditions.
  virtual void Clear();
  virtual void Unprepare() { Prepared = 0; }
  // Starts a generation afresh (prompts and members the last one added go, conditions
  // are usable again) and writes the script into text when a universe is set.
  virtual void Prepare(std::string& text);
  // The script of the query: generated when dirty or changed, else the cached text.
  virtual void GetSQL(std::string& text);
  // Same separate-objects flag; else the same fact objects and the same objects with
  // conditions of their own.
  bool IsCompatible(TMDQueryDef& other) override;
  // The level name used in "select:" and the query comments.
  std::string GetQueryName(const std::string& prefix) const;
  // Resets every member and drops what the last generation made.
  void ResetMembers() override;

  // ---- conditions and prompts as given by the caller ----
  void AssignConditions(const TMDConditionList& list) { Conditions.Assign(&list); }
  // Replaces the conditions by those the text (MDQ condition syntax) reads as.
  void SetConditionText(const std::string& text);
  TMDConditionList& GetConditions() { return Conditions; }
  int32_t GetDimCount() { return Dims().Count(); }
  TMDQueryMember& GetDim(int32_t index) { return Dims().GetMember(index); }
  int32_t GetFactCount() { return Facts().Count(); }
  TMDQueryMember& GetFact(int32_t index) { return Facts().GetMember(index); }
  // The prompts of the query that made this level, else the own prompts.
  TMDPromptList& GetActivePrompts() { return PromptsOverride != nullptr ? *PromptsOverride : Prompts; }
  // The SQL name of the member with that expression; raises "Member X not found".
  std::string GetMemberSQLName(const std::string& expression) const;
  // The universe's attribute; raises "O atributo X não foi encontrado".
  TMDOAttribute& FindAttribute(const std::string& name) const;
  // Raises when no universe is set.
  void CheckUniverse() const;

  // ---- conditions at generation (query_conditions.cpp) ----
  // The prepared condition tree before it is classified: the level conditions, the
  // query's conditions and its simple filters, each as an AND group, then the member
  // conditions of the fact members as an AND group of OR alternatives (one per distinct
  // set, each a measure group) with, when two or more plain sets exist, the leaves the
  // first shares with every other as a last AND group.
  void BuildPreparedConditions();
  // In a list that joins a condition after its first by OR, conditions that could go
  // elsewhere follow the list's class: under a window class those of classes 0, 1 and 3
  // are lifted to it (their members then stay in the answer), under HAVING with some
  // condition on a member those of classes 0 and 1; sub-lists are lifted alike.
  void LiftClassesOverOr(TMDConditionList& list);
  // Makes every condition of the tree usable and unclassified again.
  static void ResetConditions(TMDConditionList& list);
  // The comparison word of the condition; "=" turns into "like" for a value with "%".
  std::string WriteOperator(const TMDCondition& condition) const;
  // The value of a script parameter: a typed parameter reference, or in literal mode
  // value as a literal of its type.
  std::string WriteValue(const std::string& name, uint8_t data_type, int32_t size,
                         const Variant& value) const;
  // The mode WriteValue and WritePromptOperand write in (TMDConditionWriteMode).
  uint8_t WriteMode = kWritePlain;
  // The prompt a "prompt" term names, or null.
  TMDPrompt* FindPrompt(const std::string& expression, const std::string& attribute);
  // True unless an existing prompt answers that it has no value yet.
  bool AddPrompt(const std::string& expression, const std::string& attribute, uint8_t flag,
                 const TExprInfo& value_info, const TExprInfo& attribute_info,
                 uint8_t prompt_kind);
  // The operand text of a "prompt" term for the condition's operator; date ranges count
  // their fixed periods from today.
  std::string WritePromptOperand(const TMDCondition& condition, const TMDPrompt& prompt,
                                 TDateTime today) const;

  // ---- conditions classified, bound and written (query_conditions.cpp) ----
  // Builds the prepared conditions, classifies them (no new members), checks the type mix
  // over OR and rebuilds the window filter text.
  void AssembleConditions();
  void ClassifyConditions(TMDConditionList& list, bool allow_new_members, const std::string& names,
                          bool measure_group, bool accept_aggregates);
  // The own conditions of every fact member that has some and no nested aggregates.
  void ClassifyMemberConditions();
  // Creates or finds the members one side of a condition names.
  void BindConditionSide(TMDCondition& condition, const std::string& expression,
                         const std::string& prompt_text);
  // Writes the usable (or forced) conditions of the list into where; conditions that
  // belong elsewhere (another measure, another level) go to other.
  void WriteConditions(TMDConditionList& list, std::string& where, bool aggregated_level,
                       const std::string& base_name, bool force, uint8_t mode, std::string& other);
  // The text of one leaf condition in the current WriteMode; empty when a side cannot be
  // evaluated at this level and the condition is not forced.
  std::string WriteCondition(TMDCondition& condition, bool force, bool aggregated_level,
                             const std::string& base_name);
  // One side of a condition with its terms replaced by what the statement reads them as.
  std::string WriteOperand(TMDCondition& condition, const std::string& expression, bool force,
                           bool aggregated_level, const std::string& base_name);
  // The "lkp_" sub-query of a "collection" term on the attribute expression, owned by the
  // caller.
  std::unique_ptr<TMDProcessor> NewLookup(const std::string& attribute, const std::string& term,
                                          const std::string& kind);
  // The sub-query of an "exists" condition on the object alias: one row ("literal('1')")
  // joined to this query's grouping objects (or to other_alias alone) by the relations
  // between them; the members this query needs for the join are added to it. Owned by the
  // caller.
  std::unique_ptr<TMDProcessor> BuildExistsSubquery(const std::string& alias,
                                                    const std::string& other_alias);
  // Whether a side can be evaluated at this level (mode: TMDConditionWriteMode).
  bool SideEvaluable(const std::string& text, uint8_t kind, uint8_t mode, bool aggregate_test,
                     bool plus_entry_test);
  // What a member is read as inside a condition: in literal mode its SQL name, over the
  // outer view its outer text, else its select text.
  virtual std::string ConditionMemberText(TMDQueryMember& member, const std::string& base_name);
  // The class one side of a condition gives (TMDConditionClass).
  uint8_t SideClass(const std::string& text, const TExprInfo& info, bool accept_aggregates);
  // A member made for a condition that may not aggregate: refused when it does, else it
  // becomes a plain expression.
  static void ApplyConditionAggregateRule(TMDQueryMember& member, bool accept_aggregates);
  // The member of an aggregate call of a side, made when missing and allowed.
  void BindAggregateTerm(TMDCondition& condition, const std::string& term, bool accept_aggregates);
  // What the classification running now allows.
  uint8_t AllowNewConditionMembers = 0;
  uint8_t AcceptConditionAggregates = 1;
  // The SQL names the window filter text reads.
  std::vector<std::string> FilterNames;
  // Notes the value of a list prompt whose items are written into the text.
  void RememberListPrompt(const TMDPrompt& prompt);
  // A list prompt's value differs from what the last generation wrote.
  bool ListPromptsChanged();

  // ---- members bound to their objects (member_binding.cpp) ----
  // Binds the member for one query object (or none) and writes its SQL; true when it was
  // bound already.
  bool BindMember(TMDQueryMember& member, TMDQueryObj* query_object, bool as_null, bool keep_tables);
  // The text with each "${name}" replaced by the SQL of the member for that attribute.
  std::string ExpandReferences(TMDQueryMember& member, const std::string& text,
                               TMDQueryObj* query_object, const std::string& prefix, bool keep_tables);
  // Writes the member's measure-condition SQL from its own conditions.
  void MeasureConditions(TMDQueryMember& member, TMDQueryObj* query_object);
  // The relations that join a to b for this query: the processor's measure levels keep
  // the search away from excluded objects, its option tables stand for their objects.
  void SearchRelations(TMDO& a, TMDO& b, uint8_t options, TMDORelationsList& out);

  // ---- the select statement of one level (level_select.cpp) ----
  virtual void BuildSelect(TMDProcessor& level, std::string& text);
  // The member's select text for an aggregated or plain level.
  std::string GetMemberSQL(TMDQueryMember& member, bool aggregated, bool force);
  // The member's text in the outer select of a union, through the view prefix.
  std::string GetMemberSelectText(TMDQueryMember& member, const std::string& prefix,
                                  bool dimension_only, bool force);
  // "$Table." and "${Attribute}" replaced by table aliases and fields; tables used are
  // added to used_tables when given.
  std::string ExpandNames(const TTablesSchema* table, const std::string& text,
                          TStringSet* used_tables, const std::string& prefix);
  // The same for a table given by its model name ("key%TABLE"); tables used are added,
  // sorted and each once, to used when given.
  std::string ExpandTableNames(const std::string& table, const std::string& text,
                               std::vector<std::string>* used, const std::string& prefix);

  // ---- planning into levels (query_planning.cpp) and the script (script_text.cpp) ----
  // Drops the internal condition members, classifies member and query conditions.
  void PrepareMembers();
  // Takes an MDQ statement: its members, conditions and mode.
  void SetQueryText(const std::string& text);
  // Writes the script of a select query.
  virtual void Generate(std::string& text);

  // ---- state of one generation ----
  // The first processor of the session's run.
  uint8_t Outermost = 0;
  TMDQueryObjList QueryObjects{this};
  TMDQueryObjList BaseObjects{this};
  TMDOTablesList Tables{nullptr};
  uint8_t Aggregated = 0;
  TMDConditionList PreparedConditions;
  TMDConditionList FilterConditions;
  TMDConditionList LevelConditions;
  std::string DefaultName;
  std::string NamePrefix;
  TMDPromptList* PromptsOverride = nullptr;
  uint8_t CombineObjects = 1;
  uint8_t Materialize = 0;
  std::vector<std::unique_ptr<TMDProcessor>> SubProcessors;
  uint8_t ChangedFlag = 0;
  std::string GeneratedText;
  uint8_t Preparing = 0;
  int32_t LevelDepth = 0;
  uint8_t PerMemberLevel = 0;
  uint8_t FromLevel = 0;
  uint8_t NestedLevel = 0;
  uint8_t Derived = 0;
  uint8_t GroupAll = 1;
  std::string GeneratedTableList;
  std::vector<std::string> OutputNames;
  uint8_t EmitComments = 0;
  uint8_t Prepared = 0;
  std::string InsertTarget;
  std::string InsertFields;
  // Sorted, each once.
  std::vector<std::string> VisibleColumns;
  TMDMeasureLevelList MeasureLevels;
  TMDProcessor* ParentLevel = nullptr;
  std::unique_ptr<TMDProcessor> NextUnionBranch;
  std::unique_ptr<TMDProcessor> PreLevel;
  uint8_t Unnamed = 0;
  // The component name: a level's name.
  std::string Name;

 private:
  friend class TMDLevelSelect;

  // Fact members the last generation added for conditions go; the others forget their
  // binding.
  void DropConditionMembers();

  // ---- member binding (member_binding.cpp) ----
  // One call of BindMember: the member, where it binds, and the table alias its fields
  // are qualified with.
  struct TMemberBinding {
    TMDQueryMember& member;
    TMDQueryObj* query_object;
    bool as_null;
    bool keep_tables;
    std::string table_alias;
  };
  // The MDO the member's alias stands for; null in the across-objects mode when no query
  // object has it.
  TMDO* FindBindingMDO(TMDQueryMember& member, TMDQueryObj* query_object);
  // A collection reads its rows through a query of its own, tied to the outer keys.
  void BindCollection(TMDQueryMember& member);
  // An expression over attributes, aggregates and prompts, each term replaced by its SQL.
  void BindExpression(TMemberBinding& binding);
  // A member of one attribute, read through a relation's key when it can.
  void BindAttribute(TMemberBinding& binding);
  // The relations from the query object's MDO to the member's MDO; the MDO they start
  // from, or null when there is no search.
  TMDO* FindKeyPath(TMemberBinding& binding, TMDORelationsList& path);
  // The attribute read through the column of another table of its object that a table
  // relation joins it by.
  void ReadThroughTableRelation(TMemberBinding& binding, TMDORelationsList& path, std::string& source_table,
                                std::string& field);
  std::string FieldSql(TMemberBinding& binding, TMDOAttribute& column, TMDOAttribute& attribute,
                       const std::string& table, const std::string& field_text);

  // ---- the select statement of one level (level_select.cpp) ----
  // A member's text in a level's select, and whether the level groups by it.
  struct TMemberItem {
    std::string text;
    bool grouped = false;
  };
  TMemberItem MemberItem(TMDQueryMember& member, bool aggregated, bool force);
  // The member's text in the outer select, and the aggregate that text applies.
  std::string OuterMemberText(TMDQueryMember& member, const std::string& prefix, bool dimension_only, bool force,
                              uint8_t& aggregate);
};

}  // namespace qel
