// Multidimensional objects; see mdo.h.
#include "multidim/model/mdo.h"

#include <algorithm>
#include <set>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "foundation/hash_list.h"
#include "multidim/model/model_loader.h"
#include "multidim/model/model_text.h"
#include "multidim/model/universe.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {

namespace {

// "c:\u\vendas.mdo" gives "vendas" and ".mdo".
void SplitFileName(const std::string& file_name, std::string& base_name, std::string& ext) {
  const size_t slash = file_name.find_last_of("/\\");
  const std::string file = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
  // The last dot decides: "a.b.mdo" gives "a.b" and ".mdo". Without a dot the extension is empty.
  const size_t dot = file.rfind('.');
  base_name = dot == std::string::npos ? file : file.substr(0, dot);
  ext = dot == std::string::npos ? "" : file.substr(dot);
}

bool TouchesKey(const TMDORelation& relation, const std::string& key) {
  return SameName(relation.Left().MDOKey, key) || SameName(relation.Right().MDOKey, key);
}

// The side of relation that names the object key (left first), or null.
TMDORelationField* SideOf(TMDORelation& relation, const std::string& key) {
  if (SameName(relation.Left().MDOKey, key)) return &relation.Left();
  if (SameName(relation.Right().MDOKey, key)) return &relation.Right();
  return nullptr;
}

// Only the first and third characters are read: "1-0" becomes "0-1". A text shorter than three
// characters gives the fallback.
std::string ReversedCardinality(const std::string& cardinality, const char* fallback) {
  if (cardinality.size() < 3) return fallback;
  return std::string(1, cardinality[2]) + "-" + cardinality[0];
}

}  // namespace

TMDO::TMDO(TMDUniverse* universe, const std::string& alias, const std::string& name,
           const std::string& file_name)
    : universe_(universe),
      file_name_(file_name),
      tables_(std::make_unique<TMDOTablesList>(this)),
      table_relations_(std::make_unique<TTableRelationList>()),
      attributes_(std::make_unique<TMDOAttributeList>(this)),
      levels_(std::make_unique<TMDOLevelList>(this)),
      outriggers_(std::make_unique<TOutriggerList>(this)),
      conditions_(std::make_unique<TMDConditionList>()),
      qualified_conditions_(std::make_unique<TMDConditionList>()),
      relations_(std::make_unique<TMDORelationsList>(universe, false, this)) {
  // Nothing is read from the file here; that waits for EnsureLoaded. For the file "vendas.mdo"
  // with alias "v" and no name, the name is "vendas" and the key "v$vendas"; with no alias either,
  // the key is "vendas$vendas".
  SplitFileName(file_name, base_name_, file_ext_);
  name_ = name.empty() ? base_name_ : name;
  alias_ = alias.empty() ? name_ : alias;
  key_ = alias_ + "$" + name_;
}

TMDO::~TMDO() {
  // Comes first, while all the members still exist for whoever is told.
  NotifyDestroyed();
  relations_.reset();
  conditions_.reset();
  qualified_conditions_.reset();
  Mappings.Clear();
  tables_.reset();
  table_relations_.reset();
  // Points to a level without owning it, so it is cleared before the levels go.
  main_level_ = nullptr;
  attributes_.reset();
  levels_.reset();
  Recursions.Clear();
  outriggers_.reset();
}

void TMDO::EnsureLoaded() {
  // An object whose file failed to load holds part of it at most: every later use answers
  // the same failure rather than that part.
  if (!load_error_.empty()) throw Exception(load_error_, load_error_class_);
  if (loaded_) return;
  // Set before loading, so that an accessor used by the loader on this object returns what is
  // there so far instead of starting the load again.
  loaded_ = true;
  try {
    if (!file_name_.empty()) LoadFromFile(file_name_);
  } catch (const Exception& error) {
    // Text and class name are kept so that later calls can raise the same failure, while this
    // first call passes on the original exception.
    load_error_ = error.what();
    load_error_class_ = error.ClassName();
    if (universe_ != nullptr) universe_->NoteLoadFailed();
    throw;
  } catch (const std::exception& error) {
    load_error_ = error.what();
    // A standard exception has no class name to keep, so repeats of it are raised as a plain
    // "Exception".
    load_error_class_ = "Exception";
    if (universe_ != nullptr) universe_->NoteLoadFailed();
    throw;
  }
  // Guarantees the default level after a successful load, also for an object without a file.
  if (levels_->FindByName("") == nullptr) levels_->AddLevel();
}

