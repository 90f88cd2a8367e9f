#include "gateway/universe_documents.h"

#include <set>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/json.h"
#include "gateway/entity_keys.h"
#include "http/odata_values.h"
#include "multidim/model/attribute.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/universe.h"
#include "multidim/views/query_view.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {
namespace {

std::string XmlText(std::string_view ansi) { return EscapeXMLText(AnsiToUtf8(ansi)); }

// The OData type of a model data type; a type the model leaves open reads as text.
std::string EdmTypeOf(TMDOAttribute& attribute) {
  TQELSymbolDefs holder;
  TQELSymbolDef& definition = holder.AddSymbol(attribute.Name);
  definition.SetFormat('A');
  try {
    SetSymbolType(attribute.GetDataType(), attribute.GetDataSize(), definition);
  } catch (const std::exception&) {
    return "Edm.String";
  }
  const std::string type = EdmTypeName(definition);
  return type.empty() ? "Edm.String" : type;
}

// The properties carry the names the answers write the attributes under; the key is the
// attribute a read by key compares (entity_keys.h).
std::string EntityType(TMDO& mdo, const TODataParams& params) {
  TMDOAttributeList& attributes = mdo.GetAttributes();
  std::string key;
  if (TMDOAttribute* key_attribute = DeclaredKeyAttribute(mdo); key_attribute != nullptr)
    key = key_attribute->Name;
  std::string properties;
  std::string key_name;
  std::set<std::string> seen;
  for (int32_t i = 0; i < attributes.Count(); ++i) {
    TMDOAttribute& attribute = attributes.GetItem(i);
    const std::string name = ODataPropertyName(attribute.Name, params);
    if (!seen.insert(AnsiUpperCase(name)).second) continue;
    const bool is_key = AnsiSameText(attribute.Name, key);
    if (is_key) key_name = name;
    properties += "<Property Name=\"" + XmlText(name) + "\" Type=\"" + EdmTypeOf(attribute) +
                  "\" Nullable=\"" + (is_key ? "false" : "true") + "\" />";
  }
  std::string text = "<EntityType Name=\"" + XmlText(mdo.Alias()) + "\">";
  if (!key_name.empty()) text += "<Key><PropertyRef Name=\"" + XmlText(key_name) + "\" /></Key>";
  return text + properties + "</EntityType>";
}

}  // namespace

std::vector<TEdmxEntitySet> UniverseEntitySets(TMDUniverse& universe, const std::vector<std::string>& names,
                                               const TODataParams& params) {
  std::vector<TEdmxEntitySet> sets;
  std::set<std::string> seen;
  // Every object of the universe's documents, loaded now if no query loaded it yet: the
  // sets are the ones its service root lists. Objects a query made ("orders.customers",
  // a path it followed) are no sets, nor is a name no service document can hold.
  for (const std::string& name : names) {
    if (!IsODataIdentifier(name) || !seen.insert(AnsiUpperCase(name)).second) continue;
    try {
      TMDO* mdo = universe.GetObject(name, false);
      if (mdo == nullptr) continue;
      mdo->EnsureLoaded();
      if (!IsODataIdentifier(mdo->Alias())) continue;
      sets.push_back({mdo->Alias(), mdo->Alias(), EntityType(*mdo, params)});
    } catch (const std::exception&) {
      // An object that cannot be loaded is left out; a query of it answers why.
    }
  }
  return sets;
}

std::string WriteUniverseEDMX(TMDUniverse& universe, const std::vector<std::string>& names,
                              const std::string& name, const TODataParams& params) {
  std::string types;
  std::string container;
  for (const TEdmxEntitySet& set : UniverseEntitySets(universe, names, params)) {
    types += set.type_xml;
    container += "<EntitySet Name=\"" + XmlText(set.name) + "\" EntityType=\"" +
                 XmlText(name + "." + set.type_name) + "\" />";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<edmx:Edmx Version=\"1.0\" xmlns:edmx=\"http://schemas.microsoft.com/ado/2007/06/edmx\">"
         "<edmx:DataServices xmlns:m=\"http://schemas.microsoft.com/ado/2007/08/dataservices/metadata\""
         " m:DataServiceVersion=\"2.0\" m:MaxDataServiceVersion=\"3.0\">"
         "<Schema Namespace=\"" + XmlText(name) +
         "\" xmlns=\"http://schemas.microsoft.com/ado/2009/11/edm\">" + types +
         "<EntityContainer Name=\"" + XmlText(name) + "\" m:IsDefaultEntityContainer=\"true\">" +
         container + "</EntityContainer></Schema></edmx:DataServices></edmx:Edmx>";
}

std::string WriteUniverseHelpPage(TMDUniverse& universe, const std::string& name) {
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + XmlText(name) +
                     "</title></head><body><h1>" + XmlText(name) + "</h1>";
  TMDOList& objects = universe.GetObjects();
  std::set<std::string> seen;
  for (int32_t i = 0; i < objects.Count(); ++i) {
    TMDO& mdo = objects.GetItem(i);
    if (!seen.insert(AnsiUpperCase(mdo.Alias())).second) continue;
    try {
      mdo.EnsureLoaded();
    } catch (const std::exception&) {
      continue;  // left out, as from the service's sets
    }
    page += "<h2>" + XmlText(mdo.Alias()) + "</h2><p>" + XmlText(mdo.GetCaption()) +
            "</p><p><code>/api/" + XmlText(name) + "/" + XmlText(mdo.Alias()) +
            "</code></p><table>";
    TMDOAttributeList& attributes = mdo.GetAttributes();
    for (int32_t a = 0; a < attributes.Count(); ++a) {
      TMDOAttribute& attribute = attributes.GetItem(a);
      page += "<tr><td>" + XmlText(attribute.Name) + "</td><td>" + XmlText(attribute.Caption) +
              "</td></tr>";
    }
    page += "</table>";
  }
  return page + "</body></html>";
}

}  // namespace qel
