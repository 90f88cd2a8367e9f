// Metadata queries over a multidimensional universe: the perspectives, objects,
// attributes, levels, relations and outriggers of the universe a data source is described
// by, answered as recordsets. Rows that can be asked about further carry an id: a small
// number that names the row's path (universe, object, member) for the life of the process,
// handed back as the key of the next question.
//
// Universes are read from the program's "mdmeta" folder, one per data source name, kept
// between questions and lent to one question at a time with the asking context's own
// connection of that data source (nothing of the context's open work is rolled back).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel {

class TqelCustomDataPool;
class TqelRecordset;

// The number of a path (given on first use, from 0, never reused) and back; an unknown
// number raises.
int32_t MetadataPathNumber(const std::vector<std::string>& path);
std::vector<std::string> MetadataPathOf(int32_t number);

// The answer to one metadata question: object_type names what is listed (compared without
// case), key the id of the path it is asked about (empty: none). Raises "Invalid object
// key" for a key that names no path and "Error reading metadata. Object type X does not
// exists" for an unknown type.
std::unique_ptr<TqelRecordset> QueryUniverseMetadata(TqelCustomDataPool& pool,
                                                     const std::string& universe_name,
                                                     const std::string& object_type,
                                                     const std::string& key);

// The folder the universes are read from (tools and tests); empty: the program's "mdmeta".
// Universes already read stay as they are.
void SetMetadataUniverseFolder(const std::string& folder);

}  // namespace qel
