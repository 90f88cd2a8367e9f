// How the model reads its documents. A universe hands its files to a loader: the
// universe file (".mdu") or a namespace file (".mdn") when it is loaded, an object's
// file (".mdo") or class file (".mdc") when the object is first used. The loader also
// keeps the column lists of source tables, shared between the objects that use the same
// table, and answers the header attributes of the stored objects. The metadata storage
// implements it; a universe without a loader reads nothing and keeps what code put in it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "multidim/model/tables_schema.h"

namespace qel {

class TMDO;
class TMDUniverse;

// The header of one stored object: its name and its attributes ("implements", ...).
struct TMDObjectHeader {
  std::string ObjectName;
  std::vector<std::pair<std::string, std::string>> Attributes;
};

class TMDModelLoader {
 public:
  virtual ~TMDModelLoader() = default;

  // merge is set for extension documents, read on top of what is there.
  virtual void LoadUniverse(TMDUniverse& universe, const std::string& file_name, bool merge) = 0;
  virtual void LoadNamespace(TMDUniverse& universe, const std::string& file_name, bool merge) = 0;
  virtual void LoadObject(TMDO& mdo, const std::string& file_name, bool merge) = 0;
  virtual void LoadClass(TMDO& mdo, const std::string& file_name, bool merge) = 0;

  // The column list kept under key ("dbschema.fields." and the source table), or null.
  virtual std::shared_ptr<const TFieldsList> FindColumns(const std::string& key) {
    (void)key;
    return nullptr;
  }
  // Keeps a column list under key for the next object that asks.
  virtual void KeepColumns(const std::string& key, std::shared_ptr<const TFieldsList> columns) {
    (void)key;
    (void)columns;
  }
  // The headers of the stored objects of kind ("fact", "dimension").
  virtual std::vector<TMDObjectHeader> ReadHeaders(const std::string& kind) {
    (void)kind;
    return {};
  }
};

}  // namespace qel
