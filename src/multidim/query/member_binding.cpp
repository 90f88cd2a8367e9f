// Member binding: a query member learns which object and attribute it reads for one query
// object and writes the SQL text that reads it (qualified by table alias, with its field
// references expanded, read through a relation's key when the object it joins holds that
// key, wrapped for nulls, orderings, prompts and measure conditions). The text is script
// text: its macros are expanded by the script engine for the data source's dialect.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expr_rewriting.h"
#include "multidim/model/expr_terms.h"
#include "multidim/model/join_planning.h"
#include "multidim/model/level.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/relation.h"
#include "multidim/model/relation_search.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/query/sql_name.h"

namespace qel {

namespace {

// Binding a member binds the operands its expression names first; an expression whose
// operands lead back to itself would recurse without end, so the chain is bounded.
constexpr int kMaxBindingDepth = 64;
// Kept per thread, so that bindings running on different threads do not add to each other's depth.
thread_local int binding_depth = 0;

class TBindingDepth {
 public:
  explicit TBindingDepth(const TMDQueryMember& member) {
    if (++binding_depth > kMaxBindingDepth) {
      // The destructor does not run for an object whose constructor throws, so the count is taken
      // back here. Depth 64 still passes; the 65th nested binding raises.
      --binding_depth;
      throw Exception("The member " + member.Expression + " refers to itself through its operands");
    }
  }
  ~TBindingDepth() { --binding_depth; }
  TBindingDepth(const TBindingDepth&) = delete;
  TBindingDepth& operator=(const TBindingDepth&) = delete;
};

// The list must already be sorted by CompareNames, since the binary search relies on it; inserting
// at the found place keeps it sorted and free of duplicates. Empty names are ignored.
void AddTable(std::vector<std::string>& tables, const std::string& table) {
  if (table.empty()) return;
  const auto at = std::lower_bound(tables.begin(), tables.end(), table,
                                   [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; });
  if (at != tables.end() && SameName(*at, table)) return;
  tables.insert(at, table);
}

bool HasTable(const std::vector<std::string>& tables, const std::string& table) {
  return std::any_of(tables.begin(), tables.end(), [&](const std::string& t) { return SameName(t, table); });
}

// Integer, float and BCD keys read from an optional side stand in for null by a value no
// key has, so that the outer join's missing rows still group together.
bool IsNumericKeyType(uint8_t type) { return type == 3 || type == 6 || type == 8; }

// The physical name of the attribute's table: what a sub-select in its field text reads.
std::string PhysicalTable(TMDOAttribute& attribute) {
  // When the object's table list does not know the table, the name is derived from the attribute's
  // table name instead.
  TTablesSchema* table = attribute.GetMDO().GetTables().FindByName(attribute.TableName);
  return table != nullptr ? table->PhysicalTableName() : ColumnPart(attribute.TableName);
}

// An ordering that is one plain name of an attribute of the object orders by what that
// attribute reads; any other ordering is field text over the attribute's own table.
TMDOAttribute* OrderingAttribute(TMDO& mdo, const std::string& ordering) {
  const std::string name = TrimText(ordering);
  // A "$", a parenthesis or a space marks field text rather than a name: "month_no" is looked up
  // as an attribute, while "$.month_no" and "upper(name)" are not.
  if (name.empty() || name.find_first_of("$( ") != std::string::npos) return nullptr;
  return mdo.GetAttributes().Find(name);
}

// The field is placed behind "$.", so a field "id" becomes "#null_to_n($.id,-2000000000)". The "$"
// also makes BindAttribute treat the column as no longer plain.
std::string NullToNumber(const std::string& field) { return "#null_to_n($." + field + ",-2000000000)"; }

std::string TypedNull(uint8_t type, int32_t size) { return "cast(null as " + SqlTypeName(type, size) + ")"; }

// The prompt's parameter as the script reads it, typed.
std::string PromptCast(TMDProcessor& processor, const std::string& expression, const TExprInfo& info) {
  const std::string type = SqlTypeName(info.DataType, info.Size);
  // If the prompt cannot be added or found again, a null of the prompt's type takes its place, so
  // the surrounding SQL keeps a typed operand.
  if (!processor.AddPrompt(expression, "", 0, info, info, 0)) return "cast(null as " + type + ")";
  TMDPrompt* prompt = processor.FindPrompt(expression, "");
  if (prompt == nullptr) return "cast(null as " + type + ")";
  return "cast(#replacet(:" + prompt->VariableName + ") as " + type + ")";
}

}  // namespace

void TMDProcessor::SearchRelations(TMDO& a, TMDO& b, uint8_t options, TMDORelationsList& out) {
  Universe()->FindRelations(a.Name(), b.Name(), &MeasureLevels, options, &OptionTables, out, b.Alias(),
                            a.Alias());
}

// Without a query object the universe is searched. Across objects a missing object is an ordinary
// result and comes back as null, which makes BindMember stop; within a single query object it
// raises, except for the attributes let through below.
TMDO* TMDProcessor::FindBindingMDO(TMDQueryMember& member, TMDQueryObj* query_object) {
  TMDUniverse& universe = *Universe();
  if (query_object == nullptr) return &universe.GetObjects().GetByAlias(member.MDOAlias);
  auto* list = static_cast<TMDQueryObjList*>(query_object->List());
  const bool across = list != nullptr && list->AcrossObjects != 0;
  TMDO* mdo = across ? list->FindMDO(member.MDOAlias) : query_object->FindMDO(member.MDOAlias);
  if (mdo != nullptr || across) return mdo;
  if (!member.AttributeName.empty()) {
    TMDO& candidate = universe.GetObjects().GetByAlias(member.MDOAlias);
    TMDOAttribute& attribute = candidate.GetAttributes().GetByName(member.AttributeName);
    // Sub-select attributes and attributes of types that cannot be grouped may come from an object
    // the query object does not hold.
    if (attribute.IsSubselect() || IsNonGroupableType(attribute.GetDataType())) mdo = &candidate;
  }
  if (mdo == nullptr)
    throw Exception("Logical error! Member object (dimension) " + member.MDOAlias + " not found in binding process");
  return mdo;
}

// The result tells whether the member was bound before the call: a fresh binding returns false, as
// does one whose object was not found across objects. Once an object is bound, later calls keep
// the first text, whatever as_null or keep_tables they pass. Members without an object have no
// such mark and are bound anew on each call.
bool TMDProcessor::BindMember(TMDQueryMember& member, TMDQueryObj* query_object, bool as_null, bool keep_tables) {
  if (member.BoundMDO() != nullptr) return true;
  CheckUniverse();
  const TBindingDepth depth(member);
  // Results of an earlier binding are cleared first, because the steps below set these flags to 1
  // and add tables but do not reset them.
  member.KeyFromRelation = 0;
  member.JoinedThroughRelation = 0;
  member.OptionalJoin = 0;
  member.Tables.clear();
  member.UnorderedSqlText.clear();

  TMemberBinding binding{member, query_object, as_null, keep_tables, std::string()};
  if (!member.MDOAlias.empty()) {
    TMDO* mdo = FindBindingMDO(member, query_object);
    if (mdo == nullptr) return false;
    // The object is set before the text is built, so a nested request for this same member returns
    // at the top. A member without an object is stopped by the depth bound instead.
    member.SetBoundMDO(mdo);
    member.SetBoundAttribute(member.AttributeName.empty() ? nullptr
                                                          : &mdo->GetAttributes().GetByName(member.AttributeName));
    // This is the starting alias; the steps below replace it when they read from another object.
    binding.table_alias = mdo->Key();
  } else {
    member.SetBoundMDO(nullptr);
    member.SetBoundAttribute(nullptr);
  }

  auto* list = query_object != nullptr ? static_cast<TMDQueryObjList*>(query_object->List()) : nullptr;
  const bool across = list != nullptr && list->AcrossObjects != 0;
  // The order of these cases matters, as a member can fit several: a collection comes before a
  // constant, a constant before an expression, and an expression before a plain attribute.
  if (member.Aggregation == kAggCollection && member.SubQuery != nullptr) {
    BindCollection(member);
  } else if (member.IsConstant != 0) {
    if (member.IsPrompt != 0) {
      TExprInfo info;
      info.Kind = kExprPrompt;
      info.Caption = member.DisplayName;
      info.DataType = member.DataType;
      info.Size = member.DataSize;
      member.SqlText = PromptCast(*this, member.Expression, info);
    } else {
      member.SqlText = member.InnerExpression;
    }
  } else if (query_object != nullptr && (!member.MDOAlias.empty() || across || Derived != 0) &&
             member.IsExpression != 0) {
    // BindExpression dereferences the query object, which is why the condition above tests it
    // first.
    BindExpression(binding);
  } else if (!member.AttributeName.empty() && member.BoundAttribute() != nullptr) {
    BindAttribute(binding);
  } else if (member.RunningKind != 0) {
    // A running member with no attribute or expression to read gets a numeric constant as its
    // text.
    member.SqlText = "0.0";
  }

  member.MeasureConditionSql.clear();
  if (member.Conditions.Count() > 0 && query_object != nullptr) {
    MeasureConditions(member, query_object);
    // The wrapping comes after the text is complete, so it covers whichever case produced it. With
    // a condition C and a text T the result is "#if(C,T,null)": rows that fail the condition
    // contribute null.
    member.SqlText = "#if(" + member.MeasureConditionSql + "," + member.SqlText + ",null)";
    member.IsPlainColumn = 0;
  }
  // This runs last because the steps above may have cleared IsPlainColumn. In mode 0 a member that
  // is not a plain column cannot be grouped, whatever its attribute allows.
  if (Universe()->GetCapabilities().Mode == 0 && member.IsPlainColumn == 0) member.CanGroup = 0;
  return false;
}

// A second processor writes the collection's query as a script of its own, which is then embedded
// in this member's text. It shares this processor's session and filter setting, and falls back on
// its universe when the sub-query has none. The sub-query is tied to the outer row by equality
// conditions on the outer query's columns.
void TMDProcessor::BindCollection(TMDQueryMember& member) {
  TMDProcessor sub;
  sub.SetUniverse(member.SubQuery->Universe() != nullptr ? member.SubQuery->Universe() : Universe());
  sub.SetSession(&GetSession());
  sub.SetQueryText(member.SubQuery->QueryText);
  sub.DefaultName = member.Name;
  sub.SetNoFilter(GetNoFilter());
  TMDConditionList& conditions = sub.GetConditions();
  // The member's own conditions go in first; the link group is added to them afterwards.
  conditions.Assign(&member.Conditions);
  // The collection's attribute equal to the outer row's value of a member.
  std::vector<std::pair<std::string, TMDQueryMember*>> links;
  for (int32_t i = 0; i < GetDimCount(); ++i) {
    TMDQueryMember& dimension = GetDim(i);
    if (dimension.IsOutputMember() && dimension.IsLevelKey != 0)
      links.emplace_back(dimension.SourceExpression, &dimension);
  }
  // Without a level key the rows are tied by the relations between the objects.
  if (links.empty()) {
    // Relations are consulted just when no level key is in the output. A link is dropped if its
    // outer attribute has no output member, because the condition needs a column of the outer
    // query to compare with.
    for (const auto& [inner, outer] : CollectionRelationLinks(member)) {
      TMDQueryMember* dimension = FindMemberForAttribute(outer);
      if (dimension != nullptr && dimension->IsOutputMember()) links.emplace_back(inner, dimension);
    }
  }
  // With no links at all the sub-query is limited by the member's conditions alone and does not
  // depend on the outer row.
  if (!links.empty()) {
    TMDCondition& group = conditions.AddCondition();
    group.SetComparison(kConnAnd);
    for (const auto& [attribute, dimension] : links) {
      TMDCondition& link = group.SubConditions().AddCondition();
      link.SetComparison(kConnAnd);
      link.SetAttribute(attribute);
      link.SetOperator(kCmpEqual);
      link.SetUsable(true);
      // The literal carries a reference to the outer column rather than a value. For a dimension
      // named D1 in an outer query named Q it holds "cast(Q.D1 as type)", with the type taken from
      // that dimension.
      link.SetValue("literal('cast(" + GetQueryName(":") + "." + dimension->Name + " as " +
                    SqlTypeName(dimension->DataType, dimension->DataSize) + ")')");
    }
  }
  std::string script;
  sub.GetSQL(script);
  member.SqlText = "#rowset({" + script + "})";
}

// The expression's terms are listed, each is turned into SQL, and all are put back in one pass. A
// term is a prompt, an aggregate call bound as a member of its own, or an attribute read from an
// object. A term that cannot be resolved raises, so replacements and terms stay equal in number
// and order.
void TMDProcessor::BindExpression(TMemberBinding& binding) {
  TMDQueryMember& member = binding.member;
  TMDUniverse& universe = *Universe();
  auto* list = static_cast<TMDQueryObjList*>(binding.query_object->List());
  const bool across_or_derived = (list != nullptr && list->AcrossObjects != 0) || Derived != 0;
  std::string text = member.InnerExpression;
  std::vector<std::string> terms;
  ListExprTerms(universe, text, terms, true, false, false);
  std::vector<std::string> replacements;
  replacements.reserve(terms.size());
  for (const std::string& term : terms) {
    if (IsPromptCall(term)) {
      TExprInfo info;
      GetExprInfo(universe, term, info);
      replacements.push_back(PromptCast(*this, term, info));
    } else if (IsAggregateCall(term)) {
      TMDQueryMember* operand = nullptr;
      // The member's own operands are preferred, matched by source expression; after them the
      // processor's members are searched by SQL name.
      for (int32_t i = 0; i < member.SubMembers.Count() && operand == nullptr; ++i) {
        auto& sub = static_cast<TMDQueryMember&>(member.SubMembers.GetItem(i));
        if (SameName(sub.SourceExpression, term)) operand = &sub;
      }
      if (operand == nullptr) operand = FindMemberBySQLName(GetMemberSQLName(term));
      if (operand == nullptr) throw Exception("Member " + term + " not found");
      // Operands are bound without this member's as_null and keep_tables, since an operand is a
      // member in its own right whose text others may use. This call is where bindings nest, and
      // TBindingDepth bounds it.
      if (operand->BoundMDO() == nullptr) BindMember(*operand, binding.query_object, false, false);
      replacements.push_back(GetMemberSQL(*operand, true, false));
    } else {
      std::string object_name;
      std::string attribute_name;
      universe.DecodeExpr(term, object_name, false, attribute_name);
      TMDO* mdo = across_or_derived ? list->FindMDO(object_name) : binding.query_object->FindMDO(object_name);
      if (mdo == nullptr)
        throw Exception("Logical error! Member object (dimension) " + object_name + " not found in binding process");
      TMDOAttribute& attribute = mdo->GetAttributes().GetByName(attribute_name);
      // FieldSql reads this flag, so it has to be set before the call below. It stays set for the
      // remaining terms as well.
      if (attribute.IsSubselect()) member.NeedsSubstitution = 1;
      AddTable(member.Tables, attribute.TableName);
      // Terms may come from different objects, so the alias is set anew for each one before
      // FieldSql qualifies the field.
      binding.table_alias = mdo->Key();
      // The parentheses keep the field's text one operand: a field "x + y" used in "a * 2" must
      // give "(x + y) * 2".
      replacements.push_back("(" + FieldSql(binding, attribute, attribute, attribute.TableName,
                                           attribute.GetFieldName()) + ")");
    }
  }
  ReplaceTerms(universe, text, false, false, true, replacements);
  member.SqlText = text;
}

// The method first decides where to read the value: the attribute's own column, the matching key
// in the current object, or the matching column of another table in the same object. It then
// writes the SQL for that column and finally adds the ordering prefix. Later steps use
// source_table, field and the binding's alias together, so a step that moves the reading must
// change all that differ.
void TMDProcessor::BindAttribute(TMemberBinding& binding) {
  TMDQueryMember& member = binding.member;
  TMDOAttribute& attribute = *member.BoundAttribute();
  TMDO& bound = *member.BoundMDO();
  // The column is what gets read and may be replaced by a relation's other side; the attribute
  // stays the requested one and still supplies the ordering and the type of a null.
  TMDOAttribute* column = &attribute;
  std::string source_table = attribute.TableName;
  std::string field = attribute.GetFieldName();
  member.IsPlainColumn = 1;
  member.SetJoinMDO(nullptr);

  TMDORelationsList path(Universe(), true, nullptr);
  bool keyed = false;
  // Reading elsewhere is tried for dimension members and degenerate fact attributes that allow it.
  // An attribute whose ordering will be written stays on its own table, because ordering text is
  // expanded against source_table.
  if (binding.query_object != nullptr && (member.IsFact() == 0 || attribute.IsDegenerate()) &&
      (attribute.Ordering.empty() || BindingOption == 0) && member.AllowJoin != 0) {
    TMDO* joined = FindKeyPath(binding, path);
    for (int32_t i = 0; joined != nullptr && i < path.Count(); ++i) {
      TMDORelation& relation = path.GetItem(i);
      // The flag builds up along the path: a side that may have no row, met before or at the
      // matching relation, makes the join optional.
      if (MDOSideCardinality(relation, bound.Key(), true) == "0") member.OptionalJoin = 1;
      if (!SameName(MDOAttribute(relation, bound.Key(), true), attribute.FullName) &&
          !SameName(MDOAttribute(relation, bound.Key(), true), attribute.Name))
        continue;
      // The key has to sit in the joined object itself; a relation leading to a third object
      // cannot replace the read.
      if (!SameName(MDOKeyOf(relation, bound.Key(), false), joined->Key())) continue;
      TMDOAttribute* other = joined->GetAttributes().Find(MDOAttribute(relation, bound.Key(), false));
      if (other == nullptr || other->IsSubselect()) continue;
      column = other;
      source_table = other->TableName;
      field = other->GetFieldName();
      binding.table_alias = joined->Key();
      if (member.OptionalJoin != 0 && IsNumericKeyType(column->GetDataType())) {
        field = NullToNumber(field);
        member.IsPlainColumn = 0;
      }
      member.KeyFromRelation = 1;
      member.JoinedThroughRelation = 1;
      member.SetJoinMDO(joined);
      keyed = true;
      break;
    }
  }
  // Relations exist but none holds this attribute as its key, so the tables inside the bound
  // object are tried next.
  if (!keyed && path.Count() > 0) ReadThroughTableRelation(binding, path, source_table, field);

  const bool member_groupable = !IsNonGroupableType(member.DataType);
  if (!member_groupable) {
    // The text is built from the requested attribute, even if a relation's column was found above.
    // It can contain "${key}" references, hence the flag, without which FieldSql would leave them
    // unexpanded.
    member.SqlColumn = member.OutriggerFieldText(attribute);
    member.NeedsSubstitution = 1;
  } else {
    member.SqlColumn = field;
    member.NeedsSubstitution = column->IsSubselect() ? 1 : 0;
  }
  member.Preaggregated = column->Preaggregated;
  member.SqlText.clear();
  // The "||" binds tighter than "?:", so this gives 1 when either test holds. BindMember may still
  // clear it in mode 0.
  member.CanGroup = column->CanGroup != 0 || Universe()->GetCapabilities().Mode != 0 ? 1 : 0;
  // A "$" shows that the field is text to be expanded rather than a bare column name.
  if (member.SqlColumn.find('$') != std::string::npos) member.IsPlainColumn = 0;
  AddTable(member.Tables, source_table);

  member.SqlText = FieldSql(binding, *column, attribute, source_table, member.SqlColumn);
  // The column's type cannot be grouped but the member's can, so the member reads the first 1024
  // characters.
  if (IsNonGroupableType(column->GetDataType()) && member_groupable)
    member.SqlText = "substring(" + member.SqlText + " from 1 for 1024)";

  if (!attribute.Ordering.empty() && BindingOption != 0) {
    TMDOAttribute* by = OrderingAttribute(bound, attribute.Ordering);
    const std::string ordering =
        ExpandTableNames(by != nullptr ? by->TableName : source_table, by != nullptr ? by->GetFieldName() : attribute.Ordering,
                         binding.keep_tables ? nullptr : &member.Tables, binding.table_alias);
    // The text without its prefix is kept for uses that need the bare value.
    member.UnorderedSqlText = member.SqlText;
    // Padding to eleven digits makes text order follow numeric order: 2 and 10 become 00000000002
    // and 00000000010, where "10" would otherwise sort before "2". The fixed char(11) means the
    // member's own text starts at position 12.
    member.SqlText = "cast(#lpad(cast(" + ordering + " as varchar),11,'0') as char(11)) || " + member.SqlText;
    member.IsPlainColumn = 0;
  }
}

// Returns the object whose key might replace the attribute and fills the path that leads to it.
// Null means there is nothing to try: no current object, the bound object is the current one, or
// it is not a direct child of it. The path may be empty even when an object is returned.
TMDO* TMDProcessor::FindKeyPath(TMemberBinding& binding, TMDORelationsList& path) {
  TMDO& bound = *binding.member.BoundMDO();
  TMDO* current = binding.query_object->CurrentMDO();
  if (current == nullptr) return nullptr;
  if (SameName(current->Alias(), bound.Alias()) || !IsDirectChild(bound, *current)) return nullptr;
  auto* list = static_cast<TMDQueryObjList*>(binding.query_object->List());
  if (list != nullptr && list->AcrossObjects != 0) {
    for (int32_t i = 0; i < list->Count(); ++i) {
      TMDO* fact = list->GetObject(i).CurrentMDO();
      // Across objects, the first fact object with a path to the bound object wins; if none has
      // one, the search falls back on the current object.
      if (fact == nullptr || fact->GetKind() != kMDOFact || !IsDirectChild(bound, *fact)) continue;
      SearchRelations(*fact, bound, kSearchNoOutriggers | kSearchPathStage | kSearchSkipSubQuery, path);
      if (path.Count() > 0) return fact;
    }
  }
  SearchRelations(*current, bound, kSearchNoOutriggers | kSearchPathStage, path);
  return current;
}

// Handles an attribute whose table is not the one the path joins. If a join inside the object
// equates the attribute with a column of another table, that column is read instead. For example,
// with city.region_id = region.id and the attribute region.id, source_table becomes city and field
// becomes region_id. When no such relation is found, table and field keep the caller's values.
void TMDProcessor::ReadThroughTableRelation(TMemberBinding& binding, TMDORelationsList& path,
                                            std::string& source_table, std::string& field) {
  TMDQueryMember& member = binding.member;
  TMDOAttribute& attribute = *member.BoundAttribute();
  TMDO& bound = *member.BoundMDO();
  std::vector<std::string> tables;
  for (int32_t i = 0; i < path.Count(); ++i) {
    TMDORelation& relation = path.GetItem(i);
    const bool left = SameName(relation.Left().MDOKey, bound.Key());
    const bool right = SameName(relation.Right().MDOKey, bound.Key());
    if (!left && !right) continue;
    // Collects the tables of the bound object that the path already reaches; when both sides are
    // the bound object, the left one is used.
    TMDOAttribute* side = bound.GetAttributes().Find(left ? relation.Left().AttributeName : relation.Right().AttributeName);
    if (side != nullptr) AddTable(tables, side->TableName);
  }
  // The attribute's table is joined already, so its own column can be read directly.
  if (HasTable(tables, attribute.TableName)) return;
  AddTable(tables, attribute.TableName);
  TMDORelationsList planned(Universe(), true, nullptr);
  PlanJoins(bound, tables, planned, OptionTables, nullptr);
  for (int32_t i = 0; i < planned.Count(); ++i) {
    TMDORelation& relation = planned.GetItem(i);
    if (!TouchesTable(relation, attribute.TableName)) continue;
    // The relation must end on this attribute's field; a join on some other column of the table
    // does not carry the same value.
    if (!SameName(OtherField(relation, attribute.TableName, true), attribute.GetFieldName())) continue;
    source_table = OtherTable(relation, attribute.TableName);
    field = OtherField(relation, attribute.TableName, false);
    // The replacing table is planned within the bound object, so the alias remains that of the
    // attribute's object.
    binding.table_alias = attribute.GetMDO().Key();
    const std::string side = SideCardinality(relation, attribute.TableName);
    if (side == "0") member.OptionalJoin = 1;
    if (side == "0" && IsNumericKeyType(attribute.GetDataType())) {
      field = NullToNumber(field);
      member.IsPlainColumn = 0;
    }
    // KeyFromRelation stays 0 here, unlike in BindAttribute: the value comes from another table of
    // the same object, not from the joined object's key.
    member.JoinedThroughRelation = 1;
    member.SetJoinMDO(&attribute.GetMDO());
    return;
  }
}

std::string TMDProcessor::FieldSql(TMemberBinding& binding, TMDOAttribute& column, TMDOAttribute& attribute,
                                   const std::string& table, const std::string& field_text) {
  // The null takes its type from the requested attribute rather than from the column that replaced
  // it, so the result keeps the type the member stands for.
  if (SameName(field_text, "null") || binding.as_null)
    return TypedNull(attribute.GetDataType(), attribute.GetDataSize());
  // With keep_tables the member's table list is not handed to the expansion.
  std::vector<std::string>* used = binding.keep_tables ? nullptr : &binding.member.Tables;
  const std::string alias = binding.table_alias.empty() ? column.GetMDO().Key() : binding.table_alias;
  if (binding.member.NeedsSubstitution != 0) {
    const std::string expanded =
        ExpandReferences(binding.member, field_text, binding.query_object, "", binding.keep_tables);
    return ExpandTableNames(table, expanded, used, alias);
  }
  return ExpandTableNames(table, field_text, used, alias);
}

// Each "${name}" or "${function(name)}" is replaced by the SQL of the query member that reads that
// attribute of the bound object. With a prefix the member's select text is used; without one the
// member is bound if needed and its SQL taken. The search restarts from the beginning after each
// replacement, so references inside inserted text are expanded too.
std::string TMDProcessor::ExpandReferences(TMDQueryMember& member, const std::string& text,
                                           TMDQueryObj* query_object, const std::string& prefix, bool keep_tables) {
  std::string result = text;
  size_t open;
  while ((open = result.find("${")) != std::string::npos) {
    const size_t close = result.find('}', open + 2);
    if (close == std::string::npos) throw Exception("Unterminated ${Attribute} expression");
    std::string function;
    // For "${id}" at position 0 the brace closes at 4: two characters are read from position 2,
    // and the replacement below covers all five.
    const std::string name = SplitFieldReference(result.substr(open + 2, close - open - 2), function);
    TMDO* mdo = member.BoundMDO();
    TMDOAttribute* attribute = mdo != nullptr ? mdo->GetAttributes().Find(name) : nullptr;
    TMDQueryMember* referenced =
        attribute == nullptr
            ? nullptr
            : FindMemberBySQLName(TranslateToSqlName(GetSession(), mdo->Alias() + "." + attribute->FullName));
    // Three cases end here: the member has no bound object, the object lacks the attribute, or no
    // query member reads it. An attribute named in field text therefore needs a member in the
    // query.
    if (referenced == nullptr) throw Exception("Attribute " + name + " used in field expression not found");
    std::string replacement;
    if (!prefix.empty()) {
      replacement = GetMemberSelectText(*referenced, prefix, false, true);
    } else {
      if (referenced->BoundMDO() == nullptr) BindMember(*referenced, query_object, false, keep_tables);
      replacement = GetMemberSQL(*referenced, false, false);
    }
    // The function goes around the finished SQL, so "${min(id)}" becomes min(...) over whatever
    // the member for id reads.
    if (!function.empty()) replacement = function + "(" + replacement + ")";
    result.replace(open, close - open + 1, replacement);
  }
  return result;
}

void TMDProcessor::MeasureConditions(TMDQueryMember& member, TMDQueryObj* query_object) {
  std::string written;
  std::string other;
  WriteConditions(member.Conditions, written, false, query_object != nullptr ? query_object->Name() : "", true,
                  kWritePlain, other);
  // WriteConditions puts what it could not write as a plain condition into the second text, so
  // anything there means the condition cannot be evaluated row by row inside this measure.
  if (!other.empty()) throw Exception("Measure conditions can not reference other measures");
  member.MeasureConditionSql = written;
}

std::string TMDDimQueryMember::OutriggerFieldText(TMDOAttribute& attribute) {
  TMDO& mdo = attribute.GetMDO();
  const TMDOLevel* level = mdo.GetLevels().FindByName(attribute.LevelName);
  TMDOAttribute* key = level != nullptr && !level->KeyAttribute.empty() ? mdo.GetAttributes().Find(level->KeyAttribute)
                                                                       : nullptr;
  // Without a level key there is nothing to look the row up by, and a sub-select attribute already
  // does its own reading, so both use the field as it stands.
  if (attribute.IsSubselect() || key == nullptr) return attribute.GetFieldName();
  // The "${...}" part is left for ExpandReferences, so the text needs NeedsSubstitution set. For a
  // field notes in table customers, with key attribute CustomerId on column id, it reads "(select
  // first 1 notes from customers where id=${CustomerId} order by id)".
  return "(select first 1 " + attribute.GetFieldName() + " from " + PhysicalTable(attribute) + " where " +
         key->GetFieldName() + "=${" + level->KeyAttribute + "} order by " + key->GetFieldName() + ")";
}

std::string TMDFactQueryMember::OutriggerFieldText(TMDOAttribute& attribute) {
  TMDO& mdo = attribute.GetMDO();
  const TMDOLevel* level = mdo.GetLevels().FindByName(attribute.LevelName);
  TMDOAttribute* key = level != nullptr && !level->KeyAttribute.empty() ? mdo.GetAttributes().Find(level->KeyAttribute)
                                                                       : nullptr;
  // The lookup filters the attribute's table by the key column, so the key must be in that same
  // table; otherwise the field is read directly.
  if (key == nullptr || !SameName(key->TableName, attribute.TableName)) return attribute.GetFieldName();
  const std::string& key_name = level->KeyAttribute;
  // A fact row may gather several keys, and one text cannot stand for them all. Keys 7 and 9 give
  // a min and max that differ, so the marker text is returned; if 7 is the sole key, both are 7
  // and the text of row 7 is read, cut to 32000 characters.
  return "(select first 1 #if(${min(" + key_name + ")}<>${max(" + key_name +
         ")},\"(multiplos)\",substring(" + attribute.GetFieldName() + " from 1 for 32000)) from " +
         PhysicalTable(attribute) + " where " + key->GetFieldName() + "=${min(" + key_name + ")})";
}

}  // namespace qel
