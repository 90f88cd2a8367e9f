// The select statement of one query level, and the texts it is made of: the field
// references of model texts turned into table aliases and columns, and the text each
// member gives in a level's select and in the outer select over a union of selects.
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/attribute.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expr_terms.h"
#include "multidim/model/join_planning.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/model_text.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/relation.h"
#include "multidim/model/tables_schema.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/query/sql_name.h"

namespace qel {

namespace {

void AddSortedOnce(std::vector<std::string>& list, const std::string& text) {
  const auto at = std::lower_bound(list.begin(), list.end(), text,
                                   [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; });
  if (at != list.end() && SameName(*at, text)) return;
  list.insert(at, text);
}

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A bare column name: a name and nothing else, so that it can be qualified by a table.
bool IsBareName(const std::string& text) {
  if (FirstTokenKind(text) != 5) return false;
  const std::string trimmed = TrimText(text);
  return std::all_of(trimmed.begin(), trimmed.end(), IsIdentifierChar);
}

// Numbers are summed over rows that may have none: null counts as zero.
bool IsZeroForNullType(uint8_t type) { return type == 2 || type == 3 || type == 6 || type == 7 || type == 8; }

bool IsMinAggregatedType(uint8_t type) { return type == 1 || type == 5 || type == 9 || type == 10 || type == 11; }

std::string NullToZero(const std::string& text) { return "#null_to_z(" + text + ")"; }

}  // namespace

std::string TMDProcessor::ExpandTableNames(const std::string& table, const std::string& text,
                                           std::vector<std::string>* used, const std::string& prefix) {
  TMDSession& session = GetSession();
  // The table the text belongs to, named as its object's key says.
  const std::string own_table = prefix.empty() || table.empty() ? table : prefix + "%" + ColumnPart(table);
  auto record = [&](const std::string& name) {
    if (used != nullptr && !name.empty()) AddSortedOnce(*used, name);
  };
  std::string result = text;
  size_t from = 0;
  bool found = false;
  size_t dollar;
  while ((dollar = result.find('$', from)) != std::string::npos) {
    found = true;
    if (dollar + 1 < result.size() && result[dollar + 1] == '{') {
      const size_t close = result.find('}', dollar + 2);
      if (close == std::string::npos) throw Exception("Unterminated ${Attribute} expression");
      const std::string name = result.substr(dollar + 2, close - dollar - 2);
      TMDOAttribute* attribute = nullptr;
      try {
        attribute = Universe()->FindAttribute(prefix + "." + name, false);
      } catch (const Exception&) {
        // An object the prefix does not name has no such attribute either.
      }
      if (attribute == nullptr) throw Exception("Attribute " + name + " used in field expression not found");
      const std::string replacement = TranslateIfTable(session, attribute->TableName) + "." + attribute->GetFieldName();
      record(attribute->TableName);
      result.replace(dollar, close - dollar + 1, replacement);
      from = dollar + replacement.size();
      continue;
    }
    const size_t dot = result.find('.', dollar);
    if (dot == std::string::npos) throw Exception("Unterminated $TableName expression");
    const std::string name = result.substr(dollar + 1, dot - dollar - 1);
    const std::string table_name = name.empty() ? own_table : (prefix.empty() ? name : prefix + "%" + name);
    const std::string replacement = TranslateIfTable(session, table_name);
    record(table_name);
    result.replace(dollar, dot - dollar, replacement);
    from = dollar + replacement.size();
  }
  if (!found && !own_table.empty() && IsBareName(result)) {
    record(own_table);
    return TranslateIfTable(session, own_table) + "." + TrimText(result);
  }
  return result;
}

std::string TMDProcessor::ExpandNames(const TTablesSchema* table, const std::string& text, TStringSet* used_tables,
                                      const std::string& prefix) {
  std::string name;
  if (table != nullptr) {
    name = table->QualifiedName;
    if (name.empty()) name = table->MDO() != nullptr ? table->MDO()->Key() + "%" + table->Name() : table->Name();
  }
  std::vector<std::string> used;
  std::string result = ExpandTableNames(name, text, used_tables != nullptr ? &used : nullptr, prefix);
  if (used_tables != nullptr) {
    for (const std::string& entry : used) used_tables->Add(entry);
  }
  return result;
}

std::string TMDProcessor::GetMemberSQL(TMDQueryMember& member, bool aggregated, bool force) {
  return MemberItem(member, aggregated, force).text;
}

TMDProcessor::TMemberItem TMDProcessor::MemberItem(TMDQueryMember& member, bool aggregated, bool force) {
  TMemberItem item;
  const bool fact = member.IsFact() == 1;
  const std::string pattern =
      member.Aggregation > kAggExpression ? AggregatePattern(member.SqlText, member.Aggregation) : std::string();
  bool pattern_applied = false;
  if (aggregated && !pattern.empty()) {
    item.text = pattern;
    pattern_applied = true;
  } else if (!fact && member.Aggregation == kAggCountD && !aggregated) {
    item.text = member.SqlText;
  } else if (aggregated && !member.IsOutputMember() && !force) {
    item.text.clear();
  } else {
    item.text = member.SqlText;
  }
  if (fact && !item.text.empty() && IsZeroForNullType(member.DataType)) item.text = NullToZero(item.text);
  item.grouped = !pattern_applied && (!member.IsAggregated() || member.Aggregation == kAggCountD);
  if (!fact && (member.NeedsSubstitution != 0 || member.IsConstant != 0)) item.grouped = false;
  return item;
}

std::string TMDProcessor::GetMemberSelectText(TMDQueryMember& member, const std::string& prefix, bool dimension_only,
                                              bool force) {
  uint8_t aggregate = 0;
  return OuterMemberText(member, prefix, dimension_only, force, aggregate);
}

std::string TMDProcessor::OuterMemberText(TMDQueryMember& member, const std::string& prefix, bool dimension_only,
                                          bool force, uint8_t& aggregate) {
  aggregate = kAggNone;
  const std::string column = prefix + "." + member.Name;
  // A sub-select reads the view's columns for the attributes it references.
  auto own_writer = [&] {
    if (member.SqlColumn.find("${") == std::string::npos) return column;
    return ExpandReferences(member, member.SqlColumn, nullptr, prefix, true);
  };
  if (IsNonGroupableType(member.DataType)) return own_writer();
  if (GetMemberSQL(member, false, force).empty() && member.IsCompound == 0 && !force) return {};
  if (member.IsFact() != 1) {
    if (member.Aggregation > kAggExpression && member.Aggregation != kAggLiteral)
      throw Exception("Error generating top level SQL. Invalid aggregate used in dimension expression:" +
                      AggregatePattern("", member.Aggregation));
    aggregate = member.Aggregation;
    if (member.NeedsSubstitution != 0 && GroupAll != 0 && !dimension_only) return own_writer();
    return column;
  }
  if (member.IsExpression != 0 && GetExprKind(*Universe(), member.Expression) != kExprMeasure) {
    aggregate = member.Aggregation;
  } else if (member.Aggregation != kAggNone) {
    aggregate = member.Aggregation;
  } else if (member.IsConstant != 0) {
    aggregate = kAggNone;
  } else if (IsMinAggregatedType(member.DataType) || member.IsTopLevel()) {
    aggregate = kAggMin;
  } else {
    aggregate = kAggSum;
  }
  const std::string argument = member.IsConstant != 0 ? member.SqlText : column;
  std::string text = AggregatePattern(argument, aggregate);
  if (text.empty()) text = argument;
  if (IsZeroForNullType(member.DataType)) text = NullToZero(text);
  return text;
}

// ---- the select statement of one level ----

namespace {

const char* const kLineBreak = "\r\n";

bool IsExcludedFromRegistration(TMDQueryMember& member) {
  return IsNonGroupableType(member.DataType) || member.Aggregation == kAggCollection;
}

// The multiplicity of one side of a cardinality such as "N-1": 0 the left, 2 the right.
char Multiplicity(const std::string& cardinality, size_t at) {
  return at < cardinality.size() ? cardinality[at] : '1';
}

// The objects whose attributes a list of conditions compares with an attribute or a
// constant by any comparison but "is": a row of theirs that is missing fails the
// comparison. A list with an OR in it says nothing of its objects; a group adds what it
// found to its list.
void CollectConditionObjects(TMDUniverse& universe, const TMDConditionList& list, std::vector<std::string>& objects) {
  std::vector<std::string> found;
  auto add = [&](const std::string& text) {
    std::string object_name;
    std::string attribute_name;
    universe.DecodeExpr(TrimText(text), object_name, false, attribute_name);
    if (!object_name.empty()) AddSortedOnce(found, object_name);
  };
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TMDCondition& condition = list.GetItem(i);
    if (condition.Connector() == kConnOr) return;
    if (condition.SubConditions().Count() > 0) {
      CollectConditionObjects(universe, condition.SubConditions(), found);
      continue;
    }
    if (!condition.Usable() || condition.Operator() == kCmpIs) continue;
    const uint8_t value_kind = condition.ValueInfo.Kind;
    if (condition.AttributeInfo.Kind != kExprAttribute || (value_kind != kExprAttribute && value_kind != kExprConstant))
      continue;
    add(condition.Attribute());
    if (value_kind == kExprAttribute) add(condition.Value());
  }
  for (const std::string& name : found) AddSortedOnce(objects, name);
}

// The filter conditions one by one: a group stands for its conditions, all of which
// must hold.
std::vector<const TMDCondition*> FilterLeaves(const TMDConditionList& list) {
  std::vector<const TMDCondition*> leaves;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TMDCondition& condition = list.GetItem(i);
    if (condition.SubConditions().Count() == 0) {
      leaves.push_back(&condition);
      continue;
    }
    for (const TMDCondition* leaf : FilterLeaves(condition.SubConditions())) leaves.push_back(leaf);
  }
  return leaves;
}

// Rank of a relation's SideKind in the join order: 1, then 2, then 0.
int SideKindRank(uint8_t kind) { return kind == 1 ? 0 : kind == 2 ? 1 : kind == 0 ? 2 : 3; }