// Without a universe or a loader this does nothing and raises nothing, so the object stays empty.
// The extension ".mdc", in whatever case, is read as a class and everything else as an object.
void TMDO::Dispatch(const std::string& file_name, bool merge) {
  TMDModelLoader* loader = universe_ != nullptr ? universe_->Loader() : nullptr;
  if (loader == nullptr) return;
  std::string base;
  std::string ext;
  SplitFileName(file_name, base, ext);
  if (SameName(ext, ".mdc")) {
    loader->LoadClass(*this, file_name, merge);
  } else {
    loader->LoadObject(*this, file_name, merge);
  }
}

void TMDO::LoadFromFile(const std::string& file_name) { Dispatch(file_name, false); }

void TMDO::Extend(const std::string& file_name) { Dispatch(file_name, true); }

// The copy is a new, not yet loaded object on the same file: nothing set or loaded in this one
// goes with it. The name comes before the alias here, but after it in the constructor.
std::unique_ptr<TMDO> TMDO::CloneAs(const std::string& name, const std::string& alias) const {
  return std::make_unique<TMDO>(universe_, alias, name, file_name_);
}

// Like the other getters that call EnsureLoaded, this may read the file on first use and raises
// the kept error after a failed load.
TMDOTablesList& TMDO::GetTables() {
  EnsureLoaded();
  return *tables_;
}

TTableRelationList& TMDO::GetTableRelations() {
  EnsureLoaded();
  return *table_relations_;
}

TMDOAttributeList& TMDO::GetAttributes() {
  EnsureLoaded();
  return *attributes_;
}

TMDOLevelList& TMDO::GetLevels() {
  EnsureLoaded();
  return *levels_;
}

TOutriggerList& TMDO::GetOutriggers() {
  EnsureLoaded();
  return *outriggers_;
}

uint8_t TMDO::GetKind() {
  EnsureLoaded();
  return kind_;
}

int32_t TMDO::GetSize() {
  EnsureLoaded();
  return size_;
}

// Unlike the plain getters, this also brings in the parent's relations first, so it can load other
// objects and add relations to them. Code that wants the list without that uses relations_
// directly.
TMDORelationsList& TMDO::GetRelations() {
  ApplyInheritance();
  return *relations_;
}

std::string TMDO::GetCaption() {
  EnsureLoaded();
  if (!caption_.empty()) return caption_;
  // Only the part up to the first dot is dropped: the alias "venda.cliente" is captioned from
  // "cliente".
  const size_t dot = alias_.find('.');
  return NameToCaption(dot == std::string::npos ? alias_ : alias_.substr(dot + 1));
}

void TMDO::SetCaption(const std::string& text) {
  // A caption equal to the alias, ignoring case, is stored as empty, so GetCaption derives one
  // from the alias instead.
  caption_ = SameName(text, alias_) ? std::string() : text;
}

TMDOAttribute* TMDO::GetKeyAttribute() {
  EnsureLoaded();
  // Null also when the main level's key is the literal "OID", which is not looked up;
  // GetOwnerAttribute treats "OWNER" the same way.
  if (main_level_ == nullptr || main_level_->KeyAttribute == "OID") return nullptr;
  return attributes_->Find(main_level_->KeyAttribute);
}

TMDOAttribute* TMDO::GetOwnerAttribute() {
  EnsureLoaded();
  if (main_level_ == nullptr || main_level_->OwnerAttribute == "OWNER") return nullptr;
  return attributes_->Find(main_level_->OwnerAttribute);
}

