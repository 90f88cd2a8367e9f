// The readers of the universe-level documents: the universe file (".mdu", root "cube")
// and the namespace file (".mdn", root "namespace"). They register the objects without
// reading them (each object reads its own document on first use), and read transforms,
// universe relations, measures, KPI groups, perspectives and KPIs. The parsed document and
// its extension list are shared through the parsed-file cache; extension documents are
// read on top, in the order the storage listed them.
#pragma once

#include <string>

namespace qel {

class IMDOMetaStorage;
class TMDUniverse;

// merge is set for extension documents.
void ReadUniverseDocument(TMDUniverse& universe, const std::string& file_name, bool merge,
                          IMDOMetaStorage& storage);
void ReadNamespaceDocument(TMDUniverse& universe, const std::string& file_name, bool merge,
                           IMDOMetaStorage& storage);

// The main universe document of an installation: it alone reads the storage document
// "kpis" and builds the KPI groups' target facts.
inline constexpr char kMainUniverseDocument[] = "castelwyn.mdu";

}  // namespace qel