constexpr int32_t kFilterGroup = 2147483647;

// A measure of another object in a select of its own: null of its type keeps the union's
// columns in line.
std::string TypedNullItem(TMDQueryMember& fact) {
  return "cast(null as " + SqlTypeName(fact.DataType, fact.DataSize) + ") as " + fact.Name;
}

}  // namespace

// The writer of one level's select: it owns the working lists of one call.
class TMDLevelSelect {
 public:
  explicit TMDLevelSelect(TMDProcessor& level)
      : level_(level), universe_(*level.Universe()), relations_(level.Universe(), true, nullptr) {}

  std::string Write();

 private:
  struct TBranch {
    std::string where;
    std::string having;
  };

  void Prepare();
  void Register(TMDQueryMember& member, bool as_fact);
  void RegisterObject(const std::string& alias, const std::string& attribute_name, bool as_fact);
  void ChooseDimensionOnlyBase();
  void LinkBaseObjects();
  void BindFacts();
  // The objects' own facts lead, levels made for the query follow, those made for single
  // measures last; then facts, objects not read yet, dimensions.
  void SortBaseObjects();
  bool MemberUsesObject(TMDO& reached, TMDQueryObj& base);
  void CollectRelations(TMDQueryObj& base);
  // Sums and counts whose table reaches another object's rows on their many side count
  // each of their own rows more than once: their results are no longer totals a reader
  // may add up, and they say so (AggregateKind 0).
  void MarkFannedOutMeasures();
  bool FansOut(const std::string& start);
  void AddPlannedJoins(TMDO& mdo, std::vector<std::string> tables);
  // The copy the working relations keep, or null when they hold the same join already.
  TMDORelation* AddRelation(TMDORelation& relation);
  bool IsConditionObject(const std::string& key);
  // Relations reaching the tables the base object's own fields read lead the joins, the
  // ones from its key table first.
  void SetJoinPriorities(TMDO& base_mdo, const std::vector<std::string>& base_tables);
  void SortRelations();
  // Each filter condition of the base object joins its attribute to the column of the
  // condition's value table that carries the attribute's SQL name.
  void AddFilterRelations(TMDQueryObj& base);
  // A grouping measure's filter level: a level object that a member only joins (its count).
  bool IsFilterLevel(TMDO& mdo);
  bool FiltersByLevel();
  // Tables that only carry a join from one relation to the next leave the statement.
  void PruneRelations(TMDQueryObj& base);
  bool OnlyJoins(const std::string& table, TMDQueryObj& base);
  // A missing row of a condition object cannot pass the where: its many side is joined as
  // a plain one.
  void JoinConditionObjectsPlainly();
  void ResolveSide(TMDORelationField& side);
  std::string FieldText(const TRelationField& side);
  std::string FromItem(const std::string& table);
  std::string BuildFrom(TMDQueryObj& base);
  // The FROM clause as a tree of joins: a table's children (the tables its relations
  // reach first) are joined inside its own join.
  struct TPlacement {
    std::vector<std::string> waiting;
    std::vector<std::string> tables;
    std::vector<int> parents;
    // Per placed table, the conditions of deeper joins that only its join sees both
    // sides of.
    std::vector<std::vector<std::string>> waiting_conditions;
  };
  int PlaceTable(TPlacement& placement, const std::string& table, int parent);
  static int PlacedIndex(const TPlacement& placement, const std::string& table);
  std::string PlaceChildren(TPlacement& placement, int index);
  std::string JoinText(TPlacement& placement, const std::string& table, int parent);
  std::string JoinCondition(TMDORelation& relation, bool wrap_left);
  bool JoinsLevelByNullableColumn(TMDORelation& relation);
  std::string BranchText(TMDQueryObj& base, bool first_written);
  std::vector<std::string> LevelColumns(TMDO& level_object);
  // The relations between a column and a value, grouped as the model groups them.
  std::string ValueRelationText();
  // The object's own conditions: joined into the join of the table they read when that
  // table is joined, else into where.
  void AddObjectConditions(TMDO& mdo, std::string& where);
  std::string ObjectConditionText(TMDO& mdo, const TMDConditionList& list, std::string& table);
  std::string OuterSelect(const std::string& inner);
  static bool IsOverOperands(TMDQueryMember& member);
  // A level of the query whose measures are all top totals.
  bool IsTopTotalsLevel(const std::string& alias);
  static size_t FindColumnText(const std::string& text, const std::string& column, size_t from);
  std::string OverOperandsText(TMDQueryMember& member, const std::function<std::string(TMDQueryMember&)>& column_of);

  TMDProcessor& level_;
  TMDUniverse& universe_;
  TMDORelationsList relations_;
  std::vector<std::string> used_tables_;
  // Tables some member of the level reads a field of.
  std::vector<std::string> member_tables_;
  // Aliases of the objects whose attributes the where compares (empty when the where
  // of this select does not carry the conditions).
  std::vector<std::string> condition_objects_;
  // The filter conditions some base object has taken.
  std::vector<const TMDCondition*> placed_filters_;
  bool aggregated_ = true;
  bool combined_ = true;
  bool union_mode_ = false;
  bool outer_view_ = false;
  // A fact member is computed at a level of its own, no top total.
  bool own_level_ = false;
  bool mixed_ = false;
  bool dimension_only_ = false;
  // Several base objects are joined in one select.
  bool joined_ = false;
  // Some query object's object is read beside a base object that no relation joins it to:
  // only the branch itself can hold the conditions on its rows.
  bool reached_without_relation_ = false;
  // The levels read beside a dimension that no relation joins them to: each of their rows
  // meets every row of that dimension's tables.
  std::vector<const TMDQueryObj*> read_beside_;
  // Top totals were registered as dimensions: they read their level's one row.
  bool tops_as_dimensions_ = false;
  // Object conditions that go into the join of a table, by table.
  std::vector<std::pair<std::string, std::string>> join_conditions_;
  // Object conditions that restrict the rows, gathered over the base objects one select
  // joins.
  std::string object_where_;
};

std::string TMDLevelSelect::Write() {
  Prepare();
  TMDQueryObjList& bases = level_.BaseObjects;
  if (bases.Count() == 0) {
    ChooseDimensionOnlyBase();
  } else {
    LinkBaseObjects();
  }
  aggregated_ = true;
  // A measure computed at a level of its own is read in the one select of the rows it
  // stands beside. Rows of several facts are not: joined, a row of one would repeat per
  // row of another that meets it (a level of years joined through the calendar's table,
  // which holds a row per order), or meet none (a level of products beside a level that
  // reads the product's name from its own column), so they keep a select each, met by
  // their dimensions' values under the outer select.
  const bool own_level = own_level_ && bases.Count() < 2;
  combined_ = level_.CombineObjects != 0 &&
              (bases.Count() <= 1 || level_.SeparateObjects == 0 || own_level || mixed_ || FiltersByLevel());
  joined_ = combined_ && bases.Count() >= 2;
  BindFacts();
  // A grouping measure's filter level narrows the measure's rows: it is joined in their select.
  union_mode_ = !(((bases.Count() < 2 || level_.SeparateObjects == 0) && aggregated_) || own_level || mixed_) &&
                !FiltersByLevel();
  // Only a where that carries the conditions rejects the missing rows of their objects.
  if (union_mode_) condition_objects_.clear();
  const bool restricted = (universe_.GetCapabilities().Restrictions & 1) != 0;
  for (int32_t i = 0; i < level_.GetDimCount() && restricted; ++i) {
    if (level_.GetDim(i).NeedsSubstitution != 0) outer_view_ = true;
  }

  if (!dimension_only_) SortBaseObjects();

  std::string text;
  bool written = false;
  level_.OutputNames.clear();
  for (int32_t k = 0; k < bases.Count(); ++k) {
    TMDQueryObj& base = bases.GetObject(k);
    if (k == 0 || union_mode_) {
      relations_.Clear();
      used_tables_.clear();
      member_tables_.clear();
    }
    for (int32_t i = 0; i < level_.GetDimCount(); ++i) {
      TMDQueryMember& dimension = level_.GetDim(i);
      if (dimension.Aggregation == kAggCollection) {
        level_.BindMember(dimension, nullptr, false, false);
        continue;
      }
      if (k == 0 || union_mode_) {
        if (!(level_.SeparateObjects != 0 && dimension.JoinedThroughRelation != 0 && dimension.BoundMDO() != nullptr) ||
            union_mode_)
          dimension.Unbind();
        level_.BindMember(dimension, &base, false, false);
      }
    }
    CollectRelations(base);
    SortRelations();
    AddFilterRelations(base);
    // Joined base objects are written once, by the last of them, over the relations of
    // all: a table that joins one of them to the next is no join-only table.
    const bool writes = union_mode_ || k == bases.Count() - 1;
    // A level of dimensions alone starts from whichever table: a join-only table may be
    // what keeps its rows, so it stays.
    if (writes && combined_ && level_.PerMemberLevel == 0 && !dimension_only_) PruneRelations(base);
    // Whether a sum fans out is read from the joins as the model states them.
    if (writes) MarkFannedOutMeasures();
    if (writes) JoinConditionObjectsPlainly();
    const std::string branch = BranchText(base, written);
    if (branch.empty()) continue;
    written = true;
    // Joined base objects grow one select: the last one written holds them all.
    text = union_mode_ ? text + branch : branch;
  }
  for (const TMDCondition* condition : FilterLeaves(level_.FilterConditions)) {
    if (std::find(placed_filters_.begin(), placed_filters_.end(), condition) != placed_filters_.end()) continue;
    std::string object_name;
    std::string attribute_name;
    universe_.DecodeExpr(TrimText(condition->Attribute()), object_name, false, attribute_name);
    throw Exception("Could not find object " + object_name);
  }
  if (union_mode_ || outer_view_) text = OuterSelect(text);
  return text;
}

bool TMDLevelSelect::IsFilterLevel(TMDO& mdo) {
  for (int32_t i = 0; i < level_.GetFactCount(); ++i) {
    TMDQueryMember& fact = level_.GetFact(i);
    if (fact.JoinOnly != 0 && SameName(fact.MDOAlias, mdo.Alias())) return true;
  }
  return false;
}

