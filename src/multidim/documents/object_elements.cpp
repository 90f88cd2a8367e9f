// The elements the object readers share; see object_elements.h.
#include "multidim/documents/object_elements.h"

#include <algorithm>

#include "foundation/delimited_text.h"
#include "foundation/exception.h"
#include "multidim/documents/document_reading.h"
#include "multidim/model/condition_text.h"
#include "multidim/model/model_text.h"
#include "multidim/model/universe.h"
#include "multidim/storage/meta_document.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {

namespace {

TMDUniverse& UniverseOf(const TObjectReading& reading) { return *reading.mdo.Universe(); }

// "table.field" of an object's table relation: a table without "%" belongs to the object.
void ReadSide(TObjectReading& reading, const std::string& text, TRelationField& side) {
  SplitAtLastDot(text, side.TableName, side.FieldName);
  if (!side.TableName.empty() && side.TableName.find('%') == std::string::npos) {
    side.TableName = reading.mdo.Key() + "%" + side.TableName;
  }
  side.FieldKind = 2;
}

// A relation between objects as the object files write one.
TMDORelation& AddObjectRelation(TObjectReading& reading, TMDORelationsList& list,
                                const std::string& cardinality, const std::string& left,
                                const std::string& right) {
  TMDORelation& relation = list.AddRelation();
  relation.SideKind = reading.mdo.GetKind();
  relation.Left().FieldKind = 2;
  relation.Right().FieldKind = 2;
  relation.Cardinality = cardinality;
  relation.CardinalityGiven = 1;
  relation.Left().SideText = left;
  relation.Right().SideText = right;
  return relation;
}

// The joins written under element (its direct "relation" children, each with "condition"
// children), added to list.
void ReadObjectJoins(TObjectReading& reading, const pugi::xml_node& element,
                     TMDORelationsList& list, bool with_operator) {
  for (const pugi::xml_node& join : ChildrenNamed(element, "relation")) {
    for (const pugi::xml_node& condition : ChildrenNamed(join, "condition")) {
      TMDORelation& relation = AddObjectRelation(reading, list, Attr(join, "cardinality"),
                                                 Attr(condition, "left"), Attr(condition, "right"));
      relation.Forced = ForcedOf(Attr(join, "forced"));
      if (with_operator) relation.Operator = OperatorOr(Attr(join, "operator"));
    }
  }
}

std::vector<std::string> SortedCommaItems(const std::string& text) {
  std::vector<std::string> items = SplitCommaText(text);
  std::stable_sort(items.begin(), items.end(),
                   [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; });
  return items;
}

// The attribute's type names another object: an outrigger to it and, for a single
// reference, a universe relation (the object registered when the universe lacks it).
void ReadReference(TObjectReading& reading, const pugi::xml_node& element,
                   TMDOAttribute& attribute, std::string target, bool list_valued) {
  TMDO& mdo = reading.mdo;
  TOutriggerList& outriggers = mdo.GetOutriggers();
  TOutrigger* outrigger = outriggers.Find(target);
  if (target.find('$') == std::string::npos) target = attribute.Name + "$" + target;
  if (outrigger == nullptr) outrigger = &outriggers.AddOutrigger();
  outrigger->SetText(target);
  ReadObjectJoins(reading, element, outrigger->Relations(), false);
  if (outrigger->Relations().Count() == 0) {
    const bool required = attribute.Required != 0;
    if (list_valued) {
      const TMDOAttribute* key = mdo.GetKeyAttribute();
      AddObjectRelation(reading, outrigger->Relations(), "1-N",
                        key != nullptr ? key->FullName : std::string(), target + ".OWNER")
          .OwnerLink = 1;
    } else {
      AddObjectRelation(reading, outrigger->Relations(), required ? "N-1" : "N-0",
                        attribute.FullName, target + ".OID");
      const TMDOLevel* main = mdo.MainLevel();
      if (main != nullptr && SameName(main->OwnerAttribute, attribute.FullName) &&
          mdo.OwnerOutrigger() != nullptr && mdo.OwnerOutrigger()->IsToMany()) {
        outrigger->Automatic = 1;
      }
    }
  }
  if (list_valued) return;
  TMDUniverse& universe = UniverseOf(reading);
  TMDO* other = universe.GetObjects().FindByKey(target);
  if (other == nullptr) {
    other = &universe.AddObject(AfterDollar(target) + mdo.FileExt(), attribute.Name, attribute.Name);
  }
  TMDORelation& relation =
      AddObjectRelation(reading, universe.Relations(), attribute.Required != 0 ? "N-1" : "N-0",
                        mdo.Key() + "." + attribute.FullName, other->Key() + ".OID");
  universe.RegisterRelation(relation);
}

// The data type of the element's datatype: a code, a field type name, or (code 0) another
// object, read as a reference.
uint8_t ReadDataType(TObjectReading& reading, const pugi::xml_node& element,
                     TMDOAttribute& attribute) {
  if (!HasAttr(element, "datatype")) return 0;
  std::string value = Attr(element, "datatype");
  const int32_t number = NumberAttr(element, "datatype", 0);
  if (number != 0) return static_cast<uint8_t>(number);
  const uint8_t named = FieldTypeOfName("ft" + value);
  if (named != 255 && named != 0) return named;
  if (value.empty()) return 0;
  const size_t brackets = value.find("[]");
  const bool list_valued = brackets != std::string::npos;
  if (list_valued) value.resize(brackets);
  const uint8_t type = list_valued ? 29 : 0;
  attribute.SetDataType(type);
  ReadReference(reading, element, attribute, value, list_valued);
  return type;
}

int32_t CountByContract(TMDOTablesList& tables, const std::string& contract) {
  return static_cast<int32_t>(std::count_if(tables.begin(), tables.end(), [&](const auto& table) {
    return SameName(table->ContractName, contract);
  }));
}

TTablesSchema* FindByContract(TMDOTablesList& tables, const std::string& name,
                              const std::string& contract) {
  for (const auto& table : tables) {
    if (SameName(table->Name(), name) && SameName(table->ContractName, contract)) return table.get();
  }
  return nullptr;
}

// The table of an attribute without one: its level's, the object's first, or (class files)
// the table of the class's contract, made when missing.
std::string DefaultTable(TObjectReading& reading, const std::string& level_table) {
  if (!level_table.empty()) return level_table;
  TMDOTablesList& tables = reading.mdo.GetTables();
  if (!reading.class_file) return tables.Count() > 0 ? tables.GetItem(0).Name() : std::string();
  const std::string contract = WithoutExtension(reading.file);
  if (CountByContract(tables, contract) == 1) {
    for (const auto& table : tables) {
      if (SameName(table->ContractName, contract)) return table->Name();
    }
  }
  const std::string identifier = NameToIdentifier(contract);
  const std::string qualified = reading.mdo.Key() + "%" + identifier;
  if (FindByContract(tables, identifier, contract) == nullptr) {
    TTablesSchema& table = tables.AddTable();
    table.SetName(identifier);
    table.QualifiedName = qualified;
    table.ContractName = contract;
  }
  return qualified;
}

// A table name of the object itself, written as "<key>%<table>".
std::string QualifiedTable(const TMDO& mdo, const std::string& table) {
  if (table.empty()) return table;
  const size_t percent = table.find('%');
  if (percent == std::string::npos) return mdo.Key() + "%" + table;
  const size_t dollar = table.find('$');
  const std::string owner = dollar == std::string::npos ? std::string() : table.substr(0, dollar);
  if (SameName(owner, mdo.BaseName())) return mdo.Key() + "%" + table.substr(percent + 1);
  return table;
}

void ReadDerivedAttributes(TObjectReading& reading, const pugi::xml_node& element,
                           TMDOAttribute& source) {
  TMDUniverse& universe = UniverseOf(reading);
  for (const pugi::xml_node& derived : ListOf(element, "transforms")) {
    const std::string transform = Attr(derived, "name");
    if (universe.GetTransforms().Find(transform) == nullptr) {
      throw Exception("Unknown transform \"" + transform + "\" used in " + reading.mdo.Name());
    }
    TMDOAttribute& attribute =
        reading.mdo.GetAttributes().AddAttribute(source.LevelName, Attr(derived, "attribute"), true);
    attribute.Assign(source);
    attribute.TransformSource = source.FullName;
    attribute.TransformName = transform;
    attribute.SetFieldName(Attr(derived, "fieldname"));
    attribute.CanGroup = static_cast<uint8_t>(NumberAttr(derived, "cangroup", 1));
    attribute.SetDataType(static_cast<uint8_t>(NumberAttr(derived, "datatype", 0)));
    attribute.SetDataSize(NumberAttr(derived, "datasize", 0));
    attribute.Caption.clear();
  }
}

TMDOAttribute& FindOrAddAttribute(TObjectReading& reading, const std::string& level_name,
                                  const std::string& name) {
  TMDOAttributeList& attributes = reading.mdo.GetAttributes();
  if (!reading.mdo.InheritedFrom.empty()) {
    if (reading.class_file) {
      if (TMDOAttribute* found = attributes.Find(name)) return *found;
    } else {
      const std::string full_name = level_name.empty() ? name : level_name + "." + name;
      TMDOAttribute* found = attributes.Find(full_name);
      if (found != nullptr && SameName(found->FullName, full_name)) return *found;
    }
  }
  return attributes.AddAttribute(level_name, name, true);
}

// The roles a class file gives an attribute in its level.
void ReadLevelRoles(const pugi::xml_node& element, TMDOAttribute& attribute) {
  const bool key = TrueAttr(element, "OID");
  const bool code = TrueAttr(element, "OKA");
  const bool display = TrueAttr(element, "ODA");
  const bool owner = TrueAttr(element, "owner");
  if (!key && !code && !display && !owner) return;
  TMDOLevel& level = attribute.GetLevel();
  if (key) level.KeyAttribute = attribute.FullName;
  if (code) level.CodeAttribute = attribute.FullName;
  if (display) level.DisplayAttribute = attribute.FullName;
  if (owner) level.OwnerAttribute = attribute.FullName;
}

void ReadPlainFields(TObjectReading& reading, const pugi::xml_node& element,
                     TMDOAttribute& attribute) {
  attribute.MappingName = Attr(element, "qelmap");
  attribute.MappingField = Attr(element, "qelfield");
  attribute.TableName = Attr(element, "tablename");
  attribute.SetFieldName(Attr(element, "fieldname"));
  attribute.CanGroup = static_cast<uint8_t>(NumberAttr(element, "cangroup", 1));
  attribute.TypeName = Attr(element, "type");
  attribute.TableKey = Attr(element, "tablekey");
  attribute.PivotKey = Attr(element, "pivotkey");
  attribute.Virtual = static_cast<uint8_t>(NumberAttr(element, "virtual", 0));
  if (reading.class_file) {
    attribute.Required =
        NumberAttr(element, "required", 0) != 0 || TrueAttr(element, "owner") ? 1 : 0;
  }
  attribute.Implements = SortedCommaItems(Attr(element, "implements"));
  if (!reading.class_file) attribute.Mask = Attr(element, "mask");
  const std::string pivot_order = Attr(element, "pivotorder");
  attribute.Ordering = pivot_order.empty() ? Attr(element, "ordering") : pivot_order;
  if (reading.class_file) attribute.IsPivotOrder = pivot_order.empty() ? 0 : 1;
}

void ReadCaption(TObjectReading& reading, const pugi::xml_node& element,
                 TMDOAttribute& attribute) {
  attribute.Caption.clear();
  if (reading.mdo.HasTransforms != 0) return;
  attribute.Caption = NameToCaption(Attr(element, "caption"));
  if (reading.class_file && attribute.Caption.empty() &&
      (TrueAttr(element, "OKA") || TrueAttr(element, "ODA"))) {
    attribute.Caption = NameToCaption(attribute.Name);
  }
}

// A class's additive attribute is also a measure of the universe.
void AddClassMeasure(TObjectReading& reading, const TMDOAttribute& attribute) {
  const TMDO& mdo = reading.mdo;
  TMDOAttribute& measure =
      UniverseOf(reading).GetMeasures().AddAttribute("measures." + mdo.Alias(), attribute.Name, false);
  measure.AggregateExpression = "sum(" + mdo.Alias() + "." + attribute.FullName + ")";
  measure.Caption = NameToCaption(attribute.Name);
}

}  // namespace

