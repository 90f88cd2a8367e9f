#include "gateway/service_metadata.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "contract/interface.h"
#include "contract/interface_lib.h"
#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "gateway/read_only_methods.h"
#include "gateway/http_gateway.h"
#include "http/odata_values.h"
#include "http/odata_writer.h"
#include "multidim/model/expr_analysis.h"
#include "multidim/model/expr_info.h"
#include "multidim/model/universe.h"
#include "multidim/query/session.h"
#include "multidim/query/sql_name.h"
#include "recordset/group_def.h"
#include "server/pipeline/method_extensions.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {
namespace {

constexpr uint8_t kKindCreate = 1, kKindUpdate = 2, kKindDelete = 3, kKindRead = 6;
constexpr uint8_t kKindType = 9, kKindDescriptor = 10;
// The extension kind of a method declared an extension ("@extends") of another.
constexpr uint8_t kExtends = 2;

std::string Replace(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// Texts of attributes: Windows-1252 in, escaped UTF-8 out.
std::string Attribute(std::string_view ansi) { return EscapeXMLText(AnsiToUtf8(ansi)); }

std::string Text(std::string_view ansi, bool utf8) {
  return EscapeODataText(utf8 ? AnsiToUtf8(ansi) : std::string(ansi));
}

bool IsKey(const TQELSymbolDef& definition) {
  return (definition.Flags() & kSymbolAutoIncrement) != 0 || definition.Format() == '+';
}

std::string EdmType(const TQELSymbolDef& definition) {
  if (definition.Format() == 'M') return "Edm.Decimal";
  const std::string type = EdmTypeName(definition);
  return type.empty() ? "Edm.String" : type;
}

// An extension step of a method whose rows pass from step to step through tables reads the
// rows of the step before: alone it answers nothing, so it is no import of its own.
bool AnswersAlone(const TQELInterface& intf) {
  if (intf.ExtensionKind() != kExtends || intf.ExtensionTarget().empty()) return true;
  TQELInterface* target = QELInterfaces().FindInterface(intf.GetLibraryName() + "." + intf.ExtensionTarget());
  if (target == nullptr) target = QELInterfaces().FindInterface(intf.ExtensionTarget());
  return target == nullptr || !method_kinds::IsTableKind(target->GetContractType());
}

class TEdmxWriter {
 public:
  TEdmxWriter(std::string library, const TODataParams& params)
      : library_(std::move(library)),
        upper_(AnsiUpperCase(library_)),
        params_(params) {}

  std::string types;
  std::string container;
  // The container's names so far (upper case): entity sets and function imports.
  std::set<std::string> names;
  std::vector<std::string> entity_sets;

  // Writes the type of the interface; true when it was an entity type.
  bool WriteType(TQELInterface& intf, bool top_level) {
    const uint8_t kind = intf.GetContractType();
    const std::string object = intf.GetObjectName();
    const std::string method = intf.GetMethodName();
    const bool entity = top_level && kind == kKindDescriptor;
    const std::string name = entity ? upper_ + "_" + object
                                    : AnsiUpperCase(library_ + "_" + object + "_" + method);
    if (!written_.insert(AnsiUpperCase(name)).second) return false;
    TQELCustomSymbolDefs* definitions_of =
        kind == kKindType || kind == kKindDescriptor ? static_cast<TQELCustomSymbolDefs*>(&intf.GetParams())
                                                     : &intf.GetFields();
    // A descriptor that declares its entity as fields describes it by them.
    if (kind == kKindDescriptor && definitions_of->GetCount() == 0) definitions_of = &intf.GetFields();
    TQELCustomSymbolDefs& definitions = *definitions_of;
    if (definitions.GetCount() == 0 || method.find('<') != std::string::npos) return false;
    if (entity) {
      bool keyed = false;
      for (int32_t i = 0; i < definitions.GetCount(); ++i) keyed = keyed || IsKey(definitions.GetItem(i));
      // The object's singleton type takes the name then.
      if (!keyed) {
        written_.erase(AnsiUpperCase(name));
        return false;
      }
    }
    std::string keys;
    const std::string members = Members(definitions, "Property", entity, keys);
    std::string text = entity ? "<EntityType Name=\"" + Attribute(name) + "\">"
                              : "<ComplexType Name=\"" + Attribute(name) + "\">";
    if (!keys.empty()) text += "<Key>" + keys + "</Key>";
    text += members;
    text += entity ? "</EntityType>" : "</ComplexType>";
    types += text;
    defined_.insert(AnsiUpperCase(name));
    return entity;
  }

  // The name a nested record's or a method's complex type is written under.
  std::string ComplexTypeName(const TQELInterface& intf) const {
    return AnsiUpperCase(library_ + "_" + intf.GetObjectName() + "_" + intf.GetMethodName());
  }
  bool Defined(const std::string& name) const { return defined_.count(AnsiUpperCase(name)) != 0; }
  // Takes a type name for a type written elsewhere; false when it is taken.
  bool TakeTypeName(const std::string& name) {
    if (!written_.insert(AnsiUpperCase(name)).second) return false;
    defined_.insert(AnsiUpperCase(name));
    return true;
  }

  // Properties carry the names the documents write their fields under; parameters the
  // names a call accepts (EdmxParameterName).
  std::string Members(const TQELCustomSymbolDefs& definitions, const char* element, bool entity,
                      std::string& keys) {
    const bool parameter = std::string_view(element) == "Parameter";
    std::string out;
    std::set<std::string> used;
    for (int32_t i = 0; i < definitions.GetCount(); ++i) {
      const TQELSymbolDef& definition = definitions.GetItem(i);
      const std::string name = parameter ? EdmxParameterName(definition.Name())
                                         : ODataPropertyName(definition.GetAlias(), params_);
      if (!IsODataIdentifier(name)) continue;
      if (!used.insert(AnsiUpperCase(name)).second) continue;
      const std::string attribute = Attribute(name);
      out += "<" + std::string(element) + " Name=\"" + attribute + "\"";
      if (definition.Format() == 'R') {
        // The collection names the type its record was written under, which may come from
        // another library; a record that cannot be described is a collection of texts.
        std::string type = "Edm.String";
        if (TQELInterface* nested = QELInterfaces().FindInterface(definition.RecordTypeName())) {
          try {
            WriteType(*nested, false);
            if (Defined(ComplexTypeName(*nested))) type = library_ + "." + ComplexTypeName(*nested);
          } catch (const std::exception&) {
          }
        }
        out += " Type=\"Collection(" + Attribute(type) + ")\" Nullable=\"false\" />";
      } else if (entity && IsKey(definition)) {
        keys += "<PropertyRef Name=\"" + attribute + "\" />";
        out += " Type=\"" + EdmType(definition) + "\" Nullable=\"false\" />";
      } else {
        out += " Type=\"" + EdmType(definition) + "\" Nullable=\"" +
               ((definition.Flags() & kSymbolRequired) != 0 ? "false" : "true") + "\" />";
      }
    }
    return out;
  }

  // Entity sets and function imports of one object's interfaces; true when an entity set
  // was written.
  bool WriteContainer(TQELInterface& intf) {
    const uint8_t kind = intf.GetContractType();
    const std::string object = intf.GetObjectName();
    const std::string method = intf.GetMethodName();
    if (kind == kKindDescriptor) {
      if (!Defined(upper_ + "_" + object)) return false;
      names.insert(AnsiUpperCase(object));
      entity_sets.push_back(object);
      container += "<EntitySet Name=\"" + Attribute(object) + "\" EntityType=\"" +
                   Attribute(library_ + "." + upper_ + "_" + object) + "\" />";
      return true;
    }
    if (kind == kKindType || method.find('<') != std::string::npos || !AnswersAlone(intf)) return false;
    const std::string import = FunctionImportName(intf);
    names.insert(AnsiUpperCase(import));
    // An import answers the rows of its method, a collection of its complex type, at
    // "/api/<library>/<import>", by GET when a GET may run the method, else by POST.
    std::string text = "<FunctionImport Name=\"" + Attribute(import) + "\"";
    if (intf.GetFieldCount() > 0 && Defined(ComplexTypeName(intf)))
      text += " ReturnType=\"Collection(" + Attribute(library_ + "." + ComplexTypeName(intf)) + ")\"";
    text += std::string(" m:HttpMethod=\"") +
            (WhyGetMayNotRun(intf.GetFullName()).empty() ? "GET" : "POST") + "\" IsBindable=\"false\">";
    std::string keys;
    text += Members(intf.GetParams(), "Parameter", false, keys);
    container += text + "</FunctionImport>";
    return false;
  }

  // Methods of one name in more than one object, and methods named like an object of the
  // library: their imports are "object_method", as the names of one container must differ
  // and an object's name stays free for the set a universe of the same name may add.
  void CountMethodNames(const std::vector<std::vector<TQELInterface*>>& groups) {
    for (const auto& group : groups) {
      object_names_.insert(AnsiUpperCase(group.front()->GetObjectName()));
      std::set<std::string> in_object;
      for (const TQELInterface* intf : group)
        if (in_object.insert(AnsiUpperCase(intf->GetMethodName())).second)
          ++method_objects_[AnsiUpperCase(intf->GetMethodName())];
    }
  }
  std::string FunctionImportName(const TQELInterface& intf) const {
    const std::string upper = AnsiUpperCase(intf.GetMethodName());
    const auto found = method_objects_.find(upper);
    if ((found == method_objects_.end() || found->second < 2) && object_names_.count(upper) == 0)
      return intf.GetMethodName();
    return intf.GetObjectName() + "_" + intf.GetMethodName();
  }

 private:
  std::string library_;
  std::string upper_;
  const TODataParams& params_;
  // Names taken (also by a type left unwritten) and names of the types written.
  std::set<std::string> written_;
  std::set<std::string> defined_;
  std::map<std::string, int> method_objects_;
  std::set<std::string> object_names_;
};

// The library's interfaces grouped by object, in the library's order.
std::vector<std::vector<TQELInterface*>> ObjectGroups(TQELInterfaceLib& library) {
  std::vector<std::vector<TQELInterface*>> groups;
  for (std::size_t i = 0; i < library.InterfaceCount(); ++i) {
    TQELInterface& intf = library.Interface(i);
    // A method the gateway does not serve is not described in the library's document.
    if (!ReservedMethodReason(intf.GetFullName()).empty()) continue;
    intf.StampUse();
    if (groups.empty() || !AnsiSameText(groups.back().front()->GetObjectName(), intf.GetObjectName()))
      groups.emplace_back();
    groups.back().push_back(&intf);
  }
  return groups;
}

class TLibraryUse {
 public:
  explicit TLibraryUse(std::string_view name)
      : guard_(QELInterfaces().Mutex()), library_(QELInterfaces().LockLibrary(name)) {}
  ~TLibraryUse() { QELInterfaces().UnlockLibrary(library_); }
  TLibraryUse(const TLibraryUse&) = delete;
  TLibraryUse& operator=(const TLibraryUse&) = delete;
  TQELInterfaceLib& Library() { return library_; }

 private:
  std::lock_guard<std::recursive_mutex> guard_;
  TQELInterfaceLib& library_;
};

class TServiceDescriptions final : public TODataDescriptionWriter {
 public:
  std::string FieldsJSON(const TQELCustomSymbolDefs& definitions, const TODataParams& params,
                         TqelHTTPSession*, bool utf8) override {
    return WriteFieldDescriptions(definitions, params, utf8);
  }
  std::string GroupsJSON(const TQELCustomSymbolDefs& definitions, const TODataParams&) override {
    return WriteGroupArray(definitions, false);
  }
};

// A lookup names a method of the definitions' own library ("object.method") or a full
// name; a "list:" text, a multidimensional one ("md!...") and any other stay as they are.
std::string LookupInterfaceName(const std::string& lookup, const std::string& library) {
  if (lookup.find("list:") != std::string::npos || AnsiStartsText(lookup, "md!")) return lookup;
  std::string own = library;
  if (const size_t dot = own.find('.'); dot != std::string::npos) own.resize(dot);
  if (!own.empty() && QELInterfaces().InterfaceExists(own + "." + lookup)) return own + "." + lookup;
  return lookup;
}

// The interfaces whose descriptions are being written on this thread: a lookup that leads
// back to one of them is not described again, so that lookups that name each other end.
thread_local std::vector<const TQELInterface*> t_described;

class TDescribing {
 public:
  explicit TDescribing(const TQELInterface& intf) { t_described.push_back(&intf); }
  ~TDescribing() { t_described.pop_back(); }
  TDescribing(const TDescribing&) = delete;
  TDescribing& operator=(const TDescribing&) = delete;
  static bool Active(const TQELInterface& intf) {
    return std::find(t_described.begin(), t_described.end(), &intf) != t_described.end();
  }
};

thread_local const TMultidimLookupUniverse* t_lookup_universe = nullptr;

// The type letter, size and decimals of a look-up member from its model data type.
void LookupFieldType(uint8_t data_type, std::string& letter, int32_t& size, int32_t& decimals) {
  const auto set = [&](const char* l, int32_t s, int32_t d) {
    letter = l;
    if (s >= 0) size = s;
    if (d >= 0) decimals = d;
  };
  switch (data_type) {
    case 1: case 24: set("A", -1, -1); break;
    case 2: case 3: case 14: set("N", 8, 0); break;
    case 5: set("B", 0, -1); break;
    case 6: case 8: set("N", 15, 7); break;
    case 7: set("N", 15, 2); break;
    case 9: set("D", 10, -1); break;
    case 11: set("H", 10, -1); break;
    case 15: case 30: set("I", 0, -1); break;
    case 16: case 31: set("A", 0, -1); break;
    case 29: set("R", 0, -1); break;
    default: break;
  }
}

// A multidimensional look-up: its members (key, display, code when given) described by
// the look-up universe, their names turned into the members' SQL names. Raises when the
// universe or a member cannot be read; the names are then left as they were.
std::string MultidimLookupStruct(std::string& key, std::string& display, std::string& code,
                                 bool utf8) {
  if (t_lookup_universe == nullptr || !*t_lookup_universe)
    throw Exception("No universe answers multidimensional look-ups here");
  const std::string name = std::string(kMultidimLookupUniverse) + "?$select=" + key + "," + display +
                           (code.empty() ? "" : "," + code);
  std::string fields;
  std::vector<std::string> sql_names;
  (*t_lookup_universe)([&](TMDUniverse& universe) {
    TMDSession& session = universe.GetSession();
    session.BeginRun();
    struct TRunEnd {
      TMDSession& session;
      ~TRunEnd() { session.EndRun(); }
    } run_end{session};
    for (const std::string* member : {&key, &display, &code}) {
      if (member->empty()) continue;
      TExprInfo info;
      GetExprInfo(universe, *member, info);
      std::string letter;
      int32_t size = info.Size;
      int32_t decimals = 0;
      LookupFieldType(info.DataType, letter, size, decimals);
      sql_names.push_back(TranslateToSqlName(session, *member));
      fields += std::string(fields.empty() ? "" : ",") + "{\"name\":\"" + Text(sql_names.back(), utf8) +
                "\",\"caption\":\"" + Text(info.Caption, utf8) + "\",\"format\":\"" + letter +
                "\",\"size\":" + std::to_string(size) + ",\"decimals\":" + std::to_string(decimals);
      if (member == &display) fields += ",\"flagsBin\":" + std::to_string(info.HasOrdering != 0 ? 256 : 0);
      fields += "}";
    }
  });
  size_t next = 0;
  for (std::string* member : {&key, &display, &code})
    if (!member->empty()) *member = sql_names[next++];
  return "{\"name\":\"" + Text(name, utf8) + "\",\"params\":[],\"fields\":[" + fields + "]}";
}

// The description of the lookup's interface, or an empty array when it cannot be given.
std::string LookupContract(const std::string& name, const TODataParams& params, bool utf8) {
  try {
    TQELInterface* intf = QELInterfaces().FindInterface(name);
    if (intf == nullptr || TDescribing::Active(*intf)) return "[]";
    return WriteContractJSON(*intf, params, utf8);
  } catch (const std::exception&) {
    return "[]";
  }
}

}  // namespace

TMultidimLookupScope::TMultidimLookupScope(TMultidimLookupUniverse lend)
    : lend_(std::move(lend)), outer_(t_lookup_universe) {
  t_lookup_universe = &lend_;
}

TMultidimLookupScope::~TMultidimLookupScope() { t_lookup_universe = outer_; }

// The EDMX namespace of a library: its name without the object part.
static std::string LibraryNamespace(std::string_view library_name) {
  std::string library(library_name);
  if (const size_t dot = library.find('.'); dot != std::string::npos) library.resize(dot);
  return library;
}

// The library's types, then its container. Entity sets are the objects with a keyed
// descriptor: only they answer rows by key. An object's other methods are function
// imports; no set stands for the object itself. An interface that cannot be described is
// left out; the document goes on.
template <typename Groups>
static void DescribeLibrary(TEdmxWriter& writer, const Groups& groups) {
  writer.CountMethodNames(groups);
  for (const auto& group : groups)
    for (TQELInterface* intf : group) {
      try {
        writer.WriteType(*intf, true);
      } catch (const std::exception&) {
      }
    }
  for (const auto& group : groups)
    for (TQELInterface* intf : group) {
      try {
        writer.WriteContainer(*intf);
      } catch (const std::exception&) {
      }
    }
}

std::string EdmxParameterName(std::string_view name) {
  std::string declared = Replace(Replace(std::string(name), '.', '_'), '/', '_');
  if (AnsiSameText(declared, "name")) declared += "_";
  return declared;
}

int32_t DeclaredParameterIndex(const TQELCustomSymbolDefs& definitions, std::string_view name) {
  const int32_t index = definitions.IndexOf(name);
  if (index >= 0) return index;
  for (int32_t i = 0; i < definitions.GetCount(); ++i)
    if (AnsiSameText(EdmxParameterName(definitions.GetItem(i).Name()), name)) return i;
  return -1;
}

bool InterfaceLibraryExists(const std::string& name) {
  try {
    QELInterfaces().GetLibrary(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> LibraryEntitySetNames(std::string_view library_name,
                                               std::set<std::string>* taken) {
  const std::string library = LibraryNamespace(library_name);
  TLibraryUse use(library_name);
  const TODataParams params;
  TEdmxWriter writer(library, params);
  const auto groups = ObjectGroups(use.Library());
  DescribeLibrary(writer, groups);
  if (taken != nullptr) *taken = writer.names;
  return writer.entity_sets;
}

namespace {

// What each import name of a library resolved to, kept while no library is reloaded. A path
// of a library that names no method of it ("/api/<library>/<set>", the universe road's
// entity sets among them) asks on every request, and the answer walks the library's every
// interface under the registry's load lock: without the memo those requests would take
// turns on that lock. Bounded: emptied when full, as names come from clients.
class TImportMemo {
 public:
  static constexpr size_t kMaxNames = 512;

  bool Find(const std::string& key, uint64_t reloads, std::string& method) const {
    std::shared_lock lock(lock_);
    if (reloads != reloads_) return false;
    const auto found = methods_.find(key);
    if (found == methods_.end()) return false;
    method = found->second;
    return true;
  }

  // reloads is the registry's count read before the answer was looked up: an answer found
  // while a library was reloaded is kept under the old count, and never found again.
  void Keep(const std::string& key, uint64_t reloads, const std::string& method) {
    std::unique_lock lock(lock_);
    if (reloads < reloads_) return;
    if (reloads != reloads_ || methods_.size() >= kMaxNames) {
      methods_.clear();
      reloads_ = reloads;
    }
    methods_[key] = method;
  }

 private:
  mutable std::shared_mutex lock_;
  uint64_t reloads_ = 0;
  std::unordered_map<std::string, std::string> methods_;  // library + "\n" + import, upper-cased
};

TImportMemo& ImportMemo() {
  static TImportMemo memo;
  return memo;
}

std::string LookUpFunctionImport(std::string_view library_name, std::string_view import);

}  // namespace

std::string FunctionImportMethod(std::string_view library_name, std::string_view import) {
  const uint64_t reloads = QELInterfaces().ReloadCount();
  const std::string key = AnsiUpperCase(library_name) + "\n" + AnsiUpperCase(import);
  std::string method;
  if (ImportMemo().Find(key, reloads, method)) return method;
  method = LookUpFunctionImport(library_name, import);
  ImportMemo().Keep(key, reloads, method);
  return method;
}

namespace {

std::string LookUpFunctionImport(std::string_view library_name, std::string_view import) {
  const std::string library = LibraryNamespace(library_name);
  TLibraryUse use(library_name);
  const TODataParams params;
  TEdmxWriter writer(library, params);
  const auto groups = ObjectGroups(use.Library());
  writer.CountMethodNames(groups);
  for (const auto& group : groups)
    for (TQELInterface* intf : group) {
      const uint8_t kind = intf->GetContractType();
      if (kind == kKindType || kind == kKindDescriptor || intf->GetMethodName().find('<') != std::string::npos ||
          !AnswersAlone(*intf))
        continue;
      if (AnsiSameText(writer.FunctionImportName(*intf), import)) return intf->GetFullName();
    }
  return {};
}

}  // namespace

std::string WriteMetadataEDMX(std::string_view library_name, const TODataParams& params,
                              const std::vector<TEdmxEntitySet>& more_sets) {
  const std::string library = LibraryNamespace(library_name);
  TLibraryUse use(library_name);
  TEdmxWriter writer(library, params);
  const auto groups = ObjectGroups(use.Library());
  DescribeLibrary(writer, groups);
  // The sets of a universe of the same name, unless the library took the name.
  for (const TEdmxEntitySet& set : more_sets) {
    if (writer.names.count(AnsiUpperCase(set.name)) != 0 || !writer.TakeTypeName(set.type_name)) continue;
    writer.names.insert(AnsiUpperCase(set.name));
    writer.types += set.type_xml;
    writer.container += "<EntitySet Name=\"" + Attribute(set.name) + "\" EntityType=\"" +
                        Attribute(library + "." + set.type_name) + "\" />";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<edmx:Edmx Version=\"1.0\" xmlns:edmx=\"http://schemas.microsoft.com/ado/2007/06/edmx\">"
         "<edmx:DataServices xmlns:m=\"http://schemas.microsoft.com/ado/2007/08/dataservices/metadata\""
         " m:DataServiceVersion=\"2.0\" m:MaxDataServiceVersion=\"3.0\">"
         "<Schema Namespace=\"" + Attribute(library) +
         "\" xmlns=\"http://schemas.microsoft.com/ado/2009/11/edm\">" +
         writer.types + "<EntityContainer Name=\"" + Attribute(library) +
         "\" m:IsDefaultEntityContainer=\"true\">" + writer.container +
         "</EntityContainer></Schema></edmx:DataServices></edmx:Edmx>";
}

std::string WriteGroupArray(const TQELCustomSymbolDefs& definitions, bool utf8) {
  std::string out = "[";
  bool first = true;
  for (int32_t i = 0; i < definitions.GetGroupCount(); ++i) {
    const TQELGroupDef& group = definitions.GetGroup(i);
    if (group.Name().empty() && group.Style() == 0 && group.ShortText().empty() &&
        group.LongText().empty())
      continue;
    if (!first) out += ",";
    first = false;
    out += "{\"name\":\"" + Text(group.Name(), utf8) + "\",\"style\":" +
           std::to_string(group.Style()) + ",\"alignment\":" + std::to_string(group.Option()) +
           ",\"size\":\"" + Text(group.ShortText(), utf8) + "\",\"condition\":\"" +
           Text(group.LongText(), utf8) + "\"}";
  }
  return out + "]";
}

std::string WriteFieldDescriptions(const TQELCustomSymbolDefs& definitions,
                                   const TODataParams& params, bool utf8) {
  std::string out = "[";
  for (int32_t i = 0; i < definitions.GetCount(); ++i) {
    const TQELSymbolDef& d = definitions.GetItem(i);
    if (i > 0) out += ",";
    const uint16_t flags = d.Flags();
    std::string flag_list;
    for (const auto& [bit, letter] : {std::pair{0x01, "v"}, {0x02, "a"}, {0x10, "n"}}) {
      if ((flags & bit) == 0) continue;
      if (!flag_list.empty()) flag_list += ",";
      flag_list += std::string("\"") + letter + "\"";
    }
    out += "{\"name\":\"" + Text(ApplyIdentifierCase(d.Name(), params), utf8) +
           "\",\"caption\":\"" + Text(d.GetCaption(), utf8) + "\",\"format\":\"" +
           Text(std::string(1, d.Format()), utf8) + "\",\"size\":" + std::to_string(d.Size()) +
           ",\"decimals\":" + std::to_string(d.Decimals()) + ",\"flagsBin\":" +
           std::to_string(flags) + ",\"flags\":[" + flag_list + "],\"style\":" +
           std::to_string(d.Style()) + ",\"order\":" + std::to_string(d.Order()) +
           ",\"group\":\"" + Text(d.GetGroupName(), utf8) + "\",\"groupStyle\":" +
           std::to_string(d.GetGroupStyle() & 0x7F) + ",\"crossTab\":" +
           std::to_string(d.CrossTab()) + ",\"hint\":\"" + Text(d.Hint(), utf8) + "\"";
    const auto optional = [&](const char* name, const std::string& value) {
      if (!value.empty()) out += std::string(",\"") + name + "\":\"" + Text(value, utf8) + "\"";
    };
    optional("mask", d.Mask());
    optional("default", d.Default());
    optional("visibilityRule", d.VisibilityRule());
    optional("enablingRule", d.EnablingRule());
    optional("sourceExpression", d.SourceExpression());
    out += ",\"alias\":\"" + Text(ApplyIdentifierCase(d.GetAlias(), params), utf8) + "\"";
    optional("calcExpression", d.CalcExpression());
    if (d.ProjectionType() != 0) out += ",\"projectionType\":" + std::to_string(d.ProjectionType());
    if (!d.LookupStruct().empty()) {
      std::string key = ApplyIdentifierCase(d.LookupKey(), params);
      std::string code = ApplyIdentifierCase(d.LookupDisplay2(), params);
      std::string display = ApplyIdentifierCase(d.LookupDisplay(), params);
      if (AnsiStartsText(d.LookupStruct(), "md!")) {
        std::string structure = "[]";
        try {
          structure = MultidimLookupStruct(key, display, code, utf8);
        } catch (const std::exception&) {
          // A look-up that cannot be described gives an empty array.
        }
        out += ",\"lookupStruct\":" + structure;
      }
      out += ",\"lookup\":\"" + Text(d.LookupStruct(), utf8) + "\",\"lookupKey\":\"" + Text(key, utf8) +
             "\",\"lookupCode\":\"" + Text(code, utf8) + "\",\"lookupDisplay\":\"" + Text(display, utf8) +
             "\"";
      const std::string lookup = LookupInterfaceName(d.LookupStruct(), definitions.GetLibraryName());
      if (lookup.find("list:") == std::string::npos && lookup.find('?') == std::string::npos &&
          !AnsiStartsText(lookup, "md!"))
        out += ",\"lookupStruct\":" + LookupContract(lookup, params, utf8);
    }
    if (d.Format() == 'R') {
      out += ",\"nestedName\":\"" + Text(d.RecordTypeName(), utf8) + "\",\"record\":";
      out += d.RecordDefs() != nullptr ? WriteFieldDescriptions(*d.RecordDefs(), params, utf8) : "[]";
    }
    out += "}";
  }
  return out + "]";
}

std::string WriteContractJSON(TQELInterface& intf, const TODataParams& params, bool utf8) {
  TDescribing describing(intf);
  const uint8_t kind = intf.GetContractType();
  std::string out = "{\"name\":\"" + Text(intf.GetFullName(), utf8) + "\",\"description\":\"" +
                    Text(intf.GetDescription(), utf8) + "\",\"intftype\":" + std::to_string(kind);
  out += ",\"params\":" + WriteFieldDescriptions(intf.GetParams(), params, utf8);
  out += ",\"fields\":" + WriteFieldDescriptions(intf.GetFields(), params, utf8);
  out += ",\"paramGroups\":" + WriteGroupArray(intf.GetParams(), utf8);
  out += ",\"fieldGroups\":" + WriteGroupArray(intf.GetFields(), utf8);
  if (kind == kKindCreate || kind == kKindUpdate || kind == kKindDelete) {
    try {
      const std::string descriptor = intf.GetDescriptorInterfaceName();
      if (TQELInterface* found = descriptor.empty() ? nullptr : QELInterfaces().FindInterface(descriptor)) {
        for (const std::string& dependent : found->GetDependentInterfaces()) {
          TQELInterface* read = QELInterfaces().FindInterface(dependent);
          if (read == nullptr || read->GetContractType() != kKindRead) continue;
          out += ",\"origin\":{\"name\":\"" + Text(read->GetFullName(), utf8) +
                 "\",\"params\":" + WriteFieldDescriptions(read->GetParams(), params, utf8) + "}";
          break;
        }
      }
    } catch (const std::exception&) {
      // Without a descriptor there is no origin.
    }
  }
  const auto timestamp = static_cast<int64_t>(intf.GetLibraryTimestamp());
  return out + ",\"globalTimestamp\":" + std::to_string(timestamp) + "}";
}

std::string WriteContractOrTimestamp(std::string_view name, const TODataParams& params) {
  if (name.find(".*") != std::string_view::npos) {
    TLibraryUse use(name.substr(0, name.find('.')));
    return "{\"globalTimestamp\":" + std::to_string(static_cast<int64_t>(use.Library().Timestamp())) + "}";
  }
  TQELInterface* intf = QELInterfaces().FindInterface(name);
  if (intf == nullptr) return {};
  return WriteContractJSON(*intf, params, true);
}

void RegisterServiceDescriptions() {
  static TServiceDescriptions descriptions;
  SetODataDescriptionWriter(&descriptions);
}

}  // namespace qel
