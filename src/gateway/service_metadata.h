// What web clients learn about the services: the OData service document (EDMX) of an
// interface library, from which OData tools generate their types and calls, and the JSON
// description of one method (its parameters and fields with their types, flags, groups and
// look-ups). Both are read from the interface registry at the moment of the request.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

// The EDMX document of the library (UTF-8). Raises when the library does not exist.
std::string WriteMetadataEDMX(std::string_view library_name, const TODataParams& params);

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
