// MDQ statements given as text: a "select" fills an ordinary query, a "serialize" (and a
// "delete", which has no script of its own yet) a request whose script inserts one
// instance of a class into its tables, with nested collections inserted for each row of
// their parent. Values reach the inserts only as ":name" parameters of the script.
#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/expressions/md_expr.h"
#include "multidim/model/attribute.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/join_planning.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/relation.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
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
    AddMembers(*this, *root->DeleteBlock(), false);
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

}  // namespace qel