void ReadTables(TObjectReading& reading, const pugi::xml_node& root, const char* right_attribute,
                const std::string& contract_name) {
  const std::string& key = reading.mdo.Key();
  for (const pugi::xml_node& element : ListOf(root, "tables")) {
    TTablesSchema& table = reading.mdo.GetTables().AddTable();
    const std::string name = Attr(element, "name");
    table.SetName(name);
    table.QualifiedName = key + "%" + ModelPart(name);
    if (NumberAttr(element, "materialize", 0) != 0) {
      table.PhysicalName = "MAT_" + ColumnPart(name);
      table.ColumnSource = ModelPart(name);
    }
    table.DesignLeft = NumberAttr(element, "designrectleft", 0);
    table.DesignTop = NumberAttr(element, "designrecttop", 0);
    table.DesignRight = NumberAttr(element, right_attribute, 200);
    table.DesignBottom = NumberAttr(element, "designrectbottom", 200);
    if (!contract_name.empty()) table.ContractName = contract_name;
  }
}

void ReadTableRelations(TObjectReading& reading, const pugi::xml_node& root) {
  TMDUniverse& universe = UniverseOf(reading);
  for (const pugi::xml_node& member : ListOf(root, "relations")) {
    int32_t index = 0;
    for (const pugi::xml_node& condition : ChildrenNamed(member, "condition")) {
      TRelation& relation = reading.mdo.GetTableRelations().AddTableRelation();
      relation.SideKind = reading.mdo.GetKind();
      relation.GroupId = universe.NextRelationGroup;
      relation.GroupIndex = index++;
      relation.Transform = Attr(condition, "transform");
      relation.Connector = Attr(condition, "connector");
      ReadSide(reading, Attr(condition, "left"), relation.GetLeft());
      ReadSide(reading, Attr(condition, "right"), relation.GetRight());
      relation.Operator = OperatorOr(Attr(condition, "operator"));
      relation.Forced = ForcedOf(Attr(member, "forced"));
      relation.Cardinality = Attr(member, "cardinality");
    }
    ++universe.NextRelationGroup;
  }
}

