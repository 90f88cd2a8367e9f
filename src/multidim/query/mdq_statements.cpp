// MDQ statements given as text: a "select" fills an ordinary query, a "serialize" a
// request whose script inserts one instance of a class into its tables, with nested
// collections inserted for each row of their parent, and a "delete" a request whose script
// removes the instances of one object that meet its conditions. Values reach the inserts
// only as ":name" parameters of the script; the deletes' conditions are written by the
// condition writer, as in any select.
#include <algorithm>
#include <cctype>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/expressions/md_expr.h"
#include "multidim/model/attribute.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/expr_rewriting.h"
#include "multidim/model/expr_terms.h"
#include "multidim/model/expression_options.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/join_planning.h"
#include "multidim/model/level.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/relation.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_conditions.h"
#include "multidim/query/query_member.h"
#include "multidim/query/serialize_tables.h"
#include "multidim/query/sql_name.h"

namespace qel {

namespace {

constexpr const char* kCrLf = "\r\n";

// The part of a qualified table name after "%": the table in the database.
std::string PhysicalPart(const std::string& table) {
  const size_t percent = table.find('%');
  return percent == std::string::npos ? table : table.substr(percent + 1);
}

void AddMembers(TMDProcessor& query, md_expr::TExprBlock& list, bool with_aliases) {
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    std::string text;
    std::string alias;
    if (auto* member = dynamic_cast<md_expr::TMDQMemberBlock*>(list.GetChild(i)); member != nullptr) {
      text = member->ExpressionText();
      if (with_aliases) alias = member->Alias();
    } else {
      text = TrimText(list.GetChild(i)->GetText());
    }
    TMDQueryMember& added = query.AddMemberFor(text);
    added.SetExpression(text);
    if (with_aliases) added.Alias = alias;
  }
}

// The items of a delete statement: an object named by itself is the object to delete
// from; any other item becomes a member, whose attribute stands for its object.
void AddDeleteItems(TMDProcessor& query, md_expr::TExprBlock& list) {
  TMDUniverse& universe = *query.Universe();
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const std::string text = TrimText(list.GetChild(i)->GetText());
    if (universe.FindAttribute(text, false) == nullptr && universe.GetObject(text, false) != nullptr) {
      query.DeleteObjects.push_back(text);
      continue;
    }
    TMDQueryMember& added = query.AddMemberFor(text);
    added.SetExpression(text);
  }
}

