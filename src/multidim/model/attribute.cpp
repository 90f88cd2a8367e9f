// Attributes and their list; see attribute.h.
#include "multidim/model/attribute.h"

#include <algorithm>

#include "foundation/exception.h"
#include "foundation/scanner.h"
#include "multidim/model/level.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"
#include "multidim/model/tables_schema.h"

namespace qel {

// Called from this body, while the attribute's own fields still exist; by the time the base
// destructor runs they are gone.
TMDOAttribute::~TMDOAttribute() { NotifyDestroyed(); }

TMDO& TMDOAttribute::GetMDO() const {
  if (owner_ == nullptr || owner_->MDO() == nullptr) {
    throw Exception("No MDO associated with attribute " + FullName);
  }
  return *owner_->MDO();
}

TMDOLevel& TMDOAttribute::GetLevel() const {
  if (owner_ == nullptr || owner_->MDO() == nullptr) {
    throw Exception("No level associated with attribute");
  }
  return owner_->MDO()->GetLevels().GetByName(LevelName);
}

// Without an object the answer is false, but a LevelName the object does not know still raises
// from GetLevel.
bool TMDOAttribute::IsLevelKey() const {
  if (owner_ == nullptr || owner_->MDO() == nullptr) return false;
  return GetLevel().KeyAttribute == FullName;
}

bool TMDOAttribute::HasLevelRole() const {
  if (owner_ == nullptr || owner_->MDO() == nullptr) return false;
  const TMDOLevel& level = GetLevel();
  // A level with no key attribute gives no roles at all, even to its display or code attribute.
  return !level.KeyAttribute.empty() &&
         (FullName == level.KeyAttribute || FullName == level.DisplayAttribute ||
          FullName == level.CodeAttribute);
}

uint8_t TMDOAttribute::GetDataType() {
  ResolveType();
  return DataType;
}

int32_t TMDOAttribute::GetDataSize() {
  ResolveType();
  return DataSize;
}

void TMDOAttribute::ResolveType() {
  // Type 0 stands for not yet known. An attribute without a table leaves here before the virtual
  // check, so it keeps 0 and raises nothing.
  if (DataType != 0 || TableName.empty()) return;
  if (Virtual != 0) {
    throw Exception("The virtual attribute " + Name + " must have a defined type");
  }
  TTablesSchema* table = GetMDO().GetTables().FindByName(TableName);
  if (table == nullptr) {
    throw Exception("Table " + TableName + " referenced by attribute " + Name + " not found");
  }
  // Only the first token of the field text picks the case. A kind not listed leaves the type at 0,
  // so the next read tries again.
  switch (FirstTokenKind(field_name_)) {
    case 5: {
      const TFieldsSchema& field = table->FieldByName(TrimText(field_name_));
      DataType = field.DataType;
      DataSize = field.Size;
      break;
    }
    case 8:
      DataType = 6;
      DataSize = 0;
      break;
    case 10:
      DataType = 1;
      // The size leaves out the two quotes: 'abc' is five characters long with them and gives 3.
      DataSize = static_cast<int32_t>(TrimText(field_name_).size()) - 2;
      break;
    default:
      break;
  }
}

const std::string& TMDOAttribute::GetFieldName() {
  referenced_ = true;
  return field_name_;
}

// Asking this counts as a use of the attribute, just as reading the field text does.
bool TMDOAttribute::IsSubselect() {
  referenced_ = true;
  return subselect_ != 0;
}

void TMDOAttribute::SetFieldName(const std::string& text) {
  field_name_ = text;
  // The flag is only ever raised here, so a later text without the word does not clear it. The
  // plain search spares most texts the scan.
  if (subselect_ != 0 || text.find("select") == std::string::npos) return;
  TScanner scanner;
  // With these characters part of identifiers, a column such as t.select_id is one token and does
  // not count as the word select.
  scanner.SetIdentChars("_#.");
  scanner.SetText(text);
  for (int32_t i = 0; i < scanner.TokenCount(); ++i) {
    const TScanToken* token = scanner.TokenAt(i);
    if (token->kind != TTokenKind::kString && scanner.TokenIs(token, "select")) {
      subselect_ = 1;
      return;
    }
  }
}

// Name, LevelName and FullName stay the target's own, so the names its list has entered for it
// remain right. Reading the source through GetFieldName marks the source referenced, and
// SetFieldName works out the sub-select flag from the copied text.
void TMDOAttribute::Assign(TMDOAttribute& source) {
  if (&source == this) return;
  Caption = source.Caption;
  AggregateExpression = source.AggregateExpression;
  SetFieldName(source.GetFieldName());
  TableName = source.TableName;
  SortText = source.SortText;
  SortPosition = source.SortPosition;
  MappingName = source.MappingName;
  MappingField = source.MappingField;
  TypeName = source.TypeName;
  CanGroup = source.CanGroup;
  TableKey = source.TableKey;
  PivotKey = source.PivotKey;
  Ordering = source.Ordering;
  DataHint = source.DataHint;
  DisplayFormat = source.DisplayFormat;
  Degenerate = source.Degenerate;
  TransformName = source.TransformName;
  TransformSource = source.TransformSource;
}

// ---- TMDOAttributeList ----

TMDOAttributeList::TMDOAttributeList(TMDO* mdo) : mdo_(mdo), hash_(200) {
  // Names in the hash are matched without regard to case, unlike "OWNER" and "OID", which Find
  // compares exactly.
  hash_.SetCaseInsensitive(true);
}

TMDOAttributeList::~TMDOAttributeList() = default;

TMDOAttribute& TMDOAttributeList::GetItem(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return *items_[static_cast<size_t>(index)];
}

// AddAttribute makes its items through this virtual method, so a derived list can supply its own
// attribute type.
std::unique_ptr<TMDOAttribute> TMDOAttributeList::NewAttribute() {
  return std::make_unique<TMDOAttribute>(this);
}

TMDOAttribute& TMDOAttributeList::AddAttribute(const std::string& level_name,
                                               const std::string& name, bool mark_duplicates) {
  // Each attribute is allocated on its own, so references and the hash's pointers stay valid when
  // the vector grows.
  TMDOAttribute& attribute = *items_.emplace_back(NewAttribute());
  attribute.Name = name;
  attribute.LevelName = level_name;
  attribute.FullName = level_name.empty() ? name : level_name + "." + name;
  // The first attribute to take a full name keeps it; a later one with the same full name is still
  // added to the items, but this name does not lead to it.
  if (!level_name.empty() && !hash_.Contains(attribute.FullName)) {
    hash_.Add(attribute.FullName, &attribute);
  }
  // An attribute with no level added this way has no name in the hash and is reached only by index
  // or iteration.
  if (!mark_duplicates) return attribute;
  TMDOAttribute* known = nullptr;
  if (hash_.FindObject(name, known)) {
    // Adding Date.Name and then City.Name marks both ambiguous, and the short entry stays with
    // Date.Name. If the known one is a plain Name without a level, it keeps the entry too, and
    // Find still returns it.
    if (known->LevelName.empty() || !level_name.empty()) {
      known->Ambiguous = 1;
      attribute.Ambiguous = 1;
    } else {
      // The known attribute has a level and the new one has none, so the short name passes to the
      // new one. Neither is marked, and the known one is still found by its full name.
      hash_.Remove(name);
      hash_.Add(name, &attribute);
    }
    return attribute;
  }
  hash_.Add(name, &attribute);
  return attribute;
}

TMDOAttribute* TMDOAttributeList::Find(std::string_view name) const {
  if (mdo_ != nullptr && name == "OWNER") return mdo_->GetOwnerAttribute();
  if (mdo_ != nullptr && name == "OID") return mdo_->GetKeyAttribute();
  TMDOAttribute* found = nullptr;
  if (!hash_.FindObject(name, found)) return nullptr;
  // A name with a dot is taken as qualified and so passes even when the attribute is marked. An
  // attribute without a level also passes, since its short name is its full name.
  if (found != nullptr && found->Ambiguous != 0 && name.find('.') == std::string_view::npos &&
      !found->LevelName.empty()) {
    return nullptr;
  }
  return found;
}

TMDOAttribute& TMDOAttributeList::GetByName(std::string_view name) const {
  if (TMDOAttribute* found = Find(name)) return *found;
  if (mdo_ != nullptr) {
    throw Exception("Attribute " + std::string(name) + " not found in " + mdo_->Alias());
  }
  throw Exception("Attribute " + std::string(name) + " not found");
}

void TMDOAttributeList::Remove(std::string_view full_name) {
  TMDOAttribute* found = nullptr;
  if (!hash_.FindObject(full_name, found) || found == nullptr) return;
  // Every name of the attribute goes with it, so no name is left leading to freed memory.
  std::vector<std::string> names;
  // The keys are gathered first and removed afterwards, so the hash is not changed while it is
  // being walked.
  hash_.ForEach([&](THashList&, const std::string& key, bool&, void* value) {
    if (value == found) names.push_back(key);
  });
  for (const std::string& key : names) hash_.Remove(key);
  // This destroys the attribute, so it comes after the hash entries are gone; found is only
  // compared as a pointer here.
  std::erase_if(items_, [&](const std::unique_ptr<TMDOAttribute>& item) { return item.get() == found; });
}

void TMDOAttributeList::Clear() {
  // The hash holds plain pointers to the items, so it is emptied before they are freed.
  hash_.Clear();
  items_.clear();
}

void TMDOAttributeList::SortBySortText() {
  // Items equal in both keys keep their order. The hash points to attributes rather than
  // positions, so lookups by name are unaffected, but indexes given to GetItem may now mean other
  // attributes.
  std::stable_sort(items_.begin(), items_.end(),
                   [](const std::unique_ptr<TMDOAttribute>& a, const std::unique_ptr<TMDOAttribute>& b) {
                     const int by_text = CompareNames(a->SortText, b->SortText);
                     if (by_text != 0) return by_text < 0;
                     return a->SortPosition < b->SortPosition;
                   });
}

}  // namespace qel
