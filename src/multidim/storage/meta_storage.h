// IMDOMetaStorage: where a universe reads its documents (universe, namespace, MDO and class
// files, the storage documents "kpigroups" and "kpis"). The universe never opens files
// itself; it asks its storage by document name. Two storages exist: the program folder's
// "mdmeta" folder (meta_storage_direct.h, read-only) and the broker's "qelsystem.mdmeta.*"
// methods through an ICallProvider (meta_storage_broker.h).
//
// A storage belongs to one universe and is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/byte_stream.h"
#include "foundation/com.h"
#include "foundation/variant.h"

namespace qel {

class TqelRecordset;

using TStringArray = std::vector<std::string>;

struct TMDOHeaderInfoAttribute {
  std::string name;
  std::string value;
};
using TMDOHeaderInfoAttributeArray = std::vector<TMDOHeaderInfoAttribute>;

// The root element of one document: its name and attributes.
struct TMDOHeaderInfo {
  std::string object_name;  // the document name without its extension
  std::string element_name;
  TMDOHeaderInfoAttributeArray attributes;
};
using TMDOHeaderInfoArray = std::vector<TMDOHeaderInfo>;

// Never asked for by identifier: the all-zero one.
inline constexpr TGUID IID_IMDOMetaStorage{};

class IMDOMetaStorage : public IUnknown {
 public:
  // The names of the extension documents of a document.
  virtual TStringArray ListExtensions(const std::string& name) = 0;
  // For the named objects (none: all), the header of each whose root element name is one
  // of element_names.
  virtual TMDOHeaderInfoArray ReadHeaders(const TStringArray& object_names,
                                          const TStringArray& element_names) = 0;
  // Fetches the documents at once and keeps them for later Open calls.
  virtual void Prefetch(const TStringArray& names) = 0;
  // A new readable stream of the document's bytes, or null when the storage has no such
  // document; adds the names of its extension documents to extensions when given.
  virtual std::unique_ptr<TStream> Open(const std::string& name, TStringArray* extensions) = 0;
  // Stores the stream's whole content as the document.
  virtual void Save(const std::string& name, TStream& stream) = 0;
  virtual void Delete(const std::string& name) = 0;
  // The target handed to every broker call.
  virtual void SetTarget(const std::string& target) = 0;
  virtual std::string GetTarget() = 0;

 protected:
  ~IMDOMetaStorage() = default;
};

inline constexpr TGUID IID_ICallProvider{
    0x0AC0AABB, 0x6EC5, 0x41F0, {0x8B, 0x23, 0x62, 0x55, 0x5E, 0xCF, 0xAF, 0x61}};

// Runs a broker method with one parameter row and answers its result, which the caller
// owns. names of one empty text place the values by position; otherwise names and values
// pair up, and unequal counts raise "Parameter list and names don't match".
class ICallProvider : public IUnknown {
 public:
  virtual std::unique_ptr<TqelRecordset> Call(const std::string& method, const TStringArray& names,
                                              const std::vector<Variant>& values,
                                              const std::string& target) = 0;

 protected:
  ~ICallProvider() = default;
};

// QueryInterface of an object of this room that has one interface besides IUnknown.
template <typename Interface>
HRESULT QueryOneInterface(Interface* self, const TGUID& own, const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == own) {
    *object = self;
    self->AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// The broker methods of the broker storage, and their result fields.
inline constexpr char kMdmetaRead[] = "qelsystem.mdmeta.read";
inline constexpr char kMdmetaReadHeader[] = "qelsystem.mdmeta.readheader";
inline constexpr char kMdmetaListExtensions[] = "qelsystem.mdmeta.listextensions";
inline constexpr char kMdmetaWrite[] = "qelsystem.mdmeta.write";
inline constexpr char kMdmetaObjName[] = "objname";
inline constexpr char kMdmetaElementName[] = "elementname";
inline constexpr char kMdmetaData[] = "data";
inline constexpr char kMdmetaObjNames[] = "objnames";
inline constexpr char kMdmetaHeaderElementNames[] = "header_element_names";

}  // namespace qel