void ReadOutriggers(TObjectReading& reading, const pugi::xml_node& root) {
  for (const pugi::xml_node& member : ListOf(root, "outriggers")) {
    TOutrigger& outrigger = reading.mdo.GetOutriggers().AddOutrigger();
    outrigger.SetText(Attr(member, "fullname"));
    ReadObjectJoins(reading, member, outrigger.Relations(), true);
  }
}

void ReadConditions(TObjectReading& reading, const pugi::xml_node& root) {
  const pugi::xml_node conditions = root.child("conditions");
  const pugi::xml_node text = conditions.first_child();
  if (!text) return;
  if (text.type() != pugi::node_pcdata && text.type() != pugi::node_cdata) {
    throw Exception("conditions: the element holds no condition text");
  }
  TMDO& mdo = reading.mdo;
  TMDConditionList* plain = &mdo.Conditions();
  TMDConditionList* qualified = &mdo.QualifiedConditions();
  if (plain->Count() != 0) {
    TMDCondition& plain_group = plain->AddCondition();
    plain_group.SetComparison(1);
    plain = &plain_group.SubConditions();
    TMDCondition& qualified_group = qualified->AddCondition();
    qualified_group.SetComparison(1);
    qualified = &qualified_group.SubConditions();
  }
  const std::string condition_text = DecodeUTF8ToAnsi(text.value());
  ParseConditionText(*plain, condition_text, "");
  ParseConditionText(*qualified, condition_text, mdo.Key());
}