bool TMDLevelSelect::FiltersByLevel() {
  for (int32_t i = 0; i < level_.GetFactCount(); ++i)
    if (level_.GetFact(i).JoinOnly != 0) return true;
  return false;
}

void TMDLevelSelect::Prepare() {
  level_.MeasureLevels.Clear();
  level_.QueryObjects.Clear();
  level_.BaseObjects.Clear();
  level_.Tables.Clear();
  for (int32_t i = 0; i < level_.GetMemberCount(); ++i) level_.GetMember(i).Unbind();
  bool conditions = level_.GetConditions().Count() > 0 || level_.LevelConditions.Count() > 0 ||
                    level_.SimpleFilters.Count() > 0;
  for (int32_t i = 0; i < level_.GetFactCount(); ++i) {
    if (level_.GetFact(i).Conditions.Count() > 0) conditions = true;
  }
  // Nothing to assemble leaves the prepared conditions empty.
  level_.PreparedConditions.Clear();
  if (conditions) level_.AssembleConditions();
  CollectConditionObjects(universe_, level_.PreparedConditions, condition_objects_);

  for (int32_t i = 0; i < level_.GetFactCount(); ++i) {
    TMDQueryMember& fact = level_.GetFact(i);
    if (fact.OwnLevel != 0 && !fact.IsTopLevel()) own_level_ = true;
    if (IsExcludedFromRegistration(fact) || fact.IsTopLevel()) continue;
    Register(fact, true);
  }
  bool all_top = level_.GetFactCount() > 0;
  for (int32_t i = 0; i < level_.GetFactCount(); ++i) {
    if (!level_.GetFact(i).IsTopLevel()) all_top = false;
  }
  for (int32_t i = 0; i < level_.GetFactCount(); ++i) {
    TMDQueryMember& fact = level_.GetFact(i);
    if (IsExcludedFromRegistration(fact) || !fact.IsTopLevel()) continue;
    const bool as_fact = level_.BaseObjects.Count() == 0 || all_top;
    if (!as_fact) tops_as_dimensions_ = true;
    Register(fact, as_fact);
  }
  // Levels a measure leaves out ("-") keep the relation searches away from their objects.
  for (int32_t i = 0; i < level_.GetFactCount(); ++i) {
    for (const auto& entry : level_.GetFact(i).AltLevels) {
      if (entry->Sign == 0) continue;
      bool listed = false;
      for (const auto& kept : level_.MeasureLevels) listed = listed || SameName(kept->LevelName, entry->LevelName);
      if (listed) continue;
      TMDMeasureLevel& kept = level_.MeasureLevels.Add();
      kept.LevelName = entry->LevelName;
      kept.Sign = 1;
    }
  }
  for (int32_t i = 0; i < level_.GetDimCount(); ++i) {
    TMDQueryMember& dimension = level_.GetDim(i);
    if (!IsExcludedFromRegistration(dimension)) Register(dimension, false);
  }
}

void TMDLevelSelect::Register(TMDQueryMember& member, bool as_fact) {
  if (member.IsConstant != 0) return;
  // A value computed on the rows of an object is read from the column of its name in a
  // level written before, where the select reads levels only; over the model's own objects
  // it is computed again.
  if (member.IsFact() != 1 && member.IsExpression != 0) {
    TMDO* written = nullptr;
    for (int32_t k = 0; k < level_.BaseObjects.Count(); ++k) {
      TMDO* base = universe_.GetObjects().Find(level_.BaseObjects.GetObject(k).Name());
      if (base == nullptr || base->IsQueryObject == 0) {
        written = nullptr;
        break;
      }
      if (written == nullptr && base->GetAttributes().Find(member.Name) != nullptr) written = base;
    }
    if (written != nullptr) {
      member.IsExpression = 0;
      member.MDOAlias = written->Alias();
      member.AttributeName = member.Name;
    }
  }
  if (!member.MDOAlias.empty() && !member.AttributeName.empty()) {
    RegisterObject(member.MDOAlias, member.AttributeName, as_fact);
    return;
  }
  // An aggregate of an expression ("sum(orders.quantity * 2)") reads the names inside it.
  const bool aggregate_of_expression = member.IsFact() == 1 && member.IsCompound == 0 &&
                                       member.Aggregation > kAggExpression && member.Aggregation != kAggLiteral;
  std::vector<std::string> names;
  ListExprTerms(universe_, aggregate_of_expression ? member.InnerExpression : member.Expression, names, false, false,
                false);
  std::vector<std::string> objects;
  for (const std::string& name : names) {
    std::string object_name;
    std::string attribute_name;
    universe_.DecodeExpr(name, object_name, false, attribute_name);
    if (object_name.empty()) continue;
    // An expression over the report's columns of other measures reads a level of top
    // totals as the total itself is read: its one row beside every row of the others.
    if (as_fact && IsOverOperands(member) && IsTopTotalsLevel(object_name)) {
      RegisterObject(object_name, attribute_name, level_.BaseObjects.Count() == 0);
      continue;
    }
    AddSortedOnce(objects, object_name);
    RegisterObject(object_name, attribute_name, as_fact);
  }
  if (as_fact && objects.size() > 1 && member.IsAggregated()) mixed_ = true;
}

bool TMDLevelSelect::IsTopTotalsLevel(const std::string& alias) {
  TMDO* mdo = universe_.GetObjects().Find(alias);
  return mdo != nullptr && mdo->IsQueryObject != 0 && mdo->QueryFlags[1] != 0;
}

void TMDLevelSelect::RegisterObject(const std::string& alias, const std::string& attribute_name, bool as_fact) {
  TMDO* mdo = universe_.GetObjects().Find(alias);
  TMDOAttribute* attribute = mdo != nullptr ? mdo->GetAttributes().Find(attribute_name) : nullptr;
  const bool degenerate = attribute != nullptr && attribute->IsDegenerate();
  const bool fact_object = mdo != nullptr && mdo->GetKind() == kMDOFact;
  const bool to_base = as_fact || degenerate || (fact_object && level_.GetFactCount() == 0);
  TMDQueryObj& object = (to_base ? level_.BaseObjects : level_.QueryObjects).GetOrAdd(alias);
  if (!attribute_name.empty()) AddSortedOnce(object.RequiredAttributes, attribute_name);
}

void TMDLevelSelect::ChooseDimensionOnlyBase() {
  TMDQueryObjList& objects = level_.QueryObjects;
  std::string base_name = objects.Count() > 0 ? objects.GetObject(0).Name() : std::string();
  for (int32_t i = 0; i < objects.Count(); ++i) {
    TMDQueryObj& object = objects.GetObject(i);
    if (!object.SelectFor(nullptr)) throw Exception("No compatible object for " + object.Name());
    if (!SameName(object.Name(), base_name)) base_name.clear();
  }
  TMDQueryObj* base = nullptr;
  if (objects.Count() <= 1) {
    base = &level_.BaseObjects.AddObject();
    dimension_only_ = true;
  } else {
    if (base_name.find('.') != std::string::npos) base_name = base_name.substr(0, base_name.find('.'));
    for (int32_t i = 0; i < objects.Count() && base_name.empty(); ++i) {
      const std::string& name = objects.GetObject(i).Name();
      const size_t dot = name.find('.');
      if (dot == std::string::npos) continue;
      TMDO* owner = universe_.GetObjects().Find(name.substr(0, dot));
      if (owner != nullptr && owner->GetKind() == kMDOFact) base_name = name.substr(0, dot);
    }
    if (base_name.empty())
      throw Exception(Ansi("Uma consulta sem fatos não pode misturar dimensões:") + objects.NamesText());
    base = &level_.BaseObjects.GetOrAdd(base_name);
    if (base->CurrentMDO() != nullptr && base->CurrentMDO()->GetAttributes().Count() > 0)
      AddSortedOnce(base->RequiredAttributes, base->CurrentMDO()->GetAttributes().GetItem(0).Name);
  }
  for (int32_t i = 0; i < objects.Count(); ++i) {
    if (TMDO* mdo = objects.GetObject(i).CurrentMDO()) base->AddRelated(*mdo);
  }
}

void TMDLevelSelect::LinkBaseObjects() {
  TMDQueryObjList& bases = level_.BaseObjects;
  TMDQueryObjList& objects = level_.QueryObjects;
  for (int32_t k = 0; k < bases.Count(); ++k) {
    TMDQueryObj& base = bases.GetObject(k);
    std::vector<std::string> required = base.RequiredAttributes;
    for (int32_t i = 0; i < objects.Count(); ++i) {
      if (!SameName(objects.GetObject(i).Name(), base.Name())) continue;
      for (const std::string& name : objects.GetObject(i).RequiredAttributes) AddSortedOnce(required, name);
    }
    base.RequiredAttributes = required;
    if (!base.SelectFor(nullptr)) {
      std::string attributes;
      for (const std::string& name : required) attributes += (attributes.empty() ? "" : ",") + name;
      throw Exception(Ansi("Não foi possível encontrar um objeto ") + base.Name() + Ansi(" compatível com os atributos: ") +
                      attributes + " ligado a:" + kLineBreak + objects.NamesText());
    }
    for (int32_t i = 0; i < objects.Count(); ++i) {
      TMDQueryObj& object = objects.GetObject(i);
      if (SameName(object.Name(), base.Name())) continue;
      while (!object.SelectFor(base.CurrentMDO())) {
        // A level of totals over everything has no dimension to be joined by: every row
        // reads its one row.
        if (object.SelectFor(nullptr) && object.CurrentMDO()->IsQueryObject != 0 &&
            object.CurrentMDO()->QueryFlags[1] != 0) {
          reached_without_relation_ = true;
          break;
        }
        // A level computed without this dimension (its measures leave it out) reads its
        // rows beside it.
        if (base.CurrentMDO() != nullptr && base.CurrentMDO()->IsQueryObject != 0) {
          if (!object.SelectFor(nullptr)) throw Exception("No compatible object for " + object.Name());
          reached_without_relation_ = true;
          if (std::find(read_beside_.begin(), read_beside_.end(), &base) == read_beside_.end())
            read_beside_.push_back(&base);
          break;
        }
        if (!base.Next())
          throw Exception(Ansi("Não foi possível encontrar uma ligação entre '") + base.Name() + "' e '" +
                          object.Name() + "'");
        i = -1;
        break;
      }
      if (i < 0) continue;
      base.AddRelated(*object.CurrentMDO());
    }
  }
}

