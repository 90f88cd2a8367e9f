// What web clients learn about the services: the OData service document (EDMX) of an
// interface library, from which OData tools generate their types and calls, and the JSON
// description of one method (its parameters and fields with their types, flags, groups and
// look-ups). Both are read from the interface registry at the moment of the request.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/odata_params.h"

namespace qel {

class TQELCustomSymbolDefs;
class TQELInterface;
class TMDUniverse;

// The universe of multidimensional look-ups ("md!..."), lent for one use: the gateway
// holds it for the session of the request, with a processing run of its model session.
using TMultidimLookupUniverse = std::function<void(const std::function<void(TMDUniverse&)>& use)>;

// Lends the universe of multidimensional look-ups to the descriptions this thread writes
// while the scope lives; without one such look-ups are described as no universe answers.
class TMultidimLookupScope {
 public:
  explicit TMultidimLookupScope(TMultidimLookupUniverse lend);
  ~TMultidimLookupScope();
  TMultidimLookupScope(const TMultidimLookupScope&) = delete;
  TMultidimLookupScope& operator=(const TMultidimLookupScope&) = delete;

 private:
  TMultidimLookupUniverse lend_;
  const TMultidimLookupUniverse* outer_;
};

// The universe multidimensional look-ups are read from, and the look-up name they get
// ("castelwyn?$select=key,display[,code]").
inline constexpr char kMultidimLookupUniverse[] = "castelwyn";

// An entity set that another model adds to a library's document: its name, its entity
// type's name and the type's XML (UTF-8).
struct TEdmxEntitySet {
  std::string name;
  std::string type_name;
  std::string type_xml;
};

// The EDMX document of the library (UTF-8): an entity set for each object with a keyed
// descriptor, a function import for each method ("object_method" when more than one object
// has a method of that name, or the method is named like an object), then the sets of
// more_sets whose names the library left free (a universe of the same name). Raises when
// the library does not exist.
std::string WriteMetadataEDMX(std::string_view library_name, const TODataParams& params,
                              const std::vector<TEdmxEntitySet>& more_sets = {});

// The name a parameter is declared under: its own with "." and "/" as "_", and "_" after a
// name that reads "name" (any case).
std::string EdmxParameterName(std::string_view name);

// The parameter a call names, by its own name or by the name it is declared under; -1 for
// none.
int32_t DeclaredParameterIndex(const TQELCustomSymbolDefs& definitions, std::string_view name);

// Whether an interface library of that name is installed.
bool InterfaceLibraryExists(const std::string& name);

// The library's entity sets, as its document names them; taken, when given, gets every
// name of its container (sets and imports, upper case). Raises as WriteMetadataEDMX.
std::vector<std::string> LibraryEntitySetNames(std::string_view library_name,
                                               std::set<std::string>* taken = nullptr);

// The method ("library.object.method") of the library's function import of that name
// (without case), or "" when there is none. Raises as WriteMetadataEDMX.
std::string FunctionImportMethod(std::string_view library_name, std::string_view import);

// The description of the method "library.object.method" (UTF-8), the object
// {"globalTimestamp":...} for a name with ".*", or empty when no such method exists.
std::string WriteContractOrTimestamp(std::string_view name, const TODataParams& params);

// The description object of one interface.
std::string WriteContractJSON(TQELInterface& intf, const TODataParams& params, bool utf8);

// The field-description array and the group array of a definition set.
std::string WriteFieldDescriptions(const TQELCustomSymbolDefs& definitions,
                                   const TODataParams& params, bool utf8);
std::string WriteGroupArray(const TQELCustomSymbolDefs& definitions, bool utf8);

// Makes the descriptions above the ones the OData JSON writer embeds.
void RegisterServiceDescriptions();

}  // namespace qel
