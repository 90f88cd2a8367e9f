// Which table relations of one object a query needs: a depth-limited search for a chain
// of joins between two tables, run for every pair of the tables a query reads, plus the
// joins forced always or when their tables are read, and the rest of each join group.
#pragma once

#include <string>
#include <vector>

namespace qel {

class TMDO;
class TMDORelationsList;
class TRelation;

// A join under a transform is usable when its transform is empty or in force, or is
// "none" while no transform is.
bool TransformAllowed(const std::string& transform, const std::vector<std::string>& transforms);
// True when the tables are connected; the joins of the chain are added to found, each
// once, the deepest first. Raises past a chain of 100 joins.
bool FindTablePath(TMDO& mdo, const std::string& from, const std::string& to,
                   const std::vector<std::string>& transforms, std::vector<TRelation*>& found);
// Adds to out a derived copy of every join needed to read the tables of needed together
// (and with base_tables, when given, which are already joined and leave needed).
void PlanJoins(TMDO& mdo, std::vector<std::string>& needed, TMDORelationsList& out,
               const std::vector<std::string>& transforms, const std::vector<std::string>* base_tables);

}  // namespace qel
