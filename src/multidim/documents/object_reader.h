// The readers of an object's documents: the object file (".mdo", root "dimension", "fact"
// or "contract") and the class file (".mdc", root "class"; "doc/class.mdc" names the
// nested class "class" of "doc.mdc"). An object reads its document the first time it is
// used; an inherited document is read into it first, its extension documents after it.
#pragma once

#include <string>

namespace qel {

class IMDOMetaStorage;
class TMDO;

void ReadObjectDocument(TMDO& mdo, const std::string& file_name, bool merge,
                        IMDOMetaStorage& storage);
void ReadClassDocument(TMDO& mdo, const std::string& file_name, bool merge,
                       IMDOMetaStorage& storage);

}  // namespace qel