// A field text that is one column of the table, not an expression over its columns.
bool IsPlainColumn(const std::string& field) {
  if (field.empty() || !(std::isalpha(static_cast<unsigned char>(field[0])) || field[0] == '_')) return false;
  return std::all_of(field.begin(), field.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The one object a delete statement removes instances of.
TMDO& DeleteTarget(TMDProcessor& query) {
  TMDUniverse& universe = *query.Universe();
  TMDO* target = nullptr;
  const auto take = [&](TMDO& mdo) {
    if (target != nullptr && target != &mdo)
      throw Exception("A delete statement removes the instances of one object, not of " + target->Alias() +
                      " and " + mdo.Alias());
    target = &mdo;
  };
  for (const std::string& name : query.DeleteObjects) take(*universe.GetObject(name, true));
  for (int32_t i = 0; i < query.GetMemberCount(); ++i) {
    TMDQueryMember& member = query.GetMember(i);
    const std::string& expression = member.SourceExpression.empty() ? member.Expression : member.SourceExpression;
    TMDOAttribute* attribute = member.IsFact() == 0 ? universe.FindAttribute(expression, false) : nullptr;
    if (attribute == nullptr)
      throw Exception("A delete statement names the object to delete or its attributes, not " + expression);
    take(attribute->GetMDO());
  }
  if (target == nullptr) throw Exception("The delete statement names no object to delete");
  return *target;
}

// The attribute a measure's level entry computes it at: the entry's attribute, or the key
// of the level it names ("customers.city" for the city's key). Empty when there is none.
std::string GrainOfEntry(TMDUniverse& universe, const std::string& entry) {
  if (universe.FindAttribute(entry, false) != nullptr) return entry;
  const size_t dot = entry.find('.');
  if (dot == std::string::npos) return {};
  TMDO* mdo = universe.GetObject(entry.substr(0, dot), false);
  if (mdo == nullptr) return {};
  const TMDOLevel* level = mdo->GetLevels().FindByName(entry.substr(dot + 1));
  if (level == nullptr || level->KeyAttribute.empty()) return {};
  const std::string key = mdo->Alias() + "." + level->KeyAttribute;
  return universe.FindAttribute(key, false) != nullptr ? key : std::string();
}

// The options of a measure with the level entry named (an ordering after a blank kept)
// replaced by another name.
std::string RenameLevelEntry(const std::string& options, const std::string& name, const std::string& replacement) {
  std::string result;
  size_t at = 0;
  while (at < options.size()) {
    const size_t group = options.find("{l:", at);
    if (group == std::string::npos) break;
    const size_t end = options.find('}', group);
    if (end == std::string::npos) break;
    result += options.substr(at, group + 3 - at);
    std::string items;
    size_t item_at = group + 3;
    while (item_at <= end) {
      size_t comma = options.find(',', item_at);
      if (comma == std::string::npos || comma > end) comma = end;
      std::string item = options.substr(item_at, comma - item_at);
      const std::string trimmed = TrimText(item);
      const std::string named = trimmed.substr(0, trimmed.find(' '));
      if (SameName(named, name)) item = replacement + trimmed.substr(named.size());
      items += (item_at == group + 3 ? "" : ",") + item;
      item_at = comma + 1;
    }
    result += items + "}";
    at = end + 1;
  }
  return result + options.substr(std::min(at, options.size()));
}

// One table of the object and the column whose values pick its rows.
struct TDeleteTable {
  std::string model_name;
  std::string column;
};

}  // namespace

void TMDProcessor::SetQueryText(const std::string& text) {
  Unprepare();
  CheckUniverse();
  if (text == QueryText) return;
  Clear();
  md_expr::TMDQParser parser;
  parser.Parse(text);
  auto* root = parser.GetRoot();
  if (root != nullptr && root->SerializeBlock() != nullptr) {
    Mode = kQuerySerialize;
    AddMembers(*this, *root->SerializeBlock(), false);
  } else if (root != nullptr && root->SelectBlock() != nullptr) {
    Mode = kQuerySelect;
    Distinct = root->SelectBlock()->Distinct() ? 1 : 0;
    AddMembers(*this, *root->SelectBlock(), true);
  } else if (root != nullptr && root->DeleteBlock() != nullptr) {
    Mode = kQueryDelete;
    AddDeleteItems(*this, *root->DeleteBlock());
  }
  Conditions.Clear();
  if (root != nullptr && root->WhereBlock() != nullptr) ReadConditionBlock(Conditions, *root->WhereBlock());
  QueryText = text;
}

std::unique_ptr<TMDQueryDef> TMDProcessor::NewCollectionQuery(const std::string& text) {
  std::unique_ptr<TMDProcessor> query = NewProcessor();
  query->SetUniverse(Universe());
  if (Universe() != nullptr) query->SetSession(&GetSession());
  query->NoFilter = NoFilter;
  // The statement asks for the filter switch as a macro; the processor keeps it as a flag.
  const std::string no_filter = "#nofilter()\r\n";
  query->SetQueryText(text.starts_with(no_filter) ? text.substr(no_filter.size()) : text);
  return query;
}

TMDO* TMDProcessor::BuildSerializeScript(TMDO* parent_class, const std::string& prefix, std::string& text,
                                         const std::string& parent_key_variable) {
  CheckUniverse();
  TMDUniverse& universe = *Universe();
  std::unique_ptr<TMDProcessor> helper = NewHelper("");
  for (int32_t i = 0; i < Dims().Count(); ++i) {
    TMDQueryMember& member = Dims().GetMember(i);
    helper->AddDim().SetExpression(member.SourceExpression.empty() ? member.Expression : member.SourceExpression);
  }
  for (int32_t i = 0; i < Facts().Count(); ++i) {
    TMDQueryMember& member = Facts().GetMember(i);
    if (!member.SubQuery) throw Exception("Only collections can be serialized as measures: " + member.SourceExpression);
    helper->AddFact().SetExpression(member.SourceExpression.empty() ? member.Expression : member.SourceExpression);
  }
  std::string ignored;
  BuildSelect(*helper, ignored);
  TMDO* mdo_class = nullptr;
  for (int32_t i = 0; i < helper->Dims().Count(); ++i) {
    TMDO* bound = helper->Dims().GetMember(i).BoundMDO();
    if (bound == nullptr) continue;
    if (mdo_class != nullptr && mdo_class != bound)
      throw Exception(Ansi("Somente membros da mesma classe podem ser utilizados em um nível de serialização."));
    mdo_class = bound;
  }
  if (mdo_class == nullptr) throw Exception("No member of the serialize statement names an attribute of a class");
  TMDOAttribute* key = mdo_class->GetKeyAttribute();
  if (key == nullptr && parent_class == nullptr)
    throw Exception("A classe " + mdo_class->Name() + " deve ter uma chave para ser serializada.");
  TSerializeTblsList tables;
  if (key != nullptr) tables.GetTable(key->TableName).ReturnField = key->GetFieldName();
  for (int32_t i = 0; i < helper->GetMemberCount(); ++i) {
    TMDQueryMember& member = helper->GetMember(i);
    TMDOAttribute* attribute = member.BoundAttribute();
    if (attribute == nullptr || attribute == key) continue;
    const std::string& field = attribute->GetFieldName();
    if (field.find('$') != std::string::npos) continue;
    tables.GetTable(attribute->TableName).GetField(field).Value = ":" + prefix + member.Name;
  }
  const std::string query_name = GetQueryName("");
  auto key_variable = [&](const std::string& table) { return TranslateToSqlName(GetSession(), query_name + table); };
  // Keys the class's own tables pass to each other.
  std::vector<std::string> needed = tables.GetNames();
  TMDORelationsList joins(&universe, true, mdo_class);
  if (needed.size() > 1) PlanJoins(*mdo_class, needed, joins, {}, nullptr);
  for (int32_t i = 0; i < joins.Count(); ++i) {
    TMDORelation& join = joins.GetItem(i);
    TRelationField& left = join.GetLeft();
    TRelationField& right = join.GetRight();
    TSerializeTbls& left_table = tables.GetTable(left.TableName);
    TSerializeTbls& right_table = tables.GetTable(right.TableName);
    if (SameName(left_table.ReturnField, left.FieldName))
      right_table.GetField(right.FieldName).Value = ":" + key_variable(left.TableName) + "." + left.FieldName;
    else if (SameName(right_table.ReturnField, right.FieldName))
      left_table.GetField(left.FieldName).Value = ":" + key_variable(right.TableName) + "." + right.FieldName;
  }
  if (parent_class != nullptr) {
    TMDORelationsList path(&universe, false, nullptr);
    FindRelations(*mdo_class, *parent_class, path);
    if (path.Count() == 0)
      throw Exception(Ansi("Não foi possível relacionar ") + mdo_class->Name() + " com " + parent_class->Name());
    for (int32_t i = 0; i < path.Count(); ++i) {
      TMDORelation& relation = path.GetItem(i);
      TMDORelationField* mine = &relation.Left();
      TMDORelationField* theirs = &relation.Right();
      if (!SameName(mine->MDOKey, mdo_class->Key())) std::swap(mine, theirs);
      TMDOAttribute* own = mdo_class->GetAttributes().Find(mine->AttributeName);
      TMDO* other = universe.GetObjects().FindByKey(theirs->MDOKey);
      TMDOAttribute* parent_attribute = other != nullptr ? other->GetAttributes().Find(theirs->AttributeName) : nullptr;
      if (own == nullptr || parent_attribute == nullptr) continue;
      tables.GetTable(own->TableName).GetField(own->GetFieldName()).Value =
          ":" + parent_key_variable + "." + parent_attribute->GetFieldName();
    }
  }
  for (int32_t t = 0; t < tables.GetCount(); ++t) {
    TSerializeTbls& table = tables.GetItem(t);
    // A table the joins brought in that ends with nothing to write is left out.
    if (table.GetFieldCount() == 0 && table.ReturnField.empty()) continue;
    std::string names;
    std::string values;
    for (int32_t f = 0; f < table.GetFieldCount(); ++f) {
      TSerializeField& field = table.GetFieldItem(f);
      names += (f == 0 ? "" : ",") + field.Name;
      values += (f == 0 ? "" : ",") + field.Value;
    }
    text += "insert:" + key_variable(table.TableName()) + " into " + PhysicalPart(table.TableName()) + "(" + names +
            ") values(" + values;
    text += table.ReturnField.empty() ? std::string(");") + kCrLf
                                      : ") #return(" + table.ReturnField + ");" + kCrLf;
  }
  for (int32_t i = 0; i < Facts().Count(); ++i) {
    TMDQueryMember& fact = Facts().GetMember(i);
    auto* collection = dynamic_cast<TMDProcessor*>(fact.SubQuery.get());
    if (collection == nullptr) continue;
    collection->Name = fact.Name;
    text += "#EACH() " + fact.Name + ";" + kCrLf;
    collection->BuildSerializeScript(mdo_class, fact.Name + ".", text,
                                     key != nullptr ? key_variable(key->TableName) : std::string());
    text += kCrLf;
  }
  return mdo_class;
}

void TMDProcessor::LookUpDeleteMeasures(TMDConditionList& list, const std::string& target, TMDOAttribute* key) {
  TMDUniverse& universe = *Universe();
  for (int32_t i = 0; i < list.Count(); ++i) {
    TMDCondition& condition = list.GetItem(i);
    if (condition.SubConditions().Count() > 0) {
      LookUpDeleteMeasures(condition.SubConditions(), target, key);
      continue;
    }
    if (condition.Operator() == kCmpExists) continue;
    std::vector<std::string> measures = MeasureTerms(condition.Attribute());
    for (const std::string& measure : MeasureTerms(condition.Value())) measures.push_back(measure);
    if (measures.empty()) continue;
    std::string compared = ConditionText(condition);
    // The attributes whose values the measures are computed at: their level entries, or
    // the object's own key.
    std::vector<std::string> grains;
    const auto add_grain = [&](const std::string& grain) {
      if (std::none_of(grains.begin(), grains.end(), [&](const std::string& held) { return SameName(held, grain); }))
        grains.push_back(grain);
    };
    // Measures whose entries name levels, with the entries naming the levels' keys instead.
    std::vector<std::pair<std::string, std::string>> renamed;
    for (const std::string& measure : measures) {
      const std::string options = MeasureOptions(measure);
      const std::string head = measure.substr(0, measure.size() - options.size());
      std::string renamed_options = options;
      std::vector<std::string> entries;
      ReadOption('l', options, entries);
      entries.erase(std::remove_if(entries.begin(), entries.end(), [](const std::string& e) { return e.empty(); }),
                    entries.end());
      for (const std::string& entry : entries) {
        // An entry may carry an ordering after a blank; what it names comes first.
        const std::string level_name = TrimText(entry.substr(0, entry.find(' ')));
        // An entry marked for the extreme of a group ("<", ">") picks rows of the measure
        // before it is compared: the rows to delete would follow from those picked rows, not
        // from values of attributes a look-up can hold.
        if (!level_name.empty() && (level_name[0] == '<' || level_name[0] == '>'))
          throw Exception("The condition " + compared + " of the delete of " + target +
                          " computes its measure at the extreme " + entry +
                          " of a group: the rows to delete are picked by values of attributes");
        // An entry with a sign ("+" beside the grain of the report, "-" leaving a
        // dimension out) names no one attribute the measure is computed at.
        const std::string grain = level_name.empty() || level_name[0] == '+' || level_name[0] == '-'
                                      ? std::string()
                                      : GrainOfEntry(universe, level_name);
        if (grain.empty())
          throw Exception("The condition " + compared + " of the delete of " + target +
                          " computes its measure at the level " + entry +
                          ", which names no attribute whose values pick the rows to delete");
        add_grain(grain);
        if (!SameName(grain, level_name)) renamed_options = RenameLevelEntry(renamed_options, level_name, grain);
      }
      if (renamed_options != options) renamed.emplace_back(measure, head + renamed_options);
      if (entries.empty()) {
        if (key == nullptr)
          throw Exception("The condition " + compared + " of the delete of " + target + " compares a measure, and " +
                          target + " has no key to compute it at: name the level it is computed at ({l:...})");
        add_grain(target + "." + key->FullName);
      }
    }
    if (!renamed.empty()) {
      for (const bool value_side : {false, true}) {
        std::string text = value_side ? condition.Value() : condition.Attribute();
        std::vector<std::string> terms;
        ListExprTerms(universe, text, terms, true, false, false);
        bool changed = false;
        for (std::string& term : terms)
          for (const auto& [measure, now] : renamed)
            if (term == measure) {
              term = now;
              changed = true;
            }
        if (!changed) continue;
        ReplaceTerms(universe, text, false, false, true, terms);
        if (value_side)
          condition.SetValue(text);
        else
          condition.SetAttribute(text);
      }
      compared = ConditionText(condition);
    }
    // The rows whose values of the attributes are among those the look-up keeps: with
    // several, the look-up is keyed on all of them at once and compared with each.
    std::string collection = "collection(" + compared + ")";
    if (grains.size() > 1) {
      collection += "{l:";
      for (size_t g = 0; g < grains.size(); ++g) collection += (g == 0 ? "" : ",") + grains[g];
      collection += "}";
    }
    condition.SetValue(collection);
    condition.SetAttribute(grains.front());
    condition.SetOperator(kCmpIn);
  }
}

void TMDProcessor::BuildDeleteScript(std::string& text) {
  CheckUniverse();
  TMDO& target = DeleteTarget(*this);
  const std::string name = target.Alias();
  std::vector<std::string> tables;
  for (const auto& table : target.GetTables())
    tables.push_back(table->QualifiedName.empty() ? target.Key() + "%" + table->Name() : table->QualifiedName);
  if (tables.empty()) throw Exception("The object " + name + " has no table to delete from");
  // The rows of each table go by the values of one column, read by a select of the
  // object's key under the statement's conditions. Without a key, the rows of each table
  // go by all the plain columns of the object's attributes on that table at once: the
  // conditions can tell apart no two instances that agree on every one of them.
  TMDOAttribute* key = target.GetKeyAttribute();
  std::vector<TMDOAttribute*> compared;
  std::vector<TDeleteTable> details;
  std::string key_table;
  if (key != nullptr) {
    if (!IsPlainColumn(key->GetFieldName()))
      throw Exception("The key " + key->FullName + " of " + name + " is not a column of its table");
    key_table = key->TableName;
    std::vector<std::string> needed;
    for (const std::string& table : tables) {
      if (SameName(table, key_table)) continue;
      needed = {key_table, table};
      TMDORelationsList joins(Universe(), true, &target);
      PlanJoins(target, needed, joins, {}, nullptr);
      std::string column;
      for (int32_t i = 0; i < joins.Count() && column.empty(); ++i) {
        TMDORelation& join = joins.GetItem(i);
        const TRelationField& left = join.GetLeft();
        const TRelationField& right = join.GetRight();
        if (SameName(left.TableName, key_table) && SameName(left.FieldName, key->GetFieldName()) &&
            SameName(right.TableName, table))
          column = right.FieldName;
        else if (SameName(right.TableName, key_table) && SameName(right.FieldName, key->GetFieldName()) &&
                 SameName(left.TableName, table))
          column = left.FieldName;
      }
      if (column.empty() || !IsPlainColumn(column))
        throw Exception("The table " + PhysicalPart(table) + " of " + name + " is not joined to its key " +
                        key->FullName + " by a column of its own");
      details.push_back({table, column});
    }
    std::sort(details.begin(), details.end(), [](const TDeleteTable& a, const TDeleteTable& b) {
      return LowerName(a.model_name) < LowerName(b.model_name);
    });
  } else {
    key_table = tables.front();
    for (int32_t i = 0; i < target.GetAttributes().Count(); ++i) {
      TMDOAttribute& attribute = target.GetAttributes().GetItem(i);
      if (std::none_of(tables.begin(), tables.end(),
                       [&](const std::string& table) { return SameName(table, attribute.TableName); }) ||
          attribute.Virtual != 0 || attribute.IsSubselect() || !IsPlainColumn(attribute.GetFieldName()))
        continue;
      const uint8_t type = attribute.GetDataType();
      if (type == 15 || type == 16)
        throw Exception("The object " + name + " has no key, and its column " + attribute.GetFieldName() +
                        " cannot be compared to tell its rows apart");
      const bool seen = std::any_of(compared.begin(), compared.end(), [&](TMDOAttribute* held) {
        return SameName(held->TableName, attribute.TableName) &&
               SameName(held->GetFieldName(), attribute.GetFieldName());
      });
      if (!seen) compared.push_back(&attribute);
    }
    if (compared.empty()) throw Exception("The object " + name + " has no key and no column to tell its rows apart");
    if (tables.size() > 1) {
      // Each instance is one row of every table only when the tables join one to one, and
      // a row is told apart from the others of its table only when the columns that join
      // it are among those compared.
      const auto is_compared = [&](const TRelationField& side) {
        return std::any_of(compared.begin(), compared.end(), [&](TMDOAttribute* held) {
          return SameName(held->TableName, side.TableName) && SameName(held->GetFieldName(), side.FieldName);
        });
      };
      TMDORelationsList joins(Universe(), true, &target);
      std::vector<std::string> needed = tables;
      PlanJoins(target, needed, joins, {}, nullptr);
      for (int32_t i = 0; i < joins.Count(); ++i) {
        TMDORelation& join = joins.GetItem(i);
        const std::string cardinality = join.GetCardinality();
        if (cardinality != "1-1")
          throw Exception("The object " + name + " has no key, and its tables " + PhysicalPart(join.GetLeft().TableName) +
                          " and " + PhysicalPart(join.GetRight().TableName) +
                          " are not joined one to one: a row of one may belong to instances that stay");
        if (!is_compared(join.GetLeft()) || !is_compared(join.GetRight()))
          throw Exception("The object " + name + " has no key, and its tables " + PhysicalPart(join.GetLeft().TableName) +
                          " and " + PhysicalPart(join.GetRight().TableName) +
                          " are joined by a column that no attribute of it reads");
      }
      for (const std::string& table : tables)
        if (std::none_of(compared.begin(), compared.end(),
                         [&](TMDOAttribute* held) { return SameName(held->TableName, table); }))
          throw Exception("The object " + name + " has no key, and no attribute of it reads a column of its table " +
                          PhysicalPart(table));
    }
  }

  // The select of the key (or the columns) under the statement's conditions.
  std::unique_ptr<TMDProcessor> keys = NewHelper("dk_" + TranslateToSqlName(GetSession(), name));
  keys->PromptsOverride = &GetActivePrompts();
  keys->EmitComments = 0;
  for (TMDOAttribute* attribute : key != nullptr ? std::vector<TMDOAttribute*>{key} : compared)
    keys->AddDim().SetExpression(name + "." + attribute->FullName);
  keys->Conditions.Assign(&Conditions);
  keys->SimpleFilters.Assign(SimpleFilters);
  keys->FilterConditions.Assign(&FilterConditions);
  // A measure is computed over groups of rows: its condition picks the values of the
  // attribute it is computed at, in a look-up of its own, and the rows go by them.
  LookUpDeleteMeasures(keys->Conditions, name, key);
  // A condition on a prompt is written whether or not the prompt has its value yet: left
  // out, it would widen the delete to rows the statement did not ask for; the parameter
  // is then asked for when the script runs.
  struct TAllPromptsCount {
    TMDPromptList& prompts;
    uint8_t before;
    explicit TAllPromptsCount(TMDPromptList& list) : prompts(list), before(list.AllHaveValues) {
      prompts.AllHaveValues = 1;
    }
    ~TAllPromptsCount() { prompts.AllHaveValues = before; }
  } all_prompts_count(GetActivePrompts());
  std::string generated;
  keys->Generate(generated);
  // Conditions over the answer's rows (ranks, running totals) are applied by whoever reads
  // the answer, not by the select: they cannot pick the rows a delete removes.
  if (!keys->WindowFilterText.empty())
    throw Exception("The conditions of the delete of " + name +
                    " are computed over the rows of an answer, which a delete does not read");
  // The script of the keys: the statements its select reads (levels, look-up tables), each
  // ending with an empty line, then the select itself.
  const std::string label = "select:" + keys->GetQueryName("") + " ";
  const size_t select_at = generated.rfind(label);
  const std::string no_filter = std::string("#nofilter()") + kCrLf;
  size_t statement_at = select_at;
  if (statement_at != std::string::npos && statement_at >= no_filter.size() &&
      generated.compare(statement_at - no_filter.size(), no_filter.size(), no_filter) == 0)
    statement_at -= no_filter.size();
  const std::string ending = std::string(";") + kCrLf + kCrLf;
  const std::string blank_line = std::string(kCrLf) + kCrLf;
  if (select_at == std::string::npos || !generated.ends_with(ending) ||
      (statement_at != 0 && generated.compare(statement_at - blank_line.size(), blank_line.size(), blank_line) != 0))
    throw Exception("The select of the keys of the delete of " + name +
                    " is not one statement over the tables of the object and what its conditions read");
  const std::string prologue = generated.substr(0, statement_at);
  const std::string select =
      "select " + generated.substr(select_at + label.size(), generated.size() - ending.size() - select_at - label.size());
  const std::string prefix = GetNoFilter() ? no_filter : std::string();
  text.clear();
  std::string keys_select = select;
  std::string keys_source = "(" + select + ")";
  if (!details.empty() || !prologue.empty() || (key == nullptr && tables.size() > 1)) {
    // The keys are kept in a table of the run before any row goes, and every delete reads
    // them there: the select of the keys may read the detail tables, whose rows go first,
    // or tables and levels of the run that its conditions need.
    const std::string kept = keys->GetQueryName("");
    std::string typed;
    std::string columns;
    const size_t count = key != nullptr ? 1 : compared.size();
    for (int32_t i = 0; i < static_cast<int32_t>(count); ++i) {
      TMDOAttribute* attribute = key != nullptr ? key : compared[static_cast<size_t>(i)];
      const std::string& column = keys->GetDim(i).Name;
      typed += (i == 0 ? "" : ",") + column + " " + KeptColumnTypeName(attribute->GetDataType(), attribute->GetDataSize());
      columns += (i == 0 ? "" : ",") + column;
    }
    text += prologue + "#set(" + kept + ",${#createtable(" + typed + ")});" + kCrLf +
            "#private() insert into #replace(" + kept + ") (" + columns + ")" + kCrLf + prefix + select + ";" + kCrLf;
    keys_select = "select " + keys->GetDim(0).Name + " from #replace(" + kept + ")";
    keys_source = "#replace(" + kept + ")";
  }
  for (const TDeleteTable& detail : details)
    text += prefix + "delete from " + PhysicalPart(detail.model_name) + " where " + detail.column + " in (" +
            keys_select + ");" + kCrLf;
  if (key != nullptr) {
    text += prefix + "delete from " + PhysicalPart(key_table) + " where " + key->GetFieldName() + " in (" +
            keys_select + ");" + kCrLf;
    return;
  }
  // Without a key, each table's rows go by the columns of it that the instance's
  // attributes read, matched null to null; the tables joined to the first go before it,
  // the way detail rows go before the rows they refer to.
  for (auto at = tables.rbegin(); at != tables.rend(); ++at) {
    const std::string& model_table = *at;
    const std::string table = PhysicalPart(model_table);
    std::string match;
    for (size_t i = 0; i < compared.size(); ++i) {
      if (!SameName(compared[i]->TableName, model_table)) continue;
      const std::string mine = table + "." + compared[i]->GetFieldName();
      const std::string theirs = "dk." + keys->GetDim(static_cast<int32_t>(i)).Name;
      match += (match.empty() ? "" : " and ") +
               ("(" + theirs + "=" + mine + " or (" + theirs + " is null and " + mine + " is null))");
    }
    text += prefix + "delete from " + table + " where exists (select 1 from " + keys_source + " dk where " + match +
            ");" + kCrLf;
  }
}

}  // namespace qel
