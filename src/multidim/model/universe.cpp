// The universe; see universe.h.
#include "multidim/model/universe.h"

#include <algorithm>

#include "foundation/ansi.h"
#include "foundation/assertion.h"
#include "foundation/exception.h"
#include "multidim/model/model_text.h"
#include "multidim/model/path_materialization.h"
#include "multidim/model/relation_search.h"
#include "multidim/query/session.h"

namespace qel {

namespace {

// Turns text paths into objects and attributes, and keeps the model's object, relation and table
// lists in step. Look-ups may materialize objects along the path, so even a plain question can add
// to the model. A relation lives in three places, relations_, the lists of the objects on its
// sides and the sorted text index, and these have to change together. Changes to the object list
// only mark the sorted names stale; they are rebuilt at the next request. NameLess orders both the
// names and the index, and the binary searches depend on that same order.
bool NameLess(const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; }

std::string ExtensionOf(const std::string& file_name) {
  const size_t slash = file_name.find_last_of("/\\");
  const size_t dot = file_name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/model" has its dot at 2 and its slash
  // at 4, so it has no extension, while "a/sales.mdn" gives "mdn".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return file_name.substr(dot + 1);
}

}  // namespace

TMDUniverse::TMDUniverse()
    : objects_(std::make_unique<TMDOList>()),
      relations_(std::make_unique<TMDORelationsList>(this, true, nullptr)),
      functions_(std::make_unique<TMDFunctionList>()),
      transforms_(std::make_unique<TMDTransformList>()),
      perspectives_(std::make_unique<TMDPerspectives>(this)),
      measures_(std::make_unique<TMDOMeasureList>(this)),
      kpis_(std::make_unique<TMDKPIList>()),
      kpi_groups_(std::make_unique<TMDKPIGroupList>()) {
  // The callback holds this for as long as objects_ lives, which works because a universe can be
  // neither copied nor moved.
  objects_->SetOnChange([this](TMDOList&) { names_dirty_ = true; });
  RegisterBuiltinFunctions(*functions_);
}

// The order is spelled out because implicit destruction runs against the order of declaration:
// tables_ is declared after objects_ and would be gone before the table schemas call
// UnregisterTable.
TMDUniverse::~TMDUniverse() {
  // The session first: it sends its processors away while the model is still whole.
  session_.reset();
  relation_index_.clear();
  // Objects first: their tables leave the list of tables as they go.
  objects_.reset();
  relations_.reset();
  measures_.reset();
  kpi_groups_.reset();
  kpis_.reset();
  perspectives_.reset();
  functions_.reset();
  transforms_.reset();
}

// The base class has no data source to ask, so the caller's list stays as it was passed.
void TMDUniverse::GetTableNames(std::vector<std::string>&) {}

void TMDUniverse::GetTableFields(const std::string&, TFieldsList&) {}

void TMDUniverse::DoChange(int32_t code) {
  if (OnChange) OnChange(*this, code);
}

void TMDUniverse::MaterializePath(const std::string& path, bool load) {
  // Materializing an outrigger looks up attributes, which may materialize again.
  if (materialize_depth_ >= 100) {
    throw Exception(Ansi("Recursão entre objetos detectada materializando ") + path);
  }
  // Lowered again on both ways out; a decrement missed after a failure would add up over the calls
  // until ordinary paths hit the limit. The throw above comes before the increment and so has
  // nothing to undo.
  ++materialize_depth_;
  try {
    MaterializeObjectPath(*this, path, load);
  } catch (...) {
    --materialize_depth_;
    throw;
  }
  --materialize_depth_;
}

void TMDUniverse::Dispatch(const std::string& file_name, bool merge) {
  // Without a loader nothing is read and nothing is raised, yet LoadFromFile has noted the file
  // name by then, so SetLoader has to come before the first load.
  if (loader_ == nullptr) return;
  if (SameName(ExtensionOf(file_name), "mdn")) {
    loader_->LoadNamespace(*this, file_name, merge);
  } else {
    loader_->LoadUniverse(*this, file_name, merge);
  }
}

void TMDUniverse::LoadFromFile(const std::string& file_name) {
  if (file_name == file_name_) return;
  // Noted before reading, so a second call with the same name returns at once, even after a failed
  // load; load_failed_ is what tells the two cases apart.
  file_name_ = file_name;
  try {
    Dispatch(file_name, false);
  } catch (...) {
    load_failed_ = true;
    throw;
  }
}

void TMDUniverse::ClearModel() {
  objects_->Clear();
  relations_->Clear();
  // Emptied along with the relations, or RelationExists would go on reporting relations that are
  // gone. Functions, transforms, perspectives and KPIs are kept.
  relation_index_.clear();
  measures_->Clear();
}

void TMDUniverse::LoadExtension(const std::string& file_name) { Dispatch(file_name, true); }

TMDO& TMDUniverse::AddObject(const std::string& file_name, const std::string& name,
                             const std::string& alias) {
  // The constructor takes alias, name, file name, the reverse of this method's parameters; all
  // three are strings, so a swap would compile.
  return objects_->Add(std::make_unique<TMDO>(this, alias, name, file_name));
}

void TMDUniverse::UnregisterTable(TTablesSchema* table) {
  const auto at = std::find(tables_.rbegin(), tables_.rend(), table);
  // std::next(at).base() is the forward iterator to the element at refers to: for the last of
  // three, at.base() is the end, position 3, and one step on gives position 2. A table that is not
  // listed is ignored.
  if (at != tables_.rend()) tables_.erase(std::next(at).base());
}

// The reference is to the cached list, which is rebuilt in place after a change, so a caller that
// needs the names across changes must copy them.
const std::vector<std::string>& TMDUniverse::GetObjectNames() {
  if (names_dirty_) {
    object_names_.clear();
    for (const auto& mdo : *objects_) object_names_.push_back(mdo->Alias());
    std::stable_sort(object_names_.begin(), object_names_.end(), NameLess);
    names_dirty_ = false;
  }
  return object_names_;
}

TMDO* TMDUniverse::GetObject(const std::string& alias, bool must_exist) {
  // Done before the look-up, so that an object reached only through an outrigger can be found; it
  // happens even when must_exist is false.
  MaterializePath(alias + ".*", false);
  TMDO* found = objects_->Find(alias);
  if (found == nullptr && must_exist) {
    throw Exception("Objeto " + alias + Ansi(" não encontrado"));
  }
  return found;
}

void TMDUniverse::ResolveName(const std::string& path, std::string& object_name,
                              TMDOAttribute*& attribute, TMDO*& mdo,
                              std::string& attribute_name) {
  const bool by_key = path.find('$') != std::string::npos;
  mdo = nullptr;
  attribute = nullptr;
  object_name.clear();
  attribute_name.clear();
  size_t rest_at = path.size();
  // Prefixes are tried from short to long. For "a.b.c", object "a" wins if it has attribute "b.c";
  // otherwise "a" is remembered and "a.b" is tried with attribute "c".
  for (size_t end = path.find('.');; end = path.find('.', end + 1)) {
    const bool whole = end == std::string::npos;
    const std::string candidate = whole ? path : path.substr(0, end);
    TMDO* found = by_key ? objects_->FindByKey(candidate) : objects_->Find(candidate);
    if (found == nullptr) {
      // Once an object is known, the first longer prefix that names none ends the search and the
      // last object found stands. Before that, an unknown prefix only moves the search on to the
      // next dot.
      if (mdo != nullptr || whole) break;
      continue;
    }
    mdo = found;
    object_name = candidate;
    rest_at = whole ? path.size() : end + 1;
    if (whole || found->GetAttributes().Find(path.substr(rest_at)) != nullptr) break;
  }
  if (mdo == nullptr) {
    // Without an object, an undotted path is handed back as the object name, while a dotted one
    // gives an empty name.
    object_name = path.find('.') == std::string::npos ? path : "";
    return;
  }
  attribute_name = path.substr(rest_at);
  if (!attribute_name.empty()) attribute = mdo->GetAttributes().Find(attribute_name);
  // Keeps the rule that attribute_name is filled only when attribute is set, so callers such as
  // DecodeExpr can test the text alone.
  if (attribute == nullptr) attribute_name.clear();
}

TMDOAttribute* TMDUniverse::FindAttribute(const std::string& path, bool must_exist) {
  std::string object_name;
  std::string attribute_name;
  TMDOAttribute* attribute = nullptr;
  TMDO* mdo = nullptr;
  ResolveName(path, object_name, attribute, mdo, attribute_name);
  // The model in memory is asked first, and materializing is left for a miss; the second
  // ResolveName resets all results before it fills them.
  if (mdo == nullptr || attribute == nullptr) {
    MaterializePath(path, false);
    ResolveName(path, object_name, attribute, mdo, attribute_name);
  }
  if (attribute == nullptr && must_exist) {
    throw Exception("O atributo " + path + Ansi(" não foi encontrado"));
  }
  return attribute;
}

void TMDUniverse::DecodeExpr(const std::string& path, std::string& object_name, bool must_exist,
                             std::string& attribute_name) {
  MaterializePath(path, false);
  TMDOAttribute* attribute = nullptr;
  TMDO* mdo = nullptr;
  ResolveName(path, object_name, attribute, mdo, attribute_name);
  if (must_exist && (object_name.empty() || attribute_name.empty())) {
    throw Exception(Ansi("Não foi possível decodificar expressão:") + path +
                    Ansi(". O objeto ou atributo não existem."));
  }
}

void TMDUniverse::SplitKeyPath(const std::string& text, std::string& key, TMDO*& mdo,
                               std::string& attribute_name) {
  const size_t dollar = text.find('$');
  // The dot is searched from the dollar on, so dots in front of it stay in the key: "a.b$c.d" has
  // its dollar at 3 and its dot at 5, giving key "a.b$c" and attribute "d". With no dot after it,
  // the dollar itself splits: "a$c" gives "a" and "c".
  const size_t dot = text.find('.', dollar == std::string::npos ? 0 : dollar);
  if (dot != std::string::npos) {
    key = text.substr(0, dot);
    attribute_name = text.substr(dot + 1);
  } else if (dollar != std::string::npos) {
    key = text.substr(0, dollar);
    attribute_name = text.substr(dollar + 1);
  } else {
    key.clear();
    attribute_name = text;
  }
  mdo = objects_->FindByKey(key);
}

bool TMDUniverse::FindAttributeRelation(const std::string& alias,
                                        const std::string& attribute_name,
                                        std::string& attribute_text, std::string& other_key) {
  TMDO& mdo = objects_->GetByAlias(alias);
  TMDOAttribute& attribute = mdo.GetAttributes().GetByName(attribute_name);
  TMDORelationsList& relations = mdo.GetRelations();
  for (int32_t i = 0; i < relations.Count(); ++i) {
    TMDORelation& relation = relations.GetItem(i);
    const std::string side = MDOAttribute(relation, mdo.Key(), true);
    // Compares the attribute objects and not their texts, so the spelling in the relation need not
    // equal attribute_name.
    if (mdo.GetAttributes().Find(side) != &attribute) continue;
    attribute_text = side;
    other_key = MDOKeyOf(relation, mdo.Key(), false);
    return true;
  }
  // Both output texts are left untouched when no relation matches.
  return false;
}

void TMDUniverse::RegisterRelation(TMDORelation& relation) {
  if (relation.Derived != 0) AssertionFailure("universe");
  TMDO* sides[2] = {nullptr, nullptr};
  TMDORelationField* fields[2] = {&relation.Left(), &relation.Right()};
  for (int i = 0; i < 2; ++i) {
    TMDORelationField& side = *fields[i];
    if (!side.SideText.empty()) {
      SplitKeyPath(side.SideText, side.MDOKey, sides[i], side.AttributeName);
    } else {
      sides[i] = objects_->FindByKey(side.MDOKey);
    }
    // A side whose object is not in the model is passed over without an error, and the relation is
    // still indexed.
    if (sides[i] != nullptr) sides[i]->ListedRelations().Append(relation);
  }
  // True when one side's object inherits from the other's, in either direction; both objects have
  // to be present.
  relation.ParentLink =
      sides[0] != nullptr && sides[1] != nullptr &&
      (SameName(sides[0]->InheritedFrom, sides[1]->Alias()) ||
       SameName(sides[1]->InheritedFrom, sides[0]->Alias()));
  const std::string text = relation.ToString();
  const auto at = std::lower_bound(relation_index_.begin(), relation_index_.end(), text, NameLess);
  // Inserting at the lower bound keeps the order that binary_search in RelationExists needs, and a
  // text already present is not added twice.
  if (at == relation_index_.end() || !SameName(*at, text)) relation_index_.insert(at, text);
}

void TMDUniverse::RemoveRelation(int32_t index) {
  TMDORelation& relation = relations_->GetItem(index);
  for (const TMDORelationField* side : {&relation.Left(), &relation.Right()}) {
    if (TMDO* mdo = objects_->FindByKey(side->MDOKey)) mdo->ListedRelations().Remove(&relation);
  }
  // The entry is found only while ToString gives the same text as at registration.
  const std::string text = relation.ToString();
  const auto at = std::lower_bound(relation_index_.begin(), relation_index_.end(), text, NameLess);
  if (at != relation_index_.end() && SameName(*at, text)) relation_index_.erase(at);
  // Comes last, because relation refers to the very item being deleted and is read until here.
  relations_->Delete(index);
}

bool TMDUniverse::RelationExists(TMDORelation& relation) const {
  return std::binary_search(relation_index_.begin(), relation_index_.end(), relation.ToString(),
                            NameLess);
}

void TMDUniverse::RemoveQueryObjects() {
  // Runs backwards so a deletion shifts only items already seen: of four, deleting index 2 moves
  // the old 3 to 2, and the loop goes on with 1. Objects go before relations, so RemoveRelation
  // skips a side whose object is already gone.
  for (int32_t i = objects_->Count() - 1; i >= 0; --i) {
    if (objects_->GetItem(i).IsQueryObject != 0) objects_->Delete(i);
  }
  for (int32_t i = relations_->Count() - 1; i >= 0; --i) {
    if (relations_->GetItem(i).Temporary != 0) RemoveRelation(i);
  }
}

void TMDUniverse::FindRelations(const std::string& name_a, const std::string& name_b,
                                const TMDMeasureLevelList* exclude, uint8_t options,
                                const std::vector<std::string>* aliases, TMDORelationsList& out,
                                const std::string& alias_b, const std::string& alias_a) {
  TMDRelationSearch(*this).FindRelations(name_a, name_b, exclude, options, aliases, out, alias_b,
                                         alias_a);
}

bool TMDUniverse::HasRelationBetween(TMDO& a, TMDO& b) {
  TMDORelationsList found(this, false, nullptr);
  // The names go in as a, b but the aliases as b, a, following the parameter order of
  // FindRelations.
  FindRelations(a.Name(), b.Name(), nullptr, 0, nullptr, found, b.Alias(), a.Alias());
  return found.Count() > 0;
}

std::string TMDUniverse::FindMeasureName(const std::string& text) {
  const TMDOAttribute* measure = measures_->FindMeasure(text);
  return measure != nullptr ? measure->FullName : std::string();
}

TMDOAttribute* TMDUniverse::FindMeasure(const std::string& name) {
  return measures_->FindMeasure(name);
}

TMDSession& TMDUniverse::GetSession() {
  if (session_ == nullptr) session_ = std::make_unique<TMDSession>(this, true);
  return *session_;
}

std::unique_ptr<TMDSession> TMDUniverse::NewSession() {
  return std::make_unique<TMDSession>(this, false);
}

void TMDUniverse::FindImplementors(const std::string& interface_name,
                                   std::vector<std::string>& list) {
  if (loader_ == nullptr) return;
  const std::vector<std::string>& names = GetObjectNames();
  // Names are appended to what list already holds, those of facts before those of dimensions.
  for (const char* kind : {"fact", "dimension"}) {
    for (const TMDObjectHeader& header : loader_->ReadHeaders(kind)) {
      const bool known = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return SameName(name, header.ObjectName);
      });
      if (!known) continue;
      for (const auto& [attribute, value] : header.Attributes) {
        if (!SameName(attribute, "implements")) continue;
        if (value.find(interface_name) != std::string::npos) list.push_back(header.ObjectName);
        // Only the first "implements" attribute of a header counts, whether it matched or not.
        break;
      }
    }
  }
}

}  // namespace qel
