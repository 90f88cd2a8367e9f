// The object and class file readers; see object_reader.h.
#include "multidim/documents/object_reader.h"

#include <algorithm>

#include "foundation/ansi.h"
#include "foundation/delimited_text.h"
#include "foundation/exception.h"
#include "multidim/documents/document_reading.h"
#include "multidim/documents/object_elements.h"
#include "multidim/model/model_text.h"
#include "multidim/model/universe.h"
#include "multidim/storage/document_hold.h"
#include "multidim/storage/meta_document.h"

namespace qel {

namespace {

// Fills one object from its XML document, an object file or a class file, in a fixed order. Both
// readers open the document through a hold, find the root element, load an inherited document into
// the same object, then put the document's own header, schemas, conditions and attributes on top
// and finish with the extensions. One TObjectReading passes through the steps and collects what
// later ones need, such as whether an attribute had a caption. Tables have to be read before
// attributes, because an object that lists no attributes may have them built from its tables.
constexpr char kObjectExtensionList[] = "mext.";

[[noreturn]] void RaiseInvalidStructure() { throw Exception("Invalid MDO structure."); }

[[noreturn]] void RaiseInheritedMethod() {
  throw Exception(Ansi("Objetos herdados não podem ") + Ansi(" ter métodos QEL associados"));
}

// The file name without folder and extension.
std::string BaseNameOf(const std::string& file_name) {
  const size_t slash = file_name.find_last_of("/\\");
  return WithoutExtension(slash == std::string::npos ? file_name : file_name.substr(slash + 1));
}

std::string DocumentExtension(const std::string& file_name) {
  // Takes what WithoutExtension cuts off, dot included: "doc/class.mdc" less "doc/class" leaves
  // ".mdc".
  const std::string base = WithoutExtension(file_name);
  return file_name.substr(base.size());
}

void SortNames(std::vector<std::string>& names) {
  // Names that compare equal keep their order of arrival, and duplicates stay in the list.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; });
}

void AppendCommaItems(std::vector<std::string>& list, const std::string& text, bool sorted) {
  for (std::string& item : SplitCommaText(text)) list.push_back(std::move(item));
  // Sorts the whole list, not just the new items, so names added by an extension fall into place
  // among the earlier ones.
  if (sorted) SortNames(list);
}

// The root element and, while the kind is not known, the kind it gives.
pugi::xml_node FindObjectRoot(TMDO& mdo, const pugi::xml_node& document) {
  // Taken once, before a branch can set the kind. A kind that is already known wins over the root
  // element, but a "contract" root marks the object as a contract either way.
  const bool unknown = mdo.GetKind() == kMDOKindUnknown;
  if (pugi::xml_node root = document.child("dimension")) {
    if (unknown) mdo.SetKind(kMDODimension);
    return root;
  }
  if (pugi::xml_node root = document.child("fact")) {
    if (unknown) mdo.SetKind(kMDOFact);
    return root;
  }
  if (pugi::xml_node root = document.child("contract")) {
    if (unknown) mdo.SetKind(kMDODimension);
    mdo.IsContract = 1;
    return root;
  }
  RaiseInvalidStructure();
}

void ReadHeaderFields(TObjectReading& reading, const pugi::xml_node& root) {
  TMDO& mdo = reading.mdo;
  // An inherited document has already been read into the same object, so a normal read drops its
  // lists and flags here and starts its own. A merge skips this and only adds to what the object
  // has.
  if (!reading.merge) {
    mdo.HasDegenerate = 0;
    mdo.SetSize(NumberAttr(root, "size", 2147483647));
    mdo.Transforms = Attr(root, "transforms");
    mdo.HasTransforms = mdo.Transforms.empty() ? 0 : 1;
    mdo.Implements.clear();
    mdo.ExtraAliases.clear();
  }
  AppendCommaItems(mdo.Implements, Attr(root, "implements"), true);
  AppendCommaItems(mdo.ExtraAliases, Attr(root, "aliases"), false);
  // A caption the object already has stays; the file's caption only fills an empty one.
  if (HasAttr(root, "caption") && mdo.StoredCaption().empty()) {
    mdo.SetCaption(NameToCaption(Attr(root, "caption")));
  }
}

void ReadMappings(TMDO& mdo, const pugi::xml_node& root) {
  for (const pugi::xml_node& member : ListOf(root, "qelmappings")) {
    mdo.Mappings.AddMapping(Attr(member, "alias"), Attr(member, "name"));
  }
  for (const pugi::xml_node& member : ListOf(root, "recursions")) {
    mdo.Recursions.AddItem(Attr(member, "parent"), Attr(member, "child"));
  }
}

// An attribute outside any level, counted for the default level's visibility.
void ReadTopAttribute(TObjectReading& reading, const pugi::xml_node& element) {
  const TMDOAttribute& attribute = ReadAttributeElement(reading, element, "", "");
  const bool has_caption = !attribute.Caption.empty();
  reading.any_caption = reading.any_caption || has_caption;
  // The default level is made after the attributes: until then no attribute is its key.
  const bool level_known = reading.mdo.GetLevels().FindByName(attribute.LevelName) != nullptr;
  const bool degenerate = level_known ? attribute.IsDegenerate() : attribute.Degenerate != 0;
  // In a fact only degenerate attributes count as visible; in other kinds each attribute does. The
  // default level also needs a caption on that same attribute: a fact's plain attribute with a
  // caption sets any_caption but not any_visible.
  const bool visible = reading.mdo.GetKind() != kMDOFact || degenerate;
  reading.any_visible = reading.any_visible || (has_caption && visible);
}

void ReadObjectAttributes(TObjectReading& reading, const pugi::xml_node& root) {
  TMDO& mdo = reading.mdo;
  // Attributes are derived from the tables only when nothing else can supply them: none listed, no
  // parent to inherit them from, and no merge into an object that may have its own.
  const bool automatic = ListOf(root, "attributes").empty() && mdo.InheritedFrom.empty() && !reading.merge;
  mdo.AutoAttributes = automatic ? 1 : 0;
  if (automatic) {
    mdo.BuildAttributesFromTables();
    return;
  }
  for (const pugi::xml_node& child : ElementChildren(root.child("attributes"))) {
    if (SameName(child.name(), "attribute")) {
      ReadTopAttribute(reading, child);
    } else if (SameName(child.name(), "level")) {
      ReadLevelElement(reading, child);
    }
  }
}

void SettleObjectLevels(TObjectReading& reading) {
  TMDO& mdo = reading.mdo;
  TMDOLevelList& levels = mdo.GetLevels();
  if (levels.Count() == 0) levels.AddLevel();
  if (TMDOLevel* unnamed = levels.FindByName("")) {
    // The flags are only ever switched on here, so an extension without captions does not hide a
    // level that was visible before.
    if (reading.any_caption) unnamed->HasVisible = 1;
    if (reading.any_visible) unnamed->HasVisibleDim = 1;
  }
  // A lone level has to be the main one. With inheritance this is left alone, since the parent
  // document has its own say about the main level.
  if (levels.Count() == 1 && mdo.InheritedFrom.empty()) levels.GetItem(0).SetMain(true);
}

void ReadExtensions(TMDO& mdo, const TStringArray& extensions) {
  for (const std::string& extension : extensions) mdo.Extend(extension);
}

// The class element a class document name asks for: the nested class named after the "/",
// or the document's first class.
pugi::xml_node FindClass(const pugi::xml_node& document, bool nested, const std::string& wanted) {
  pugi::xml_node root = document.child("class");
  if (!root) RaiseInvalidStructure();
  if (!nested) return root;
  // Only direct children of the outer class are searched. When none has the wanted name, the outer
  // class itself is returned and no error is raised.
  for (const pugi::xml_node& child : ChildrenNamed(root, "class")) {
    if (SameName(Attr(child, "name"), wanted)) return child;
  }
  return root;
}

void ReadClassKind(TMDO& mdo, const pugi::xml_node& root) {
  // With a kind already set, the "implements" elements are not looked at, so they do not mark a
  // contract either. With an unknown kind and no "fact" among them, the object becomes a
  // dimension.
  if (mdo.GetKind() != kMDOKindUnknown) return;
  for (const pugi::xml_node& element : ChildrenNamed(root, "implements")) {
    const std::string name = Attr(element, "name");
    if (SameName(name, "fact")) mdo.SetKind(kMDOFact);
    if (SameName(name, "contract")) mdo.IsContract = 1;
  }
  if (mdo.GetKind() == kMDOKindUnknown) mdo.SetKind(kMDODimension);
}

void ReadClassHeader(TObjectReading& reading, const pugi::xml_node& root,
                     const std::string& inherited_from) {
  TMDO& mdo = reading.mdo;
  // Has to follow the loading of the parent, which is read into this same object. Unlike the
  // object file's header, a caption given here replaces the one already stored.
  mdo.InheritedFrom = inherited_from;
  mdo.HasDegenerate = 0;
  mdo.SetSize(NumberAttr(root, "size", 2147483647));
  mdo.Transforms = Attr(root, "transforms");
  mdo.HasTransforms = mdo.Transforms.empty() ? 0 : 1;
  mdo.Implements.clear();
  AppendCommaItems(mdo.Implements, Attr(root, "implements"), true);
  if (HasAttr(root, "caption")) mdo.SetCaption(NameToCaption(Attr(root, "caption")));
}

void ReadClassSchemas(TObjectReading& reading, const pugi::xml_node& root,
                      const std::string& contract) {
  TMDO& mdo = reading.mdo;
  if (pugi::xml_node method = root.child("qelmethod")) {
    if (!mdo.InheritedFrom.empty()) RaiseInheritedMethod();
    AddMethodSchema(reading, Attr(method, "name"), contract);
    // A method supplies the whole schema, so tables, relations and nested classes of the same
    // element are not read.
    return;
  }
  ReadTables(reading, root, "designrect.right", contract);
  ReadTableRelations(reading, root);
  // Each nested class becomes an outrigger that targets the class by its own name; the enclosing
  // class is recorded as its source.
  for (const pugi::xml_node& nested : ChildrenNamed(root, "class")) {
    TOutrigger& outrigger = mdo.GetOutriggers().AddOutrigger();
    outrigger.Name = Attr(nested, "name");
    outrigger.TargetName = outrigger.Name;
    outrigger.SourceClass = contract;
  }
}

void ReadClassAttributes(TObjectReading& reading, const pugi::xml_node& root) {
  TMDO& mdo = reading.mdo;
  const TElementList attributes = ChildrenNamed(root, "attribute");
  const bool automatic = attributes.empty() && mdo.InheritedFrom.empty();
  mdo.AutoAttributes = automatic ? 1 : 0;
  if (automatic) {
    mdo.BuildAttributesFromTables();
    return;
  }
  for (const pugi::xml_node& element : attributes) ReadTopAttribute(reading, element);
}

}  // namespace

void ReadObjectDocument(TMDO& mdo, const std::string& file_name, bool merge,
                        IMDOMetaStorage& storage) {
  // A merge keeps the object's own document name. The base name below is taken from it, so while
  // "b.mdo" extends "a.mdo", levels named "a" still count as the main level.
  if (!merge) mdo.CurrentDocument = file_name;
  // Owns the parsed document. The nodes used below are only handles into it, so the hold must live
  // until the reading ends.
  TDocumentHold hold(storage, file_name, kObjectExtensionList);
  TObjectReading reading{mdo, file_name};
  reading.merge = merge;
  reading.base = BaseNameOf(mdo.CurrentDocument);
  const pugi::xml_node root = FindObjectRoot(mdo, hold.Document().Document());
  reading.inherits = HasAttr(root, "inheritedfrom");
  if (reading.inherits) {
    if (merge) throw Exception("Extensions must not have inheritance attribute");
    mdo.LoadFromFile(AfterDollar(Attr(root, "inheritedfrom")) + mdo.FileExt());
    // Loading the parent goes through the same object and leaves the parent's name here, so it is
    // set back.
    mdo.CurrentDocument = file_name;
  }
  // An extension has no inheritance of its own and keeps the object's.
  if (!merge) mdo.InheritedFrom = Attr(root, "inheritedfrom");
  ReadHeaderFields(reading, root);
  // A method element in an extension is ignored; an empty node sends the merge to the table
  // branch.
  const pugi::xml_node method = merge ? pugi::xml_node() : root.child("qelmethod");
  if (mdo.IsContract != 0 && !merge) {
    AddContractSchema(reading, "");
  } else if (method) {
    if (!mdo.InheritedFrom.empty()) RaiseInheritedMethod();
    AddMethodSchema(reading, Attr(method, "name"), "");
  } else {
    ReadTables(reading, root, "designrectright", "");
    ReadTableRelations(reading, root);
    ReadOutriggers(reading, root);
  }
  ReadConditions(reading, root);
  ReadMappings(mdo, root);
  ReadObjectAttributes(reading, root);
  // The contract schema was added before the attributes were known. Its fields can only follow
  // now, one for each attribute.
  if (mdo.IsContract != 0 && mdo.GetTables().Count() > 0) {
    AddContractFields(reading, mdo.GetTables().GetItem(0));
  }
  SettleObjectLevels(reading);
  ReadExtensions(mdo, hold.Extensions());
}

void ReadClassDocument(TMDO& mdo, const std::string& file_name, bool merge,
                       IMDOMetaStorage& storage) {
  mdo.CurrentDocument = file_name;
  const size_t slash = file_name.find('/');
  const bool nested = slash != std::string::npos;
  // For "doc/class.mdc" the slash is at 3, so the document opened is "doc" plus ".mdc" and the
  // wanted class is "class". Without a slash the file name serves as both.
  const std::string document =
      nested ? file_name.substr(0, slash) + DocumentExtension(file_name) : file_name;
  const std::string wanted =
      nested ? WithoutExtension(file_name.substr(slash + 1)) : BaseNameOf(file_name);
  TDocumentHold hold(storage, file_name, kObjectExtensionList, document);
  TObjectReading reading{mdo, file_name};
  reading.class_file = true;
  reading.merge = merge;
  reading.base = wanted;
  const pugi::xml_node root = FindClass(hold.Document().Document(), nested, wanted);
  ReadClassKind(mdo, root);
  const std::string inherited_from = Attr(root, "inheritedfrom");
  reading.inherits = HasAttr(root, "inheritedfrom");
  if (reading.inherits) {
    mdo.LoadFromFile(AfterDollar(inherited_from) + ".mdc");
    mdo.CurrentDocument = file_name;
  }
  // Must sit between loading the parent and reading this document's attributes: a key found now
  // was there before. Field and table are kept as strings, so they do not depend on the attribute
  // later on.
  if (const TMDOAttribute* key = mdo.GetKeyAttribute()) {
    reading.parent_key = true;
    reading.parent_key_field = key->PeekFieldName();
    reading.parent_key_table = key->TableName;
  }
  ReadClassHeader(reading, root, inherited_from);
  const std::string contract = WithoutExtension(file_name);
  ReadClassSchemas(reading, root, contract);
  ReadConditions(reading, root);
  TMDOLevelList& levels = mdo.GetLevels();
  // Made before the attributes, unlike in the object reader, so that ReadTopAttribute finds the
  // unnamed level and can ask an attribute in it whether it is degenerate.
  if (levels.FindByName("") == nullptr) {
    TMDOLevel& level = levels.AddLevel();
    level.SetMain(true);
  }
  ReadClassAttributes(reading, root);
  // The schema is added only after the attributes, as its fields are made from them.
  if (mdo.IsContract != 0) AddContractFields(reading, AddContractSchema(reading, contract));
  // A single level without a parent takes both flags straight from this document, which can also
  // clear them.
  if (levels.Count() == 1 && !reading.inherits) {
    TMDOLevel& level = levels.GetItem(0);
    level.SetMain(true);
    level.HasVisible = reading.any_caption ? 1 : 0;
    level.HasVisibleDim = reading.any_visible ? 1 : 0;
  }
  ReadExtensions(mdo, hold.Extensions());
}

}  // namespace qel