void TMDLevelSelect::SortBaseObjects() {
  auto rank = [](TMDCustomQueryListItem& item) {
    TMDO* mdo = static_cast<TMDQueryObj&>(item).CurrentMDO();
    if (mdo == nullptr) return std::make_tuple(0, 0, 0);
    // Asking an object for its kind loads it: one not loaded yet stays so.
    const int kind = !mdo->IsLoaded() ? 1 : mdo->GetKind() == kMDOFact ? 0 : 2;
    return std::make_tuple(mdo->IsQueryObject != 0 ? 1 : 0, mdo->QueryFlags[0] != 0 ? 1 : 0, kind);
  };
  level_.BaseObjects.StableSort(
      [&](TMDCustomQueryListItem& a, TMDCustomQueryListItem& b) { return rank(a) < rank(b); });
}

void TMDLevelSelect::BindFacts() {
  TMDQueryObjList& bases = level_.BaseObjects;
  for (int32_t i = 0; i < level_.GetFactCount(); ++i) {
    TMDQueryMember& fact = level_.GetFact(i);
    if (fact.Aggregation == kAggCollection) {
      level_.BindMember(fact, nullptr, false, false);
      continue;
    }
    if (fact.IsConstant != 0 || (tops_as_dimensions_ && fact.IsTopLevel())) {
      level_.BindMember(fact, nullptr, false, false);
      continue;
    }
    for (int32_t k = 0; k < bases.Count() && fact.BoundMDO() == nullptr; ++k) {
      TMDQueryObj& base = bases.GetObject(k);
      const bool own = !fact.MDOAlias.empty() && SameName(fact.MDOAlias, base.Name());
      if (own || (fact.IsExpression != 0 && (combined_ || level_.Derived != 0)))
        level_.BindMember(fact, &base, false, false);
    }
    if (fact.BoundMDO() != nullptr && fact.Aggregation == kAggNone && fact.CanGroup == 0) aggregated_ = false;
  }
}

bool TMDLevelSelect::MemberUsesObject(TMDO& reached, TMDQueryObj& base) {
  for (int32_t i = 0; i < level_.GetMemberCount(); ++i) {
    TMDQueryMember& member = level_.GetMember(i);
    const bool names = SameName(member.MDOAlias, reached.Alias()) || SameName(member.CommonMDOAlias, reached.Alias()) ||
                       StartsWithName(member.MDOAlias, reached.Alias() + ".");
    if (!names) continue;
    // A key read through the relation needs no row of the object: from the base object
    // itself, or, in one select of joined facts, from whichever fact the key was read.
    const bool keyed = member.KeyFromRelation != 0 &&
                       ((member.JoinMDO() != nullptr && member.JoinMDO() == base.CurrentMDO()) ||
                        (joined_ && reached.GetKind() != kMDOFact));
    if (!keyed) return true;
  }
  return false;
}

void TMDLevelSelect::CollectRelations(TMDQueryObj& base) {
  TMDO* base_mdo = base.CurrentMDO();
  // Each object's tables its members read, planned together within the object.
  std::vector<std::pair<TMDO*, std::vector<std::string>>> object_tables;
  auto tables_of = [&](TMDO& mdo) -> std::vector<std::string>& {
    for (auto& entry : object_tables) {
      if (entry.first == &mdo) return entry.second;
    }
    object_tables.emplace_back(&mdo, std::vector<std::string>{});
    return object_tables.back().second;
  };
  for (int32_t i = 0; i < level_.GetMemberCount(); ++i) {
    TMDQueryMember& member = level_.GetMember(i);
    if (member.BoundMDO() == nullptr) continue;
    if (member.IsFact() == 1 && base_mdo != nullptr && member.BoundMDO() != base_mdo && !combined_) continue;
    TMDO& owner = member.JoinMDO() != nullptr ? *member.JoinMDO() : *member.BoundMDO();
    for (const std::string& table : member.Tables) {
      AddSortedOnce(tables_of(owner), table);
      AddSortedOnce(used_tables_, table);
      AddSortedOnce(member_tables_, table);
    }
  }
  if (base_mdo != nullptr) {
    std::vector<TMDO*> reach = base.Related();
    const size_t related = reach.size();
    // A grouping measure's filter level meets the measure's own rows: the fact objects
    // placed before it are reached through the relation of the extreme.
    if (combined_ && base_mdo->IsQueryObject != 0 && IsFilterLevel(*base_mdo)) {
      for (int32_t k = 0; k < level_.BaseObjects.Count(); ++k) {
        TMDO* other = level_.BaseObjects.GetObject(k).CurrentMDO();
        if (other != nullptr && other->IsQueryObject == 0 && std::find(reach.begin(), reach.end(), other) == reach.end())
          reach.push_back(other);
      }
    }
    for (size_t r = 0; r < reach.size(); ++r) {
      TMDO* reached = reach[r];
      const bool used = MemberUsesObject(*reached, base);
      if (r < related) {
        if (used) {
          base.SuppressedDims.Remove(reached->Alias());
        } else {
          base.SuppressedDims.Add(reached->Alias(), 0);
        }
      }
      // Joined facts meet through the dimensions they share, read or not.
      if (reached == base_mdo || !(used || joined_)) continue;
      TMDORelationsList path(&universe_, true, nullptr);
      level_.SearchRelations(*base_mdo, *reached, base_mdo->IsQueryObject != 0 ? 1 : 0, path);
      bool all_non_key = path.Count() > 0;
      for (int32_t i = 0; i < path.Count(); ++i) {
        if (path.GetItem(i).NonKey == 0) all_non_key = false;
      }
      if (all_non_key) continue;
      for (int32_t i = 0; i < path.Count(); ++i) {
        TMDORelation* added = AddRelation(path.GetItem(i));
        // An optional side that the where compares cannot be missing: the join is plain.
        if (added != nullptr && added->GetCardinality() == "1-0" && IsConditionObject(added->Right().MDOKey))
          added->Cardinality = "1-1";
      }
    }
  }
  // The object relations' sides join tables that their objects must plan joins to.
  for (int32_t i = 0; i < relations_.Count(); ++i) {
    TMDORelation& relation = relations_.GetItem(i);
    for (const TRelationField* side : {&relation.GetLeft(), &relation.GetRight()}) {
      if (side->TableName.empty()) continue;
      AddSortedOnce(used_tables_, side->TableName);
      if (TMDO* owner = universe_.GetObjects().FindByKey(ModelPart(side->TableName)))
        AddSortedOnce(tables_of(*owner), side->TableName);
    }
  }
  for (auto& [mdo, tables] : object_tables) AddPlannedJoins(*mdo, tables);
  if (base_mdo != nullptr && !dimension_only_) SetJoinPriorities(*base_mdo, tables_of(*base_mdo));
}

bool TMDLevelSelect::IsConditionObject(const std::string& key) {
  if (key.empty() || condition_objects_.empty()) return false;
  TMDO* mdo = universe_.GetObjects().FindByKey(key);
  const std::string alias = mdo != nullptr ? mdo->Alias() : key.substr(0, key.find('$'));
  return std::any_of(condition_objects_.begin(), condition_objects_.end(),
                     [&](const std::string& name) { return SameName(name, alias); });
}

void TMDLevelSelect::SetJoinPriorities(TMDO& base_mdo, const std::vector<std::string>& base_tables) {
  TMDOAttribute* key = base_mdo.GetKeyAttribute();
  const std::string key_table = key != nullptr ? key->TableName : std::string();
  auto on_key_table = [&](TMDORelation& relation) {
    return !key_table.empty() && SameName(relation.GetLeft().TableName, key_table);
  };
  bool reached = false;
  for (int32_t i = 0; i < relations_.Count(); ++i) {
    TMDORelation& relation = relations_.GetItem(i);
    const bool reaches = std::any_of(base_tables.begin(), base_tables.end(),
                                     [&](const std::string& table) { return TouchesTable(relation, table); });
    if (!reaches) continue;
    relation.CarriedValue = on_key_table(relation) ? 103 : 3;
    reached = true;
  }
  if (reached) return;
  for (int32_t i = 0; i < relations_.Count(); ++i) {
    TMDORelation& relation = relations_.GetItem(i);
    relation.CarriedValue = std::max(relation.CarriedValue, on_key_table(relation) ? 102 : 2);
  }
}

void TMDLevelSelect::SortRelations() {
  relations_.Sort([](TMDORelation& a, TMDORelation& b) {
    auto key = [](TMDORelation& r) {
      return std::make_tuple(r.ExtraFlag != 0, -static_cast<int64_t>(r.CarriedValue), SideKindRank(r.SideKind),
                             r.GetCardinality() != "1-1", r.GroupId, r.GroupIndex);
    };
    return key(a) < key(b);
  });
}

