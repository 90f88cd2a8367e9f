// The universe and namespace file readers; see universe_reader.h.
#include "multidim/documents/universe_reader.h"

#include <memory>

#include "foundation/exception.h"
#include "multidim/documents/document_reading.h"
#include "multidim/model/measures.h"
#include "multidim/model/model_text.h"
#include "multidim/model/universe.h"
#include "multidim/storage/document_hold.h"
#include "multidim/storage/meta_document.h"

namespace qel {

namespace {

// Fills a universe from its XML document, either a universe file with root "cube" or a namespace
// file with root "namespace". A normal read clears the model first, while a merge adds an
// extension to what is there. The steps build on each other: objects come before relations, and
// measures before the perspectives that look them up by name. Universe files also take KPI groups
// and, for the main document, KPIs from separate storage documents. The extensions are loaded
// last, on top of the finished document.
constexpr char kUniverseExtensionList[] = "uext.";
constexpr char kKpiGroupsDocument[] = "kpigroups";
constexpr char kKpisDocument[] = "kpis";

// A storage document ("kpigroups", "kpis"), read anew on every load; null when the
// storage has none or it is empty.
std::unique_ptr<TxpObjModelEx> OpenStorageDocument(IMDOMetaStorage& storage, const char* name) {
  try {
    const std::unique_ptr<TStream> stream = storage.Open(name, nullptr);
    // A missing or empty stream is not an error; callers treat null as nothing to add.
    if (!stream || stream->Size() == 0) return nullptr;
    auto document = std::make_unique<TxpObjModelEx>();
    ParseMetaDocument(ReadMetaStream(*stream), *document);
    return document;
  } catch (const Exception& error) {
    // Puts the document's name in front of the message and keeps the class name of the first
    // error, so code that tells errors apart by class name still can.
    throw Exception("Erro carregando " + std::string(name) + ":" + error.what(), error.ClassName());
  }
}

void ReadTransforms(TMDUniverse& universe, const pugi::xml_node& root) {
  for (const pugi::xml_node& member : ListOf(root, "transforms")) {
    universe.GetTransforms().AddTransform(Attr(member, "name")).Text = Attr(member, "description");
  }
}

void ReadDesignRect(TMDO& mdo, const pugi::xml_node& element) {
  mdo.DesignLeft = NumberAttr(element, "designrectleft", 0);
  mdo.DesignTop = NumberAttr(element, "designrecttop", 0);
  mdo.DesignRight = NumberAttr(element, "designrectright", 0);
  mdo.DesignBottom = NumberAttr(element, "designrectbottom", 0);
}

bool HasObject(TMDUniverse& universe, const TSplitName& split) {
  // The key is the alias, "$" and the name: alias "a" and name "b" give "a$b".
  return universe.GetObjects().FindByKey(split.Alias + "$" + split.Name) != nullptr;
}

void ReadObjects(TMDUniverse& universe, const pugi::xml_node& root) {
  for (const pugi::xml_node& member : ListOf(root, "objects")) {
    const TSplitName split = SplitObjectName(Attr(member, "fullname"));
    const std::string document = split.Document + ".mdo";
    // An object already in the universe is neither added twice nor given a new caption or
    // position. This covers both a merge and a repeated entry.
    if (!HasObject(universe, split)) {
      TMDO& mdo = universe.AddObject(document, split.Name, split.Alias);
      mdo.SetCaption(NameToCaption(Attr(member, "caption")));
      ReadDesignRect(mdo, member);
    }
    const std::string extends = Attr(member, "extends");
    // Applies even when the object was there already. The extended object is looked up at once, so
    // it has to come earlier in the list or from a document read before.
    if (!extends.empty()) universe.GetObjects().GetByKey(extends).Extend(document);
  }
}

void ReadRelations(TMDUniverse& universe, const pugi::xml_node& root) {
  for (const pugi::xml_node& member : ListOf(root, "relations")) {
    TMDORelation& relation = universe.Relations().AddRelation();
    relation.Left().FieldKind = 2;
    relation.Right().FieldKind = 2;
    relation.CardinalityGiven = 1;
    relation.Left().SideText = Attr(member, "left");
    relation.Right().SideText = Attr(member, "right");
    relation.Forced = ForcedOf(Attr(member, "forced"));
    relation.Cardinality = Attr(member, "cardinality");
    relation.Operator = OperatorOr(Attr(member, "operator"));
    // Comes last so that the relation is registered with its sides, cardinality and operator
    // filled in. Nothing here filters repeats: each member adds a relation.
    universe.RegisterRelation(relation);
  }
}

// A measure element; captions of namespace files pass the short name through the
// caption rule, those of universe files take it as written.
TMDOAttribute& ReadMeasure(TMDUniverse& universe, const pugi::xml_node& element,
                           const std::string& level_name, bool namespace_file) {
  TMDOAttribute& measure = universe.GetMeasures().AddAttribute(level_name, Attr(element, "name"), true);
  measure.AggregateExpression = Attr(element, "expression");
  measure.Caption = NameToCaption(Attr(element, "caption"));
  measure.DisplayFormat = Attr(element, "displayformat");
  // The fallback needs the name AddAttribute gave the measure, and applies only when the file's
  // caption is absent or empty.
  if (measure.Caption.empty()) {
    measure.Caption = namespace_file ? NameToCaption(measure.Name) : measure.Name;
  }
  return measure;
}

void ReadMeasures(TMDUniverse& universe, const pugi::xml_node& root, bool namespace_file) {
  for (const pugi::xml_node& member : ListOf(root, "measures")) {
    ReadMeasure(universe, member, "", namespace_file);
  }
}

void ReadKpiGroupsOf(TMDUniverse& universe, const pugi::xml_node& element) {
  for (const pugi::xml_node& child : ElementChildren(element)) {
    universe.GetKpiGroups().AddGroup(&universe, "").LoadFromXML(child);
  }
}

void ReadKpiGroups(TMDUniverse& universe, const pugi::xml_node& root, IMDOMetaStorage& storage) {
  // Emptied on a merge too. The stored groups are added on each read and would otherwise pile up
  // with every extension.
  universe.GetKpiGroups().Clear();
  ReadKpiGroupsOf(universe, root.child("kpigroups"));
  // The pointer must outlive the loop below it, because the nodes belong to the document it owns.
  const std::unique_ptr<TxpObjModelEx> stored = OpenStorageDocument(storage, kKpiGroupsDocument);
  if (stored) ReadKpiGroupsOf(universe, stored->Document().child("kpigroups"));
}

// A perspective item naming a measure: defined here (with an expression) or the
// universe's; true when the item was a measure.
bool ReadMeasureItem(TMDUniverse& universe, TMDPerspective& perspective,
                     const pugi::xml_node& item, bool namespace_file) {
  if (!SameName(item.name(), "measure")) return false;
  // An expression makes a new measure filed under the perspective's name as its level. Without one
  // the name must refer to a measure of the universe, which is why both readers read measures
  // before perspectives. Either way the perspective keeps the full name, not the element's short
  // one.
  if (HasAttr(item, "expression")) {
    perspective.Measures.push_back(ReadMeasure(universe, item, perspective.Name, namespace_file).FullName);
  } else {
    perspective.Measures.push_back(universe.GetMeasures().GetMeasure(Attr(item, "name")).FullName);
  }
  return true;
}

void ReadPerspectiveItem(TMDUniverse& universe, TMDPerspective& perspective,
                         const pugi::xml_node& item) {
  // Measures are tried first; an item that is no measure, dimension or KPI is skipped silently.
  if (ReadMeasureItem(universe, perspective, item, false)) return;
  if (SameName(item.name(), "dimension")) {
    perspective.Dimensions.push_back(Attr(item, "name"));
  } else if (SameName(item.name(), "kpi")) {
    const TMDKPI& kpi = HasAttr(item, "expression") ? DefineKPI(universe, item)
                                                    : universe.GetKpis().GetByName(Attr(item, "name"));
    // Keeps a KPI listed twice, say by the document and by its extension, from appearing twice.
    // Dimensions and measures are appended without such a check.
    AddUniqueName(perspective.Kpis, kpi.Name);
  }
}

TMDPerspective& PerspectiveFor(TMDUniverse& universe, const pugi::xml_node& element, bool merge) {
  const std::string name = Attr(element, "name");
  // Only a merge looks for an existing perspective, so its items join those already there. A
  // normal read adds a new one for each element, even if a name repeats.
  TMDPerspective* perspective = merge ? universe.GetPerspectives().Find(name) : nullptr;
  if (perspective == nullptr) {
    perspective = &universe.GetPerspectives().AddPerspective();
    perspective->Name = name;
  }
  // A caption from an earlier document stays. An empty one is filled from this element and,
  // failing that, from the name, so a named perspective does not end up without a caption.
  if (perspective->Caption.empty()) perspective->Caption = NameToCaption(Attr(element, "caption"));
  if (perspective->Caption.empty()) perspective->Caption = perspective->Name;
  return *perspective;
}

void ReadPerspectives(TMDUniverse& universe, const pugi::xml_node& root, bool merge) {
  if (!merge) universe.GetPerspectives().Clear();
  for (const pugi::xml_node& member : ListOf(root, "perspectives")) {
    TMDPerspective& perspective = PerspectiveFor(universe, member, merge);
    for (const pugi::xml_node& item : ListOf(member, "items")) {
      ReadPerspectiveItem(universe, perspective, item);
    }
  }
}

// The KPIs kept by the storage and the target facts of the KPI groups.
void ReadStoredKpis(TMDUniverse& universe, IMDOMetaStorage& storage) {
  if (const std::unique_ptr<TxpObjModelEx> stored = OpenStorageDocument(storage, kKpisDocument)) {
    for (const pugi::xml_node& element : ElementChildren(stored->Document().child("kpis"))) {
      DefineKPI(universe, element);
    }
  }
  // Runs after the stored KPIs are defined, and also when the storage has none, since the groups
  // come from ReadKpiGroups.
  for (const auto& group : universe.GetKpiGroups()) group->BuildTargetFact();
}

void ReadExtensions(TMDUniverse& universe, const TStringArray& extensions) {
  for (const std::string& extension : extensions) universe.LoadExtension(extension);
}

// Gives the universe its document back when the reading ends, however it ends.
class TCurrentDocumentRestore {
 public:
  TCurrentDocumentRestore(TMDUniverse& universe, const std::string& file_name)
      : universe_(universe), previous_(universe.CurrentDocument) {
    // The previous name was saved by the initializer list, before this line replaces it.
    universe_.CurrentDocument = file_name;
  }
  ~TCurrentDocumentRestore() {
    // With no earlier document there is nothing to go back to, so after a first load the universe
    // keeps the name of the document just read. A load started inside another one gives back the
    // outer name.
    if (!previous_.empty()) universe_.CurrentDocument = previous_;
  }
  // A copy would put the name back a second time, at its own end of life.
  TCurrentDocumentRestore(const TCurrentDocumentRestore&) = delete;
  TCurrentDocumentRestore& operator=(const TCurrentDocumentRestore&) = delete;