bool TMDO::IsToMany() { return owner_outrigger_ != nullptr && owner_outrigger_->IsToMany(); }

// The name "*" matches whatever the object has, and an empty list gives true. With skip_virtual a
// virtual attribute counts as absent.
bool TMDO::HasAttributes(const std::vector<std::string>& names, bool skip_virtual) {
  for (const std::string& name : names) {
    if (name == "*") continue;
    TMDOAttribute* attribute = GetAttributes().Find(name);
    if (attribute == nullptr || (attribute->Virtual != 0 && skip_virtual)) return false;
  }
  return true;
}

// Replaces all attributes with one for each column of each table. It works on the members directly
// and does not trigger a load, so the tables and Mappings must already be filled.
void TMDO::BuildAttributesFromTables() {
  attributes_->Clear();
  THashList used(50);
  used.SetCaseInsensitive(true);
  for (int32_t t = 0; t < tables_->Count(); ++t) {
    TTablesSchema& table = tables_->GetItem(t);
    std::unique_ptr<TQELSymbolDefs> defs;
    const TqelMapping* mapping = nullptr;
    for (const auto& candidate : Mappings) {
      // There is no early exit, so the last mapping with the table's alias wins.
      if (SameName(candidate->Alias, table.Name())) mapping = candidate.get();
    }
    if (mapping != nullptr) {
      defs = TQELSymbolDefs::CreateForInterface(mapping->ContractName, true,
                                                TQELCustomSymbolDefs::kParamKind);
    }
    // Decides only the name the attribute is added under; its LevelName is set further down to the
    // table's level, even for a single table.
    const std::string level_name = tables_->Count() < 2 ? std::string() : table.Name();
    for (int32_t c = 0; c < table.FieldCount(); ++c) {
      const TFieldsSchema column = table.GetField(c);
      // The first table to use a column name keeps it plain and later ones get a prefix: with "id"
      // in "venda" and then in "cliente", the attributes are "id" and "cliente_id".
      const std::string short_name =
          used.Contains(column.Name) ? table.Name() + "_" + column.Name : column.Name;
      TMDOAttribute& attribute = attributes_->AddAttribute(level_name, short_name, true);
      attribute.SortPosition = c;
      attribute.SetFieldName(column.Name);
      attribute.SortText = table.Name();
      attribute.TableName = key_ + "%" + table.Name();
      attribute.CanGroup = 1;
      attribute.TypeName.clear();
      TMDOLevel* level = levels_->FindByName(table.Name());
      if (level == nullptr) {
        level = &levels_->AddLevel();
        level->Name = table.Name();
      }
      attribute.LevelName = level->Name;
      if (HasTransforms == 0) attribute.Caption = column.Text1.empty() ? short_name : column.Text1;
      // A mapped contract refines what the column gave. Its caption and order replace those set
      // above only when the lookup is empty or starts with "list:" and the lowest flag bit is set.
      const int32_t index = defs != nullptr ? defs->IndexOf(column.Name) : -1;
      if (index >= 0) {
        const TQELSymbolDef& def = defs->GetItem(index);
        const std::string& list = def.LookupStruct();
        if ((list.empty() || StartsWithName(list, "list:")) && (def.Flags() & 1) != 0) {
          attribute.Caption = def.GetCaption();
          attribute.SortPosition = def.Order();
        }
      }
      used.AddKey(short_name);
    }
  }
  attributes_->SortBySortText();
}

void TMDO::ApplyInheritance() {
  EnsureLoaded();
  if (InheritedFrom.empty() || InheritanceApplied != 0) return;
  // Set before the work, because InheritFrom can come back here through the relations of other
  // objects; the second entry then returns at once.
  InheritanceApplied = 1;
  InheritFrom(InheritedFrom, 0);
}