void TMDLevelSelect::AddFilterRelations(TMDQueryObj& base) {
  std::vector<TMDO*> objects;
  if (TMDO* mdo = base.CurrentMDO()) objects.push_back(mdo);
  for (TMDO* reached : base.Related()) objects.push_back(reached);
  for (const TMDCondition* condition : FilterLeaves(level_.FilterConditions)) {
    std::string object_name;
    std::string attribute_name;
    universe_.DecodeExpr(TrimText(condition->Attribute()), object_name, false, attribute_name);
    auto named = std::find_if(objects.begin(), objects.end(), [&](TMDO* mdo) {
      return SameName(mdo->Alias(), object_name) || SameName(mdo->Name(), object_name);
    });
    if (named == objects.end()) continue;
    TMDO& owner = **named;
    TMDOAttribute* attribute = owner.GetAttributes().Find(attribute_name);
    if (attribute == nullptr)
      throw Exception("Attribute " + owner.Key() + "." + attribute_name + " not found in relation");
    if (!IsBareName(attribute->GetFieldName())) throw Exception("Can not create filter on a expression attribute");
    const std::string value = TrimText(condition->Value());
    TMDO* source = universe_.GetObjects().Find(value);
    if (source == nullptr) source = universe_.GetObjects().FindByKey(value);
    if (source == nullptr) throw Exception("Table " + value + " not found");
    TMDORelationsList made(&universe_, true, nullptr);
    TMDORelation& relation = made.AddRelation();
    relation.Derived = 1;
    relation.Cardinality = "1-1";
    relation.SideKind = 1;
    relation.GroupId = kFilterGroup;
    relation.GroupIndex = kFilterGroup;
    relation.Left().MDOKey = owner.Key();
    relation.Left().AttributeName = attribute->FullName.empty() ? attribute->Name : attribute->FullName;
    relation.Right().MDOKey = source->Key();
    relation.Right().AttributeName = TranslateToSqlName(level_.GetSession(), TrimText(condition->Attribute()));
    AddRelation(relation);
    if (std::find(placed_filters_.begin(), placed_filters_.end(), condition) == placed_filters_.end())
      placed_filters_.push_back(condition);
  }
}

void TMDLevelSelect::MarkFannedOutMeasures() {
  if (dimension_only_) return;
  auto counts = [](const TMDQueryMember& fact) {
    return fact.Aggregation == kAggSum || fact.Aggregation == kAggCount;
  };
  bool fanned = false;
  for (int32_t i = 0; i < level_.GetFactCount() && !fanned; ++i) {
    TMDQueryMember& fact = level_.GetFact(i);
    if (!counts(fact) || fact.BoundAttribute() == nullptr) continue;
    for (const std::string& table : fact.Tables) fanned = fanned || FansOut(table);
  }
  if (!fanned) return;
  for (int32_t i = 0; i < level_.GetFactCount(); ++i) {
    TMDQueryMember& fact = level_.GetFact(i);
    if (!counts(fact)) continue;
    // The chain of members it stands for, guarded against a link back to itself.
    TMDQueryMember* member = &fact;
    for (int32_t depth = 0; member != nullptr && depth < 100; ++depth) {
      member->AggregateKind = 0;
      member = member->LinkedMember() != &fact ? member->LinkedMember() : nullptr;
    }
  }
}

// Places the tables the way the FROM clause does, starting at `start`: whether a table
// placed joins on the many side of a relation to another object's table.
bool TMDLevelSelect::FansOut(const std::string& start) {
  std::vector<std::string> placed{start};
  auto is_placed = [&](const std::string& table) {
    return std::any_of(placed.begin(), placed.end(), [&](const std::string& t) { return SameName(t, table); });
  };
  for (bool progress = true; progress;) {
    progress = false;
    for (int32_t i = 0; i < relations_.Count(); ++i) {
      TMDORelation& relation = relations_.GetItem(i);
      const std::string& left_table = relation.GetLeft().TableName;
      const std::string& right_table = relation.GetRight().TableName;
      // A relation to a value joins no rows.
      if (left_table.empty() || right_table.empty()) continue;
      const bool on_left = !is_placed(left_table) && is_placed(right_table);
      const bool on_right = !is_placed(right_table) && is_placed(left_table);
      if (!on_left && !on_right) continue;
      const std::string& table = on_left ? left_table : right_table;
      const char own = Multiplicity(relation.GetCardinality(), on_left ? 0 : 2);
      if (own == 'N' && !SameName(ModelPart(left_table), ModelPart(right_table))) return true;
      placed.push_back(table);
      progress = true;
    }
  }
  return false;
}

void TMDLevelSelect::AddPlannedJoins(TMDO& mdo, std::vector<std::string> tables) {
  if (tables.size() < 2 && mdo.GetTableRelations().Count() == 0) return;
  TMDORelationsList planned(&universe_, true, nullptr);
  PlanJoins(mdo, tables, planned, level_.OptionTables, nullptr);
  for (int32_t i = 0; i < planned.Count(); ++i) AddRelation(planned.GetItem(i));
}

bool TMDLevelSelect::OnlyJoins(const std::string& table, TMDQueryObj& base) {
  if (table.empty() || SameName(table, "dual")) return false;
  const auto same = [&](const std::string& t) { return SameName(t, table); };
  if (std::any_of(member_tables_.begin(), member_tables_.end(), same)) return false;
  TMDO* owner = universe_.GetObjects().FindByKey(ModelPart(table));
  return owner != nullptr && owner != base.CurrentMDO() && owner->Conditions().Count() == 0;
}

namespace {

// The side reads its object's key: one row of that table at most per value.
bool IsKeySide(TMDUniverse& universe, const TMDORelationField& side) {
  TMDO* owner = universe.GetObjects().FindByKey(ModelPart(side.TableName));
  TMDOAttribute* key = owner != nullptr ? owner->GetKeyAttribute() : nullptr;
  return key != nullptr && SameName(key->TableName, side.TableName) && SameName(key->GetFieldName(), side.FieldName);
}

bool IsPlainJoin(TMDORelation& relation) {
  return (relation.Operator.empty() || relation.Operator == "=") && relation.Conditions().Count() == 0 &&
         relation.GroupId != kFilterGroup;
}

const TMDORelationField* SideOn(const TMDORelation& relation, const TRelationField& side) {
  if (SameRelationSide(relation.Left(), side)) return &relation.Left();
  if (SameRelationSide(relation.Right(), side)) return &relation.Right();
  return nullptr;
}

const TMDORelationField& OtherSide(const TMDORelation& relation, const TMDORelationField* side) {
  return side == &relation.Left() ? relation.Right() : relation.Left();
}

}  // namespace

void TMDLevelSelect::PruneRelations(TMDQueryObj& base) {
  auto drop_table = [&](const std::string& table) {
    std::erase_if(used_tables_, [&](const std::string& t) { return SameName(t, table); });
  };
  auto touching = [&](const std::string& table) {
    std::vector<int32_t> found;
    for (int32_t j = 0; j < relations_.Count(); ++j) {
      if (TouchesTable(relations_.GetItem(j), table)) found.push_back(j);
    }
    return found;
  };
  // Relations that meet on the key of a table that only joins them: the first one's far
  // end joins each other far end directly, once per pair of ends.
  std::vector<std::string> pairs;
  for (bool changed = true; changed;) {
    changed = false;
    for (int32_t i = 0; i < relations_.Count() && !changed; ++i) {
      TMDORelation& first = relations_.GetItem(i);
      for (const TMDORelationField* key_side : {&first.Left(), &first.Right()}) {
        const std::string table = key_side->TableName;
        if (!IsKeySide(universe_, *key_side) || !OnlyJoins(table, base)) continue;
        const std::vector<int32_t> meeting = touching(table);
        const bool all_on_key = std::all_of(meeting.begin(), meeting.end(), [&](int32_t j) {
          TMDORelation& relation = relations_.GetItem(j);
          const TMDORelationField* side = SideOn(relation, *key_side);
          return side != nullptr && IsPlainJoin(relation) &&
                 !SameName(OtherSide(relation, side).TableName, table);
        });
        // Two ends on one table would make a condition within that table, which no join
        // places.
        std::vector<std::string> end_tables;
        for (int32_t j : meeting) {
          TMDORelation& relation = relations_.GetItem(j);
          const TMDORelationField* side = SideOn(relation, *key_side);
          if (side != nullptr) AddSortedOnce(end_tables, OtherSide(relation, side).TableName);
        }
        if (!all_on_key || meeting.size() < 2 || end_tables.size() != meeting.size()) continue;
        TMDORelation& near_relation = relations_.GetItem(meeting.front());
        TMDORelationsList made(&universe_, true, nullptr);
        for (size_t m = 1; m < meeting.size(); ++m) {
          TMDORelation& far_relation = relations_.GetItem(meeting[m]);
          const TMDORelationField& near_end = OtherSide(near_relation, SideOn(near_relation, *key_side));
          const TMDORelationField& far_end = OtherSide(far_relation, SideOn(far_relation, *key_side));
          const std::string a = near_end.TableName + "." + near_end.FieldName;
          const std::string b = far_end.TableName + "." + far_end.FieldName;
          const std::string pair = CompareNames(a, b) <= 0 ? a + "<->" + b : b + "<->" + a;
          const auto known = [&](const std::string& p) { return SameName(p, pair); };
          if (std::any_of(pairs.begin(), pairs.end(), known)) continue;
          pairs.push_back(pair);
          TMDORelation& direct = made.AddRelation();
          direct.Derived = 1;
          direct.AssignLeft(near_end);
          direct.AssignRight(far_end);
          // The far end may lack a row for a key, or hold several: its side stays
          // optional, or many.
          const char far_side = Multiplicity(far_relation.GetCardinality(), &far_end == &far_relation.Left() ? 0 : 2);
          direct.Cardinality = far_side == 'N' ? "1-N" : "1-0";
          direct.CarriedValue = 2;
          // A level joined by a column that may be missing keeps matching a missing one.
          direct.Temporary = near_relation.Temporary != 0 || far_relation.Temporary != 0 ? 1 : 0;
        }
        for (auto it = meeting.rbegin(); it != meeting.rend(); ++it) relations_.Delete(*it);
        drop_table(table);
        for (int32_t m = 0; m < made.Count(); ++m) AddRelation(made.GetItem(m));
        changed = true;
        break;
      }
    }
  }
  // A relation to the key of a table that only it reaches, and that nothing reads, leads
  // nowhere: one row at most per row it starts from (the rows lost to a key that is not
  // there stand for data the model says cannot be).
  for (int32_t i = relations_.Count() - 1; i >= 0; --i) {
    TMDORelation& relation = relations_.GetItem(i);
    if (!IsPlainJoin(relation)) continue;
    for (const TMDORelationField* side : {&relation.Left(), &relation.Right()}) {
      const std::string table = side->TableName;
      if (SameName(OtherSide(relation, side).TableName, table)) break;
      const char multiplicity = Multiplicity(relation.GetCardinality(), side == &relation.Left() ? 0 : 2);
      if (multiplicity == 'N' || !IsKeySide(universe_, *side) || !OnlyJoins(table, base) ||
          touching(table).size() != 1)
        continue;
      relations_.Delete(i);
      drop_table(table);
      break;
    }
  }
}

