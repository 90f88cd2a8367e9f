// The analysis of a fact member's expression: an aggregate of one attribute or of an
// expression, a running aggregate, a union of measures, a literal or prompt, a
// collection read by a query of its own, or an expression over several aggregates whose
// aggregates become sub-members. The brace options of the call set the member's levels,
// tables, filter, breaks and method parameters.
#include <algorithm>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expr_nodes.h"
#include "multidim/model/expr_rewriting.h"
#include "multidim/model/expr_terms.h"
#include "multidim/model/expression_options.h"
#include "multidim/model/function_list.h"
#include "multidim/model/mdo.h"
#include "multidim/model/measures.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/universe.h"
#include "multidim/query/member_analysis.h"
#include "multidim/query/query_def.h"
#include "multidim/query/query_member.h"
#include "multidim/query/sql_name.h"

namespace qel {

using md_expr::TExprConst;
using md_expr::TExprFunc;
using md_expr::TExprNode;
using md_expr::TExprVar;

namespace {

// Zero means that the aggregate is not a running one. Kind 4 does not come from here:
// AddAggregateSubMembers gives it to an expression that has a running aggregate among its
// sub-members.
uint8_t RunningKindOf(uint8_t aggregation) {
  switch (aggregation) {
    case kAggRank:
      return 1;
    case kAggRSum:
      return 2;
    case kAggDRank:
      return 3;
    case kAggDRSum:
      return 5;
    default:
      return 0;
  }
}

// The member's levels, tables, breaks and parameters from the options of the node, and
// its filter text.
void ReadOptions(TMDFactQueryMember& member, const TExprNode& node, std::string& filter) {
  const std::string text = node.GetOptionsText();
  ReadLevelOption(text, member.Levels);
  ReadTableOption(text, member.OptionTables);
  // The filters of several options gather in one text, which SetExpression parses once the
  // member's object is known.
  for (const std::string& option : node.GetOptions()) AppendFilterOption(option, filter);
  bool row_break = false;
  ReadBreakOption(text, member.Breaks, row_break);
  member.BreakFlag = row_break ? 1 : 0;
  ReadParamOption(text, member.Params);
  // The query keeps a list of the tables named by its members. The comparison is exact, so two
  // spellings of one table stay two entries.
  std::vector<std::string>& tables = member.GetQueryDef().OptionTables;
  for (const std::string& table : member.OptionTables) {
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
  }
  // These flags are only raised here; SetExpression has reset HasUnmarkedLevel and HasTildeLevel
  // before the options are read.
  for (const auto& level : member.Levels) {
    if (level->Sign == 0) member.HasFilteredLevels = 1;
    if (level->Marker.empty()) member.HasUnmarkedLevel = 1;
    if (level->LevelName == "~") member.HasTildeLevel = 1;
  }
}

}  // namespace

// The expanded text is parsed and taken either as one item, read according to its kind, or as a
// compound whose aggregates become sub-members. Those and the parts of a union are analysed by
// this same method, so it recurses. Object, sub-members and InnerExpression must be settled before
// the filter and the type are read. Blank text throws.
void TMDFactQueryMember::SetExpression(const std::string& text) {
  if (TrimText(text).empty()) throw Exception(Ansi("Expressão em branco"));
  TMDQueryDef& query = GetQueryDef();
  TMDUniverse& universe = MemberUniverse(query);
  SourceExpression = text;
  Aggregation = kAggNone;
  // The same member can be analysed twice, as when SetUnion reads the first argument into it, so
  // the results of the earlier reading are cleared.
  HasUnmarkedLevel = 0;
  HasTildeLevel = 0;
  MDOAlias.clear();
  AttributeName.clear();
  IsCompound = 0;
  HasNestedAggregates = 0;
  ExpandExpr(universe, text, DisplayName, false, false, Expression);
  SubQuery.reset();

  std::vector<std::string> terms;
  ListExprTerms(universe, Expression, terms, true, true, false);
  // One term that is the whole expression makes a simple member. Both are compared as
  // the parser prints them, options aside (the listing repeats a table option), so that
  // blanks and quotes as written do not count. An expression of no model name at all (a
  // call of no aggregate over constants) is taken as an expression too.
  const auto parser = ParseMemberExpression(universe, Expression, false);
  const TExprNode* only = OnlyItem(*parser);
  // "sum(sales.amount)" is one term equal to the whole and stays simple; "sum(sales.amount) /
  // sum(sales.quantity)" has two terms and is compound. The count and the null test come first
  // because the comparison reads terms.front() and only.
  IsCompound = terms.size() != 1 || only == nullptr ||
                       StripOptions(terms.front()) != StripOptions(only->GetText())
                   ? 1
                   : 0;
  IsExpression = 0;
  std::string filter;
  if (IsCompound != 0) {
    IsExpression = 1;
    // The parse above ran without the check of names. This one is made only for the exception it
    // may throw; its result is dropped.
    if (query.CheckNames != 0) ParseMemberExpression(universe, Expression, true);
  } else {
    const TExprNode& item = *only;
    if (auto* constant = dynamic_cast<const TExprConst*>(&item)) {
      InnerExpression = ConstantSqlText(*constant);
      IsConstant = 1;
    } else if (const TExprFunc* call = AsCall(&item)) {
      Aggregation = AggregateCode(call->GetName());
      std::vector<std::string> inner_calls;
      // The listing starts one level down, leaving out the outer call itself:
      // "sum(max(sales.amount))" has a nested aggregate, "sum(sales.amount)" has none.
      ListAggregateCalls(Expression, inner_calls, false, 1);
      HasNestedAggregates = inner_calls.empty() ? 0 : 1;
      switch (Aggregation) {
        case kAggRank:
        case kAggRSum:
        case kAggDRank:
        case kAggDRSum:
          // The argument is not read here. Aggregates nested in it become sub-members below, and
          // AddAggregateSubMembers then sets InnerExpression.
          RunningKind = RunningKindOf(Aggregation);
          break;
        case kAggUnion: {
          std::vector<std::string> arguments;
          for (int32_t i = 0; i < call->GetCount(); ++i) {
            arguments.push_back(TrimText(call->GetChild(i)->GetText()));
          }
          SetUnion(arguments);
          // SetUnion has already run the whole analysis on the first argument; going on would
          // overwrite its results with those of the union call.
          return;
        }
        case kAggLiteral: {
          ReadLiteralCall(*this, *call, false);
          // The type of a literal comes from its constant; a prompt has none to read it from.
          if (IsPrompt == 0) {
            if (const TExprConst* constant = ConstantArgument(*call, 0)) {
              DataType = LiteralDataType(*constant, DataSize);
            }
          }
          break;
        }
        case kAggCollection:
          SetCollection(call->ArgumentText());
          break;
        default:
          ReadAggregateArgument(call->GetCount() > 0 ? call->GetChild(0)->GetText() : "");
          break;
      }
    } else {
      // The options of a plain name are read below; the name alone is the attribute.
      InnerExpression = StripOptions(TrimText(item.GetText()));
      universe.DecodeExpr(InnerExpression, MDOAlias, true, AttributeName);
    }
    // Only a simple member reads options here. Those inside a compound belong to its calls and are
    // read when each call is analysed as a sub-member.
    ReadOptions(*this, item, filter);
  }

  // This must come before the filter and the type: it can set MDOAlias, which the filter's parsing
  // is given, and InnerExpression, from which the type is inferred.
  if (IsCompound != 0 || HasNestedAggregates != 0) AddAggregateSubMembers();

  Conditions.Clear();
  if (!filter.empty()) ParseConditionText(Conditions, filter, MDOAlias);
  Name = TranslateToSqlName(query.GetSession(), Expression);
  // AddAggregateSubMembers may have written an expression over SQL names already; otherwise the
  // member is referred to by its own name.
  if (SqlExpression.empty()) SqlExpression = Name;
  // A member without level options is treated as if it had named the level "~".
  if (Levels.Count() == 0) HasTildeLevel = 1;
  ReadType();
  // Zero means that neither the argument nor ReadType gave a type; counts then take 3 and other
  // members 6.
  if (DataType == 0) {
    DataType = Aggregation == kAggCount || Aggregation == kAggCountD ? 3 : 6;
    DataSize = 0;
  }
  // Grouping is ruled out only when all three hold: the member is an expression, it is aggregated,
  // and AllSameMDO is 0.
  CanGroup = AllSameMDO != 0 || IsExpression == 0 || !IsAggregated() ? 1 : 0;
  AggregateKind = AggregateKindOf(Aggregation);
  OutsideRun = query.GetSession().IsRunning() ? 0 : 1;
  Changed();
}

// Two objects are worked out for the argument. MDOAlias is set when the names all belong to one
// object, while CommonMDOAlias passes over query objects. With sales.amount and rates.factor,
// where rates is a query object, MDOAlias stays empty and CommonMDOAlias is sales.
void TMDFactQueryMember::ReadAggregateArgument(const std::string& argument_text) {
  TMDUniverse& universe = MemberUniverse(GetQueryDef());
  InnerExpression = StripOptions(TrimText(argument_text));
  std::vector<std::string> names;
  ListExprTerms(universe, InnerExpression, names, false, false, false);
  std::vector<std::string> objects;
  for (const std::string& name : names) {
    std::string object;
    std::string attribute;
    universe.DecodeExpr(name, object, true, attribute);
    objects.push_back(object);
  }
  const bool one_object =
      !objects.empty() && std::all_of(objects.begin(), objects.end(), [&](const std::string& object) {
        return SameName(object, objects.front());
      });
  // With nested aggregates the argument is made of sub-members' values, so no single object is
  // claimed at this point.
  MDOAlias = HasNestedAggregates == 0 && one_object ? objects.front() : "";
  AttributeName.clear();
  CommonMDOAlias.clear();
  for (const std::string& object : objects) {
    TMDO* mdo = universe.GetObject(object, false);
    if (mdo != nullptr && mdo->IsQueryObject != 0) continue;
    if (CommonMDOAlias.empty()) {
      CommonMDOAlias = object;
    } else if (!SameName(CommonMDOAlias, object)) {
      CommonMDOAlias.clear();
      // Leaving the loop matters: the alias is empty again, and a third object would be taken for
      // the first. For sales, costs and stock the result would be stock.
      break;
    }
  }
  const auto parser = ParseMemberExpression(universe, InnerExpression, false);
  // A name alone is the attribute. For "sales.price * sales.quantity" MDOAlias is sales, but
  // AttributeName stays empty and the member is an expression.
  if (dynamic_cast<const TExprVar*>(OnlyItem(*parser)) != nullptr) {
    universe.DecodeExpr(InnerExpression, MDOAlias, true, AttributeName);
  } else {
    IsExpression = 1;
  }
}

// This member itself becomes the first argument, and the others become members of UnionMembers.
// All of them carry the SQL name of the whole union, and this member keeps the union's text as its
// SourceExpression.
void TMDFactQueryMember::SetUnion(const std::vector<std::string>& arguments) {
  // Both values are taken now because the SetExpression call below replaces Expression and Name.
  const std::string expression = Expression;
  const std::string name = TranslateToSqlName(GetQueryDef().GetSession(), Expression);
  // A union without arguments passes an empty string, which SetExpression rejects as a blank
  // expression.
  SetExpression(arguments.empty() ? std::string() : arguments.front());
  Name = name;
  SourceExpression = expression;
  for (size_t i = 1; i < arguments.size(); ++i) {
    auto part = std::make_unique<TMDFactQueryMember>(&UnionMembers, this);
    TMDFactQueryMember& added = *part;
    UnionMembers.Add(std::move(part));
    added.SetExpression(arguments[i]);
    // The name is set after the analysis, which gives the part a name from its own expression.
    added.Name = Name;
    added.IsUnionPart = 1;
  }
}

// The argument text becomes the select list of a query of its own: "orders.id, orders.total" is
// read as "select orders.id, orders.total". The outer query's NoFilter setting is handed on as a
// directive in front of it.
void TMDFactQueryMember::SetCollection(const std::string& argument_text) {
  TMDQueryDef& query = GetQueryDef();
  const std::string prefix = query.NoFilter != 0 ? "#nofilter()\r\nselect " : "select ";
  SubQuery = query.NewCollectionQuery(prefix + argument_text);
  // A type other than zero also keeps SetExpression from putting its default in place.
  DataType = 29;
  if (SubQuery == nullptr || SubQuery->GetMemberCount() == 0) return;
  std::string alias;
  for (int32_t i = 0; i < SubQuery->GetMemberCount(); ++i) {
    const TMDQueryMember& member = SubQuery->GetMember(i);
    const bool plain = member.IsCompound == 0 && member.Aggregation == kAggNone &&
                       !member.MDOAlias.empty() && !member.AttributeName.empty();
    // The collection takes an object's caption only if each column is a plain attribute of that
    // one object; the first column that is not ends the search.
    if (!plain || (!alias.empty() && !SameName(alias, member.MDOAlias))) return;
    alias = member.MDOAlias;
  }
  if (TMDO* mdo = MemberUniverse(query).GetObject(alias, false)) SetCaption(mdo->GetCaption());
}

// Each listed call becomes a sub-member with an analysis of its own, which may come back here for
// deeper calls. With nested aggregates the listing starts inside the outer call, otherwise at the
// top of the expression.
void TMDFactQueryMember::AddAggregateSubMembers() {
  AllSameMDO = 1;
  std::vector<std::string> calls;
  ListAggregateCalls(Expression, calls, true, HasNestedAggregates != 0 ? 1 : 0);
  if (HasNestedAggregates == 0) HasInnerAggregates = calls.empty() ? 0 : 1;
  std::string previous;
  for (size_t i = 0; i < calls.size(); ++i) {
    // A call that is the whole expression again would be analysed without end.
    if (StripOptions(calls[i]) == StripOptions(Expression)) {
      throw Exception("Invalid fact expression:" + SourceExpression);
    }
    auto sub = std::make_unique<TMDFactQueryMember>(&SubMembers, this);
    TMDFactQueryMember& added = *sub;
    SubMembers.Add(std::move(sub));
    // Position and parent are set before the analysis, since sub-members found during it count
    // their Depth from this one: 0 for the outer member, then 1, then 2.
    added.Depth = Depth + 1;
    added.ParentMember = this;
    added.Index = static_cast<int32_t>(i);
    added.SetExpression(calls[i]);
    if (HasNestedAggregates != 0 && added.RunningKind != 0) {
      throw Exception("Function " + RunningPattern("", added.RunningKind) +
                      " can not used inside the aggregated function " + AggregatePattern("", Aggregation));
    }
    // Only a sub-member without an aggregate names an object here. After sales.amount,
    // costs.amount differs from the previous object and clears AllSameMDO, and so does an
    // aggregate, whose object counts as empty.
    const std::string object = added.Aggregation == kAggNone ? added.MDOAlias : "";
    if ((!previous.empty() && !SameName(object, previous)) || added.HasNestedAggregates != 0) AllSameMDO = 0;
    previous = object;
    // A running sub-member gets this far only in a compound, because under an outer aggregate the
    // test above has thrown.
    if (added.RunningKind != 0) RunningKind = 4;
  }
  Name = TranslateToSqlName(GetQueryDef().GetSession(), Expression);
  SqlExpression = SqlNamesExpression(Expression);
  InnerExpression = TrimText(Expression);
  // A compound takes over the object of its last sub-member: sales for sales.amount and
  // sales.cost. If the last one is an aggregate, the alias is empty.
  if (HasNestedAggregates == 0 && IsExpression != 0 && AllSameMDO != 0) MDOAlias = previous;
}

// The first source that applies decides: a measure of the model, then inference over an
// expression, then the attribute itself.
void TMDFactQueryMember::ReadType() {
  TMDQueryDef& query = GetQueryDef();
  TMDUniverse& universe = MemberUniverse(query);
  // The measure is looked up by the text as given, not by its expansion. A measure without a type
  // of its own still supplies caption and format, and its type is inferred.
  if (TMDOAttribute* measure = universe.GetMeasures().FindMeasure(SourceExpression)) {
    Caption = measure->Caption;
    DisplayName = measure->Caption;
    DisplayFormat = measure->DisplayFormat;
    if (measure->DataType != 0) {
      DataType = measure->DataType;
      DataSize = measure->DataSize;
    } else {
      InferType(universe, InnerExpression, DataType, DataSize);
    }
    return;
  }
  if (IsExpression != 0 || HasNestedAggregates != 0) {
    InferType(universe, InnerExpression, DataType, DataSize);
    return;
  }
  // Constants, literals and collections have no object; a type they already have is left as it is.
  if (MDOAlias.empty()) return;
  const std::string path = MDOAlias + "." + AttributeName;
  TMDOAttribute* attribute = nullptr;
  try {
    attribute = universe.FindAttribute(path, true);
    DisplayName = attribute->Caption;
    DataType = attribute->GetDataType();
    DataSize = attribute->GetDataSize();
    // The type of a count is that of the function's result, not of the attribute counted. If the
    // model lists no such function, the attribute's type stays.
    if (Aggregation == kAggCount || Aggregation == kAggCountD) {
      const std::string function_name(AggregationEntry(Aggregation).name);
      if (const TMDFunction* function = universe.GetFunctions().FindFunction(function_name, false)) {
        DataType = function->ResultType;
        DataSize = function->ResultSize;
      }
    }
  } catch (const Exception& error) {
    throw Exception("Error reading datatype from attribute " + path + error.Message());
  }
  DisplayFormat = attribute->DisplayFormat;
  // The attributes the field text references are read as hidden members of their own.
  for (const std::string& reference : CollectFieldReferences(MemberFieldText(*this, *attribute))) {
    // A reference is a bare attribute name, read on the same object as this member. One that
    // already has a member in the query is not added again.
    const std::string expression = MDOAlias + "." + reference;
    if (query.FindMemberByExpression(expression) != nullptr) continue;
    TMDFactQueryMember& added = query.AddFact();
    added.ForCondition = ForCondition;
    added.Internal = Internal;
    added.OutsideRun = OutsideRun;
    added.Visible = 0;
    // The hidden member goes through the same analysis, so attributes that its own field text
    // references are added in turn.
    added.SetExpression(expression);
    added.Name = TranslateToSqlName(query.GetSession(), expression);
  }
}

}  // namespace qel