// Takes an alias or a full key, climbs to the top ancestor first, and copies relations on the way
// back down. The parent's own side of each relation is replaced by this object.
void TMDO::InheritFrom(const std::string& parent_text, int32_t depth) {
  TMDOList& objects = universe_->GetObjects();
  const std::string parent_key = parent_text.find('$') == std::string::npos
                                     ? objects.GetByAlias(parent_text).Key()
                                     : parent_text;
  // A loop such as A from B and B from A would climb without end; the depth passed along stops it
  // once it exceeds 100.
  if (depth > 100) {
    throw Exception(Ansi("Referência circular detectada na herança de ") + parent_key);
  }
  TMDO& parent = objects.GetByKey(parent_key);
  parent.EnsureLoaded();
  // Marks the relations that merely tie an object to the one it inherits from, so the copy loop
  // can skip them. Both ends are loaded first, because InheritedFrom may not be known before that.
  for (int32_t i = 0; i < parent.relations_->Count(); ++i) {
    TMDORelation& relation = parent.relations_->GetItem(i);
    TMDO* left = objects.FindByKey(relation.Left().MDOKey);
    TMDO* right = objects.FindByKey(relation.Right().MDOKey);
    if (left != nullptr) left->EnsureLoaded();
    if (right != nullptr) right->EnsureLoaded();
    relation.ParentLink = left != nullptr && right != nullptr &&
                          (SameName(left->InheritedFrom, right->Alias()) ||
                           SameName(right->InheritedFrom, left->Alias()));
  }
  if (!parent.InheritedFrom.empty()) {
    // The parent completes its own relations before the climb goes on, so its list is full when it
    // is read below.
    parent.ApplyInheritance();
    InheritFrom(parent.InheritedFrom, depth + 1);
  }
  TMDORelationsList& inherited = parent.GetRelations();
  // Relations made in this call do not count as known, so several relations from the parent to one
  // object are all copied. One that this object had before the call, its own or from a higher
  // ancestor, blocks the parent's relations to the same object.
  std::set<const TMDORelation*> added;
  // Taken before the loop, because a copy may be appended to this very list when the other end is
  // the parent itself.
  const int32_t count = inherited.Count();
  for (int32_t i = 0; i < count; ++i) {
    TMDORelation& relation = inherited.GetItem(i);
    if (relation.ParentLink != 0) continue;
    const bool parent_left = SameName(relation.Left().MDOKey, parent.Key());
    const std::string other_key = parent_left ? relation.Right().MDOKey : relation.Left().MDOKey;
    bool known = false;
    for (int32_t j = 0; j < relations_->Count() && !known; ++j) {
      const TMDORelation& mine = relations_->GetItem(j);
      known = added.count(&mine) == 0 && TouchesKey(mine, other_key);
    }
    if (known) continue;
    auto copy = std::make_unique<TMDORelation>(universe_, &universe_->Relations());
    copy->Assign(relation);
    (parent_left ? copy->Left() : copy->Right()).MDOKey = key_;
    // The universe's list owns the copy, and the lists of both ends refer to that same relation.
    TMDORelation& made = universe_->Relations().AppendOwned(std::move(copy));
    added.insert(&made);
    relations_->Append(made);
    if (TMDO* other = objects.FindByKey(other_key)) other->relations_->Append(made);
  }
}