void TMDLevelSelect::JoinConditionObjectsPlainly() {
  for (int32_t i = 0; i < relations_.Count(); ++i) {
    TMDORelation& relation = relations_.GetItem(i);
    const std::string cardinality = relation.GetCardinality();
    if ((Multiplicity(cardinality, 2) == 'N' && IsConditionObject(relation.Right().MDOKey)) ||
        (Multiplicity(cardinality, 0) == 'N' && IsConditionObject(relation.Left().MDOKey)))
      relation.Cardinality = "1-1";
  }
}

TMDORelation* TMDLevelSelect::AddRelation(TMDORelation& relation) {
  TMDORelation& copy = relations_.AddRelation();
  copy.Assign(relation);
  copy.Operator = relation.Operator;
  ResolveSide(copy.Left());
  ResolveSide(copy.Right());
  if (copy.GetCardinality() == "0-1") {
    copy.Reverse();
    copy.Cardinality = "1-0";
  }
  for (int32_t i = 0; i + 1 < relations_.Count(); ++i) {
    if (SameJoin(relations_.GetItem(i), copy)) {
      relations_.Delete(relations_.Count() - 1);
      return nullptr;
    }
  }
  for (const TRelationField* side : {&copy.GetLeft(), &copy.GetRight()}) {
    if (!side->TableName.empty()) AddSortedOnce(used_tables_, side->TableName);
  }
  return &copy;
}

void TMDLevelSelect::ResolveSide(TMDORelationField& side) {
  if (side.MDOKey.empty() || side.AttributeName.empty()) return;
  TMDO* mdo = universe_.GetObjects().FindByKey(side.MDOKey);
  TMDOAttribute* attribute = mdo != nullptr ? mdo->GetAttributes().Find(side.AttributeName) : nullptr;
  if (attribute == nullptr) throw Exception("Attribute " + side.MDOKey + "." + side.AttributeName + " not found in relation");
  side.FieldName = attribute->GetFieldName();
  side.TableName = attribute->TableName;
  side.FieldKind = attribute->IsDegenerate() ? 0 : mdo->GetKind();
}

std::string TMDLevelSelect::FieldText(const TRelationField& side) {
  return level_.ExpandTableNames(side.TableName, side.FieldName, &used_tables_, ModelPart(side.TableName));
}

std::string TMDLevelSelect::FromItem(const std::string& table) {
  if (SameName(table, "dual")) return "dual";
  const std::string alias = TranslateIfTable(level_.GetSession(), table);
  TMDO* owner = universe_.GetObjects().FindByKey(ModelPart(table));
  TTablesSchema* schema = owner != nullptr ? owner->GetTables().FindByName(table) : nullptr;
  if (schema == nullptr && owner != nullptr) schema = owner->GetTables().FindByName(ColumnPart(table));
  if (schema == nullptr) throw Exception("Table " + table + " not found");
  if (level_.Tables.FindByName(table) == nullptr) {
    TTablesSchema& listed = level_.Tables.AddTable();
    listed.SetName(schema->Name());
    listed.QualifiedName = table;
    listed.PhysicalName = schema->PhysicalName;
  }
  return schema->PhysicalTableName() + " " + alias;
}

std::string TMDLevelSelect::JoinCondition(TMDORelation& relation, bool wrap_left) {
  std::string left = FieldText(relation.GetLeft());
  const std::string right = FieldText(relation.GetRight());
  if (wrap_left) {
    TMDO* owner = universe_.GetObjects().FindByKey(relation.Left().MDOKey);
    TMDOAttribute* attribute = owner != nullptr ? owner->GetAttributes().Find(relation.Left().AttributeName) : nullptr;
    const uint8_t type = attribute != nullptr ? attribute->GetDataType() : 0;
    if (type == 1) left = "#null_to_s(" + left + ",\".\")";
    if (type == 3 || type == 6 || type == 8) left = "#null_to_n(" + left + ",-2000000000)";
  }
  const std::string word = relation.Operator.empty() ? "=" : relation.Operator;
  if (word == "=" && JoinsLevelByNullableColumn(relation))
    return "(" + left + "=" + right + " or (" + left + " is null and " + right + " is null))";
  return left + word + right;
}

// A level's rows stand for every value of its dimension columns, a missing one too: the
// rows of a missing city join the customers without a city. Only an object's own key is
// never missing.
bool TMDLevelSelect::JoinsLevelByNullableColumn(TMDORelation& relation) {
  if (relation.Temporary == 0) return false;
  bool level_side = false;
  bool key_side = false;
  for (const TMDORelationField* side : {&relation.Left(), &relation.Right()}) {
    TMDO* owner = universe_.GetObjects().FindByKey(side->MDOKey);
    if (owner == nullptr) continue;
    if (owner->IsQueryObject != 0) {
      level_side = true;
      continue;
    }
    TMDOAttribute* key = owner->GetKeyAttribute();
    if (key != nullptr && (SameName(key->FullName, side->AttributeName) || SameName(key->Name, side->AttributeName)))
      key_side = true;
  }
  return level_side && !key_side;
}

std::string TMDLevelSelect::BuildFrom(TMDQueryObj& base) {
  if (used_tables_.empty()) return "DUAL";
  TPlacement placement;
  std::vector<std::string>& waiting = placement.waiting;
  // Tables wait in the order the sorted relations reach them, then the others by name.
  auto wait_for = [&](const std::string& table) {
    auto same = [&](const std::string& t) { return SameName(t, table); };
    if (table.empty() || std::none_of(used_tables_.begin(), used_tables_.end(), same) ||
        std::any_of(waiting.begin(), waiting.end(), same))
      return;
    waiting.push_back(table);
  };
  for (int32_t i = 0; i < relations_.Count(); ++i) {
    wait_for(relations_.GetItem(i).GetLeft().TableName);
    wait_for(relations_.GetItem(i).GetRight().TableName);
  }
  for (const std::string& table : used_tables_) wait_for(table);
  // The base object's key table first, so that the fact leads its joins.
  std::string first = waiting.front();
  if (TMDO* mdo = base.CurrentMDO()) {
    if (TMDOAttribute* key = mdo->GetKeyAttribute(); key != nullptr) {
      for (const std::string& table : waiting) {
        if (SameName(table, key->TableName)) first = table;
      }
    }
    for (int32_t i = 0; i < level_.GetFactCount(); ++i) {
      TMDQueryMember& fact = level_.GetFact(i);
      if (fact.BoundMDO() == mdo && !fact.Tables.empty()) {
        first = fact.Tables.front();
        break;
      }
    }
  }
  // The first table leads the statement; its children follow it at the top level.
  std::string text = FromItem(first);
  const std::string children = PlaceChildren(placement, PlaceTable(placement, first, -1));
  text += children.substr(1);
  // A table no relation joins to those placed starts a tree of its own beside them.
  while (!placement.waiting.empty()) {
    const std::string table = placement.waiting.front();
    text += std::string(kLineBreak) + " inner join " + FromItem(table) + " on 1=1";
    text += PlaceChildren(placement, PlaceTable(placement, table, -1)).substr(1);
  }
  return text;
}

int TMDLevelSelect::PlaceTable(TPlacement& placement, const std::string& table, int parent) {
  placement.tables.push_back(table);
  placement.parents.push_back(parent);
  placement.waiting_conditions.emplace_back();
  std::erase_if(placement.waiting, [&](const std::string& t) { return SameName(t, table); });
  return static_cast<int>(placement.tables.size()) - 1;
}

int TMDLevelSelect::PlacedIndex(const TPlacement& placement, const std::string& table) {
  for (size_t i = 0; i < placement.tables.size(); ++i) {
    if (SameName(placement.tables[i], table)) return static_cast<int>(i);
  }
  return -1;
}

// The table on the other side of a relation that joins `table`; null when it does not.
const std::string* FarTable(TMDORelation& relation, const std::string& table) {
  if (SameName(relation.GetLeft().TableName, table)) return &relation.GetRight().TableName;
  if (SameName(relation.GetRight().TableName, table)) return &relation.GetLeft().TableName;
  return nullptr;
}

std::string TMDLevelSelect::PlaceChildren(TPlacement& placement, int index) {
  const std::string table = placement.tables[static_cast<size_t>(index)];
  std::vector<std::string> children;
  for (int32_t i = 0; i < relations_.Count(); ++i) {
    const std::string* far = FarTable(relations_.GetItem(i), table);
    if (far == nullptr) continue;
    const std::string& other = *far;
    const auto same = [&](const std::string& t) { return SameName(t, other); };
    if (std::none_of(placement.waiting.begin(), placement.waiting.end(), same) ||
        std::any_of(children.begin(), children.end(), same))
      continue;
    children.push_back(other);
  }
  std::string sub_text = " ";
  for (const std::string& child : children) {
    // An earlier child's own joins may have placed it already.
    if (PlacedIndex(placement, child) >= 0) continue;
    sub_text += JoinText(placement, child, index);
  }
  return sub_text;
}

