// What web clients learn about a multidimensional universe: its entity sets (one per
// object of the universe, listed by odata_writer.h's WriteEntitySetsJSON) and its EDMX
// document, an entity type per object whose properties are the object's attributes, so
// that OData tools read the universe as they read an interface library.
#pragma once

#include <string>
#include <vector>

#include "gateway/service_metadata.h"
#include "http/odata_params.h"

namespace qel {

class TMDUniverse;

// The universe's entity sets: one per object of names (the objects its documents declare)
// whose name can be a set's, its type named after the object, its properties named as the
// answers under params write them.
std::vector<TEdmxEntitySet> UniverseEntitySets(TMDUniverse& universe, const std::vector<std::string>& names,
                                               const TODataParams& params);

// The EDMX document of the universe named name (UTF-8), of the objects names. An object's
// key is its key attribute, else its first attribute.
std::string WriteUniverseEDMX(TMDUniverse& universe, const std::vector<std::string>& names,
                              const std::string& name, const TODataParams& params);

// The help page of the universe (UTF-8 HTML): each object with its caption, the path
// that queries it and its attributes with their captions.
std::string WriteUniverseHelpPage(TMDUniverse& universe, const std::string& name);

}  // namespace qel