TMDOAttribute& ReadAttributeElement(TObjectReading& reading, const pugi::xml_node& element,
                                    const std::string& level_name, const std::string& level_table) {
  TMDO& mdo = reading.mdo;
  TMDOAttribute& attribute = FindOrAddAttribute(reading, level_name, Attr(element, "name"));
  if (reading.class_file) ReadLevelRoles(element, attribute);
  ReadPlainFields(reading, element, attribute);
  uint8_t type = ReadDataType(reading, element, attribute);
  if (type == 0 && (TrueAttr(element, "OID") || TrueAttr(element, "owner"))) type = 3;
  attribute.SetDataType(type);
  attribute.SetDataSize(NumberAttr(element, "datasize", 0));
  attribute.Additive = static_cast<uint8_t>(NumberAttr(element, "addictive", 0));
  attribute.Preaggregated = static_cast<uint8_t>(NumberAttr(element, "preaggregated", 0));
  if (reading.class_file || !attribute.HasSubselect()) {
    attribute.SetSubselect(static_cast<uint8_t>(NumberAttr(element, "subselect", 0)));
  }
  if (attribute.PeekFieldName().empty()) attribute.SetFieldName(attribute.Name);
  const bool had_table = !attribute.TableName.empty();
  if (!had_table) attribute.TableName = DefaultTable(reading, level_table);
  attribute.TableName = QualifiedTable(mdo, attribute.TableName);
  if (reading.class_file && !had_table && reading.parent_key && TrueAttr(element, "OID")) {
    TRelation& relation = mdo.GetTableRelations().AddTableRelation();
    relation.Cardinality = "1-1";
    relation.GetLeft().FieldName = reading.parent_key_field;
    relation.GetLeft().TableName = reading.parent_key_table;
    relation.GetRight().FieldName = attribute.PeekFieldName();
    relation.GetRight().TableName = attribute.TableName;
  }
  ReadCaption(reading, element, attribute);
  if (reading.class_file && attribute.Additive != 0) AddClassMeasure(reading, attribute);
  const bool has_caption = !attribute.Caption.empty();
  attribute.DataHint = LowerName(Attr(element, "datahint"));
  attribute.DisplayFormat = LowerName(Attr(element, "displayformat"));
  const bool fact = mdo.GetKind() == kMDOFact;
  const bool flagged = NumberAttr(element, "degenerate", 0) != 0 ||
                       (reading.class_file && (TrueAttr(element, "OKA") || TrueAttr(element, "ODA")));
  attribute.Degenerate = fact && flagged ? 1 : 0;
  if (attribute.Degenerate != 0) mdo.HasDegenerate = 1;
  if (attribute.Degenerate != 0 && has_caption) mdo.HasDegenerateCaption = 1;
  ReadDerivedAttributes(reading, element, attribute);
  return attribute;
}