// Works in two passes: the first collects the keys of the related objects that qualify, the second
// makes one outrigger for each and copies into it every relation to that object.
void TMDO::AddRelatedOutriggers() {
  TMDOList& objects = universe_->GetObjects();
  std::vector<std::string> keys;
  TMDORelationsList& relations = GetRelations();
  for (int32_t i = 0; i < relations.Count(); ++i) {
    TMDORelation& relation = relations.GetItem(i);
    const std::string other_key = MDOKeyOf(relation, key_, false);
    TMDO& other = objects.GetByKey(other_key);
    // A fact accepts objects of whatever kind, while the others accept only dimensions.
    if (!(other.GetKind() == kMDODimension || GetKind() == kMDOFact)) continue;
    // Skips objects already on the path to this one, so outriggers do not lead back up: for the
    // alias "venda.cliente.cidade" both "venda" and "cliente" are passed over.
    if (TextPos("." + other.Alias() + ".", alias_) > 0 ||
        StartsWithName(alias_, other.Alias() + ".")) {
      continue;
    }
    TMDOAttribute& attribute =
        other.GetAttributes().GetByName(MDOAttribute(relation, other_key, true));
    if (!(attribute.GetLevel().IsMain() || GetKind() == kMDODimension)) continue;
    // A dot in the key marks an object derived through an outrigger, whose alias BuildDerived
    // forms with one.
    if (other_key.find('.') != std::string::npos) continue;
    if (GetOutriggers().Find(BeforeDollar(other_key)) != nullptr) continue;
    // Kept sorted and without duplicates, so two relations to one object yield one outrigger, and
    // the outriggers are added in name order rather than relation order.
    const auto at = std::lower_bound(keys.begin(), keys.end(), other_key,
                                     [](const std::string& a, const std::string& b) {
                                       return CompareNames(a, b) < 0;
                                     });
    if (at == keys.end() || !SameName(*at, other_key)) keys.insert(at, other_key);
  }
  for (const std::string& key : keys) {
    TOutrigger& outrigger = GetOutriggers().AddOutrigger();
    // The key "cli$cliente" gives the name "cli" with target "cliente", and target_key puts the
    // two together again.
    outrigger.Name = BeforeDollar(key);
    outrigger.TargetAlias = outrigger.TargetName = AfterDollar(key);
    const std::string target_key = outrigger.Name + "$" + outrigger.TargetAlias;
    const std::string failure = "Error materializing dimension " + outrigger.Name;
    for (int32_t i = 0; i < relations.Count(); ++i) {
      TMDORelation& relation = relations.GetItem(i);
      if (!SameName(MDOKeyOf(relation, key_, false), target_key)) continue;
      TMDORelation& copy = outrigger.Relations().AddRelation();
      copy.Assign(relation);
      // Turns the copy round so that the target stands on the right, the side tested first below.
      if (SameName(AfterDollar(copy.Left().MDOKey), AfterDollar(target_key))) copy.Reverse();
      TMDORelationField* target_side = nullptr;
      if (SameName(AfterDollar(copy.Right().MDOKey), AfterDollar(target_key))) {
        target_side = &copy.Right();
      } else if (SameName(AfterDollar(copy.Left().MDOKey), AfterDollar(target_key))) {
        target_side = &copy.Left();
      }
      if (target_side == nullptr) throw Exception(failure);
      // Both sides get their full text, key and attribute, which CopyOutriggerRelation later uses
      // to tell the target's side from this object's.
      target_side->SideText = target_key + "." + target_side->AttributeName;
      TMDORelationField* own_side = SideOf(copy, key_);
      if (own_side == nullptr) throw Exception(failure);
      own_side->SideText = key_ + "." + own_side->AttributeName;
    }
  }
}

// Makes the object for one outrigger without adding it to the universe. Ownership stays in made,
// and the reference returned is good only as long as that object lives.
TMDO& TMDO::BuildDerived(TOutrigger& outrigger, std::unique_ptr<TMDO>& made) {
  TMDOList& objects = universe_->GetObjects();
  const std::string prefix = outrigger.SourceClass.empty() ? "" : outrigger.SourceClass + "/";
  TMDO* base = objects.Find(outrigger.TargetName);
  // A target not yet in the universe is added from a file with its own name and this object's
  // extension, but only when the outrigger names no source class.
  if (base == nullptr && prefix.empty()) {
    base = &universe_->AddObject(outrigger.TargetName + file_ext_, outrigger.TargetName,
                                 outrigger.TargetName);
  }
  if (base == nullptr) base = &objects.GetByAlias(outrigger.TargetName);
  // The alias is this object's plus the outrigger's name, such as "venda.cliente", so the same
  // target can be reached by several paths under different keys.
  made = base->CloneAs(outrigger.TargetName, alias_ + "." + outrigger.Name);
  made->owner_outrigger_ = &outrigger;
  made->kind_ = outrigger.SourceClass.empty()
                    ? kMDODimension
                    : objects.GetByKey(outrigger.SourceClass + "$" + outrigger.SourceClass).GetKind();
  return *made;
}