std::string TMDLevelSelect::JoinText(TPlacement& placement, const std::string& table, int parent) {
  const int self = PlaceTable(placement, table, parent);
  auto ancestor_or_self = [&](int ancestor, int of) {
    for (int at = of; at >= 0; at = placement.parents[static_cast<size_t>(at)]) {
      if (at == ancestor) return true;
    }
    return false;
  };
  std::vector<std::string> conditions;
  std::string join = "inner";
  bool full = false;
  for (int32_t i = 0; i < relations_.Count(); ++i) {
    TMDORelation& relation = relations_.GetItem(i);
    const std::string* far = FarTable(relation, table);
    if (far == nullptr) continue;
    const std::string& left_table = relation.GetLeft().TableName;
    const std::string& right_table = relation.GetRight().TableName;
    const bool on_left = far == &right_table;
    const int other = PlacedIndex(placement, *far);
    if (other < 0 || other == self) continue;
    const std::string cardinality = relation.GetCardinality();
    const char left_multiplicity = Multiplicity(cardinality, 0);
    const char right_multiplicity = Multiplicity(cardinality, 2);
    const bool different = !SameName(ModelPart(left_table), ModelPart(right_table));
    const char own = on_left ? left_multiplicity : right_multiplicity;
    const bool many = own == 'N' && different;
    TMDO* right_object = universe_.GetObjects().FindByKey(ModelPart(right_table));
    const bool right_is_dimension =
        right_object == nullptr || (right_object->IsQueryObject == 0 && right_object->GetKind() != kMDOFact);
    if (!full) {
      if (left_multiplicity == '0' && right_multiplicity == '0') {
        join = "full";
        full = true;
      } else if (right_is_dimension && !many) {
        join = "inner";
      } else if (left_multiplicity == '0' || right_multiplicity == '0' || many) {
        join = "left";
      }
    }
    // A level made for single measures holds a missing key as its stand-in number.
    const bool per_member_level = right_object != nullptr && right_object->IsQueryObject != 0 &&
                                  right_object->QueryFlags[0] != 0 &&
                                  LowerName(table).find("query") != std::string::npos;
    const bool wrap = (right_is_dimension && !many && right_multiplicity == '0') || per_member_level;
    const std::string condition = JoinCondition(relation, wrap);
    // A join's condition sees only the tables around it: one to a table placed outside
    // this table's parent waits for the join of the ancestor that sees both.
    int holder = self;
    while (placement.parents[static_cast<size_t>(holder)] >= 0 &&
           !ancestor_or_self(placement.parents[static_cast<size_t>(holder)], other))
      holder = placement.parents[static_cast<size_t>(holder)];
    if (holder == self) {
      conditions.push_back(condition);
    } else {
      placement.waiting_conditions[static_cast<size_t>(holder)].push_back(condition);
    }
  }
  const std::string sub_text = PlaceChildren(placement, self);
  for (const std::string& condition : placement.waiting_conditions[static_cast<size_t>(self)])
    conditions.push_back(condition);
  for (const auto& [condition_table, condition] : join_conditions_) {
    if (SameName(condition_table, table)) conditions.push_back(condition);
  }
  std::string joined;
  for (const std::string& condition : conditions) joined += (joined.empty() ? "" : " and ") + condition;
  if (conditions.size() > 1) joined = "(" + joined + ")";
  const std::string item = FromItem(table);
  std::string text = std::string(kLineBreak) + " " + join + " join ";
  text += sub_text == " " ? item + sub_text : "(" + item + sub_text + ")";
  return text + " on " + kLineBreak + joined;
}

std::string TMDLevelSelect::ObjectConditionText(TMDO& mdo, const TMDConditionList& list, std::string& table) {
  std::string text;
  uint8_t last = kConnNone;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TMDCondition& condition = list.GetItem(i);
    std::string entry;
    if (condition.SubConditions().Count() > 0) {
      entry = ObjectConditionText(mdo, condition.SubConditions(), table);
      if (condition.SubConditions().Count() > 1) entry = "(" + entry + ")";
    } else {
      auto operand = [&](const std::string& side) {
        TMDOAttribute* attribute = mdo.GetAttributes().Find(TrimText(side));
        if (attribute == nullptr) return side;
        if (table.empty()) table = attribute->TableName;
        return level_.ExpandTableNames(attribute->TableName, attribute->GetFieldName(), &used_tables_, mdo.Key());
      };
      entry = operand(condition.Attribute()) + ComparisonText(condition.Operator()) + operand(condition.Value());
    }
    // In the order written, AND and OR alike: where the connector changes, what came
    // before is put in parentheses (SQL binds AND first).
    const uint8_t connector = condition.Connector() == kConnOr ? kConnOr : kConnAnd;
    if (i > 1 && connector != last) text = "(" + text + ")";
    if (i > 0) {
      text += " " + ConnectorText(connector) + " ";
      last = connector;
    }
    text += entry;
  }
  return text;
}

void TMDLevelSelect::AddObjectConditions(TMDO& mdo, std::string& where) {
  const TMDConditionList& conditions = mdo.Conditions();
  if (conditions.Count() == 0) return;
  std::string table;
  std::string text = ObjectConditionText(mdo, conditions, table);
  if (conditions.Count() > 1) text = "(" + text + ")";
  bool joined = false;
  for (int32_t i = 0; i < relations_.Count() && !joined; ++i) joined = TouchesTable(relations_.GetItem(i), table);
  if (joined) {
    join_conditions_.emplace_back(table, text);
    return;
  }
  where = where.empty() ? "(" + text + ")" : "(" + where + ") AND (" + text + ")";
}

std::string TMDLevelSelect::BranchText(TMDQueryObj& base, bool first_written) {
  const bool item_aggregated = aggregated_ && !union_mode_ && !outer_view_;
  TBranch branch;
  // A select that does not group still filters its rows: only the conditions on
  // aggregates have nowhere to go.
  if (level_.PreparedConditions.Count() > 0 && (!union_mode_ || reached_without_relation_)) {
    std::string other;
    level_.WriteConditions(level_.PreparedConditions, branch.where, aggregated_, base.Name(), false, kWritePlain,
                           other);
    // The outer select over the branches holds the conditions on their aggregates.
    if (!outer_view_ && !union_mode_) branch.having = other;
  }
  // A relation to a value rather than a table's column restricts the rows.
  const std::string values = ValueRelationText();
  if (!values.empty()) branch.where = branch.where.empty() ? values : branch.where + " AND (" + values + ")";
  if (&base == &level_.BaseObjects.GetObject(0) || union_mode_) {
    join_conditions_.clear();
    object_where_.clear();
  }
  if (TMDO* mdo = base.CurrentMDO()) AddObjectConditions(*mdo, object_where_);
  const bool last = &base == &level_.BaseObjects.GetObject(level_.BaseObjects.Count() - 1);
  if ((last || union_mode_) && (base.CurrentMDO() == nullptr || base.CurrentMDO()->IsQueryObject == 0)) {
    for (TMDO* reached : base.Related()) {
      if (reached != base.CurrentMDO() && MemberUsesObject(*reached, base))
        AddObjectConditions(*reached, object_where_);
    }
  }
  if (!union_mode_ && !last) return {};
  if (!object_where_.empty())
    branch.where = branch.where.empty() ? object_where_ : "(" + branch.where + ") AND " + object_where_;
  // Joined base objects are placed from the first one on.
  const std::string from = BuildFrom(union_mode_ ? base : level_.BaseObjects.GetObject(0));
  level_.GeneratedTableList = from;

  std::vector<std::string> items;
  std::vector<std::string> group_by;
  int32_t sub_select_items = 0;
  const uint8_t grouping = universe_.GetCapabilities().Mode;
  // A branch of its own for a level read beside a dimension meets every row of that
  // dimension's tables: added up in the outer select, the level's values would count once
  // per such row. The branch keeps one row per row of the level and row of the report,
  // grouped by the report's columns and every column of the level.
  const bool beside = union_mode_ && std::find(read_beside_.begin(), read_beside_.end(), &base) != read_beside_.end();
  auto add_item = [&](TMDQueryMember& member) {
    const TMDProcessor::TMemberItem item = level_.MemberItem(member, item_aggregated, false);
    if (item.text.empty()) return;
    const bool no_alias = member.DataType == 29 || member.Aggregation == kAggCollection;
    items.push_back(no_alias ? item.text : item.text + " as " + member.Name);
    level_.OutputNames.push_back(member.Name);
    if (member.IsFact() != 1 && member.NeedsSubstitution != 0) ++sub_select_items;
    if (!item.grouped || ((union_mode_ || outer_view_) && !beside)) return;
    if (member.IsPlainColumn != 0 || (grouping != 1 && grouping != 2)) {
      group_by.push_back(member.SqlText);
    } else if (grouping == 2) {
      group_by.push_back(member.Name);
    } else {
      group_by.push_back(std::to_string(items.size()));
    }
  };
  auto visible = [&](TMDQueryMember& member) {
    if (level_.VisibleColumns.empty() || union_mode_) return true;
    return std::any_of(level_.VisibleColumns.begin(), level_.VisibleColumns.end(),
                       [&](const std::string& name) { return SameName(name, member.Name); });
  };
  level_.OutputNames.clear();
  for (TMDQueryMember* member : level_.MembersInColumnOrder()) {
    if (!visible(*member) || (union_mode_ && member->NeedsSubstitution != 0)) continue;
    if (member->IsFact() != 1) {
      add_item(*member);
      continue;
    }
    TMDQueryMember& fact = *member;
    // An expression over measures of other levels: the outer select over the branches
    // writes it, or this select over its operands' items.
    if (IsOverOperands(fact)) {
      if (union_mode_ || outer_view_) continue;
      bool grouped = true;
      const std::string text = OverOperandsText(fact, [&](TMDQueryMember& operand) {
        const TMDProcessor::TMemberItem item = level_.MemberItem(operand, item_aggregated, false);
        grouped = grouped && item.grouped;
        return item.text;
      });
      items.push_back(text + " as " + fact.Name);
      level_.OutputNames.push_back(fact.Name);
      // Over grouped items only, it is grouped by like them.
      if (grouped) {
        if (grouping == 2)
          group_by.push_back(fact.Name);
        else if (grouping == 1)
          group_by.push_back(std::to_string(items.size()));
        else
          group_by.push_back(text);
      }
      continue;
    }
    if (fact.BoundMDO() == nullptr && fact.IsConstant == 0 && !combined_) continue;
    if (fact.IsExpression != 0 && !aggregated_) continue;
    if (fact.JoinOnly != 0) continue;
    if (!combined_ && fact.BoundMDO() != base.CurrentMDO() && !fact.IsTopLevel() && fact.IsConstant == 0) {
      if (fact.Aggregation == kAggExpression) continue;
      items.push_back(TypedNullItem(fact));
      level_.OutputNames.push_back(fact.Name);
      continue;
    }
    add_item(fact);
  }
  if (items.empty() && !dimension_only_ && level_.GetFactCount() > 0) return {};

  const bool all_grouped =
      static_cast<int32_t>(group_by.size()) == static_cast<int32_t>(items.size()) - sub_select_items;
  const bool distinct_form = aggregated_ && all_grouped && branch.having.empty() && !beside;
  // Grouping by every item is what DISTINCT says: the group by goes only where DISTINCT
  // stands in its place.
  const bool distinct = distinct_form && level_.Distinct != 0;
  if (distinct || (!aggregated_ && !beside)) group_by.clear();
  if (beside) {
    TMDO& level_object = *base.CurrentMDO();
    for (const std::string& name : LevelColumns(level_object)) {
      TMDOAttribute* column = level_object.GetAttributes().Find(name);
      if (column == nullptr || column->TableName.empty()) continue;
      const std::string text =
          level_.ExpandTableNames(column->TableName, column->GetFieldName(), &used_tables_, level_object.Key());
      if (std::none_of(group_by.begin(), group_by.end(), [&](const std::string& g) { return SameName(g, text); }))
        group_by.push_back(text);
    }
  }
  if (items.empty()) items.push_back("null");

  std::string text;
  if (union_mode_ && first_written) text += std::string(kLineBreak) + " union all " + kLineBreak;
  if (level_.GetNoFilter()) text += std::string("#nofilter()") + kLineBreak;
  // A select is named by "select:" and its name; the main query's name comes without
  // its colon.
  std::string name = level_.GetQueryName(":");
  if (!name.empty() && name.front() != ':') name = ":" + name;
  text += "select" + name + " ";
  if (distinct) text += " DISTINCT ";
  text += JoinLines(items);
  text += std::string(kLineBreak) + " from " + from;
  if (!branch.where.empty()) text += std::string(kLineBreak) + " where " + kLineBreak + branch.where;
  if (!group_by.empty()) text += std::string(kLineBreak) + " group by " + JoinLines(group_by);
  if (!branch.having.empty()) text += std::string(kLineBreak) + " having " + kLineBreak + branch.having;
  return text;
}