 private:
  TMDUniverse& universe_;
  std::string previous_;
};

}  // namespace

void ReadUniverseDocument(TMDUniverse& universe, const std::string& file_name, bool merge,
                          IMDOMetaStorage& storage) {
  if (!merge) universe.ClearModel();
  const TCurrentDocumentRestore restore(universe, file_name);
  const TDocumentHold hold(storage, file_name, kUniverseExtensionList);
  const pugi::xml_node root = hold.Document().Document().child("cube");
  // Without a "cube" root the read ends quietly and loads no extensions. On a normal read the
  // model has been cleared by then and stays empty.
  if (!root) return;
  ReadTransforms(universe, root);
  ReadObjects(universe, root);
  ReadRelations(universe, root);
  ReadMeasures(universe, root, false);
  ReadKpiGroups(universe, root, storage);
  ReadPerspectives(universe, root, merge);
  // Stored KPIs belong to the main universe document alone; a merge leaves them out so that an
  // extension does not define them again.
  if (!merge && SameName(file_name, kMainUniverseDocument)) ReadStoredKpis(universe, storage);
  ReadExtensions(universe, hold.Extensions());
}

void ReadNamespaceDocument(TMDUniverse& universe, const std::string& file_name, bool merge,
                           IMDOMetaStorage& storage) {
  if (!merge) universe.ClearModel();
  // Set without a restore object, so the name stays after the read.
  universe.CurrentDocument = file_name;
  const TDocumentHold hold(storage, file_name, kUniverseExtensionList);
  const pugi::xml_node root = hold.Document().Document().child("namespace");
  if (!root) return;
  ReadTransforms(universe, root);
  for (const pugi::xml_node& member : ListOf(root, "classes")) {
    const TSplitName split = SplitObjectName(Attr(member, "name"));
    // A merge leaves a class it already has untouched, position included. A normal read starts
    // from a cleared model and adds each member without asking.
    if (merge && HasObject(universe, split)) continue;
    ReadDesignRect(universe.AddObject(split.Document + ".mdc", split.Name, split.Alias), member);
  }
  ReadMeasures(universe, root, true);
  universe.GetPerspectives().Clear();
  for (const pugi::xml_node& element : ElementChildren(root.child("perspectives"))) {
    TMDPerspective& perspective = PerspectiveFor(universe, element, false);
    for (const pugi::xml_node& item : ElementChildren(element)) {
      if (SameName(item.name(), "dimension")) {
        perspective.Dimensions.push_back(Attr(item, "name"));
      } else {
        // The result is not needed: an item that is neither a dimension nor a measure, such as a
        // KPI, is passed over in namespace files.
        ReadMeasureItem(universe, perspective, item, true);
      }
    }
  }
  ReadExtensions(universe, hold.Extensions());
}

}  // namespace qel
