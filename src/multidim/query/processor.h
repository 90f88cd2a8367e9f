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
#include <utility>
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
  // The script of the query: generated when dirty or changed, else the cached text. The
  // first call after Prepare takes the text Prepare wrote when nothing it was written from
  // changed since (see TakePreparedText).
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
  void AssembleConditions(bool allow_new_members = false);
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
  // caller. A measure its conditions compare is a hidden member of it, computed at the
  // attribute's values.
  std::unique_ptr<TMDProcessor> NewLookup(const std::string& attribute, const std::string& term,
                                          const std::string& kind);
  // The terms of an expression that are measures (aggregate calls, measures of the
  // universe), computed over groups of rows rather than over one row.
  std::vector<std::string> MeasureTerms(const std::string& expression);
  // The sub-query of an "exists" condition on the object alias: one row ("literal('1')")
  // joined to this query's grouping objects (or to other_alias alone) by the relations
  // between them; the members this query needs for the join are added to it. Owned by the
  // caller.
  std::unique_ptr<TMDProcessor> BuildExistsSubquery(const std::string& alias,
                                                    const std::string& other_alias);
  // How the rows of a collection member meet the outer row when no level key of the outer
  // query ties them: each relation between an object the collection reads and an object
  // this query groups by, as (the collection's attribute, this query's attribute).
  std::vector<std::pair<std::string, std::string>> CollectionRelationLinks(TMDQueryMember& member);
  // Whether an output dimension of this query is the key of its level.
  bool HasLevelKeyOutput();
  // The outer attributes the collections' relation links read become hidden dimensions, so
  // that each outer row carries the values its collection is joined by.
  void AddCollectionLinkMembers();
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
  // The measures BindAggregateTerm made for the conditions of the last classification.
  // They go before the conditions are classified again (and when the query is prepared),
  // so each generation makes those its conditions name then, and no other.
  TMDQueryMemberList ConditionMeasures{this, false};
  void DropConditionMeasures();
  // What the classification running now allows.
  uint8_t AllowNewConditionMembers = 0;
  uint8_t AcceptConditionAggregates = 1;
  // The SQL names the window filter text reads.
  std::vector<std::string> FilterNames;
  // Notes the value of a list prompt whose items are written into the text.
  void RememberListPrompt(const TMDPrompt& prompt);
  // A list prompt's value differs from what the last generation wrote.
  bool ListPromptsChanged();
  // Notes what each prompt was taken for by the generation that just ended.
  void RememberPromptStates();
  // A prompt gained or lost its value, or its value changed between "=" and "like",
  // since the last generation.
  bool PromptStatesChanged();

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
  // What one generation plans with: the generating query, its main level, the levels it
  // made (owned here, freed when the generation ends) and the planning switches.
  struct TPlanContext {
    TMDProcessor* Query = nullptr;
    std::unique_ptr<TMDProcessor> MainLevel;
    std::vector<std::unique_ptr<TMDProcessor>> Levels;
    // Every measure is planned, not only those the main level cannot hold.
    bool FullPlanning = false;
    // Some measure needs a level of its own (and is no top-level total).
    bool SeparateLevel = false;
    TMDProcessor* SharedLevel = nullptr;
    // The session run of the current pass is open.
    bool RunOpen = false;
    // A pass must start again with full planning.
    bool RestartDue() const { return !FullPlanning && !Levels.empty(); }
  };
  // Drops the internal condition members, classifies member and query conditions.
  void PrepareMembers();
  // Classifies the member conditions and assembles the prepared ones.
  virtual void PrepareConditions();
  // A new processor of the same kind as this one: levels, branches and helpers.
  virtual std::unique_ptr<TMDProcessor> NewProcessor() const { return std::make_unique<TMDProcessor>(); }
  // Writes the script of a select query.
  virtual void Generate(std::string& text);
  // Plans the query into levels (passes of optimistic, then full planning).
  void PlanLevels(TPlanContext& context);
  TMDProcessor* PlanMember(TMDProcessor* target, TMDQueryMember& member, int32_t depth,
                           const TMDConditionList* level_conditions, bool group_all, bool separate,
                           TPlanContext& context);
  TMDProcessor* FindLevel(TMDQueryMember& member, bool group_all, bool only_with_member,
                          const TMDConditionList* level_conditions, int32_t depth, TPlanContext& context);
  TMDProcessor& NewLevel(TMDQueryMember& member, bool group_all, int32_t depth,
                         const TMDConditionList* level_conditions, TPlanContext& context);
  TMDProcessor& FindOrCreateLevel(TMDQueryMember& member, bool group_all, int32_t depth,
                                  const TMDConditionList* level_conditions, TPlanContext& context);
  bool IsLevelCompatible(TMDQueryMember& member, TMDProcessor& level, bool group_all,
                         const TMDConditionList* level_conditions, int32_t depth, TPlanContext& context);
  void ComputeLevelSets(TMDQueryMember& member, TPlanContext& context);
  void AddLevelDims(TMDProcessor& level, TMDQueryMember& member, TPlanContext& context);
  void AddOperandDims(TMDQueryMember& operand, TMDProcessor& level, bool group_all, TPlanContext& context);
  void BuildLevelExpression(TMDQueryMember& member, TMDProcessor* sub_level, TMDProcessor& level,
                            std::string& text, bool outer, bool add_members, TPlanContext& context);
  void BuildGroupingMeasure(TMDProcessor& level, TMDQueryMember& member, TPlanContext& context);
  void AddFilterCount(TMDProcessor& level, const std::string& filter_name, const std::string& column);
  void MaterializeLevel(TMDProcessor& level, TPlanContext& context);
  // Places m in the level: computes it there or plans its operands (or itself) deeper,
  // then registers the level and plans the branches of a union.
  void PlanInto(TMDProcessor& level, TMDQueryMember& member, int32_t depth,
                const TMDConditionList* level_conditions, bool group_all, bool separate, TPlanContext& context);
  void PlanUnionBranches(TMDProcessor& level, TMDQueryMember& member, int32_t depth, bool group_all,
                         bool separate, TPlanContext& context);
  // The level expression without its level options, and without its filter options when
  // a nested member's condition compares more than attributes, constants and prompts.
  std::string RemoveLevelOptions(const std::string& expression, TMDQueryMember& member);
  // Two measures read the same object under the same conditions (or have the same name).
  bool FactCompatible(TMDQueryMember& member, TMDQueryMember& fact);
  // The qualified dimension names the member's level entries ask for; for_level also
  // takes members of non-groupable types and degenerate ones (the level's own columns).
  std::vector<std::string> OwnLevelNames(TMDQueryMember& member, TPlanContext& context, bool for_level);
  // A fact member of the level standing for an operand.
  void AddOperandMember(TMDProcessor& level, TMDQueryMember& operand, const std::string& expression);
  // Whether a nested aggregate's operands take the dimensions their objects share, and the
  // level entries that gives them.
  static bool SharesOperandDimensions(TMDQueryMember& member);
  void AddSharedDimensionEntries(TMDQueryMember& member);
  // Takes out of a measure's own names those whose objects its object is not related to,
  // each object becoming an exclusion entry of the measure.
  void ExcludeUnreachedDimensions(TMDQueryMember& member, std::vector<std::string>& own);
  // Whether the member's own dimensions are all among the report's: its level's value
  // repeats on every row the report reads for one of its rows.
  bool RepeatsOverReportRows(TMDQueryMember& member, TMDProcessor& sub_level, TMDProcessor& report);
  // Refuses a measure of the report whose level has a dimension no relation joins to the
  // report's dimensions.
  void RefuseUndeterminedLevel(TMDQueryMember& member);
  void RefuseFinerLevel(TMDQueryMember& member);
  // Refuses a union whose operands are computed at different dimensions of the report.
  void RefuseUnionBesideDimensions(TMDQueryMember& member, TPlanContext& context);
  bool RefinesLevel(TMDQueryMember& member, const std::string& report_name);
  // Whether a grouping entry's object meets the filter level's dimensions only through the
  // fact; the level of the fact's rows its extreme is then taken from.
  bool ExtremeBesideTheFact(TMDProcessor& filter, TMDO& fact, const std::string& target);
  std::unique_ptr<TMDProcessor> FactRowsLevel(TMDProcessor& filter, TMDO& fact, const std::vector<std::string>& targets,
                                              TPlanContext& context);
  bool ReachesOptionalSide(TMDO& object, TMDProcessor& level, TPlanContext& context);
  // Level entries that name a named list stand for its strings.
  std::vector<std::string> ExpandLevelNames(const std::string& entry) override;
  // The main level of a generation: the query's dimensions, switches and conditions.
  std::unique_ptr<TMDProcessor> NewMainLevel();
  // A processor on the same universe and session, with the no-filter flag.
  std::unique_ptr<TMDProcessor> NewHelper(const std::string& name);

  // ---- the script text (script_text.cpp) ----
  // Fact members the last generation added for conditions go (internal aggregates stay).
  void DropStaleConditionMembers();
  // What the main level learned goes back to the query: the members it added, output
  // names, tables, window filter.
  void CopyBackFromMain(TMDProcessor& main);
  // The settings a member planned into a level takes from the member it stands for.
  static void CopyPlannedSettings(TMDQueryMember& source, TMDQueryMember& target);
  std::string BuildLevelScript(TMDProcessor& level);
  std::string BuildMainScript(TMDProcessor& main);
  std::string BuildTableLevel(TMDProcessor& level, bool get_only);
  std::string BuildViewLevel(TMDProcessor& level);
  std::string BuildUnionSelect(TMDProcessor& level);
  std::string BuildPreLevels(TMDProcessor& level);
  std::string BuildSubScripts(TMDProcessor& level);
  std::string BuildTableScripts(TMDProcessor& level);
  // The view over every object that implements the table's class, one select each.
  std::string ClassUnionScript(TTablesSchema& table);
  // "NAME type" of every output member; the names become the visible columns.
  std::vector<std::string> GetColumnDefs(bool clear_visible);
  // The columns of an insert into the query's target, in the order of its members.
  std::string GetInsertFields();
  // The dimension and fact members in the order of the columns the select answers:
  // dimensions first, then measures, each in the order of ColumnOrder where it names them
  // (members it does not name follow).
  std::vector<TMDQueryMember*> MembersInColumnOrder();
  // A member's SQL name as a column of a created table.
  std::string ColumnName(const TMDQueryMember& member) const;

  // ---- MDQ statements and the serialization script (mdq_statements.cpp) ----
  // Parses a select, serialize or delete statement into the members and conditions.
  void SetQueryText(const std::string& text);
  // The query of a collection member: a processor of the same kind over the statement.
  std::unique_ptr<TMDQueryDef> NewCollectionQuery(const std::string& text) override;
  // The inserts of one instance of the statement's class; returns the class.
  TMDO* BuildSerializeScript(TMDO* parent_class, const std::string& prefix, std::string& text,
                             const std::string& parent_key_variable);
  // The deletes that remove the instances of the delete statement's object whose rows meet
  // its conditions: one statement per table of the object, its detail tables before the
  // table that holds the key, each keeping the rows the select of the object's key (or,
  // for an object without a key, of its columns) under the conditions reads.
  void BuildDeleteScript(std::string& text);
  // Each condition of the list that compares measures becomes a look-up of the attributes
  // whose values they are computed at (their level entries, a level standing for its key
  // attribute, else the key of the object deleted from): the rows of the object go by
  // their values of those attributes, all at once.
  void LookUpDeleteMeasures(TMDConditionList& list, const std::string& target, TMDOAttribute* key);
  // The objects a delete statement names by themselves ("delete orders where ..."); an item that
  // names an attribute becomes a member and stands for that attribute's object.
  std::vector<std::string> DeleteObjects;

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
  // Of a main level: the SQL names of its query's members in the order the query was given
  // them ("select a, b, c", a caller's list), the order of its select's dimension columns
  // and, after them, of its measure columns.
  std::vector<std::string> ColumnOrder;
  TMDMeasureLevelList MeasureLevels;
  TMDProcessor* ParentLevel = nullptr;
  std::unique_ptr<TMDProcessor> NextUnionBranch;
  std::unique_ptr<TMDProcessor> PreLevel;
  uint8_t Unnamed = 0;
  // The component name: a level's name.
  std::string Name;

 private:
  friend class TMDLevelSelect;

  // What the text Prepare wrote was written from, beyond the members and conditions: a
  // change of those counts as a change (Changed, MarkDirty) or a set changed flag.
  struct TPreparedStamp {
    bool valid = false;
    int32_t changes = 0;
    int32_t dirty_marks = 0;
    uint8_t no_filter = 0;
  };
  TPreparedStamp prepared_stamp_;
  // True, once after Prepare, when the text Prepare wrote is still the query's: no change,
  // no dirty mark, the same no-filter flag, and no prompt (whose values and states, and
  // the day a date range counts from, the text may carry: Prepare writes it with every
  // prompt taken as answered).
  bool TakePreparedText();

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