// The columns the table of a level holds: the members its select writes. The level's object
// also lists the members kept only for its conditions, which the table lacks.
std::vector<std::string> TMDLevelSelect::LevelColumns(TMDO& level_object) {
  std::vector<std::string> names;
  for (TMDSessionProcessor* registered : level_.GetSession().Processors()) {
    auto* level = dynamic_cast<TMDProcessor*>(registered);
    if (level == nullptr || level == &level_ || !SameName(level->GetQueryName(""), level_object.Name())) continue;
    for (int32_t i = 0; i < level->GetMemberCount(); ++i) {
      TMDQueryMember& member = level->GetMember(i);
      if (member.IsOutputMember() && member.ConditionOnly == 0) names.push_back(member.Name);
    }
    return names;
  }
  for (int32_t i = 0; i < level_object.GetAttributes().Count(); ++i)
    names.push_back(level_object.GetAttributes().GetItem(i).Name);
  return names;
}

std::string TMDLevelSelect::ValueRelationText() {
  std::string text;
  int32_t group = 0;
  for (int32_t i = 0; i < relations_.Count(); ++i) {
    TMDORelation& relation = relations_.GetItem(i);
    auto value_side = [](const TRelationField& side) { return side.TableName.empty() && !side.FieldName.empty(); };
    if (!value_side(relation.GetLeft()) && !value_side(relation.GetRight())) continue;
    const std::string entry = FieldText(relation.GetLeft()) + "=" + FieldText(relation.GetRight()) + " ";
    if (text.empty()) {
      text = "(" + entry;
    } else if (relation.GroupId == group) {
      text += (relation.Connector.empty() ? std::string(" and ") : " " + relation.Connector + " ") + entry;
    } else {
      text += ") and (" + entry;
    }
    group = relation.GroupId;
  }
  return text.empty() ? text : text + ")";
}

// An expression over measures computed in other levels reads their columns in the report
// ("query_1.A + query_2.B"): each is the report's column of that measure, added up over
// the rows the branches give.
bool TMDLevelSelect::IsOverOperands(TMDQueryMember& member) {
  return member.IsFact() == 1 && member.IsCompound != 0 && member.IsExpression != 0 &&
         member.Aggregation == kAggNone && member.RunningKind == 0;
}

// Where the column text stands in the expression as a whole name.
size_t TMDLevelSelect::FindColumnText(const std::string& text, const std::string& column, size_t from) {
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.'; };
  for (size_t at = text.find(column, from); at != std::string::npos; at = text.find(column, at + 1)) {
    const bool starts = at == 0 || !name_char(text[at - 1]);
    const bool ends = at + column.size() >= text.size() || !name_char(text[at + column.size()]);
    if (starts && ends) return at;
  }
  return std::string::npos;
}

std::string TMDLevelSelect::OverOperandsText(TMDQueryMember& member,
                                             const std::function<std::string(TMDQueryMember&)>& column_of) {
  std::string text = member.Expression;
  for (int32_t i = 0; i < level_.GetFactCount(); ++i) {
    TMDQueryMember& operand = level_.GetFact(i);
    if (&operand == &member || IsOverOperands(operand) || operand.Expression.empty()) continue;
    if (FindColumnText(text, operand.Expression, 0) == std::string::npos) continue;
    const std::string column = column_of(operand);
    for (size_t at = FindColumnText(text, operand.Expression, 0); at != std::string::npos;
         at = FindColumnText(text, operand.Expression, at + column.size())) {
      text.replace(at, operand.Expression.size(), column);
    }
  }
  return TrimText(text);
}

std::string TMDLevelSelect::OuterSelect(const std::string& inner) {
  const std::string prefix = "#viewname()";
  std::vector<std::string> items;
  std::vector<std::string> group_by;
  auto visible = [&](TMDQueryMember& member) {
    return level_.VisibleColumns.empty() ||
           std::any_of(level_.VisibleColumns.begin(), level_.VisibleColumns.end(),
                       [&](const std::string& name) { return SameName(name, member.Name); });
  };
  // A member a condition made is no dimension of the report: the branches' where holds the
  // condition, and grouping by it would split a report's row into one per value it takes
  // (a month under a filter on the months beside a report by year). The marks of a
  // grouping measure stay: its extreme is taken among them.
  bool grouping = false;
  for (int32_t i = 0; i < level_.GetFactCount() && !grouping; ++i)
    for (const auto& entry : level_.GetFact(i).GetLevels())
      if (!entry->Marker.empty()) grouping = true;
  for (TMDQueryMember* member : level_.MembersInColumnOrder()) {
    if (member->IsFact() != 1) {
      TMDQueryMember& dimension = *member;
      if (dimension.IsCompound != 0) continue;
      if (!grouping && dimension.ForCondition != 0 && dimension.Internal != 0 && !dimension.IsOutputMember())
        continue;
      uint8_t aggregate = 0;
      const std::string text = level_.OuterMemberText(dimension, prefix, dimension_only_, false, aggregate);
      if (text.empty()) continue;
      if (visible(dimension)) items.push_back(text + " as " + dimension.Name);
      if (!IsNonGroupableType(dimension.DataType) && text.rfind("#", 0) == 0) group_by.push_back(text);
      continue;
    }
    TMDQueryMember& fact = *member;
    if (!level_.VisibleColumns.empty() && visible(fact)) fact.OutsideRun = 1;
    if (IsOverOperands(fact)) {
      if (visible(fact))
        items.push_back(OverOperandsText(fact, [&](TMDQueryMember& operand) {
                          uint8_t aggregate = 0;
                          return level_.OuterMemberText(operand, prefix, dimension_only_, true, aggregate);
                        }) +
                        " as " + fact.Name);
      continue;
    }
    uint8_t aggregate = 0;
    const std::string text = level_.OuterMemberText(fact, prefix, dimension_only_, false, aggregate);
    if (text.empty()) continue;
    if (visible(fact)) items.push_back(text + " as " + fact.Name);
    if (aggregate == kAggNone && fact.IsConstant == 0) group_by.push_back(text);
  }
  std::string having;
  if (level_.PreparedConditions.Count() > 0) {
    std::string where;
    level_.WriteMode = kWriteOuterView;
    level_.WriteConditions(level_.PreparedConditions, where, true, "", false, kWriteOuterView, having);
    level_.WriteMode = kWritePlain;
  }
  // The rows of the report are those its measures at its own dimensions have: a level read
  // beside them (a city's total beside its customers) adds no row of its own, such as a
  // customer without orders under the report's filter.
  std::string own_rows;
  bool beside = false;
  for (int32_t i = 0; i < level_.GetFactCount(); ++i) {
    TMDQueryMember& fact = level_.GetFact(i);
    TMDO* object = fact.BoundMDO();
    if (object == nullptr || fact.IsConstant != 0 || IsOverOperands(fact)) continue;
    if (object->IsQueryObject != 0 && object->QueryFlags[0] != 0)
      beside = true;
    else if (own_rows.empty())
      own_rows = "count(" + prefix + "." + fact.Name + ") > 0";
  }
  if (beside && !own_rows.empty()) having = having.empty() ? own_rows : "(" + having + ") and " + own_rows;
  std::string text = level_.GetNoFilter() ? std::string("#nofilter()") + kLineBreak : std::string();
  text += "select " + JoinLines(items) + " from #view(" + kLineBreak + inner + ") v ";
  if (!group_by.empty()) text += " group by " + JoinLines(group_by);
  if (!having.empty()) text += " having " + having;
  return text;
}

void TMDProcessor::BuildSelect(TMDProcessor& level, std::string& text) {
  level.CheckUniverse();
  TMDLevelSelect writer(level);
  text = writer.Write();
}

}  // namespace qel