void ReadLevelElement(TObjectReading& reading, const pugi::xml_node& element) {
  TMDO& mdo = reading.mdo;
  TMDOLevelList& levels = mdo.GetLevels();
  const std::string name = Attr(element, "name");
  TMDOLevel* level = levels.FindByName(name);
  if (level == nullptr) {
    level = &levels.AddLevel();
    level->Name = name;
  }
  if (!reading.inherits) level->SetMain(SameName(name, reading.base));
  level->Path = HasAttr(element, "path") ? Attr(element, "path") : std::to_string(levels.Count());
  if (HasAttr(element, "caption")) level->SetCaption(NameToCaption(Attr(element, "caption")));
  if (HasAttr(element, "main")) level->SetMain(Attr(element, "main") == "1");
  if (HasAttr(element, "tablename")) level->TableName = Attr(element, "tablename");
  const auto role = [&](const char* attribute_name, std::string& target) {
    if (!HasAttr(element, attribute_name)) return;
    const std::string value = Attr(element, attribute_name);
    target = name.empty() || value.empty() ? value : name + "." + value;
  };
  role("keyattribute", level->KeyAttribute);
  role("displayattribute", level->DisplayAttribute);
  role("codeattribute", level->CodeAttribute);
  const std::string level_table = Attr(element, "tablename");
  for (const pugi::xml_node& child : ElementChildren(element)) {
    const TMDOAttribute& attribute = ReadAttributeElement(reading, child, name, level_table);
    const bool has_caption = !attribute.Caption.empty();
    if (has_caption) level->HasVisible = 1;
    if (level->HasVisibleDim == 0 && has_caption &&
        (mdo.GetKind() == kMDODimension || attribute.IsDegenerate())) {
      level->HasVisibleDim = 1;
    }
  }
}

void AddMethodSchema(TObjectReading& reading, const std::string& method,
                     const std::string& contract_name) {
  TTablesSchema& table = reading.mdo.GetTables().AddTable();
  table.MethodName = method;
  table.PhysicalName = "MTD_" + NameToIdentifier(method);
  table.SetName("#replace(" + table.PhysicalName + ")");
  table.QualifiedName = reading.mdo.Key() + "%" + table.Name();
  if (!contract_name.empty()) table.ContractName = contract_name;
  const std::unique_ptr<TQELSymbolDefs> fields =
      TQELSymbolDefs::CreateForInterface(method, true, TQELCustomSymbolDefs::kFieldKind);
  for (int32_t i = 0; i < fields->GetCount(); ++i) {
    const TQELSymbolDef& field = fields->GetItem(i);
    int32_t size = 0;
    uint8_t type = 0;
    format_to_db_info(field.Format(), field.Size(), field.Decimals(), size, type);
    table.AddField(field.Name(), type, size);
  }
}

TTablesSchema& AddContractSchema(TObjectReading& reading, const std::string& contract_name) {
  TTablesSchema& table = reading.mdo.GetTables().AddTable();
  table.IsContract = 1;
  table.PhysicalName = "CONTRACT_" + NameToIdentifier(reading.file);
  table.SetName("#replace(" + table.PhysicalName + ")");
  table.QualifiedName = reading.mdo.Key() + "%" + table.Name();
  if (!contract_name.empty()) table.ContractName = contract_name;
  return table;
}

void AddContractFields(TObjectReading& reading, TTablesSchema& schema) {
  for (const auto& attribute : reading.mdo.GetAttributes()) {
    schema.AddField(attribute->Name, attribute->DataType, attribute->DataSize);
  }
}

}  // namespace qel