// Rewrites one relation of the outrigger so that the side naming the target points to the derived
// object, then gives it to the universe.
void TMDO::CopyOutriggerRelation(TOutrigger& outrigger, TMDORelation& source, TMDO& derived) {
  const std::string target_key = outrigger.Name + "$" + outrigger.TargetAlias;
  auto relation = std::make_unique<TMDORelation>(universe_, &universe_->Relations());
  relation->Assign(source);
  relation->Derived = 0;
  relation->Temporary = 0;
  auto point_elsewhere = [&](TMDORelationField& side, const std::string& text) {
    // A text with "$" is already complete; a bare attribute name is taken as this object's and
    // gets its key in front.
    side.SideText = text.find('$') != std::string::npos ? text : key_ + "." + text;
  };
  const std::string left_text = relation->Left().SideText;
  TMDOAttribute* left = attributes_->Find(left_text);
  if (left == nullptr) left = universe_->FindAttribute(left_text, true);
  // The left side is matched by the object that owns the attribute, the right side by the start of
  // its text. With the target on the left the cardinality is turned round, so "1-0" becomes "0-1",
  // and a missing one also becomes "0-1".
  if (SameName(left->GetMDO().Key(), target_key)) {
    relation->Left().MDOKey = derived.Key();
    relation->Left().AttributeName = left->FullName;
    relation->Left().SideText.clear();
    relation->Cardinality = ReversedCardinality(source.Cardinality, "0-1");
  } else {
    point_elsewhere(relation->Left(), left_text);
  }
  const std::string right_text = relation->Right().SideText;
  if (StartsWithName(right_text, target_key + ".")) {
    relation->Right().MDOKey = derived.Key();
    // Skips the key and the dot: with "cli$cliente", 11 characters long, "cli$cliente.id" leaves
    // "id".
    relation->Right().AttributeName = right_text.substr(target_key.size() + 1);
    relation->Right().SideText.clear();
    relation->Cardinality = source.Cardinality.empty() ? "1-0" : source.Cardinality;
  } else {
    universe_->FindAttribute(right_text, true);
    point_elsewhere(relation->Right(), right_text);
  }
  // When the universe already has the relation, this copy is simply freed.
  if (universe_->RelationExists(*relation)) return;
  // Must come before the move, which leaves the local pointer null.
  universe_->RegisterRelation(*relation);
  universe_->Relations().AppendOwned(std::move(relation));
}

TMDO& TMDO::MaterializeOutrigger(TOutrigger& outrigger) {
  // Marks the outrigger while its object is being built; the error path clears the mark so that it
  // can be tried again.
  outrigger.Materializing = 1;
  TMDO* derived = nullptr;
  try {
    std::unique_ptr<TMDO> made;
    BuildDerived(outrigger, made);
    // The universe owns the object from here on, and derived is kept only to work with it and to
    // remove it on failure.
    derived = &universe_->GetObjects().Add(std::move(made));
    for (int32_t i = 0; i < outrigger.Relations().Count(); ++i) {
      CopyOutriggerRelation(outrigger, outrigger.Relations().GetItem(i), *derived);
    }
    // The outrigger holds the object from now on, so that whichever of the two goes
    // first, the other forgets it.
    outrigger.SetTarget(derived);
    return *derived;
  } catch (const std::exception& error) {
    // Takes the half-built object out again before the failure is reported. A failure inside
    // BuildDerived comes earlier, when there is nothing to remove.
    if (derived != nullptr) universe_->GetObjects().Remove(derived);
    outrigger.Materializing = 0;
    throw Exception("Erro materializando outrigger " + outrigger.TargetAlias + " de " + name_ +
                    ":" + error.what());
  }
}

}  // namespace qel
